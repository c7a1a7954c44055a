// File handle records, their error and IO handlers, the plain reader and the
// counted handle.
#include "Corvenal/Kalvo/FileHandle.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "Corvenal/Kalvo/ChecksumLayer.h"
#include "Corvenal/Kalvo/Globals.h"
#include "Corvenal/Kalvo/Layers.h"
#include "Corvenal/Kalvo/SFile.h"

using namespace Corvenal::Kalvo;

namespace {

// Room for the name and its terminator, rounded up to a multiple of four so that the sector table
// behind it stays aligned: "abc" takes 4 bytes, "abcd" takes 8, and null takes 4 for an empty
// string.
size_t NameRoom(char const* name)
{
    return (std::strlen(name ? name : "") + 1 + 3) & ~size_t(3);
}

} // namespace

namespace Corvenal::Kalvo {

// ---- records ----------------------------------------------------------------

KlvHandleRecord* KlvHandleRecord::Allocate(char const* name, uint32_t sectorTableWords)
{
    // The record, its name and its sector table share one block, in that order. It comes from
    // calloc and is built in place, so it must go through Free and never through delete.
    size_t const size = sizeof(KlvHandleRecord) + NameRoom(name) + size_t(sectorTableWords) * 4;
    void* block = std::calloc(1, size);
    if (!block)
        return nullptr;
    auto* rec = new (block) KlvHandleRecord();
    rec->name = static_cast<char*>(rec->GetPreallocPart(1));
    // With a null name the zeroed bytes already form an empty string.
    if (name)
        std::memcpy(rec->name, name, std::strlen(name) + 1);
    rec->sectorTableWords = sectorTableWords;
    return rec;
}

void KlvHandleRecord::Free(KlvHandleRecord* rec)
{
    if (!rec)
        return;
    rec->~KlvHandleRecord();
    std::free(rec);
}

// Gives the address of a part of the shared block: the record, the name or the sector table. The
// table's place is worked out from the length of the name stored behind the record, so that string
// must not change its length while the table is in use.
void* KlvHandleRecord::GetPreallocPart(int part)
{
    auto* base = reinterpret_cast<char*>(this);
    switch (part) {
    case 0: return this;
    case 1: return base + sizeof(KlvHandleRecord);
    case 3: return sectorTableWords ? base + sizeof(KlvHandleRecord) + NameRoom(base + sizeof(KlvHandleRecord)) : nullptr;
    default: return nullptr;
    }
}

int32_t KlvHandleRecord::Acquire()
{
    return refCount.fetch_add(1) + 1;
}

// The last release runs the stack's close and then frees the block. During that close the count is
// already zero, so a layer must not wrap the record in a temporary HSFILERecord: its count would
// go to one and back to zero and start a second close.
int32_t KlvHandleRecord::Release()
{
    int32_t const count = refCount.fetch_sub(1) - 1;
    if (count == 0) {
        if (stack && stack->ops[op_close]) {
            KlvParams params{};
            params.operation = op_close;
            params.handle = this;
            stack->ops[op_close](stack, &params);
        }
        Free(this);
    }
    return count;
}

bool KlvHandleRecord::Flush()
{
    return osFile && Corvenal::File::Flush(osFile);
}

// ---- error and IO handlers -----------------------------------------------------

bool KlvErrorHandler::HandleInitSectorTableError(KlvHandleRecord*, void*, int64_t, uint32_t)
{
    // The base handler mends nothing. False means that the error stands;
    // KalvoReadHandler::ReadData, for one, returns the handler's answer as the result of the read.
    return false;
}

bool KlvErrorHandler::HandleReadChecksumError(KlvHandleRecord*)
{
    return false;
}

bool KlvErrorHandler::HandleDecompressSectorError(uint32_t)
{
    return false;
}

bool KlvErrorHandler::HandleReadKLVFileError(KlvHandleRecord*, void*, int64_t, uint32_t*)
{
    return false;
}

bool KlvErrorHandler::HandleWriteFileError(KlvHandleRecord*, void const*, int64_t)
{
    return false;
}

bool KlvErrorHandler::HandleMD5BlockError(KlvHandleRecord*, unsigned char*, int64_t, uint32_t, int, uint32_t, uint8_t*)
{
    return false;
}

bool KlvErrorHandler::HandleNonStreamableFileError(KlvHandleRecord*, void*, int64_t, uint32_t)
{
    return false;
}

bool KlvErrorHandler::GetBadSectorList(std::vector<uint32_t>&)
{
    return false;
}

IOHandler::IOHandler(KlvHandleRecord* rec, HSFILERecord const& containerHandle, int64_t base)
    : record(rec), container(containerHandle), baseOffset(base)
{
    // Making a handler also points the record's read and write functions at the static entries
    // below, which lead back to the virtual methods. A handler made later for the same record
    // takes them over.
    rec->readFunction = ReadEntry;
    rec->writeFunction = WriteEntry;
}

// The amount is the wanted size going in and the size obtained coming out; HSFILERecord::Read sets
// it to zero when the read fails.
bool IOHandler::ReadData(void* buffer, int64_t position, int* amount)
{
    uint32_t got = 0;
    bool ok = container.Read(buffer, baseOffset + position, static_cast<uint32_t>(*amount), &got);
    *amount = static_cast<int>(got);
    return ok;
}

bool IOHandler::InitializeAndRead(void* buffer, int64_t position, int* amount)
{
    return ReadData(buffer, position, amount);
}

bool IOHandler::WriteData(unsigned char const* data, int64_t position, int amount)
{
    return container.Write(data, baseOffset + position, static_cast<uint32_t>(amount));
}

// Cuts a read at the end of the file: with a file size of 1000, 256 bytes wanted at 900 become
// 100, and at 1000 or beyond the answer is 0.
int IOHandler::TrimRead(int amount, BLOCKENTRY& entry, int64_t position)
{
    int64_t const left = static_cast<int64_t>(entry.fileSize) - position;
    if (left <= 0)
        return 0;
    return left < amount ? static_cast<int>(left) : amount;
}

// Needed whenever the entry's position changes after the handler was made. DeltaData::WriteInit
// calls it once it has moved the entry behind the patch info; otherwise writes would still go to
// the old place.
void IOHandler::UpdateBaseOffset()
{
    baseOffset = static_cast<int64_t>(record->entry.position);
}

bool IOHandler::ReadEntry(IOHandler* h, void* buffer, int64_t position, int* amount)
{
    return h->ReadData(buffer, position, amount);
}

bool IOHandler::InitializeAndReadEntry(IOHandler* h, void* buffer, int64_t position, int* amount)
{
    // Switched before the first read, so later reads go straight to ReadData, whether or not this
    // one succeeds.
    h->record->readFunction = ReadEntry;
    return h->InitializeAndRead(buffer, position, amount);
}

bool IOHandler::WriteEntry(IOHandler* h, unsigned char const* data, int64_t position, int amount)
{
    return h->WriteData(data, position, amount);
}

namespace {
HSFILERecord ContainerOf(KlvHandleRecord* rec)
{
    ARCHIVEREC* owner = rec->ownerArchive;
    // Without an archive file the handler gets an empty handle, whose reads and writes fail in
    // Run.
    return owner && owner->file ? *owner->file : HSFILERecord();
}
} // namespace

KalvoReadHandler::KalvoReadHandler(KlvHandleRecord* rec)
    : IOHandler(rec, ContainerOf(rec), static_cast<int64_t>(rec->entry.position))
{
}

// All or nothing: a read that succeeds but comes back short counts as a failure.
bool KalvoReadHandler::PerformRead(void* buffer, int64_t position, int amount)
{
    uint32_t got = 0;
    return container.Read(buffer, baseOffset + position, static_cast<uint32_t>(amount), &got) &&
           got == static_cast<uint32_t>(amount);
}

// Unlike the base method, this leaves the amount untouched. A failed read is reported and then
// offered to the record's error handler, which may fill the buffer and turn it into a success;
// without a handler it fails.
bool KalvoReadHandler::ReadData(void* buffer, int64_t position, int* amount)
{
    if (PerformRead(buffer, position, *amount))
        return true;
    char text[128];
    std::snprintf(text, sizeof text, "%s - PerformRead error %lld %d", "ReadData", static_cast<long long>(position),
                  *amount);
    ReportError(k_errorFileIO, text);
    return record->errorHandler &&
           record->errorHandler->HandleNonStreamableFileError(record, buffer, position, static_cast<uint32_t>(*amount));
}

// Measured against the stored size instead of the file size, since this reader delivers the bytes
// as they lie in the archive. With 600 bytes stored for a file of 1000, 256 wanted at 500 become
// 100.
int KalvoReadHandler::TrimRead(int amount, BLOCKENTRY& entry, int64_t position)
{
    int64_t const left = static_cast<int64_t>(entry.storedSize) - position;
    if (left <= 0)
        return 0;
    return left < amount ? static_cast<int>(left) : amount;
}

} // namespace Corvenal::Kalvo

