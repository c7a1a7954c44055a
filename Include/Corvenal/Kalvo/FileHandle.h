// Open files of the archive engine: the counted handle, its record, and the IO
// stack of layers every request runs through from the top down.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "Corvenal/File.h"
#include "Corvenal/Kalvo/ArchiveRec.h"
#include "Corvenal/Kalvo/Tables.h"
#include "Corvenal/Lock.h"
#include "Corvenal/Util/Buffer.h"

namespace Corvenal::Kalvo {

struct KlvHandleRecord;
struct Klvsystem;
struct KlvParams;
class IOHandler;
class KlvErrorHandler;

// The ten operation slots of a stack node, in table order.
enum KlvOperation : int {
    op_open,
    op_close,
    op_read,
    op_write,
    op_flush,
    op_getfilesize,
    op_setfilesize,
    op_setposition,
    op_reload,
    op_abandon,
    k_klvOperationCount
};

using KlvFunction = bool (*)(Klvsystem* self, KlvParams* params);

// Layer bits of the templates, and the request flags that build a stack.
constexpr uint32_t k_layerBase = 0x1;
constexpr uint32_t k_layerKalvo = 0x2;
constexpr uint32_t k_layerMemory = 0x4;
constexpr uint32_t k_layerChecksum = 0x8;
constexpr uint32_t k_layerLock = 0x10;
constexpr uint32_t k_stackAlign = 0x40; // request flag only: the align template has no bits
constexpr uint32_t k_layerCache = 0x80;
constexpr uint32_t k_layerVerify = 0x100;
constexpr uint32_t k_layerMetadata = 0x200;
constexpr uint32_t k_layerDelta = 0x400;
constexpr uint32_t k_layerMD5Verify = 0x4000;
constexpr uint32_t k_layerUserData = 0x8000;
constexpr uint32_t k_stackNoUserData = 0x8000; // request flag: leave the user-data layer out

// Open flags of stored and disk files.
constexpr uint32_t k_openWrite = 0x4;
constexpr uint32_t k_openLocked = 0x20;
constexpr uint32_t k_openUncached = 0x40;
constexpr uint32_t k_openVerified = 0x80;
constexpr uint32_t k_openRewriteInPlace = 0x200;
constexpr uint32_t k_openRaw = 0x400;
constexpr uint32_t k_openStandaloneRepair = 0x800;
constexpr uint32_t k_openWriteNoLock = 0x8000;
constexpr uint32_t k_openNoInit = 0x10000;
constexpr uint32_t k_openSmallSectorTable = 0x20000;

constexpr uint32_t k_blockIndexUserData = 0xFFFFFFFEu;

// One node of an IO stack.
struct Klvsystem {
    uint32_t bits;
    Klvsystem* lower;
    KlvFunction ops[k_klvOperationCount];
    char const* layer; // the template's name, for diagnostics
};

// The request that travels down a stack.
struct KlvParams {
    int operation;
    KlvHandleRecord* handle;
    char const* name;
    char const* alternateName;
    uint32_t flags;
    uint32_t reserved[2];
    BLOCKENTRY const* blockEntry;
    int32_t blockIndex;
    void* buffer;
    int64_t position;
    int32_t amount;
};

using ReadFunction = bool (*)(IOHandler* handler, void* buffer, int64_t position, int* amount);
using WriteFunction = bool (*)(IOHandler* handler, unsigned char const* data, int64_t position, int amount);

struct KlvHandleRecord {
    BLOCKENTRY entry; // stored position (from the archive start), sizes, flags and attributes
    uint32_t blockIndex = 0;
    int64_t cursor = 0;
    Corvenal::File::StreamRecord* osFile = nullptr;
    char* name = nullptr;
    void* checksumData = nullptr;
    Corvenal::Lock::Mutex* lock = nullptr;
    IOHandler* ioHandler = nullptr;
    KlvErrorHandler* errorHandler = nullptr;
    ReadFunction readFunction = nullptr;
    WriteFunction writeFunction = nullptr;
    Klvsystem* stack = nullptr;
    ARCHIVEREC* ownerArchive = nullptr;
    HSARCHIVE logicalArchive = nullptr;
    std::atomic<int32_t> refCount{0};
    void* memoryData = nullptr;
    void* cacheData = nullptr;
    void* verifyData = nullptr;
    void* deltaData = nullptr;
    void* md5VerifyData = nullptr;
    int64_t userDataOffset = 0;
    uint8_t repaired = 0;
    uint32_t sectorTableWords = 0; // room after the name, in 32-bit words
    bool holdsArchiveRef = false;  // this record holds an internal reference on its owner

