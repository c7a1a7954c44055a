// Archive records: their two reference counts, the final release and the
// archive list ordered by priority.
#include "Corvenal/Kalvo/ArchiveRec.h"

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "Corvenal/Kalvo/Globals.h"
#include "Corvenal/Kalvo/SFile.h"

using Corvenal::Kalvo::GetRecordHooks;

namespace {

std::atomic<int32_t> s_subpriority{0};
// Handles are plain numbers, 0x1000, 0x1010 and so on, not record addresses. A handle whose record
// is gone is simply not found in the list instead of leading to freed memory.
std::atomic<uintptr_t> s_nextHandle{0x1000};
// While this is false the list is frozen and lookups walk it without the mutex.
std::atomic<bool> s_archiveListMutable{true};

// Takes the list mutex only while the list may change.
class ListGuard {
public:
    // The flag is read once and remembered. If it changes during the guard's life, the destructor
    // still leaves the mutex exactly when the constructor entered it.
    ListGuard() : m_locked(s_archiveListMutable.load())
    {
        if (m_locked)
            Corvenal::Lock::MutexEnter(System_KLVGlobals::GetArchiveLock());
    }
    ~ListGuard()
    {
        if (m_locked)
            Corvenal::Lock::MutexLeave(System_KLVGlobals::GetArchiveLock());
    }
    ListGuard(ListGuard const&) = delete;
    ListGuard& operator=(ListGuard const&) = delete;

private:
    bool m_locked;
};

// The caller holds a ListGuard, and must keep it until it has finished with the record or taken a
// reference.
ARCHIVEREC* FindInList(HSARCHIVE archive)
{
    for (ARCHIVEREC* rec : System_KLVGlobals::GetArchiveList())
        if (rec->handle == archive)
            return rec;
    return nullptr;
}

// The last step of a release; the record must already be out of the list. Hooks that are not set
// are skipped. The file is released first, so the restore point hook sees a record without one.
void DestroyRecord(ARCHIVEREC* rec, bool wroteBack)
{
    auto const& hooks = GetRecordHooks();
    if (rec->file && hooks.releaseFile)
        hooks.releaseFile(rec->file);
    rec->file = nullptr;
    // The restore point guards unwritten changes; it goes only once they are
    // safely in the archive.
    if (rec->pendingChanges && wroteBack && hooks.deleteRestorePoint)
        hooks.deleteRestorePoint(rec);
    if (rec->listfile && hooks.freeListfile)
        hooks.freeListfile(rec->listfile);
    rec->listfile = nullptr;
    delete rec;
}

} // namespace

// Orders by name without regard to case, then by block index. An entry without a name comes before
// one with a name, and two without names compare by index alone. "a.txt" with block 5 comes before
// "A.TXT" with block 9.
bool ListfileEntry::operator<(ListfileEntry const& other) const
{
    if (!name || !other.name) {
        if (name != other.name)
            return !name;
    } else if (int c = strcasecmp(name, other.name)) {
        return c < 0;
    }
    return blockIndex < other.blockIndex;
}

namespace Corvenal::Kalvo {
// One table for the whole process, built on first use. Its entries may be null, so callers in this
// file test them before the call.
RecordHooks& GetRecordHooks()
{
    static RecordHooks s_hooks;
    return s_hooks;
}
} // namespace Corvenal::Kalvo

namespace System_KLVGlobals {
bool ArchiveListMutable()
{
    return s_archiveListMutable.load();
}
} // namespace System_KLVGlobals

ARCHIVEREC::ARCHIVEREC()
{
    Corvenal::Lock::MutexCreate(recordMutex);
    Corvenal::Lock::MutexCreate(patchMetadataMutex);
    Corvenal::Lock::MutexCreate(reservationMutex);
}

ARCHIVEREC::~ARCHIVEREC()
{
    // The record owns both tables. Its mutexes go last, so nobody may still hold one of them when
    // the record is deleted.
    delete bitBlockTable;
    delete bitHashTable;
    Corvenal::Lock::MutexDestroy(reservationMutex);
    Corvenal::Lock::MutexDestroy(patchMetadataMutex);
    Corvenal::Lock::MutexDestroy(recordMutex);
}