// ---- the counted handle ---------------------------------------------------------

HSFILERecord::HSFILERecord(Record* rec) : m_rec(rec)
{
    if (m_rec)
        m_rec->Acquire();
}

HSFILERecord::HSFILERecord(HSFILERecord const& other) : HSFILERecord(other.m_rec) {}

HSFILERecord& HSFILERecord::operator=(HSFILERecord const& other)
{
    // The new record is acquired before the old one is released; in a self-assignment that holds
    // the last reference, the other order would free the record before it was taken again.
    if (other.m_rec)
        other.m_rec->Acquire();
    Release();
    m_rec = other.m_rec;
    return *this;
}

HSFILERecord::~HSFILERecord()
{
    Release();
}

void HSFILERecord::Release()
{
    // The member is cleared first, so the close that a last release may run already finds this
    // handle empty, and a second Release does nothing.
    Record* rec = m_rec;
    m_rec = nullptr;
    if (rec)
        rec->Release();
}

char const* HSFILERecord::GetFileName() const
{
    return m_rec && m_rec->name ? m_rec->name : "";
}

uint32_t HSFILERecord::GetFlags() const
{
    return m_rec ? m_rec->entry.flags : 0;
}

uint64_t HSFILERecord::GetFileTime() const
{
    return m_rec ? m_rec->entry.fileTime : 0;
}

