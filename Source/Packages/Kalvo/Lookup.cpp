// Finding files across the archive list and on disk.
#include "Corvenal/Kalvo/Lookup.h"

#include <cstdio>
#include <cstring>

#include "Corvenal/File.h"
#include "Corvenal/Kalvo/Globals.h"
#include "Corvenal/Kalvo/Tables.h"

using namespace Corvenal::Kalvo;
using Corvenal::Util::Digest;

namespace {

// An all-zero digest stands for "no digest asked for" in the lookups below.
bool IsZero(Digest<16> const& d)
{
    for (auto b : d.m_data)
        if (b)
            return false;
    return true;
}

// A record that is no view and has no open file stands for a folder on disk.
bool IsDirectoryArchive(ARCHIVEREC const* rec)
{
    return !rec->IsView() && rec->file == nullptr;
}

// Archive names separate folders with '\\'; disk paths here use '/'.
void ToDiskPath(char const* name, char* out, unsigned size)
{
    unsigned i = 0;
    // Cuts a name that is too long and still ends it with a zero: with size 4, three characters
    // are copied. The size must be at least 1.
    for (; name[i] && i + 1 < size; ++i)
        out[i] = name[i] == '\\' ? '/' : name[i];
    out[i] = 0;
}

bool CopyTo(char* out, unsigned size, char const* text)
{
    size_t const n = std::strlen(text);
    // Unlike ToDiskPath this refuses instead of cutting, and leaves out untouched: a text of 4
    // characters needs a size of 5.
    if (n + 1 > size)
        return false;
    std::memcpy(out, text, n + 1);
    return true;
}

bool IsRegularFile(char const* path)
{
    return Corvenal::File::Exists(path) == Corvenal::File::k_kindFile;
}

// The flag-0x1 rule: an absolute path as it stands, else below the base folder.
bool DiskPathExists(char const* name, char* diskPath)
{
    char path[k_diskPathSize];
    ToDiskPath(name, path, sizeof path);
    // An absolute path is not tried again below the base folder when it fails. On both branches
    // diskPath is written only after the file was found.
    if (Corvenal::File::GetRootChars(path) > 0) {
        if (!IsRegularFile(path))
            return false;
        return CopyTo(diskPath, k_diskPathSize, path);
    }
    char absolute[k_diskPathSize];
    return ConvertRelativePathName(path, absolute) && IsRegularFile(absolute) &&
           CopyTo(diskPath, k_diskPathSize, absolute);
}

// Loads the tables on first use through the record hook and fails while no hook is set. Both
// callers in this file hold recordMutex, so two threads do not load the same record at once.
bool EnsureTables(ARCHIVEREC* rec)
{
    if (rec->tablesLoaded)
        return true;
    auto load = GetRecordHooks().loadTables;
    return load && load(rec);
}

// Block index of a name in a record's tables, or 0xFFFFFFFF.
uint32_t FindBlockIndex(ARCHIVEREC* rec, char const* name, uint64_t nameHash)
{
    // Stays locked through the search, since loading and reading the tables must not overlap with
    // another thread. The nameHash is used for the bit-packed table alone; the classic one is
    // searched by name.
    Corvenal::Lock::ScopedMutex lock(rec->recordMutex);
    if (!EnsureTables(rec))
        return 0xFFFFFFFFu;
    if (!rec->hashEntries.empty()) {
        int const slot = SearchHashTable(rec, name, true);
        return slot < 0 ? 0xFFFFFFFFu : rec->hashEntries[static_cast<size_t>(slot)].blockIndex;
    }
    if (rec->bitHashTable) {
        int const index = rec->bitHashTable->GetEntry(nameHash, rec->bitBlockTable);
        return index < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(index);
    }
    return 0xFFFFFFFFu;
}

} // namespace

// Accepts a name only if it stays below the folder it is joined to. Each part between separators
// is checked: "a/b" passes, while "a/../b", "a//b" and "a/" fail on a ".." or an empty part.
bool IsSafeRelativeName(char const* name)
{
    if (!name || !*name || name[0] == '/' || name[0] == '\\')
        return false;
    if (std::strchr(name, ':'))
        return false; // drive prefixes and alternate streams
    char const* start = name;
    for (char const* p = name;; ++p) {
        // The closing zero ends a part just as a separator does, so the last part gets the same
        // test before the name is accepted.
        if (*p == '/' || *p == '\\' || *p == 0) {
            size_t const len = static_cast<size_t>(p - start);
            if (len == 0 || (len == 1 && start[0] == '.') || (len == 2 && start[0] == '.' && start[1] == '.'))
                return false;
            if (*p == 0)
                return true;
            start = p + 1;
        }
    }
}

