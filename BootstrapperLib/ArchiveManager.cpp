/*
 * Opens Kalvo archives, loads or unpacks their entries and writes them below a destination folder.
 * KalvoManager holds one handle at a time, and its bulk extraction methods end in
 * ExtractFilesFromArchive, which walks the archive and hands each file to ExtractFileFromArchive.
 * There the name is checked, the whole entry is loaded into memory and SafeFiles writes it.
 * Trouble is told in two ways: false for an entry or listing the archive does not give, and an
 * exception thrown as a pointer for refused names and failed writes on the bulk path.
 */
#include "BootstrapperLib/ArchiveManager.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "BootstrapperLib/BootstrapperException.h"
#include "BootstrapperLib/SafeFiles.h"
#include "Corvenal/Kalvo/Enumerator.h"
#include "Corvenal/Kalvo/FileInterface.h"
#include "Corvenal/Kalvo/Lookup.h"
#include "Corvenal/Kalvo/OpenArchive.h"
#include "Platform/PathText.h"

namespace Bootstrapper {

namespace {

// Room for one enumerated name. A k_enumBufferTooSmall from the enumerator ends the unpacking with
// an exception, so no shortened name is written.
constexpr unsigned k_nameSize = 1025;

// The loaded content of one archive file, freed on every path.
struct Loaded {
    // Stays null until a load succeeds; the destructor then has nothing to free.
    void* data = nullptr;
    unsigned size = 0;
    ~Loaded()
    {
        if (data)
            SFileUnloadFile(data);
    }
};

// An empty path counts as the current folder, so there is nothing to make. The error_code
// overloads keep std exceptions out, and the second is_directory decides, so a folder that another
// process made in the meantime is a success.
void MakeFolder(const std::string& path)
{
    std::error_code ec;
    if (path.empty() || std::filesystem::is_directory(path, ec))
        return;
    std::filesystem::create_directories(path, ec);
    if (!std::filesystem::is_directory(path, ec))
        throw new DirectoryCreationFailedException(path.c_str());
}

} // namespace

// The name is checked as it stands in the archive, before its separators change: "a\b/c" gives
// "a/b/c". A refused name leaves out empty, not with its old text.
bool SafeRelativePath(const char* name, std::string& out)
{
    out.clear();
    if (!::IsSafeRelativeName(name))
        return false;
    for (const char* p = name; *p; ++p)
        out += *p == '\\' ? '/' : *p;
    return true;
}

KalvoManager::~KalvoManager()
{
    if (m_archive)
        SFileCloseArchive(m_archive);
}

// Gives true or throws, never false. The old archive is closed first, so after a failure the
// manager holds nothing.
bool KalvoManager::openKlv(const char* path)
{
    closeKlv();
    if (!SFileOpenArchive(path, 0, 0, &m_archive)) {
        m_archive = nullptr;
        throw new OpenFileException();
    }
    return true;
}

bool KalvoManager::openKlv(const char* outerPath, const char* innerName)
{
    closeKlv();
    HSARCHIVE outer = nullptr;
    if (!SFileOpenArchive(outerPath, 0, 0, &outer))
        throw new OpenFileException();
    HSFILERecord* file = nullptr;
    // A missing inner file is not an error: the result is true with a null handle, and a later
    // loadFile then gives false.
    if (SFileOpenFileEx(outer, innerName, 0, &file) == 0 || !file) {
        SFileCloseArchive(outer);
        return true;
    }
    // Both outer handles are closed before the result is looked at, so the throw below leaks
    // neither of them.
    bool opened = SFileOpenArchive(file, outerPath, 0, 0, &m_archive);
    SFileCloseFile(file);
    SFileCloseArchive(outer);
    if (!opened) {
        m_archive = nullptr;
        throw new OpenFileException();
    }
    return true;
}

// Good for one load per open: the archive is closed afterwards, and a second call without a new
// openKlv gives false. On failure out keeps its old text.
bool KalvoManager::loadFile(const char* name, std::string& out)
{
    void* data = nullptr;
    unsigned size = 0;
    bool loaded = m_archive && SFileLoadFile(m_archive, name, &data, &size, 1, 0);
    if (loaded) {
        // The text ends at the first zero byte or at size, whichever comes first: the five bytes
        // "ab\0cd" give "ab". Binary content would be cut short.
        out.assign(static_cast<const char*>(data), strnlen(static_cast<const char*>(data), size));
        SFileUnloadFile(data);
    }
    closeKlv();
    return loaded;
}

// False also when nothing was open. The handle is forgotten even if closing fails, so the
// destructor does not close it a second time.
bool KalvoManager::closeKlv()
{
    if (!m_archive)
        return false;
    bool closed = SFileCloseArchive(m_archive);
    m_archive = nullptr;
    return closed;
}

// The destination folder is made before the load, so it exists afterwards even when the archive
// lacks the file. A failed write gives false here, while ExtractFileFromArchive throws for it.
bool KalvoManager::ExtractFile(const char* name, const char* destPath)
{
    MakeFolder(Platform::StripTrailingSlashes(Platform::FolderOf(destPath)));
    Loaded content;
    if (!m_archive || !SFileLoadFile(m_archive, name, &content.data, &content.size, 0, 0))
        return false;
    // The caller names the destination; only the file itself must not be a link.
    std::string dest = destPath;
    // FolderOf keeps the trailing slash, which the substr below relies on: "/a/b/c.txt" splits
    // into base "/a/b" and name "c.txt". A bare "c.txt" gets the base ".".
    std::string folder = Platform::FolderOf(dest);
    std::string base = folder.empty() ? "." : Platform::StripTrailingSlashes(folder);
    return SafeFiles::WriteFile(base, dest.substr(folder.size()), content.data, content.size) == SafeFiles::k_written;
}

bool KalvoManager::ExtractFiles(const char* destDir, int& count)
{
    MakeFolder(destDir);
    return ExtractFilesFromArchive(m_archive, destDir, count);
}

// Unpacks through a view of the archive opened at subPath. When the view does not open, count
// keeps the caller's value.
bool KalvoManager::ExtractFilesFromSubPath(const char* subPath, const char* destDir, int& count)
{
    MakeFolder(destDir);
    HSARCHIVE view = nullptr;
    if (!m_archive || !SFileOpenArchiveView(m_archive, subPath, 0, &view))
        return false;
    bool result = false;
    // The view has no owner object, so it must be closed by hand on the throwing path as well as
    // on the normal one.
    try {
        result = ExtractFilesFromArchive(view, destDir, count);
    } catch (...) {
        SFileCloseArchive(view);
        throw;
    }
    SFileCloseArchive(view);
    return result;
}

// False means just that the entry did not load. An unsafe name throws before anything is loaded,
// and a failed write throws according to its kind.
bool ExtractFileFromArchive(HSARCHIVE archive, const char* name, const char* destDir)
{
    std::string rel;
    if (!SafeRelativePath(name, rel))
        throw new ExtractionFailedException();
    Loaded content;
    if (!SFileLoadFile(archive, name, &content.data, &content.size, 0, 0))
        return false;
    std::string dest = std::string(destDir) + "/" + rel;
    switch (SafeFiles::WriteFile(destDir, rel, content.data, content.size)) {
    case SafeFiles::k_written:
        return true;
    case SafeFiles::k_writeFailed:
        throw new WriteFileException();
    default:
        throw new FileCreationFailedException(dest.c_str());
    }
}

// Counts files, not folders. After a throw or an incomplete end, count tells how many files were
// written, and those files stay on disk.
bool ExtractFilesFromArchive(HSARCHIVE archive, const char* destDir, int& count)
{
    using namespace Corvenal::Kalvo;
    count = 0;
    Enumerator* enumerator = nullptr;
    if (!SFileOpenArchiveEnumerator(archive, "", k_enumRecursive | k_enumFiles | k_enumFolders, &enumerator))
        return false;
    char name[k_nameSize];
    try {
        // Left only by a return or a throw; results not named below are passed over and the walk
        // goes on.
        for (;;) {
            int result = SFileEnumerateArchive(enumerator, name, sizeof name);
            if (result == k_enumEnd || result == k_enumEndIncomplete) {
                SFileCloseArchiveEnumerator(enumerator);
                return result == k_enumEnd;
            }
            if (result == k_enumFile) {
                // The enumerator has just listed this file, so a failed load is an error here and
                // not a plain false.
                if (!ExtractFileFromArchive(archive, name, destDir))
                    throw new ExtractionFailedException();
                ++count;
            } else if (result == k_enumFolder) {
                std::string rel;
                if (!SafeRelativePath(name, rel))
                    throw new ExtractionFailedException();
                // Makes the folder, so that empty ones are unpacked too. The descriptor just
                // proves success and is closed at once.
                int fd = SafeFiles::OpenFolder(destDir, rel, true);
                if (fd < 0)
                    throw new DirectoryCreationFailedException((std::string(destDir) + "/" + rel).c_str());
                ::close(fd);
            } else if (result == 5 || result == k_enumBufferTooSmall) {
                throw new ExtractionFailedException();
            }
        }
    } catch (...) {
        SFileCloseArchiveEnumerator(enumerator);
        throw;
    }
}

// An archive that does not open throws; a name that does not load gives false.
bool LoadFileFromArchive(const char* archivePath, const char* name, std::string& content)
{
    KalvoManager manager;
    manager.openKlv(archivePath);
    return manager.loadFile(name, content);
}

} // namespace Bootstrapper