// The new record is not yet in the list and no reference is taken here; InsertArchiveRecord does
// both.
ARCHIVEREC* NewArchiveRecord(int priority)
{
    auto* rec = new ARCHIVEREC();
    rec->priority = priority;
    // fetch_add gives the old value, so the first record gets 1 and later ones get larger numbers.
    rec->subpriority = s_subpriority.fetch_add(1) + 1;
    rec->handle = reinterpret_cast<HSARCHIVE>(s_nextHandle.fetch_add(0x10));
    return rec;
}

void InsertArchiveRecord(ARCHIVEREC* rec)
{
    Corvenal::Lock::ScopedMutex lock(System_KLVGlobals::GetArchiveLock());
    // The reference is counted before the record enters the list, so a lookup cannot find it
    // without one.
    AddExternalArchiveRef(rec);
    System_KLVGlobals::GetArchiveList().insert(rec);
}

// A null handle gives null quietly, while an unknown one is reported as an error. Without addRef
// the pointer is good only as long as something else keeps the record alive.
ARCHIVEREC* GetArchivePtr(HSARCHIVE archive, bool addRef)
{
    if (!archive)
        return nullptr;
    ListGuard guard;
    ARCHIVEREC* rec = FindInList(archive);
    if (!rec) {
        Corvenal::Kalvo::ReportError(Corvenal::Kalvo::k_errorInvalidHandle, "GetArchivePtr", nullptr);
        return nullptr;
    }
    // Counted while the guard is still held; after it, the last reference could go and the record
    // with it.
    if (addRef)
        AddInternalArchiveRef(rec);
    return rec;
}

void ReleaseArchivePtr(ARCHIVEREC* rec)
{
    if (rec)
        RemoveInternalArchiveRef(rec);
}

bool AddInternalArchiveRef(ARCHIVEREC* rec)
{
    rec->internalRefs.fetch_add(1);
    return true;
}

// An external reference counts in both counters, so internalRefs alone decides when the record
// ends.
bool AddExternalArchiveRef(ARCHIVEREC* rec)
{
    rec->externalRefs.fetch_add(1);
    rec->internalRefs.fetch_add(1);
    return true;
}

bool RemoveInternalArchiveRef(ARCHIVEREC* rec)
{
    // Only the last reference goes under the list mutex, so the drop to 0 and
    // the record's end cannot interleave with a lookup that takes a new one:
    // a record is never touched after another thread has destroyed it.
    int32_t count = rec->internalRefs.load();
    // A failed exchange loads the current value into count and the test runs again. From 3 the
    // count goes to 2 and the function returns; at 1 the loop is left without a change.
    while (count > 1) {
        if (rec->internalRefs.compare_exchange_weak(count, count - 1))
            return true;
    }
    Corvenal::Lock::ScopedMutex lock(System_KLVGlobals::GetArchiveLock());
    // Another thread may have added a reference between the loop and the mutex. With 1 read above
    // and 2 here, fetch_sub returns 2, one reference is left and the record lives on.
    if (rec->internalRefs.fetch_sub(1) != 1) {
        std::fprintf(stderr, "Potential race condition in client code for archive \"%s\"!\n", rec->name);
        return true;
    }
    // The count goes back to 1 for the steps below: a reference taken and dropped while changes
    // are written goes to 2 and back to 1 in the loop above, instead of ending the record a second
    // time.
    rec->internalRefs.store(1);
    bool result = true;
    if (rec->pendingChanges)
        result = rec->pendingChanges(rec);
    // Kept apart from result, which a signing key turns to false below. The restore point depends
    // on the write alone.
    bool const wroteBack = result;
    if (rec->signingKey) {
        if (auto destroy = GetRecordHooks().destroySigningKey)
            destroy(rec->signingKey);
        rec->signingKey = nullptr;
        result = false;
    }
    auto& list = System_KLVGlobals::GetArchiveList();
    // Looks for the pointer itself, so a record that was never inserted is fine too. The erase
    // makes the iterator invalid, hence the break, and it comes before the record is destroyed so
    // that the list holds no dangling pointer.
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (*it == rec) {
            list.erase(it);
            break;
        }
    }
    DestroyRecord(rec, wroteBack);
    return result;
}

bool RemoveExternalArchiveRef(ARCHIVEREC* rec)
{
    // The external count goes first, because the record may no longer exist after the internal
    // release.
    rec->externalRefs.fetch_sub(1);
    return RemoveInternalArchiveRef(rec);
}

