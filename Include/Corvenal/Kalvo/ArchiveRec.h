// Archive records, their reference counts and the process-wide archive list.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Corvenal/Kalvo/CompressionAlgorithm.h"
#include "Corvenal/Kalvo/Format.h"
#include "Corvenal/Kalvo/Tables.h"
#include "Corvenal/Lock.h"
#include "Corvenal/Memory.h"

struct HSFILERecord;
struct DigitalSignatureKey;
class Listfile;
struct ARCHIVEREC;

// The caller's handle of an archive. Its value is a serial number that is never
// reused, so a handle kept past its close cannot reach a later record that
// happens to take the same address.
struct HSARCHIVE__;
using HSARCHIVE = HSARCHIVE__*;

// One name of the archive's listfile with its block.
struct ListfileEntry {
    char const* name = nullptr;
    uint32_t blockIndex = 0xFFFFFFFFu; // 0xFFFFFFFF for a special file
    bool operator<(ListfileEntry const& other) const;
};

struct ArchiveOptions {
    uint32_t sectorSize = 16384;
    uint32_t reserved = 0;
    bool compressTables = false;
    bool newFormatTables = false;
    int32_t md5ChunkSize = 0;
    bool setSizeOnWriteBack = true;
    uint64_t minimumArchiveSize = 0;
};

namespace Corvenal::Kalvo {

// Services of other parts of the engine that a record calls at its end and in
// its queries. The modules that own them install them; unset ones are skipped.
struct RecordHooks {
    void (*releaseFile)(HSFILERecord*) = nullptr;                 // closes the record's counted file handle
    HSFILERecord* (*duplicateFile)(HSFILERecord*) = nullptr;      // a new counted copy
    bool (*refreshFile)(HSFILERecord*) = nullptr;
    void (*destroySigningKey)(DigitalSignatureKey*) = nullptr;    // must wipe the key bytes
    void (*deleteRestorePoint)(ARCHIVEREC*) = nullptr;
    void (*freeListfile)(Listfile*) = nullptr;
    bool (*loadTables)(ARCHIVEREC*) = nullptr;
    bool (*loadPatchMetadata)(ARCHIVEREC*, std::vector<uint8_t>&) = nullptr; // "(patch_metadata)" whole
    bool (*adjustWriteReservation)(ARCHIVEREC*, uint64_t position, uint64_t size, uint64_t newSize) = nullptr;
};
RecordHooks& GetRecordHooks();

} // namespace Corvenal::Kalvo

struct ARCHIVEREC {
    ARCHIVEREC();
    ~ARCHIVEREC();
    ARCHIVEREC(ARCHIVEREC const&) = delete;
    ARCHIVEREC& operator=(ARCHIVEREC const&) = delete;

    Corvenal::Lock::Mutex recordMutex;
    HSFILERecord* file = nullptr;
    int32_t priority = 0;
    int32_t subpriority = 0;
    HSARCHIVE parent = nullptr;
    ARCHIVEHEADER header{};
    uint64_t archiveStart = 0;
    uint64_t archiveEnd = 0;
    uint64_t userDataPosition = 0;
    uint32_t userDataSize = 0;
    uint32_t openFlags = 0;
    ArchiveOptions options;
    char name[1024] = {};
    Corvenal::string subPath;
    BlockEntryTable* bitBlockTable = nullptr;
    HashEntryTable* bitHashTable = nullptr;
    std::vector<BLOCKENTRY> blockEntries;
    std::vector<HASHENTRY> hashEntries;
    std::map<Corvenal::Util::Digest<16>, uint32_t> md5Map;
    bool md5MapBuilt = false;
    bool tablesLoaded = false;
    uint16_t locale = 0;
    uint8_t platform = 0;
    uint32_t checksumFlags = 5;
    std::vector<CompressionAlgorithm> compression{{2, 0}};
    void* refCon = nullptr;
    DigitalSignatureKey* signingKey = nullptr;
    bool (*pendingChanges)(ARCHIVEREC*) = nullptr;
    int32_t disableCount = 0;
    Listfile* listfile = nullptr;
    std::vector<ListfileEntry> listfileNames;
    bool listfileComplete = false;
    int32_t listfileHolds = 0;
    std::vector<uint8_t> patchMetadata;
    bool patchMetadataLoaded = false;
    Corvenal::Lock::Mutex patchMetadataMutex;
    uint64_t nextWritePosition = ~0ull;
    uint64_t pendingReservations = 0;
    Corvenal::Lock::Mutex reservationMutex;
    std::atomic<int32_t> internalRefs{0};
    std::atomic<int32_t> externalRefs{0};
    HSARCHIVE handle = nullptr;