int64_t HSFILERecord::GetFileCompressedSize() const
{
    // An empty handle gives -1, which keeps it apart from a file that stores zero bytes; GetCursor
    // does the same.
    return m_rec ? static_cast<int64_t>(m_rec->entry.storedSize) : -1;
}

uint64_t HSFILERecord::GetFileStartingLocation() const
{
    return m_rec ? m_rec->entry.position : 0;
}

int64_t HSFILERecord::GetCursor() const
{
    return m_rec ? m_rec->cursor : -1;
}

void HSFILERecord::SetCursor(int64_t cursor)
{
    if (m_rec)
        m_rec->cursor = cursor;
}

uint32_t HSFILERecord::GetCrc() const
{
    return m_rec ? m_rec->entry.crc32 : 0;
}

Corvenal::Util::Digest<16> HSFILERecord::GetMD5() const
{
    return m_rec ? m_rec->entry.md5 : Corvenal::Util::Digest<16>{};
}

Corvenal::File::StreamRecord* HSFILERecord::GetFileHandle() const
{
    return m_rec ? m_rec->osFile : nullptr;
}

uint8_t HSFILERecord::GetIsDelta() const
{
    return m_rec ? m_rec->entry.delta : 0;
}

ARCHIVEREC* HSFILERecord::GetOwnerArchive() const
{
    return m_rec ? m_rec->ownerArchive : nullptr;
}

// An archive set with SetLogicalArchive goes before the one that holds the data, so a file opened
// through another archive can name that one.
HSARCHIVE HSFILERecord::GetLogicalArchive() const
{
    if (!m_rec)
        return nullptr;
    if (m_rec->logicalArchive)
        return m_rec->logicalArchive;
    return ArchiveHandle(m_rec->ownerArchive);
}

Corvenal::File::StreamRecord* HSFILERecord::GetArchiveFileHandle() const
{
    if (!m_rec || !m_rec->ownerArchive || !m_rec->ownerArchive->file)
        return nullptr;
    return m_rec->ownerArchive->file->GetFileHandle();
}

void HSFILERecord::SetLogicalArchive(HSARCHIVE archive)
{
    if (m_rec)
        m_rec->logicalArchive = archive;
}

// Moves the reads and writes of an open file to another container and offset. The handler takes
// its own reference to the container; a record without a handler is refused.
bool HSFILERecord::SetKalvoHSFile(HSFILERecord const& container, int64_t baseOffset)
{
    if (!m_rec || !m_rec->ioHandler)
        return false;
    m_rec->ioHandler->container = container;
    m_rec->ioHandler->baseOffset = baseOffset;
    return true;
}

// The common way into the stack for the operations below. It fills in the operation and the handle
// and calls the top layer, which passes the request on as it needs; results come back in the same
// params. A missing record, stack or operation gives false.
bool HSFILERecord::Run(int operation, Corvenal::Kalvo::KlvParams& params) const
{
    if (!m_rec || !m_rec->stack)
        return false;
    params.operation = operation;
    params.handle = m_rec;
    KlvFunction fn = m_rec->stack->ops[operation];
    return fn && fn(m_rec->stack, &params);
}