// Lets go of the old record before looking up the new handle; an unknown handle leaves the object
// empty. The reference is taken before waiting for the record's mutex, so the mutex cannot be
// destroyed during the wait.
ARCHIVEREC* ArchivePtr::Set(HSARCHIVE archive)
{
    Reset();
    m_rec = GetArchivePtr(archive, true);
    if (m_rec && m_locked)
        Corvenal::Lock::MutexEnter(m_rec->recordMutex);
    return m_rec;
}

void ArchivePtr::Reset()
{
    if (!m_rec)
        return;
    // The mutex is left before the reference is dropped, since that drop can delete the record
    // together with its mutex.
    if (m_locked)
        Corvenal::Lock::MutexLeave(m_rec->recordMutex);
    ARCHIVEREC* rec = m_rec;
    m_rec = nullptr;
    ReleaseArchivePtr(rec);
}

// ---- the list -------------------------------------------------------------

void SFileLockArchiveList()
{
    Corvenal::Lock::ScopedMutex lock(System_KLVGlobals::GetArchiveLock());
    // From here on lookups walk the list without the mutex, so no record may be inserted or
    // released for good until SFileUnlockArchiveList.
    s_archiveListMutable.store(false);
}

void SFileUnlockArchiveList()
{
    Corvenal::Lock::ScopedMutex lock(System_KLVGlobals::GetArchiveLock());
    s_archiveListMutable.store(true);
}

// Start with null and pass back the last handle to walk the list in its order. Null means the end,
// but also that the given handle has left the list. The returned handle carries no reference.
HSARCHIVE SFileEnumerateArchiveList(HSARCHIVE after)
{
    ListGuard guard;
    auto& list = System_KLVGlobals::GetArchiveList();
    if (!after)
        return list.empty() ? nullptr : (*list.begin())->handle;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if ((*it)->handle == after) {
            ++it;
            return it == list.end() ? nullptr : (*it)->handle;
        }
    }
    return nullptr;
}

// The list walks take the list mutex while the list can change, so a record
// cannot go away under them.
HSARCHIVE SFileGetArchiveHandle(char const* name)
{
    // The comparison ignores case, and the first match in list order wins. No reference is taken
    // for the caller.
    if (!name)
        return nullptr;
    ListGuard guard;
    for (ARCHIVEREC* rec : System_KLVGlobals::GetArchiveList())
        if (strcasecmp(rec->name, name) == 0)
            return rec->handle;
    return nullptr;
}

HSARCHIVE SFileGetArchiveHandle(char const* name, char const* subPath)
{
    if (!name)
        return nullptr;
    // A null subPath means the empty one, so it matches a record without a sub-path rather than
    // every record of that name.
    char const* sub = subPath ? subPath : "";
    ListGuard guard;
    for (ARCHIVEREC* rec : System_KLVGlobals::GetArchiveList())
        if (strcasecmp(rec->name, name) == 0 && strcasecmp(rec->subPath.c_str(), sub) == 0)
            return rec->handle;
    return nullptr;
}

// ---- per-archive settings and queries ---------------------------------------

namespace {

// The record that owns the tables: a view's parent, else the record itself.
// Null when a view's parent is gone.
template <class Fn>
bool WithRecord(HSARCHIVE archive, Fn&& fn)
{
    // Runs fn on the handle's own record, for a view as well; the parent is not consulted. The
    // reference in ptr keeps the record alive during fn.
    ArchivePtr ptr(archive);
    if (!ptr)
        return false;
    fn(ptr.Get());
    return true;
}

// The same with the record that owns header and tables: a view's parent.
template <class Fn>
bool WithTableRecord(HSARCHIVE archive, Fn&& fn)
{
    ArchivePtr ptr(archive);
    if (!ptr)
        return false;
    if (!ptr->IsView()) {
        fn(ptr.Get());
        return true;
    }
    // The view stays referenced while its parent is looked up and used. If the parent is no longer
    // in the list, fn does not run and the caller keeps its default.
    ArchivePtr parent(ptr->parent);
    if (!parent)
        return false;
    fn(parent.Get());
    return true;
}

template <class Fn>
bool WithLockedRecord(HSARCHIVE archive, Fn&& fn)
{
    // Holds the record's mutex during fn, so that changes such as the counting in
    // SFileEnableArchive are not lost between threads.
    ArchivePtrLocked ptr(archive);
    if (!ptr)
        return false;
    fn(ptr.Get());
    return true;
}

// Cuts the text to size - 1 characters and ends it with a zero: "archive" in a buffer of 4 becomes
// "arc". A null buffer or a size of 0 is left alone.
void CopyCut(char* buffer, unsigned size, char const* text)
{
    if (!buffer || size == 0)
        return;
    size_t n = std::strlen(text);
    if (n > size - 1)
        n = size - 1;
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
}

} // namespace