    int32_t Acquire();
    // Closes through the stack and frees the record when the count reaches 0.
    int32_t Release();
    bool Flush();

    // Part 0 record, 1 name, 3 sector-table room; the handlers live on the heap.
    void* GetPreallocPart(int part);

    // One zero-filled block: the record, then the name, then the sector room.
    static KlvHandleRecord* Allocate(char const* name, uint32_t sectorTableWords);
    static void Free(KlvHandleRecord* rec);
};

} // namespace Corvenal::Kalvo

// The caller's file handle: a counted pointer to a record.
struct HSFILERecord {
    using Record = Corvenal::Kalvo::KlvHandleRecord;

    HSFILERecord() = default;
    explicit HSFILERecord(Record* rec);
    HSFILERecord(HSFILERecord const& other);
    HSFILERecord& operator=(HSFILERecord const& other);
    ~HSFILERecord();

    void Release();
    void Close() { Release(); }
    Record* Get() const { return m_rec; }
    explicit operator bool() const { return m_rec != nullptr; }

    char const* GetFileName() const;
    char const* GetActualName() const { return GetFileName(); }
    uint32_t GetFlags() const;
    uint64_t GetFileTime() const;
    int64_t GetFileCompressedSize() const;
    uint64_t GetFileStartingLocation() const;
    int64_t GetCursor() const;
    void SetCursor(int64_t cursor);
    uint32_t GetCrc() const;
    Corvenal::Util::Digest<16> GetMD5() const;
    Corvenal::File::StreamRecord* GetFileHandle() const;
    uint8_t GetIsDelta() const;
    ARCHIVEREC* GetOwnerArchive() const;
    HSARCHIVE GetLogicalArchive() const;
    Corvenal::File::StreamRecord* GetArchiveFileHandle() const;
    void SetLogicalArchive(HSARCHIVE archive);
    bool SetKalvoHSFile(HSFILERecord const& container, int64_t baseOffset);

    bool Read(void* buffer, int64_t position, uint32_t amount, uint32_t* read);
    bool Write(void const* buffer, int64_t position, uint32_t amount);
    bool Flush();
    int64_t GetFileSize();
    bool SetFileSize(int64_t size);
    void Abandon();
    bool SetFileTime(uint64_t fileTime);
    bool Reload();
    // Fetches the stored bytes again (streamed archives) or drops the file
    // from a writable cache archive and opens the next copy; true when a read
    // may be tried again.
    bool Repair();

private:
    bool Run(int operation, Corvenal::Kalvo::KlvParams& params) const;
    Record* m_rec = nullptr;
};

// Appends to a message the full name of the archive a handle came from (the
// owner's name when that archive is gone, "<<Direct File>>" for a disk or
// memory file) and a line feed, within `size` bytes. Looks the archive up in
// the list, so it is not called with a record mutex held.
void AppendArchiveName(HSFILERecord const& file, char* message, unsigned long size);