// Joins the two without adding a separator, so subPath has to bring its own. False means there is
// no prefix, and out is then not written.
bool GetFilenameWithPrefix(Corvenal::string const& subPath, char const* name, char* out, int size)
{
    if (subPath.empty() || size <= 0)
        return false;
    std::snprintf(out, static_cast<size_t>(size), "%s%s", subPath.c_str(), name);
    return true;
}

bool ConvertRelativePathName(char const* path, char* out)
{
    char joined[k_diskPathSize * 2];
    {
        // The lock covers just the reading of basePath; the path work afterwards runs on the
        // private copy.
        Corvenal::Lock::ScopedMutex lock(System_KLVGlobals::GetKalvoGlobalsLock());
        std::snprintf(joined, sizeof joined, "%s%s", System_KLVGlobals::GetKalvoGlobals().basePath, path);
    }
    return Corvenal::File::MakeAbsolutePath(joined, out, k_diskPathSize, false);
}

bool ConvertRelativePathNameFlattened(char const* path, char* out)
{
    // Keeps what follows the last separator of either kind, so "a\\b/c.txt" is looked for as
    // "c.txt" directly in the base folder.
    char const* base = path;
    for (char const* p = path; *p; ++p)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    return ConvertRelativePathName(base, out);
}

bool CheckFileExistsOnDisk(char const* name, unsigned flags, char* diskPath)
{
    char local[k_diskPathSize];
    if (!diskPath)
        diskPath = local;
    if (!name || !*name)
        return false;
    // The bare file name is tried before the full path, so it wins when both exist and both flags
    // are set.
    if (flags & k_findDiskBaseName) {
        char path[k_diskPathSize];
        if (ConvertRelativePathNameFlattened(name, path) && IsRegularFile(path) && CopyTo(diskPath, k_diskPathSize, path))
            return true;
    }
    if ((flags & k_findDiskPath) && DiskPathExists(name, diskPath))
        return true;
    return false;
}

// Here k_lookupInArchive does not mean a hit: it tells the caller to go on with the record's
// tables. The other results are final for this record.
int FindFileOnDisk(ARCHIVEREC* rec, char const* prefixedName, bool prefixed, unsigned flags,
                   FindInOneArchiveData* data)
{
    if (!IsDirectoryArchive(rec)) {
        if (prefixed && (flags & k_findDiskPath) && DiskPathExists(prefixedName, data->diskPath))
            return k_lookupOnDisk;
        return k_lookupInArchive;
    }
    // Without a prefix, every folder archive leads to the same path below the base folder. One
    // miss is remembered in data, which the walk over the list shares, so later folder archives
    // skip the disk.
    if (data->diskTried && !prefixed)
        return k_lookupNotFound;
    if (DiskPathExists(prefixedName, data->diskPath)) {
        data->record = rec;
        return k_lookupInFolderArchive;
    }
    if (!prefixed)
        data->diskTried = true;
    return k_lookupNotFound;
}