bool SFileEnableArchive(HSARCHIVE archive, bool enable)
{
    // This is a count, not a switch: two disables need two enables to get back to the starting
    // value.
    return WithLockedRecord(archive, [&](ARCHIVEREC* r) { r->disableCount += enable ? -1 : 1; });
}

bool SFileSetArchiveLocale(HSARCHIVE archive, unsigned short locale)
{
    return WithLockedRecord(archive, [&](ARCHIVEREC* r) { r->locale = locale; });
}

bool SFileSetArchivePlatform(HSARCHIVE archive, unsigned char platform)
{
    return WithLockedRecord(archive, [&](ARCHIVEREC* r) { r->platform = platform; });
}

bool SFileSetArchiveRefCon(HSARCHIVE archive, void* refCon)
{
    return WithLockedRecord(archive, [&](ARCHIVEREC* r) { r->refCon = refCon; });
}

bool SFileSetChecksumFlags(HSARCHIVE archive, unsigned int flags)
{
    return WithLockedRecord(archive, [&](ARCHIVEREC* r) { r->checksumFlags = flags; });
}

bool SFileGetChecksumFlags(HSARCHIVE archive, unsigned int* flags)
{
    return WithRecord(archive, [&](ARCHIVEREC* r) {
        if (flags)
            *flags = r->checksumFlags;
    });
}

// Null means either an unknown archive or one whose value is null.
void* SFileGetArchiveRefCon(HSARCHIVE archive)
{
    void* value = nullptr;
    WithRecord(archive, [&](ARCHIVEREC* r) { value = r->refCon; });
    return value;
}

unsigned short SFileGetArchiveLocale(HSARCHIVE archive)
{
    unsigned short value = 0;
    WithRecord(archive, [&](ARCHIVEREC* r) { value = r->locale; });
    return value;
}

bool SFileGetArchivePriority(HSARCHIVE archive, int* priority)
{
    if (priority)
        *priority = 0;
    return WithRecord(archive, [&](ARCHIVEREC* r) {
        if (priority)
            *priority = r->priority;
    });
}

bool SFileGetArchiveName(HSARCHIVE archive, char* buffer, unsigned int size)
{
    // Cleared first, so the caller finds an empty string when the archive is unknown.
    CopyCut(buffer, size, "");
    return WithRecord(archive, [&](ARCHIVEREC* r) { CopyCut(buffer, size, r->name); });
}

bool SFileGetArchiveFullName(HSARCHIVE archive, char* buffer, unsigned int size)
{
    CopyCut(buffer, size, "");
    return WithRecord(archive, [&](ARCHIVEREC* r) {
        if (r->subPath.empty()) {
            CopyCut(buffer, size, r->name);
        } else if (buffer && size) {
            // Name and sub-path are joined by '#', as in "base#sub"; snprintf cuts to the buffer
            // and ends the text.
            std::snprintf(buffer, size, "%s#%s", r->name, r->subPath.c_str());
        }
    });
}

bool SFileIsArchiveKLV(HSARCHIVE archive, bool* isArchive)
{
    if (isArchive)
        *isArchive = false;
    WithRecord(archive, [&](ARCHIVEREC* r) {
        if (isArchive)
            *isArchive = r->file != nullptr;
    });
    // True even for an unknown handle; the answer is in isArchive, which is then false.
    return true;
}

bool SFileIsArchiveView(HSARCHIVE archive, bool* isView)
{
    if (isView)
        *isView = false;
    return WithRecord(archive, [&](ARCHIVEREC* r) {
        if (isView)
            *isView = r->IsView();
    });
}

bool SFileGetArchiveFileHandle(HSARCHIVE archive, HSFILERecord** file)
{
    if (file)
        *file = nullptr;
    bool ok = false;
    WithRecord(archive, [&](ARCHIVEREC* r) {
        // The caller gets a duplicate, not the record's own file handle. The result is false
        // without an out pointer, a file or a hook, or when the hook gives null.
        auto dup = GetRecordHooks().duplicateFile;
        if (file && r->file && dup) {
            *file = dup(r->file);
            ok = *file != nullptr;
        }
    });
    return ok;
}