namespace Corvenal::Kalvo {

// Decides about failures of a stored file's IO. This one declines everything;
// the repair handlers derive from it. The buffers are those of the failed
// request; a handler that repairs fills them.
class KlvErrorHandler {
public:
    virtual ~KlvErrorHandler() = default;
    virtual bool HandleInitSectorTableError(KlvHandleRecord* rec, void* buffer, int64_t offset, uint32_t length);
    virtual bool HandleReadChecksumError(KlvHandleRecord* rec);
    virtual bool HandleDecompressSectorError(uint32_t sector);
    virtual bool HandleReadKLVFileError(KlvHandleRecord* rec, void* buffer, int64_t offset, uint32_t* length);
    virtual bool HandleWriteFileError(KlvHandleRecord* rec, void const* buffer, int64_t offset);
    // A chunk of the MD5 list did not match: `buffer` holds the chunk of
    // `chunkLength` bytes, `listEntry` its 16-byte digest; both may be refreshed.
    virtual bool HandleMD5BlockError(KlvHandleRecord* rec, unsigned char* buffer, int64_t dataLength, uint32_t chunkIndex,
                                     int chunkSize, uint32_t chunkLength, uint8_t* listEntry);
    virtual bool HandleNonStreamableFileError(KlvHandleRecord* rec, void* buffer, int64_t offset, uint32_t length);
    virtual bool GetBadSectorList(std::vector<uint32_t>& out);
};

// Turns reads of a stored file into reads of its stored bytes in the container.
class IOHandler {
public:
    IOHandler(KlvHandleRecord* rec, HSFILERecord const& container, int64_t baseOffset);
    virtual ~IOHandler() = default;
    virtual bool ReadData(void* buffer, int64_t position, int* amount);
    virtual bool InitializeAndRead(void* buffer, int64_t position, int* amount);
    virtual bool WriteData(unsigned char const* data, int64_t position, int amount);
    virtual bool Flush() { return true; }
    virtual int TrimRead(int amount, BLOCKENTRY& entry, int64_t position);
    virtual void UpdateBaseOffset();
    virtual bool AdjustSectorTable() { return true; }
    virtual void SetSizeFileBeforeDelta(uint64_t) {}

    // What the record's read function holds.
    static bool ReadEntry(IOHandler* h, void* buffer, int64_t position, int* amount);
    static bool InitializeAndReadEntry(IOHandler* h, void* buffer, int64_t position, int* amount);
    static bool WriteEntry(IOHandler* h, unsigned char const* data, int64_t position, int amount);

    KlvHandleRecord* record;
    HSFILERecord container;
    int64_t baseOffset;
};

// Uncompressed stored files: the stored bytes are the plain bytes.
class KalvoReadHandler : public IOHandler {
public:
    explicit KalvoReadHandler(KlvHandleRecord* rec);
    bool ReadData(void* buffer, int64_t position, int* amount) override;
    bool WriteData(unsigned char const*, int64_t, int) override { return false; }
    int TrimRead(int amount, BLOCKENTRY& entry, int64_t position) override;
    virtual bool PerformRead(void* buffer, int64_t position, int amount);
};

// The handler classes the kalvo layer chooses between.
enum class HandlerKind {
    SectorInPlaceReadWrite,
    KalvoInPlaceReadWrite,
    SectorReadWrite,
    KalvoReadWrite,
    SectorRead,
    KalvoRead,
};

// The modules that read and write stored files install the handlers they build;
// a kind without a maker fails the open. KalvoRead is built in.
using HandlerMaker = IOHandler* (*)(KlvHandleRecord* rec, std::vector<CompressionAlgorithm> const& compression);
void SetHandlerMaker(HandlerKind kind, HandlerMaker maker);
HandlerMaker GetHandlerMaker(HandlerKind kind);
HandlerKind ChooseHandler(uint32_t openFlags, uint32_t blockFlags, ARCHIVEREC const* owner);

// Error handlers beyond the plain one come from the repair module.
struct ErrorHandlerMakers {
    KlvErrorHandler* (*standaloneRepair)() = nullptr;
    KlvErrorHandler* (*repairOnDemand)() = nullptr;
};
ErrorHandlerMakers& GetErrorHandlerMakers();

// Services of later modules that the openers call; unset ones are skipped.
struct OpenerHooks {
    bool (*prepareForMD5Verification)(HSFILERecord& file) = nullptr;
    bool (*prepareArchiveForWriting)(ARCHIVEREC* rec) = nullptr;
};
OpenerHooks& GetOpenerHooks();

} // namespace Corvenal::Kalvo

