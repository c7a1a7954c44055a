// Enumerators over an archive's listfile names and over folders on disk.
#include "Corvenal/Kalvo/Enumerator.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "Corvenal/File.h"
#include "Corvenal/Kalvo/Globals.h"
#include "Corvenal/Kalvo/Lookup.h"
#include "Corvenal/Kalvo/Tables.h"

namespace Corvenal::Kalvo {

namespace {

constexpr size_t k_subPathLimit = 1023;

// Brings a caller's path into the form used as a name prefix: "maps/day" becomes "maps\day\", and
// null or empty stays empty, which matches every name. The closing separator keeps "maps\day" from
// also matching "maps\daylight\x".
std::string NormalizeSubPath(char const* subPath)
{
    std::string path = subPath ? subPath : "";
    for (auto& c : path)
        if (c == '/')
            c = '\\';
    if (!path.empty() && path.back() != '\\')
        path += '\\';
    if (path.size() > k_subPathLimit)
        path.resize(k_subPathLimit);
    return path;
}

std::string WithoutTrailingSeparator(std::string const& path)
{
    return !path.empty() && path.back() == '\\' ? path.substr(0, path.size() - 1) : path;
}

// Folder names are compared without case, as lookups are.
std::string FolderKey(std::string const& folder)
{
    std::string key = folder;
    for (auto& c : key)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

// Copies text, cut to size - 1 characters; false when it does not fit whole.
bool CopyName(char const* text, size_t length, char* buffer, unsigned long size)
{
    if (size == 0 || !buffer)
        return false;
    // One byte is kept for the terminator: with a size of 4, "abc" fits whole, while "abcd" is
    // stored as "abc" and reported as cut.
    size_t const n = std::min<size_t>(length, size - 1);
    std::memcpy(buffer, text, n);
    buffer[n] = 0;
    return length < size;
}

// An archive that is neither a view nor backed by an archive file is taken as a plain folder,
// which SFileOpenArchiveEnumerator lists from disk.
bool IsDirectoryArchive(ARCHIVEREC const* rec)
{
    return !rec->IsView() && rec->file == nullptr;
}

std::string DiskPath(std::string const& archivePath)
{
    std::string path = archivePath;
    for (auto& c : path)
        if (c == '\\')
            c = '/';
    return path;
}

} // namespace

// ---- Enumerator ------------------------------------------------------------------

Enumerator::Enumerator(ARCHIVEREC* archive, char const* subPath, uint32_t flags)
    : m_archive(archive), m_flags(flags), m_subPath(NormalizeSubPath(subPath))
{
    // Held until the destructor gives it back, since the enumerators go on reading the archive
    // record between calls.
    AddInternalArchiveRef(m_archive);
}

Enumerator::~Enumerator()
{
    RemoveInternalArchiveRef(m_archive);
}

bool Enumerator::Reset(char const*)
{
    // An enumerator that does not override this cannot be restarted, and
    // SFileResetArchiveEnumerator then leaves its sub-path alone.
    return false;
}

void Enumerator::SetSubpath(char const* subPath)
{
    m_subPath = NormalizeSubPath(subPath);
}

// ---- KLVEnumerator -----------------------------------------------------------------

KLVEnumerator::KLVEnumerator(ARCHIVEREC* archive, char const* subPath, uint32_t flags)
    : Enumerator(archive, subPath, flags)
{
    // The starting folder counts as reported from the outset, so the upward search in
    // NextUnreportedFolder stops there and never returns the folder being listed or one above it.
    m_reported.insert(FolderKey(WithoutTrailingSeparator(m_subPath)));
}

KLVEnumerator::~KLVEnumerator()
{
    if (m_holding)
        m_archive->ReleaseListfile();
}

bool KLVEnumerator::Initialize()
{
    // KLVEnumeratorBlockOrder::Initialize calls this while it holds the same mutex, so recordMutex
    // has to allow nested locking by one thread.
    Corvenal::Lock::ScopedMutex lock(m_archive->recordMutex);
    // The listfile is acquired once however often this runs, to match the single release in the
    // destructor.
    if (!m_holding) {
        m_complete = m_archive->AcquireListfile();
        m_holding = true;
    }
    m_position = 0;
    return true;
}

// Starts again from the first name and forgets which folders were reported. The listfile stays
// held, and m_subPath itself is changed by the SetSubpath call that follows in
// SFileResetArchiveEnumerator.
bool KLVEnumerator::Reset(char const* subPath)
{
    m_reported.clear();
    m_position = 0;
    m_over = false;
    m_reported.insert(FolderKey(WithoutTrailingSeparator(NormalizeSubPath(subPath))));
    return true;
}

size_t KLVEnumerator::NameCount() const
{
    return m_archive->listfileNames.size();
}

ListfileEntry KLVEnumerator::NameAt(size_t index) const
{
    return m_archive->listfileNames[index];
}

// Finds the highest folder above a name that has not been reported yet, and marks it. For
// "a\b\c.txt" in a fresh enumeration from the root, the first call gives "a", the second "a\b",
// and the third returns false, so parents come before their children.
bool KLVEnumerator::NextUnreportedFolder(char const* name, std::string& folder)
{
    std::string path = name;
    size_t cut = path.find_last_of('\\');
    if (cut == std::string::npos)
        return false;
    std::string highest;
    for (;;) {
        std::string const candidate = path.substr(0, cut);
        // A reported folder ends the climb, because everything above it was reported earlier.
        if (m_reported.count(FolderKey(candidate)))
            break;
        highest = candidate;
        cut = candidate.find_last_of('\\');
        if (cut == std::string::npos) {
            // The top of the chain; the root folder is never reported.
            break;
        }
    }
    if (highest.empty())
        return false;
    m_reported.insert(FolderKey(highest));
    folder = highest;
    return true;
}

// Returns one entry per call. m_position moves on only when a name is finished with, so one name
// can yield several folders over successive calls before it yields its file.
int KLVEnumerator::Enumerate(char* buffer, unsigned long size)
{
    if (buffer && size)
        buffer[0] = 0;
    size_t const prefix = m_subPath.size();
    while (!m_over && m_position < NameCount()) {
        ListfileEntry const entry = NameAt(m_position);
        char const* name = entry.name;
        // Names without a block index and names outside the sub-path are passed over; the prefix
        // is compared without case.
        if (entry.blockIndex == 0xFFFFFFFFu || !name ||
            (prefix && strncasecmp(name, m_subPath.c_str(), prefix) != 0)) {
            ++m_position;
            continue;
        }
        if (m_flags & k_enumFolders) {
            std::string folder;
            if (NextUnreportedFolder(name, folder)) {
                // The folder is always at least as long as the prefix, since the search stops at
                // the starting folder; with "a\" as sub-path, "a\b" is given out as "b".
                char const* relative = folder.c_str() + prefix;
                size_t const length = folder.size() - prefix;
                if (length >= size) {
                    // A buffer that is too small ends the enumeration for good: the cut name is
                    // returned once, and later calls give k_enumEnd until a reset.
                    m_over = true;
                    CopyName(relative, length, buffer, size);
                    return k_enumBufferTooSmall;
                }
                if ((m_flags & k_enumRecursive) || !std::strchr(relative, '\\')) {
                    CopyName(relative, length, buffer, size);
                    return k_enumFolder; // the same name comes again for its files
                }
                // Without recursion, a folder that still contains a separator lies below one that
                // was already reported, so the name has no more to offer at this level.
                ++m_position;
                continue;
            }
        }
        char const* relative = name + prefix;
        if (!(m_flags & (k_enumFiles | k_enumDeleted)) ||
            (!(m_flags & k_enumRecursive) && std::strchr(relative, '\\'))) {
            ++m_position;
            continue;
        }
        FindInOneArchiveData data;
        data.blockIndex = entry.blockIndex;
        uint32_t const lookFlags = (m_flags & k_enumBlockOrder) ? 0 : k_findClosed;
        int const found =
            FindFileInOneArchive(m_archive, nullptr, 0, Corvenal::Util::Digest<16>{}, lookFlags, data);
        int result;
        // What the lookup finds must agree with what was asked for: a deleted entry is dropped
        // unless k_enumDeleted is set, and a live one unless k_enumFiles is.
        if (found == k_lookupInArchive && (m_flags & k_enumFiles))
            result = k_enumFile;
        else if (found == k_lookupDeleted && (m_flags & k_enumDeleted))
            result = k_enumDeletedFile;
        else {
            ++m_position;
            continue;
        }
        size_t const length = std::strlen(relative);
        if (length >= size) {
            m_over = true;
            CopyName(relative, length, buffer, size);
            return k_enumBufferTooSmall;
        }
        CopyName(relative, length, buffer, size);
        ++m_position;
        return result;
    }
    if (m_over)
        return k_enumEnd;
    // The names ran out; the incomplete result passes on that AcquireListfile returned false, so
    // files may exist that have no name here.
    return m_complete ? k_enumEnd : k_enumEndIncomplete;
}

// ---- KLVEnumeratorBlockOrder -----------------------------------------------------

bool KLVEnumeratorBlockOrder::Initialize()
{
    // The sorted list is a copy, taken under one lock together with the listfile's acquisition, so
    // the names cannot change in between for others that respect the mutex.
    Corvenal::Lock::ScopedMutex lock(m_archive->recordMutex);
    KLVEnumerator::Initialize();
    m_blocks.clear();
    for (auto const& entry : m_archive->listfileNames)
        if (entry.blockIndex != 0xFFFFFFFFu)
            m_blocks.push_back(entry);
    // The stable sort keeps listfile order among names that share a block index.
    std::stable_sort(m_blocks.begin(), m_blocks.end(),
                     [](ListfileEntry const& a, ListfileEntry const& b) { return a.blockIndex < b.blockIndex; });
    return true;
}

// ---- OnDiskEnumerator --------------------------------------------------------------

namespace {

struct WalkState {
    std::vector<std::string> files;
    std::vector<std::string> folders;
};

bool QueueEntry(Corvenal::File::ProcessDirParms const& e)
{
    auto* state = static_cast<WalkState*>(e.param);
    // The path of a real folder ends in a slash and that of a link to a folder does not; Enumerate
    // reads this ending to decide whether to walk it.
    std::string path = std::string(e.folder) + e.name;
    if (e.isDirectory)
        state->folders.push_back(path + "/");
    else if (Corvenal::File::Exists(path.c_str()) == Corvenal::File::k_kindFolder)
        state->folders.push_back(path); // a link to a folder: reported, never walked
    else
        state->files.push_back(path);
    return true;
}

} // namespace

// Queues the contents of one folder, not of its subfolders. New files go behind those already
// waiting, while the folder queue is sorted again as a whole: with "a/" taken out and "b/"
// waiting, a new "a/x/" lands before "b/", so the walk goes down before it goes on.
bool OnDiskEnumerator::Walk(std::string const& folder)
{
    WalkState state;
    // Links are not resolved, so a link cannot lead the walk in a circle.
    if (!Corvenal::File::ProcessDirFast(folder.c_str(), &state, QueueEntry, true))
        return false;
    std::sort(state.files.begin(), state.files.end());
    std::sort(state.folders.begin(), state.folders.end());
    m_files.insert(m_files.end(), state.files.begin(), state.files.end());
    if (!state.folders.empty()) {
        m_folders.insert(m_folders.end(), state.folders.begin(), state.folders.end());
        std::sort(m_folders.begin(), m_folders.end());
    }
    return true;
}

bool OnDiskEnumerator::Initialize()
{
    std::string const root = DiskPath(m_subPath);
    if (Corvenal::File::Exists(root.c_str()) != Corvenal::File::k_kindFolder)
        return false;
    return Walk(root);
}

// Turns a disk path into the name handed out: with the root "data/", "data/maps/day/" becomes
// "maps\day".
int OnDiskEnumerator::Report(std::string const& path, int result, char* buffer, unsigned long size)
{
    std::string const root = DiskPath(m_subPath);
    std::string name = path.compare(0, root.size(), root) == 0 ? path.substr(root.size()) : path;
    if (!name.empty() && name.back() == '/')
        name.pop_back();
    for (auto& c : name)
        if (c == '/')
            c = '\\';
    if (!CopyName(name.c_str(), name.size(), buffer, size)) {
        // Emptying both queues makes every later Enumerate call return k_enumEnd, as with the
        // listfile enumerators after a name that did not fit.
        m_files.clear();
        m_folders.clear();
        m_over = true;
        return k_enumBufferTooSmall;
    }
    return result;
}

int OnDiskEnumerator::Enumerate(char* buffer, unsigned long size)
{
    if (buffer && size)
        buffer[0] = 0;
    // Waiting files are used up before the next folder is opened, so the files of a folder follow
    // its own report directly. Entries of a kind that was not asked for are taken off the queue
    // without ending the loop.
    for (;;) {
        if (!m_files.empty()) {
            std::string const path = m_files.front();
            m_files.pop_front();
            if (m_flags & k_enumFiles)
                return Report(path, k_enumFile, buffer, size);
            continue;
        }
        if (m_folders.empty())
            return k_enumEnd;
        std::string const path = m_folders.front();
        m_folders.pop_front();
        // The walk comes before the report and its result is not looked at: a folder that cannot
        // be read is still reported, just without contents. Folders are walked even when only
        // files are wanted.
        if ((m_flags & k_enumRecursive) && !path.empty() && path.back() == '/')
            Walk(path);
        if (m_flags & k_enumFolders)
            return Report(path, k_enumFolder, buffer, size);
    }
}

} // namespace Corvenal::Kalvo

using namespace Corvenal::Kalvo;

bool SFileOpenArchiveEnumerator(HSARCHIVE archive, char const* subPath, unsigned flags, Enumerator** out)
{
    if (!out)
        return false;
    *out = nullptr;
    ArchivePtr rec(archive);
    if (!rec)
        return false;
    char joined[k_diskPathSize];
    // The two parts are joined as they are, so the archive's sub-path must bring its own
    // separator. For a view, the joined path is passed to the parent, and this repeats until an
    // archive that is no view is reached.
    std::snprintf(joined, sizeof joined, "%s%s", rec->subPath.c_str(), subPath ? subPath : "");
    if (rec->IsView())
        return SFileOpenArchiveEnumerator(rec->parent, joined, flags, out);
    // k_enumDeleted alone is not enough; files or folders must be asked for as well.
    if (!(flags & (k_enumFiles | k_enumFolders))) {
        ReportError(k_errorInvalidParameter, "SFileOpenArchiveEnumerator- SFILE_ERROR_INVALID_PARAMETER");
        return false;
    }
    Enumerator* enumerator;
    if (IsDirectoryArchive(rec.Get()))
        enumerator = new OnDiskEnumerator(rec.Get(), joined, flags);
    else if (flags & k_enumBlockOrder)
        enumerator = new KLVEnumeratorBlockOrder(rec.Get(), joined, flags);
    else
        enumerator = new KLVEnumerator(rec.Get(), joined, flags);
    // On failure the caller's pointer stays null. On success the caller owns the enumerator and
    // ends it with SFileCloseArchiveEnumerator.
    if (!enumerator->Initialize()) {
        delete enumerator;
        return false;
    }
    *out = enumerator;
    return true;
}

int SFileEnumerateArchive(Enumerator* enumerator, char* buffer, unsigned long size)
{
    return enumerator ? enumerator->Enumerate(buffer, size) : k_enumEnd;
}

bool SFileResetArchiveEnumerator(Enumerator* enumerator, char const* subPath)
{
    if (!enumerator)
        return false;
    // The sub-path is replaced only after the reset was accepted, so a refusal leaves the
    // enumerator where it was.
    bool const ok = enumerator->Reset(subPath);
    if (ok)
        enumerator->SetSubpath(subPath);
    return ok;
}

bool SFileCloseArchiveEnumerator(Enumerator* enumerator)
{
    delete enumerator;
    return true;
}
