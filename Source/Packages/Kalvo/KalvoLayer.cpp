// The bottom layers of IO stacks: base (a disk file through the file API) and
// kalvo (a file stored in an archive, through its IO handler).
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "Corvenal/Kalvo/Globals.h"
#include "Corvenal/Kalvo/Layers.h"

namespace System_Kalvo {

using namespace Corvenal::Kalvo;
namespace F = Corvenal::File;

// ---- base layer ---------------------------------------------------------------

namespace {

// Only a name allocated by base_open is deleted; the record's own preallocated part is not.
// Afterwards name points back to that part, so a second call does nothing.
void FreeNameCopy(KlvHandleRecord* rec)
{
    if (rec->name && rec->name != rec->GetPreallocPart(1))
        delete[] rec->name;
    rec->name = static_cast<char*>(rec->GetPreallocPart(1));
}

} // namespace

// A non-empty alternate name wins over the plain one. The path is needed even when the caller
// passes an open record in buffer, because it becomes the handle's name.
bool base_open(Klvsystem*, KlvParams* p)
{
    KlvHandleRecord* rec = p->handle;
    char const* path = p->alternateName && *p->alternateName ? p->alternateName : p->name;
    if (!path)
        return false;
    // A record the caller opened is taken over as it is: nothing is looked
    // up by name again.
    F::StreamRecord* os = static_cast<F::StreamRecord*>(p->buffer);
    if (!os && !F::Open(path, static_cast<int>(p->flags), os))
        return false;
    F::FileInfo info{};
    F::GetFileInfo(os, &info);
    rec->osFile = os;
    // A negative size from the file API is stored as 0, since the entry's fields are unsigned.
    rec->entry.storedSize = rec->entry.fileSize = static_cast<uint64_t>(info.size < 0 ? 0 : info.size);
    rec->cursor = 0;
    size_t const n = std::strlen(path);
    // The copy is made before the old name is freed, as path may point to that very name.
    char* copy = new char[n + 1];
    std::memcpy(copy, path, n + 1);
    FreeNameCopy(rec);
    rec->name = copy;
    return true;
}

// The record forgets the file even when closing fails, so a repeated close has nothing left to do
// and succeeds.
bool base_close(Klvsystem*, KlvParams* p)
{
    KlvHandleRecord* rec = p->handle;
    FreeNameCopy(rec);
    bool ok = true;
    if (rec->osFile)
        ok = F::Close(rec->osFile);
    rec->osFile = nullptr;
    return ok;
}

// On success amount becomes the number of bytes actually read, which may be less than asked; on
// failure it is 0.
bool base_read(Klvsystem*, KlvParams* p)
{
    int count = p->amount;
    bool const ok = p->handle->osFile && F::Read(p->handle->osFile, p->buffer, p->position, &count, 0);
    p->amount = ok ? count : 0;
    return ok;
}

// A short write counts as a failure, and amount keeps the requested value.
bool base_write(Klvsystem*, KlvParams* p)
{
    int count = p->amount;
    return p->handle->osFile && F::Write(p->handle->osFile, p->buffer, p->position, &count, 0) &&
           count == p->amount;
}

bool base_flush(Klvsystem*, KlvParams* p)
{
    return p->handle->osFile && F::Flush(p->handle->osFile);
}

// The size comes back in position, the same field that base_setfilesize takes it from.
bool base_getfilesize(Klvsystem*, KlvParams* p)
{
    F::FileInfo info{};
    if (!p->handle->osFile)
        return false;
    F::GetFileInfo(p->handle->osFile, &info);
    if (info.kind == F::k_kindMissing)
        return false;
    p->position = info.size;
    return true;
}

bool base_setfilesize(Klvsystem*, KlvParams* p)
{
    return p->handle->osFile && F::SetEOF(p->handle->osFile, p->position, SEEK_SET);
}

bool base_setposition(Klvsystem*, KlvParams* p)
{
    return p->handle->osFile && F::SetPos(p->handle->osFile, p->position, SEEK_SET);
}

bool base_reload(Klvsystem*, KlvParams* p)
{
    return p->handle->osFile && F::Reopen(p->handle->osFile);
}

// ---- kalvo layer ------------------------------------------------------------------

namespace {

// Never returns null: without a fitting maker the plain handler is used. A standalone repair open
// with no maker doesn't fall back to repair on demand, which is only for archives with chunk
// digests and repair switched on.
KlvErrorHandler* MakeErrorHandler(KlvHandleRecord* rec, uint32_t openFlags)
{
    auto const& makers = GetErrorHandlerMakers();
    KlvErrorHandler* handler = nullptr;
    if (openFlags & k_openStandaloneRepair) {
        if (makers.standaloneRepair)
            handler = makers.standaloneRepair();
    } else if (rec->ownerArchive && rec->ownerArchive->options.md5ChunkSize > 0 &&
               !System_KLVGlobals::GetKalvoGlobals().repairOff && makers.repairOnDemand) {
        handler = makers.repairOnDemand();
    }
    return handler ? handler : new KlvErrorHandler();
}

} // namespace

bool kalvo_open(Klvsystem*, KlvParams* p)
{
    KlvHandleRecord* rec = p->handle;
    // With k_openNoInit the caller has already filled the record, so its entry, block index and
    // cursor are kept.
    if (!(p->flags & k_openNoInit)) {
        if (p->blockEntry)
            rec->entry = *p->blockEntry;
        rec->blockIndex = static_cast<uint32_t>(p->blockIndex);
        rec->cursor = 0;
    }
    ARCHIVEREC* owner = rec->ownerArchive;
    // Must follow the entry copy above, as the entry's flags help choose the handler.
    HandlerKind const kind = ChooseHandler(p->flags, rec->entry.flags, owner);
    HandlerMaker maker = GetHandlerMaker(kind);
    if (!maker) {
        ReportError(k_errorFileInvalid, "kalvo_open - no IO handler for this kind of file");
        return false;
    }
    // Used when there is no owner archive or its list is empty; static, so the reference given to
    // the maker stays valid after this call.
    static std::vector<CompressionAlgorithm> const s_zlibOnly{{2, 0}};
    std::vector<CompressionAlgorithm> const& compression =
        owner && !owner->compression.empty() ? owner->compression : s_zlibOnly;
    rec->ioHandler = maker(rec, compression);
    if (!rec->ioHandler)
        return false;
    rec->errorHandler = MakeErrorHandler(rec, p->flags);
    // Taken last, so the failure returns above leave no archive reference behind; kalvo_close
    // gives it back.
    AddArchiveRef(rec, p->flags);
    return true;
}

// Flushes before deleting the handler, as pending data would otherwise have no way out. A failed
// flush is reported in the result, but the teardown still runs to the end.
bool kalvo_close(Klvsystem*, KlvParams* p)
{
    KlvHandleRecord* rec = p->handle;
    bool ok = true;
    if (rec->ioHandler) {
        ok = rec->ioHandler->Flush();
        delete rec->ioHandler;
        rec->ioHandler = nullptr;
    }
    delete rec->errorHandler;
    rec->errorHandler = nullptr;
    RemoveArchiveRef(rec);
    return ok;
}

bool kalvo_read(Klvsystem*, KlvParams* p)
{
    KlvHandleRecord* rec = p->handle;
    char text[160];
    // The end itself is a valid offset: in a 100-byte file 100 passes and 101 is refused.
    if (p->position < 0 || static_cast<uint64_t>(p->position) > rec->entry.fileSize) {
        std::snprintf(text, sizeof text, "%s - offset:%lld out of range (0, %llu)", "kalvo_read",
                      static_cast<long long>(p->position), static_cast<unsigned long long>(rec->entry.fileSize));
        ReportError(k_errorInvalidParameter, text);
        p->amount = 0;
        return false;
    }
    if (!rec->ioHandler || !rec->readFunction)
        return false;
    rec->cursor = p->position;
    // The request is cut to what the entry can supply; nothing left counts as a successful read of
    // 0 bytes, not an error.
    int amount = rec->ioHandler->TrimRead(p->amount, rec->entry, p->position);
    if (amount <= 0) {
        p->amount = 0;
        return true;
    }
    int got = amount;
    if (!rec->readFunction(rec->ioHandler, p->buffer, p->position, &got)) {
        uint32_t length = static_cast<uint32_t>(amount);
        // A failed read gets one chance at repair. The handler may change length, and that value
        // becomes the amount read.
        if (!rec->errorHandler || !rec->errorHandler->HandleReadKLVFileError(rec, p->buffer, p->position, &length)) {
            std::snprintf(text, sizeof text, "%s - fail to repair offset %lld amount %d", "kalvo_read",
                          static_cast<long long>(p->position), amount);
            ReportError(k_errorInvalidParameter, text);
            p->amount = 0;
            return false;
        }
        got = static_cast<int>(length);
    }
    // The cursor is assigned, never advanced twice by the layers and the caller.
    rec->cursor = p->position + got;
    p->amount = got;
    return true;
}

// Writes at the handle's cursor and ignores position, so writes follow one another. The cursor
// moves only after success.
bool kalvo_write(Klvsystem*, KlvParams* p)
{
    KlvHandleRecord* rec = p->handle;
    if (!rec->ioHandler || !rec->writeFunction)
        return false;
    if (!rec->writeFunction(rec->ioHandler, static_cast<unsigned char const*>(p->buffer), rec->cursor, p->amount)) {
        if (rec->errorHandler)
            rec->errorHandler->HandleWriteFileError(rec, p->buffer, rec->cursor);
        return false;
    }
    rec->cursor += p->amount;
    return true;
}

bool kalvo_flush(Klvsystem*, KlvParams* p)
{
    return p->handle->ioHandler && p->handle->ioHandler->Flush();
}

bool kalvo_getfilesize(Klvsystem*, KlvParams* p)
{
    p->position = static_cast<int64_t>(p->handle->entry.fileSize);
    return true;
}

bool kalvo_setfilesize(Klvsystem*, KlvParams* p)
{
    KlvHandleRecord* rec = p->handle;
    if (p->position < 0)
        return false;
    uint64_t const old = rec->entry.fileSize;
    rec->entry.fileSize = static_cast<uint64_t>(p->position);
    // Only growth needs the sector table adjusted, and the new size is stored before that call;
    // shrinking changes just the recorded size.
    if (rec->entry.fileSize > old && rec->ioHandler)
        return rec->ioHandler->AdjustSectorTable();
    return true;
}

} // namespace System_Kalvo