    bool IsView() const { return parent != nullptr; }

    // Block entries from either form of the tables.
    BLOCKENTRY GetBlockEntry(uint32_t index) const;
    void UpdateBlockEntry(uint32_t index, BLOCKENTRY const& entry);
    void SetCrc(uint32_t index, uint32_t crc);
    void SetTimestamp(uint32_t index, uint64_t fileTime);
    void SetMD5(uint32_t index, Corvenal::Util::Digest<16> const& md5);
    void SetMD5Check(uint32_t index, bool checked);
    void SetIsDelta(uint32_t index, bool delta);
    uint32_t BlockCount() const;

    bool ConvertToNewBlockTableFormat(bool clearOld);
    bool ConvertToNewHashTableFormat(char* listfileText, int size, bool clearOld);

    // A hold on the listfile names; true when they name every stored file.
    bool AcquireListfile();
    void ReleaseListfile();
};

// Higher priority first; among equals the record made later first.
struct PrioritizeArchives {
    bool operator()(ARCHIVEREC const* a, ARCHIVEREC const* b) const
    {
        if (a->priority != b->priority)
            return a->priority > b->priority;
        return a->subpriority > b->subpriority;
    }
};
using ArchiveList = std::multiset<ARCHIVEREC*, PrioritizeArchives, Corvenal::Memory::AllocSTL<ARCHIVEREC*>>;

// Makes a zero-state record with a fresh handle and subpriority, in no list.
ARCHIVEREC* NewArchiveRecord(int priority);
// Puts a record in the list (under the list mutex) with one external and one
// internal reference.
void InsertArchiveRecord(ARCHIVEREC* rec);

ARCHIVEREC* GetArchivePtr(HSARCHIVE archive, bool addRef);
void ReleaseArchivePtr(ARCHIVEREC* rec);
inline HSARCHIVE ArchiveHandle(ARCHIVEREC const* rec) { return rec ? rec->handle : nullptr; }

bool AddInternalArchiveRef(ARCHIVEREC* rec);
bool AddExternalArchiveRef(ARCHIVEREC* rec);
bool RemoveInternalArchiveRef(ARCHIVEREC* rec);
bool RemoveExternalArchiveRef(ARCHIVEREC* rec);

// Holds one internal reference to a record for its lifetime.
class ArchivePtr {
public:
    ArchivePtr() = default;
    explicit ArchivePtr(HSARCHIVE archive) { Set(archive); }
    ~ArchivePtr() { Reset(); }
    ArchivePtr(ArchivePtr const&) = delete;
    ArchivePtr& operator=(ArchivePtr const&) = delete;

    ARCHIVEREC* Set(HSARCHIVE archive);
    void Reset();
    ARCHIVEREC* Get() const { return m_rec; }
    ARCHIVEREC* operator->() const { return m_rec; }
    explicit operator bool() const { return m_rec != nullptr; }

protected:
    explicit ArchivePtr(bool locked) : m_locked(locked) {}
    ARCHIVEREC* m_rec = nullptr;
    bool m_locked = false;
};

// The same with the record mutex held as well.
class ArchivePtrLocked : public ArchivePtr {
public:
    ArchivePtrLocked() : ArchivePtr(true) {}
    explicit ArchivePtrLocked(HSARCHIVE archive) : ArchivePtr(true) { Set(archive); }
};

// Classic and bit-packed table operations; the caller holds the record mutex.
int SearchHashTable(ARCHIVEREC* rec, char const* name, bool allowNeutral);
bool SetupHashEntry(ArchivePtrLocked& rec, char const* name, BLOCKENTRY const& block, int blockIndex);
bool InternalDeleteFile(ARCHIVEREC* rec, char const* name, unsigned int hashIndex);
bool RebuildHashTable(ARCHIVEREC* rec, unsigned int slots);
void ClearTables(ARCHIVEREC* rec, unsigned int hashSlots);
void ClearNewBlockHashTables(ARCHIVEREC* rec);
int SearchMD5MapTable(ARCHIVEREC* rec, Corvenal::Util::Digest<16> const& md5);
void ClearBlockTableMD5Checks();
