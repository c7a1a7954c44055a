/*
 * Unpacking and verifying both open the archive, or a view of one folder in it, and walk an
 * enumerator over its entries. Unpacking writes each entry below a ".temp" name and renames the
 * finished top-level entries at the end, so the visible names change only in that last step.
 * Verification walks the archive rather than the disk, so surplus files in the target go
 * unnoticed. The target folder must be set before either run, and both may replace the archive
 * handle the object owns.
 */
#include "BootstrapperLib/Extractor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "BootstrapperLib/ArchiveManager.h"
#include "BootstrapperLib/BootstrapperException.h"
#include "BootstrapperLib/SafeFiles.h"
#include "BootstrapperLib/UiController.h"
#include "BootstrapperLib/UtilManager.h"
#include "Corvenal/Kalvo/Enumerator.h"
#include "Corvenal/Kalvo/FileInterface.h"
#include "Corvenal/Kalvo/OpenArchive.h"
#include "Corvenal/Util/Digest.h"

namespace Bootstrapper {

namespace {

constexpr unsigned k_nameSize = 1025;
constexpr char k_temp[] = ".temp";
constexpr char k_trash[] = ".trash";

bool HasExtension(const std::string& name, const char* suffix)
{
    size_t dot = name.find_last_of('.');
    return dot != std::string::npos && name.compare(dot, std::string::npos, suffix) == 0;
}

// An archive name as the log shows it: control characters become '?', so a
// name cannot forge log lines; long names are cut.
std::string LoggedName(const char* name)
{
    std::string out;
    for (const char* c = name ? name : ""; *c && out.size() < 512; ++c)
        out += (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) ? '?' : *c;
    return out;
}

[[noreturn]] void RefuseEntry(const char* name)
{
    gUtilMgr.logFormatReport("Refusing the archive entry \"%s\": its name leaves the target folder.",
                             LoggedName(name).c_str());
    throw new ExtractionFailedException();
}

// The name below the target with ".temp" after its first component.
std::string TempRelative(const char* name)
{
    std::string rel;
    if (!SafeRelativePath(name, rel))
        RefuseEntry(name);
    // Marking only the first component lets a whole tree be swapped in with one rename:
    // "Data/x/a.txt" becomes "Data.temp/x/a.txt", and a lone "a.txt" becomes "a.txt.temp".
    size_t slash = rel.find('/');
    if (slash == std::string::npos)
        return rel + k_temp;
    return rel.substr(0, slash) + k_temp + rel.substr(slash);
}

// MD5 and size of an open file, read from its start.
bool HashOpenFile(int fd, Corvenal::Util::Digest<16>& md5, unsigned long long& size)
{
    Corvenal::Util::MD5 state;
    state.Prepare();
    std::vector<char> buffer(1 << 16);
    size = 0;
    for (;;) {
        // The offset is the count of bytes hashed so far, so hashing begins at byte 0 wherever the
        // descriptor stands and leaves its position alone.
        ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        state.Process(buffer.data(), static_cast<uint32_t>(n));
        size += static_cast<unsigned long long>(n);
    }
    state.Finish(md5);
    return true;
}

// MD5 of the plain file base/rel (never through a link); false when it cannot
// be read.
bool HashDiskFile(const std::string& base, const std::string& rel, Corvenal::Util::Digest<16>& md5,
                  unsigned long long& size)
{
    int fd = SafeFiles::OpenFile(base, rel);
    if (fd < 0)
        return false;
    bool ok = HashOpenFile(fd, md5, size);
    close(fd);
    return ok;
}

struct EnumeratorCloser {
    void operator()(Corvenal::Kalvo::Enumerator* e) const { SFileCloseArchiveEnumerator(e); }
};
using EnumeratorPtr = std::unique_ptr<Corvenal::Kalvo::Enumerator, EnumeratorCloser>;

} // namespace

Extractor::Extractor(HSARCHIVE archive, UiController* ui) : m_archive(archive), m_ui(ui) {}

Extractor::~Extractor()
{
    if (m_archive)
        SFileCloseArchive(m_archive);
}

bool Extractor::Quitting() const { return m_ui && m_ui->isQuitting(); }

std::string Extractor::ConvertToTempLocation(const char* name) const { return m_targetFolder + "/" + TempRelative(name); }

std::string Extractor::ConvertToTargetLocation(const char* name) const
{
    std::string rel;
    if (!SafeRelativePath(name, rel))
        RefuseEntry(name);
    return m_targetFolder + "/" + rel;
}

bool Extractor::OpenEnumeratorSubpath(const char* subPath, Corvenal::Kalvo::Enumerator** out)
{
    using namespace Corvenal::Kalvo;
    *out = nullptr;
    while (m_targetFolder.size() > 1 && m_targetFolder.back() == '/')
        m_targetFolder.pop_back();
    if (subPath && *subPath) {
        HSARCHIVE view = nullptr;
        if (!m_archive || !SFileOpenArchiveView(m_archive, subPath, 2, &view))
            view = nullptr;
        // The old handle is given up whether or not the view opened. After a failure m_archive is
        // null, the check below throws, and the object has no archive left for another try. After
        // a success a later subPath is looked up inside this view.
        if (m_archive)
            SFileCloseArchive(m_archive);
        m_archive = view;
    }
    if (!m_archive)
        throw new ExtractionFailedException();
    return SFileOpenArchiveEnumerator(m_archive, "", k_enumRecursive | k_enumFiles | k_enumFolders, out) && *out;
}

void Extractor::ExtractArchiveSubPath(const char* subPath)
{
    // Leftovers of an interrupted run go first. An old ".temp" folder would mix its stale files
    // into the new content and be renamed into place with it, and an old "Data.trash" folder could
    // block moving "Data" aside.
    CleanupTrashFilesAndFolders(m_targetFolder.c_str(), k_temp);
    CleanupTrashFilesAndFolders(m_targetFolder.c_str(), k_trash);
    Corvenal::Kalvo::Enumerator* raw = nullptr;
    bool opened = OpenEnumeratorSubpath(subPath, &raw);
    EnumeratorPtr enumerator(raw);
    if (!opened)
        return;
    int target = SafeFiles::OpenPath(m_targetFolder, true);
    if (target < 0)
        throw new DirectoryCreationFailedException(m_targetFolder.c_str());
    close(target);
    // Only BootstrapperException pointers are handled; anything else, such as std::bad_alloc,
    // leaves the ".temp" entries to the cleanup at the start of the next extraction.
    try {
        ExtractFiles(enumerator.get());
    } catch (BootstrapperException*) {
        // What was unpacked so far is of no use; on a full disk it holds the
        // space that a rerun needs.
        CleanupTrashFilesAndFolders(m_targetFolder.c_str(), k_temp);
        throw;
    }
    enumerator.reset();
    // A half-unpacked copy never replaces a working one; the next extraction
    // removes the ".temp" entries first.
    if (Quitting()) {
        gUtilMgr.logReport("Extraction stopped by a quit request; the installed copy stays.");
        return;
    }
    RenameTemporaryFiles();
}

void Extractor::ExtractFiles(Corvenal::Kalvo::Enumerator* enumerator)
{
    using namespace Corvenal::Kalvo;
    char name[k_nameSize];
    // A quit request is noticed between entries, so an entry once begun is finished. The loop then
    // ends as it does after the last entry, which is why ExtractArchiveSubPath asks Quitting()
    // again before renaming.
    while (!Quitting()) {
        int result = SFileEnumerateArchive(enumerator, name, sizeof name);
        if (result == k_enumEnd)
            break;
        if (result == k_enumFile) {
            ExtractFileFromArchive(name);
        } else if (result == k_enumFolder) {
            CreateTemporaryDirectory(name);
        } else {
            gUtilMgr.logReport("Error while enumerating archive.");
            throw new ExtractionFailedException();
        }
    }
}

BootstrapperException* Extractor::NotEnoughSpace() const
{
    gUtilMgr.logFormatReport("Not enough space on the disk to extract into \"%s\".", m_targetFolder.c_str());
    return new InsufficientDiskException(m_targetFolder.c_str());
}

void Extractor::CreateTemporaryDirectory(const char* name)
{
    std::string rel = TempRelative(name);
    int fd = SafeFiles::OpenFolder(m_targetFolder, rel, true);
    if (fd < 0 && IsDiskFullError(errno))
        throw NotEnoughSpace();
    if (fd < 0)
        throw new DirectoryCreationFailedException((m_targetFolder + "/" + rel).c_str());
    close(fd);
}

// Takes a path that already carries ".temp". Files can thus be unpacked even when the archive
// lists them before their folder or does not list the folder at all.
void Extractor::CreateParentFolder(const std::string& rel)
{
    size_t slash = rel.rfind('/');
    if (slash == std::string::npos)
        return;
    int fd = SafeFiles::OpenFolder(m_targetFolder, rel.substr(0, slash), true);
    if (fd < 0 && IsDiskFullError(errno))
        throw NotEnoughSpace();
    if (fd < 0)
        throw new DirectoryCreationFailedException((m_targetFolder + "/" + rel.substr(0, slash)).c_str());
    close(fd);
}

// A load failure is kept in pending, not thrown at once: the parent folder is still created, and
// an exception from that step wins over the load error, which unique_ptr then frees.
void Extractor::ExtractFileFromArchive(const char* name)
{
    std::string rel = TempRelative(name);
    std::string path = m_targetFolder + "/" + rel;
    std::unique_ptr<BootstrapperException> pending;
    void* data = nullptr;
    unsigned size = 0;
    if (!SFileLoadFile(m_archive, name, &data, &size, 0, 0)) {
        data = nullptr;
        pending.reset(new OpenFileException());
    }
    std::unique_ptr<void, bool (*)(void*)> content(data, SFileUnloadFile);
    CreateParentFolder(rel);
    long long freeBytes = SafeFiles::FreeSpace(path);
    // A negative answer does not count as a shortage. Because size has 32 bits, free space above
    // UINT32_MAX is enough for any file. With 1000 bytes free, a 4096-byte file is refused and a
    // 1000-byte one goes on.
    if (!pending && freeBytes >= 0 && freeBytes <= static_cast<long long>(UINT32_MAX) && freeBytes < static_cast<long long>(size))
        pending.reset(NotEnoughSpace());
    if (!pending) {
        SafeFiles::WriteResult written = SafeFiles::WriteFile(m_targetFolder, rel, data ? data : "", size);
        // Saved before another call can overwrite errno. A full disk is tested ahead of the result
        // codes, so it is reported as lack of space whether creating or writing the file failed.
        int error = errno;
        if (written != SafeFiles::k_written && IsDiskFullError(error))
            pending.reset(NotEnoughSpace());
        else if (written == SafeFiles::k_writeFailed)
            pending.reset(new WriteFileException());
        else if (written != SafeFiles::k_written)
            pending.reset(new FileCreationFailedException(path.c_str()));
    }
    // release() gives up ownership; with get() the unique_ptr would delete the exception while it
    // is being thrown.
    if (pending)
        throw pending.release();
}

// Works in two passes over the top level. With "Data" and "Data.temp" present, the first pass
// renames "Data" to "Data.trash" and the second "Data.temp" to "Data"; the old copy is deleted
// only after all renames succeeded. Entries without a ".temp" partner stay, whereas a replaced
// folder loses files the archive does not hold.
void Extractor::RenameTemporaryFiles()
{
    // Every move happens inside the one open target folder.
    int target = SafeFiles::OpenPath(m_targetFolder, false);
    if (target < 0)
        throw new IOFailedException("Failed to rename conflicting files or folders..");
    struct stat st;
    for (const std::string& name : SafeFiles::List(target)) {
        std::string temp = name + k_temp, trash = name + k_trash;
        // The old entry has to move away first, since a rename onto a folder that is not empty
        // fails. AT_SYMLINK_NOFOLLOW makes the test look at the partner entry itself, not at where
        // a link leads.
        if (!HasExtension(name, k_temp) && fstatat(target, temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            renameat(target, name.c_str(), target, trash.c_str()) != 0) {
            close(target);
            throw new IOFailedException("Failed to rename conflicting files or folders..");
        }
    }
    for (const std::string& name : SafeFiles::List(target)) {
        if (!HasExtension(name, k_temp))
            continue;
        std::string final = name.substr(0, name.size() - std::strlen(k_temp));
        if (renameat(target, name.c_str(), target, final.c_str()) != 0) {
            close(target);
            throw new IOFailedException("Failed to rename temporary files or folders..");
        }
    }
    close(target);
    CleanupTrashFilesAndFolders(m_targetFolder.c_str(), k_trash);
}

bool Extractor::VerifyArchiveSubPath(const char* subPath)
{
    Corvenal::Kalvo::Enumerator* raw = nullptr;
    bool opened = OpenEnumeratorSubpath(subPath, &raw);
    EnumeratorPtr enumerator(raw);
    return opened && VerifyFiles(enumerator.get());
}

bool Extractor::VerifyFiles(Corvenal::Kalvo::Enumerator* enumerator)
{
    using namespace Corvenal::Kalvo;
    char name[k_nameSize];
    m_verified = 0;
    for (;;) {
        // A quit request answers true, so true alone does not prove a complete check; m_verified
        // then holds just the files that passed before the stop.
        if (Quitting())
            return true;
        int result = SFileEnumerateArchive(enumerator, name, sizeof name);
        if (result == k_enumEnd)
            return true;
        if (result == k_enumFile) {
            if (!VerifyFileFromArchive(name))
                return false;
            ++m_verified;
        } else if (result == k_enumFolder) {
            std::string rel;
            int fd = SafeRelativePath(name, rel) ? SafeFiles::OpenFolder(m_targetFolder, rel, false) : -1;
            if (fd < 0)
                return false;
            close(fd);
        } else {
            gUtilMgr.logReport("Error while enumerating archive.");
            return false;
        }
    }
}

void Extractor::SetFilledInFile(const char* name, const char* from, const char* to)
{
    m_filledName = name ? name : "";
    m_filledFrom = from ? from : "";
    m_filledTo = to ? to : "";
}

bool Extractor::VerifyFileFromArchive(const char* name)
{
    std::string rel;
    if (!SafeRelativePath(name, rel))
        return false;
    if (!m_filledName.empty() && strcasecmp(name, m_filledName.c_str()) == 0) {
        void* data = nullptr;
        unsigned size = 0;
        // Opened only to prove that the file is there: ReadInstallDataFile returns an empty string
        // for a missing file too, which would equal an archive entry without content.
        int fd = SafeFiles::OpenFile(m_targetFolder, rel);
        if (fd < 0)
            return false;
        close(fd);
        if (!SFileLoadFile(m_archive, name, &data, &size, 0, 0))
            return false;
        std::string stored(static_cast<const char*>(data), size);
        SFileUnloadFile(data);
        return ReadInstallDataFile((m_targetFolder + "/" + rel).c_str()) ==
               ReplaceString(stored, m_filledFrom, m_filledTo);
    }
    Corvenal::Util::Digest<16> computed = Corvenal::Util::Digest<16>::k_invalid;
    unsigned long long diskSize = 0;
    if (!HashDiskFile(m_targetFolder, rel, computed, diskSize))
        return false;
    return MatchesArchive(name, computed, diskSize);
}

// Hashes the descriptor the caller holds, so the answer concerns that open file even if its path
// comes to name another one. The descriptor stays open, and the filled-in replacement is not
// applied here.
bool Extractor::VerifyOpenFile(const char* name, int fd)
{
    Corvenal::Util::Digest<16> computed = Corvenal::Util::Digest<16>::k_invalid;
    unsigned long long diskSize = 0;
    return fd >= 0 && HashOpenFile(fd, computed, diskSize) && MatchesArchive(name, computed, diskSize);
}

bool Extractor::MatchesArchive(const char* name, const Corvenal::Util::Digest<16>& computed,
                               unsigned long long diskSize)
{
    if (!m_archive)
        return false;
    HSFILERecord* file = nullptr;
    if (SFileOpenFileEx(m_archive, name, 0, &file) == 0 || !file)
        return false;
    unsigned long long size = SFileGetFileSize(file);
    // Starts as k_invalid, a value refused below, so an archive file without a recorded MD5 fails
    // the check and cannot match a digest that was never computed.
    Corvenal::Util::Digest<16> recorded = Corvenal::Util::Digest<16>::k_invalid;
    bool haveMD5 = SFileGetFileMD5(file, &recorded);
    SFileCloseFile(file);
    return size == diskSize && size <= UINT32_MAX && haveMD5 && recorded != Corvenal::Util::Digest<16>::k_invalid &&
           recorded == computed;
}

std::string ReadInstallDataFile(const char* path)
{
    std::string p = path ? path : "";
    size_t slash = p.rfind('/');
    // Splits the path for OpenFile: "/a/b.txt" gives "/a" and "b.txt", "/b.txt" gives "/" and
    // "b.txt", and a bare "b.txt" gives "." and "b.txt".
    std::string folder = slash == std::string::npos ? "." : p.substr(0, slash == 0 ? 1 : slash);
    int fd = p.empty() ? -1 : SafeFiles::OpenFile(folder, p.substr(slash == std::string::npos ? 0 : slash + 1));
    if (fd < 0)
        return {};
    std::string text;
    char buffer[1 << 14];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

bool ReplaceInstallDataFile(const char* path, const std::string& text)
{
    if (SafeFiles::KindOf(path) != SafeFiles::k_file)
        return false;
    return SafeFiles::ReplaceFile(path, text);
}

std::string ReplaceString(const std::string& text, const std::string& from, const std::string& to)
{
    // An empty text is found at every position, so the loop below would never end.
    if (from.empty())
        return text;
    std::string out = text;
    // Resuming behind the inserted text keeps a replacement that contains the searched text from
    // being replaced again: with from "a" and to "aa", "ba" becomes "baa" and the search stops.
    for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size()))
        out.replace(at, from.size(), to);
    return out;
}

bool CleanupTrashFilesAndFolders(const char* folder, const char* suffix)
{
    int fd = folder ? SafeFiles::OpenPath(folder, false) : -1;
    if (fd < 0)
        return true; // nothing there yet
    bool ok = true;
    // RemoveAt stands before && so that the remaining entries are still tried after a failure,
    // while ok stays false. Only direct entries of the folder are matched, and by name alone,
    // whoever created them.
    for (const std::string& name : SafeFiles::List(fd))
        if (HasExtension(name, suffix))
            ok = SafeFiles::RemoveAt(fd, name.c_str()) && ok;
    close(fd);
    return ok;
}

} // namespace Bootstrapper
