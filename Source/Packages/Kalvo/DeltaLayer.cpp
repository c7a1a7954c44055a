// The delta layer's entries in the IO stack.
#include "DeltaData.h"

namespace Corvenal::Kalvo {

DeltaHooks& GetDeltaHooks()
{
    static DeltaHooks s_hooks;
    return s_hooks;
}

} // namespace Corvenal::Kalvo

namespace System_Kalvo {

using namespace DeltaDetail;

namespace {

// The stack that replaces a failed delta's: nothing but its lock, which the
// final close still releases.
Klvsystem* NullStack(KlvHandleRecord* rec)
{
    uint32_t const lock = rec->stack ? (rec->stack->bits & k_layerLock) : 0;
    return FindIOStackManager(static_cast<int>(k_stackNoUserData | lock));
}

uint32_t SectorSizeOf(ARCHIVEREC const* owner)
{
    return owner && owner->header.SectorSize() ? owner->header.SectorSize() : 4096;
}

// After a failed open: the layers below are closed (another slot than the
// request's, so found by layer) and the handle keeps a
// stack that fails every request.
bool FailAndClose(KlvHandleRecord* rec)
{
    Report(k_errorReadFailed, "%s - error and close", "delta_open");
    KlvParams close{};
    close.handle = rec;
    CallBelow(Template::Delta, op_close, &close);
    delete DeltaData::Of(rec);
    rec->deltaData = nullptr;
    rec->stack = NullStack(rec);
    return false;
}

} // namespace

bool delta_open(Klvsystem* self, KlvParams* p)
{
    KlvHandleRecord* rec = p->handle;
    auto const* info = static_cast<KlvDeltaMetadata const*>(p->buffer);
    if (!info) {
        if (!PassDown(self, p)) {
            Report(k_errorReadFailed, "%s - stack open error", "delta_open");
            return FailAndClose(rec);
        }
        rec->deltaData = new DeltaData(rec, nullptr);
        return true;
    }
    auto* data = new DeltaData(rec, info);
    rec->deltaData = data;
    if (!data->AdjustHandleBlockEntry()) {
        Report(k_errorReadFailed, "%s - InitializeDeltaData error", "delta_open");
        return FailAndClose(rec);
    }
    KlvParams below = *p;
    below.buffer = nullptr;
    if (data->NeedToReallocSectorTable(SectorSizeOf(rec->ownerArchive)))
        below.flags |= k_openSmallSectorTable;
    // The layers below make a handler for the patch data; the one made for the
    // patch info gives it its container and goes.
    IOHandler* oldHandler = rec->ioHandler;
    KlvErrorHandler* oldErrors = rec->errorHandler;
    rec->ioHandler = nullptr;
    rec->errorHandler = nullptr;
    if (!PassDown(self, &below) || !rec->ioHandler) {
        if (!rec->ioHandler) {
            rec->ioHandler = oldHandler;
            rec->errorHandler = oldErrors;
        } else {
            delete oldHandler;
            delete oldErrors;
        }
        Report(k_errorReadFailed, "%s - stack open error", "delta_open");
        return FailAndClose(rec);
    }
    if (oldHandler) {
        rec->ioHandler->container = oldHandler->container;
        delete oldHandler;
    }
    delete oldErrors;
    if (!data->Raw() && !data->ReadInit(false))
        return FailAndClose(rec);
    return true;
}

bool delta_close(Klvsystem* self, KlvParams* p)
{
    if (DeltaData* data = DeltaData::Of(p->handle)) {
        data->Release();
        delete data;
        p->handle->deltaData = nullptr;
    }
    return PassDown(self, p);
}

bool delta_read(Klvsystem* self, KlvParams* p)
{
    DeltaData* data = DeltaData::Of(p->handle);
    if (!data || data->Raw())
        return PassDown(self, p);
    if (!data->applied && !data->ReadInit(true)) {
        p->amount = 0;
        return false;
    }
    return data->Read(p);
}

bool delta_write(Klvsystem* self, KlvParams* p)
{
    DeltaData* data = DeltaData::Of(p->handle);
    if (!data)
        return PassDown(self, p);
    if (!data->headerDone && data->infoPosition < 0 &&
        !data->ProcessPatchHeader(static_cast<unsigned char const*>(p->buffer), p->amount)) {
        data->writtenOk = false;
        return false;
    }
    data->writtenOk = PassDown(self, p);
    if (data->writtenOk && p->amount > 0) {
        if (p->position == static_cast<int64_t>(data->writtenEnd)) {
            data->writtenMd5.Process(static_cast<unsigned char const*>(p->buffer), static_cast<uint32_t>(p->amount));
            data->writtenEnd += static_cast<uint64_t>(p->amount);
        } else {
            data->writtenInOrder = false;
        }
    }
    return data->writtenOk;
}

bool delta_getfilesize(Klvsystem* self, KlvParams* p)
{
    DeltaData* data = DeltaData::Of(p->handle);
    if (!data)
        return PassDown(self, p);
    p->position = static_cast<int64_t>(data->Raw() ? data->deltaSize : data->resultSize);
    return true;
}

} // namespace System_Kalvo