bool SFileGetArchiveStartingLocation(HSARCHIVE archive, long long* start)
{
    if (start)
        *start = 0;
    return WithTableRecord(archive, [&](ARCHIVEREC* r) {
        if (start)
            *start = static_cast<long long>(r->archiveStart);
    });
}

unsigned int SFileGetArchiveSectorSize(HSARCHIVE archive)
{
    // This default is what callers get for an unknown handle or a view whose parent is gone.
    unsigned int value = 4096;
    WithTableRecord(archive, [&](ARCHIVEREC* r) { value = r->header.SectorSize(); });
    return value;
}

unsigned int SFileGetArchiveHeaderSize(HSARCHIVE archive)
{
    unsigned int value = 0;
    WithTableRecord(archive, [&](ARCHIVEREC* r) { value = r->header.headerSize; });
    return value;
}

int SFileGetArchiveMD5FrequencyFromHeader(HSARCHIVE archive)
{
    int value = 0;
    WithTableRecord(archive, [&](ARCHIVEREC* r) {
        // The header's field counts only when the header size is exactly k_headerSizeV3; otherwise
        // the result is 0. SFileGetArchiveMD5Frequency reads the archive's options instead.
        value = r->header.headerSize == Corvenal::Kalvo::k_headerSizeV3 ? r->header.md5ChunkSize : 0;
    });
    return value;
}

int SFileGetArchiveMD5Frequency(HSARCHIVE archive)
{
    int value = 0;
    WithTableRecord(archive, [&](ARCHIVEREC* r) { value = r->options.md5ChunkSize; });
    return value;
}

unsigned int SFileGetArchiveVersion(HSARCHIVE archive)
{
    unsigned int value = 0;
    WithTableRecord(archive, [&](ARCHIVEREC* r) { value = r->header.version; });
    return value;
}

bool SFileArchiveCanEnumerate(HSARCHIVE archive)
{
    bool value = false;
    WithRecord(archive, [&](ARCHIVEREC* r) {
        // Asks the handle's own record: a view passes without a look at any table, another archive
        // needs entries in both tables.
        value = r->IsView() || (r->header.hashTableEntries > 0 && r->header.blockTableEntries > 0);
    });
    return value;
}

unsigned int SFileGetArchiveBlockCount(HSARCHIVE archive)
{
    unsigned int value = 0;
    WithTableRecord(archive, [&](ARCHIVEREC* r) { value = r->header.blockTableEntries; });
    return value;
}

unsigned long long SFileGetArchiveSize(HSARCHIVE archive)
{
    unsigned long long value = 0;
    WithTableRecord(archive, [&](ARCHIVEREC* r) {
        // From version 3 on the size comes from the 64-bit field, before that from the 32-bit one.
        value = r->header.version >= 3 ? r->header.archiveSize64 : r->header.archiveSize32;
    });
    return value;
}

bool SFileRefreshArchive(HSARCHIVE archive)
{
    bool ok = false;
    WithRecord(archive, [&](ARCHIVEREC* r) {
        auto refresh = GetRecordHooks().refreshFile;
        ok = r->file && refresh && refresh(r->file);
    });
    return ok;
}

// Loads the metadata on first use and copies it out with a closing zero that is part of the count:
// 10 loaded bytes give 11. False means an unknown archive or no metadata.
bool SFileGetPatchMetadata(HSARCHIVE archive, Corvenal::Util::Buffer<0>& out)
{
    out.Resize(0);
    ArchivePtr ptr(archive);
    if (!ptr)
        return false;
    ARCHIVEREC* r = ptr.Get();
    {
        // Held from the test to the copy, so two threads neither load twice nor read the bytes
        // while they are being filled.
        Corvenal::Lock::ScopedMutex lock(r->patchMetadataMutex);
        if (!r->patchMetadataLoaded) {
            auto load = GetRecordHooks().loadPatchMetadata;
            r->patchMetadata.clear();
            if (load && load(r, r->patchMetadata))
                r->patchMetadata.push_back(0);
            else
                r->patchMetadata.clear();
            // Set after a failed load as well, so later calls return false without asking the hook
            // again.
            r->patchMetadataLoaded = true;
        }
        out.Resize(static_cast<unsigned>(r->patchMetadata.size()));
        if (!r->patchMetadata.empty())
            std::memcpy(out.Ptr(), r->patchMetadata.data(), r->patchMetadata.size());
    }
    return out.Count() != 0;
}