namespace System_Kalvo {

using Corvenal::Kalvo::Klvsystem;
using Corvenal::Kalvo::KlvParams;

void Push(Klvsystem& top, Klvsystem const* templ);
void Hoist(Klvsystem* top, int operation);
void HoistAll(Klvsystem* top);
void InitStack(Klvsystem& top, int flags);
void ClearStack(Klvsystem& top);
// The shared stack for a set of request flags, built on first request.
Klvsystem* FindIOStackManager(int flags);

// Passes the request to the same slot of the node below; false when there is
// none or its slot is empty.
bool PassDown(Klvsystem* self, KlvParams* params);

// The layer templates. The stored-file layers that other modules build
// (checksum, metadata, delta, md5verify) start with empty slots; their module
// fills them in before the first stack that names them is built.
enum class Template { Null, Base, Kalvo, Memory, Checksum, Lock, Align, Cache, Verify, Metadata, Delta, MD5Verify, UserData };
Klvsystem& LayerTemplate(Template which);

using Corvenal::Kalvo::KlvHandleRecord;

// Runs another slot than the request's own in the layers below `layer`: the
// first implementation of that slot, from the handle's top node down, that
// belongs to a layer built below it. (Hoisting packs each slot's column on its
// own, so the node under a layer's own node may hold another layer's entry.)
bool CallBelow(Template layer, int operation, KlvParams* params);

bool OpenArchiveFile(char const* name, HSARCHIVE logicalArchive, ARCHIVEREC* archive, BLOCKENTRY const& entry,
                     uint32_t blockIndex, uint32_t openFlags, HSFILERecord** out);
bool CreateArchiveFile(char const* name, ARCHIVEREC* archive, uint32_t openFlags, BLOCKENTRY const& entry,
                       uint32_t blockIndex, HSFILERecord** out);
bool OpenKalvoCompression(ARCHIVEREC* archive, BLOCKENTRY const& entry, uint32_t openFlags, HSFILERecord** out);
bool OpenUserDataFile(ARCHIVEREC* archive, HSFILERecord** out);
bool OpenDiskFile(char const* name, uint32_t openFlags, char const* diskPath, ARCHIVEREC* archive,
                  HSFILERecord** out);
bool CreateDiskFile(char const* name, uint32_t flags, char const* diskPath, ARCHIVEREC* archive, HSFILERecord** out);
// A disk file over a file record the caller opened; the handle takes the
// record over (also on failure) and never opens anything by name.
bool OpenStreamFile(char const* name, Corvenal::File::StreamRecord* os, HSFILERecord** out);
bool CreateMemoryFile(HSFILERecord** out, Corvenal::Util::Buffer<0>* buffer);
// Builds a record on the stack for `stackFlags` and opens it with `params`.
bool OpenOnStack(int stackFlags, KlvHandleRecord* rec, KlvParams& params, HSFILERecord** out);

// Adds or drops the owner archive's internal reference (not with flag 0x10000).
void AddArchiveRef(KlvHandleRecord* rec, uint32_t openFlags);
void RemoveArchiveRef(KlvHandleRecord* rec);
bool RefreshFile(KlvHandleRecord* rec);

// Reads and writes either an OS file or a handle; whole amounts only.
struct FileAdapter {
    HSFILERecord* handle = nullptr;
    Corvenal::File::StreamRecord* osFile = nullptr;
    bool Read(void* buffer, int64_t position, uint32_t amount);
    bool Write(void const* buffer, int64_t position, uint32_t amount);
};

} // namespace System_Kalvo