// Checks one record by name, or by block when data.blockIndex is already set. The fields record
// and blockIndex are written only on a hit, so the same data can be passed on to the next archive.
int FindFileInOneArchive(ARCHIVEREC* rec, char const* name, uint64_t nameHash, Digest<16> const& md5, unsigned flags,
                         FindInOneArchiveData& data)
{
    // A record without external references counts as closed; closed and disabled ones are skipped
    // unless k_findClosed is given.
    if (!(flags & k_findClosed) && (rec->externalRefs.load() <= 0 || rec->disableCount > 0))
        return k_lookupNotFound;
    ARCHIVEREC* target = rec;
    ArchivePtr parent;
    // A view has no tables of its own here: its parent's are searched, while the prefix still
    // comes from the view.
    if (rec->IsView()) {
        target = parent.Set(rec->parent);
        if (!target)
            return k_lookupNotFound;
    }
    uint32_t blockIndex = data.blockIndex;
    if (name && blockIndex == 0xFFFFFFFFu) {
        // A folder archive turns names into paths below its folder.
        if (IsDirectoryArchive(rec) && !IsSafeRelativeName(name))
            return k_lookupNotFound;
        char prefixedName[k_diskPathSize];
        bool const prefixed = GetFilenameWithPrefix(rec->subPath, name, prefixedName, sizeof prefixedName);
        char const* lookupName = prefixed ? prefixedName : name;
        int const disk = FindFileOnDisk(rec, lookupName, prefixed, flags, &data);
        if (disk != k_lookupInArchive)
            return disk;
        // The given hash belongs to the bare name, so a prefixed name needs one of its own.
        uint64_t const hash = prefixed ? HashEntryTable::CalculateHash(prefixedName) : nameHash;
        blockIndex = FindBlockIndex(target, lookupName, hash);
    } else {
        Corvenal::Lock::ScopedMutex lock(target->recordMutex);
        // BlockCount below needs loaded tables, which the name branch gets from FindBlockIndex.
        if (!EnsureTables(target))
            return k_lookupNotFound;
    }
    if (blockIndex == 0xFFFFFFFFu || blockIndex >= target->BlockCount())
        return k_lookupNotFound;
    BLOCKENTRY const entry = target->GetBlockEntry(blockIndex);
    if (!IsZero(md5) && !(entry.md5 == md5))
        return k_lookupNotFound;
    if (!(entry.flags & k_blockExists))
        return k_lookupNotFound;
    data.record = target;
    data.blockIndex = blockIndex;
    // A delete marker is a result of its own, not a miss. It ends the walk in GetFileBlockEntry,
    // so archives further down the list cannot supply the deleted file.
    return (entry.flags & k_blockDeleteMarker) ? k_lookupDeleted : k_lookupInArchive;
}

// Tries the disk if the flags ask for it, then the given archive alone, or the list from its start
// or from behind the given archive. A record returned through recordOut carries an internal
// reference that the caller must release.
int GetFileBlockEntry(HSARCHIVE archive, char const* name, Digest<16> const& md5, unsigned flags,
                      HSARCHIVE* archiveOut, ARCHIVEREC** recordOut, unsigned* blockOut, char* diskPath)
{
    if (archiveOut)
        *archiveOut = nullptr;
    if (recordOut)
        *recordOut = nullptr;
    if (blockOut)
        *blockOut = 0xFFFFFFFFu;
    if (diskPath)
        diskPath[0] = 0;

    ArchivePtr given;
    if (archive && !given.Set(archive)) {
        ReportError(0, "GetFileBlockEntry - Null archive handle");
        return k_lookupNotFound;
    }
    FindInOneArchiveData data;
    if (flags & (k_findDiskPath | k_findDiskBaseName)) {
        if (CheckFileExistsOnDisk(name, flags, data.diskPath)) {
            if (diskPath)
                CopyTo(diskPath, k_diskPathSize, data.diskPath);
            return k_lookupOnDisk;
        }
        if (flags & k_findDiskOnly)
            return k_lookupNotFound;
    }
    uint64_t const nameHash = name ? HashEntryTable::CalculateHash(name) : 0;

    int result = k_lookupNotFound;
    ARCHIVEREC* found = nullptr; // the archive the step ran on
    if (given && !(flags & k_findAfterGiven)) {
        result = FindFileInOneArchive(given.Get(), name, nameHash, md5, flags, data);
        found = given.Get();
        if (result == k_lookupInArchive || result == k_lookupInFolderArchive || result == k_lookupDeleted)
            AddInternalArchiveRef(data.record);
    } else {
        // Kept in a variable so that entering and leaving the lock match even if the global state
        // changes meanwhile.
        bool const lock = System_KLVGlobals::ArchiveListMutable();
        auto& mutex = System_KLVGlobals::GetArchiveLock();
        if (lock)
            Corvenal::Lock::MutexEnter(mutex);
        auto& list = System_KLVGlobals::GetArchiveList();
        auto it = list.begin();
        if (given) {
            // If the given archive is not in the list, the walk ends here and the result is "not
            // found".
            while (it != list.end() && *it != given.Get())
                ++it;
            if (it != list.end())
                ++it;
        }
        for (; it != list.end(); ++it) {
            result = FindFileInOneArchive(*it, name, nameHash, md5, flags, data);
            if (result != k_lookupNotFound) {
                found = *it;
                // The reference is taken while the list is still locked, so the record is held
                // before others can change the list. A hit on disk has no record to hold.
                if (result != k_lookupOnDisk)
                    AddInternalArchiveRef(data.record);
                break;
            }
        }
        if (lock)
            Corvenal::Lock::MutexLeave(mutex);
    }
    if (diskPath && (result == k_lookupOnDisk || result == k_lookupInFolderArchive))
        CopyTo(diskPath, k_diskPathSize, data.diskPath);
    if (result == k_lookupInArchive || result == k_lookupInFolderArchive || result == k_lookupDeleted) {
        // For a hit through a view, this is the view itself, while recordOut gets the parent whose
        // tables hold the block.
        if (archiveOut)
            *archiveOut = ArchiveHandle(found);
        // A file in a folder archive has no block, so blockOut keeps 0xFFFFFFFF.
        if (blockOut && result != k_lookupInFolderArchive)
            *blockOut = data.blockIndex;
        if (recordOut)
            *recordOut = data.record;
        else
            RemoveInternalArchiveRef(data.record);
    }
    return result;
}