bool HSFILERecord::Read(void* buffer, int64_t position, uint32_t amount, uint32_t* read)
{
    KlvParams params{};
    params.buffer = buffer;
    params.position = position;
    params.amount = static_cast<int32_t>(amount);
    bool const ok = Run(op_read, params);
    // The layers leave the size obtained in params.amount. After a failure that value is not
    // handed on, and the caller sees zero.
    if (read)
        *read = ok ? static_cast<uint32_t>(params.amount) : 0;
    return ok;
}

bool HSFILERecord::Write(void const* buffer, int64_t position, uint32_t amount)
{
    KlvParams params{};
    // Reads and writes share one buffer field in the params, so const is dropped here.
    params.buffer = const_cast<void*>(buffer);
    params.position = position;
    params.amount = static_cast<int32_t>(amount);
    return Run(op_write, params);
}

bool HSFILERecord::Flush()
{
    // An empty handle has nothing to flush and counts as success, as in SetFileSize; Read and
    // Write fail on one.
    if (!m_rec)
        return true;
    KlvParams params{};
    return Run(op_flush, params);
}

int64_t HSFILERecord::GetFileSize()
{
    KlvParams params{};
    // The size comes back in the position field, which is where delta_getfilesize, for example,
    // puts it.
    return Run(op_getfilesize, params) ? params.position : -1;
}

bool HSFILERecord::SetFileSize(int64_t size)
{
    if (!m_rec)
        return true;
    KlvParams params{};
    params.position = size;
    return Run(op_setfilesize, params);
}

void HSFILERecord::Abandon()
{
    KlvParams params{};
    Run(op_abandon, params);
}

bool HSFILERecord::Reload()
{
    KlvParams params{};
    params.name = m_rec ? m_rec->name : nullptr;
    return Run(op_reload, params);
}

bool HSFILERecord::SetFileTime(uint64_t fileTime)
{
    if (!m_rec || !m_rec->ownerArchive)
        return false;
    ARCHIVEREC* owner = m_rec->ownerArchive;
    // The archive is prepared before the entry changes. The record's own copy is then updated, and
    // the archive's block entry follows under its mutex. A file whose index is
    // k_blockIndexUserData or above keeps the new time in its record alone.
    if (auto prepare = GetOpenerHooks().prepareArchiveForWriting)
        prepare(owner);
    m_rec->entry.fileTime = fileTime;
    if (m_rec->blockIndex < k_blockIndexUserData) {
        Corvenal::Lock::ScopedMutex lock(owner->recordMutex);
        owner->UpdateBlockEntry(m_rec->blockIndex, m_rec->entry);
    }
    return true;
}

// Adds the name of the file's archive to a message. The full name of the logical archive comes
// first, then the owner's name, and the preset text remains for a file that has neither.
void AppendArchiveName(HSFILERecord const& file, char* message, unsigned long size)
{
    if (!message || size == 0)
        return;
    char name[2048] = "<<Direct File>>";
    HSARCHIVE const logical = file.GetLogicalArchive();
    ARCHIVEREC const* owner = file.GetOwnerArchive();
    if (!(logical && SFileGetArchiveFullName(logical, name, sizeof name)) && owner)
        std::snprintf(name, sizeof name, "%s", owner->name);
    // The search stops at size - 1, so at least one byte is left for the terminator. With a size
    // of 64 and 20 characters used, 44 bytes remain, and a longer name is cut.
    size_t const used = strnlen(message, size - 1);
    std::snprintf(message + used, size - used, "%s\n", name);
}

namespace System_Kalvo {

bool FileAdapter::Read(void* buffer, int64_t position, uint32_t amount)
{
    if (osFile)
        return Corvenal::File::Read(osFile, buffer, position, static_cast<int>(amount), 0);
    uint32_t got = 0;
    // The handle may succeed with fewer bytes than asked for, so the count is checked too and a
    // short read fails.
    return handle && handle->Read(buffer, position, amount, &got) && got == amount;
}

bool FileAdapter::Write(void const* buffer, int64_t position, uint32_t amount)
{
    if (!handle) {
        int count = static_cast<int>(amount);
        // The count comes back through the pointer, and a partial write is treated as a failure.
        return osFile && Corvenal::File::Write(osFile, buffer, position, &count, 0) && count == int(amount);
    }
    return handle->Write(buffer, position, amount);
}

} // namespace System_Kalvo