int SFileFileExists(HSARCHIVE archive, char const* name, Digest<16> const& md5, unsigned flags, HSARCHIVE* archiveOut)
{
    ARCHIVEREC* rec = nullptr;
    int const result = GetFileBlockEntry(archive, name, md5, flags, archiveOut, &rec, nullptr, nullptr);
    // Asking for the record means taking over its reference, which is given back at once.
    if (rec)
        RemoveInternalArchiveRef(rec);
    // For this caller a deleted file is simply not there, so the archive that holds the marker is
    // hidden as well.
    if (result == k_lookupDeleted) {
        if (archiveOut)
            *archiveOut = nullptr;
        return k_lookupNotFound;
    }
    return result;
}

int SFileFileExists(HSARCHIVE archive, char const* name, unsigned flags, HSARCHIVE* archiveOut)
{
    return SFileFileExists(archive, name, Digest<16>{}, flags, archiveOut);
}

bool SFileFileIsDeleted(HSARCHIVE archive, char const* name, unsigned flags)
{
    return GetFileBlockEntry(archive, name, Digest<16>{}, flags, nullptr, nullptr, nullptr, nullptr) == k_lookupDeleted;
}

// On success the record comes with its internal reference, which the caller must release.
// Otherwise record is null and nothing is left to release.
bool SFileGetFileDetails(HSARCHIVE archive, char const* name, Digest<16> const& md5, unsigned flags,
                         HSARCHIVE* archiveOut, ARCHIVEREC*& record, BLOCKENTRY& entry)
{
    record = nullptr;
    unsigned block = 0xFFFFFFFFu;
    int const result = GetFileBlockEntry(archive, name, md5, flags, archiveOut, &record, &block, nullptr);
    if (result == k_lookupInArchive) {
        entry = record->GetBlockEntry(block);
        return true;
    }
    // Folder and deleted results bring a record too, although they count as a failure here.
    if (record)
        RemoveInternalArchiveRef(record);
    record = nullptr;
    return false;
}

// Compares the archives in which the two names are found first. A missing A loses and a missing B
// lets A win; equal priority and subpriority give false. With priorities 5 and 5, subpriorities 2
// and 1 decide for A.
bool SFileHasHigherPriority(char const* nameA, char const* nameB)
{
    auto rank = [](char const* name, int32_t& priority, uint32_t& subpriority) {
        HSARCHIVE archive = nullptr;
        ARCHIVEREC* rec = nullptr;
        int const result = GetFileBlockEntry(nullptr, name, Digest<16>{}, 0, &archive, &rec, nullptr, nullptr);
        if (rec)
            RemoveInternalArchiveRef(rec);
        if (result != k_lookupInArchive && result != k_lookupInFolderArchive)
            return false;
        ArchivePtr found(archive);
        if (!found)
            return false;
        priority = found->priority;
        subpriority = static_cast<uint32_t>(found->subpriority);
        return true;
    };
    int32_t priorityA = 0, priorityB = 0;
    uint32_t subA = 0, subB = 0;
    if (!rank(nameA, priorityA, subA))
        return false;
    if (!rank(nameB, priorityB, subB))
        return true;
    if (priorityA != priorityB)
        return priorityA > priorityB;
    return subA > subB;
}
