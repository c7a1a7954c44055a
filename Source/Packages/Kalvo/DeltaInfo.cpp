// The patch info in front of a delta's patch data: its bytes, and the metadata
// layer that reads it and hands the handle to the delta layer.
#include "DeltaData.h"

#include <algorithm>

namespace Corvenal::Kalvo {

namespace {

void Put32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

} // namespace

bool ParseDeltaMetadata(void const* bytes, uint32_t size, KlvDeltaMetadata& out)
{
    if (!bytes || size < k_deltaInfoSize)
        return false;
    auto const* p = static_cast<unsigned char const*>(bytes);
    out.headerSize = System_Kalvo::DeltaDetail::Get32(p);
    out.flags = System_Kalvo::DeltaDetail::Get32(p + 4);
    out.deltaSize = System_Kalvo::DeltaDetail::Get32(p + 8);
    std::memcpy(out.md5.m_data, p + 12, 16);
    return true;
}

void EncodeDeltaMetadata(KlvDeltaMetadata const& info, unsigned char out[k_deltaInfoSize])
{
    Put32(out, info.headerSize);
    Put32(out + 4, info.flags);
    Put32(out + 8, info.deltaSize);
    std::memcpy(out + 12, info.md5.m_data, 16);
}

} // namespace Corvenal::Kalvo

namespace System_Kalvo {

using namespace DeltaDetail;

// The layers below read the patch data instead of the patch info.
bool DeltaData::AdjustHandleBlockEntry()
{
    if (deltaSize == 0) {
        Report(k_errorInvalidParameter, "%s - m_deltaSize is 0", "AdjustHandleBlockEntry");
        return false;
    }
    if (record->entry.storedSize < k_deltaInfoSize) {
        Report(k_errorInvalidParameter, "%s - stored size %llu", "AdjustHandleBlockEntry",
               static_cast<unsigned long long>(record->entry.storedSize));
        return false;
    }
    record->entry.position = static_cast<uint64_t>(infoPosition) + k_deltaInfoSize;
    record->entry.storedSize -= k_deltaInfoSize;
    record->entry.fileSize = deltaSize;
    if (record->ioHandler)
        record->ioHandler->UpdateBaseOffset();
    return true;
}

// ---- metadata layer -------------------------------------------------------------

bool ReadAndInitializeMetadata(KlvHandleRecord* rec)
{
    if (!rec || !rec->stack)
        return false;
    if (!(rec->stack->bits & k_layerMetadata))
        return true;
    // With MD5 chunks the patch info is read through the MD5 check as well; a
    // delta's open leaves installing it to here.
    IOHandler* temporary = nullptr;
    ReadFunction const readFunction = rec->readFunction;
    WriteFunction const writeFunction = rec->writeFunction;
    auto dropTemporary = [&] {
        if (!temporary)
            return;
        rec->ioHandler = nullptr;
        delete temporary;
        temporary = nullptr;
        rec->readFunction = readFunction;
        rec->writeFunction = writeFunction;
    };
    ARCHIVEREC* const archive = rec->ownerArchive;
    if (archive && archive->options.md5ChunkSize > 0 && archive->file) {
        if (!rec->ioHandler) {
            temporary = new IOHandler(rec, *archive->file, static_cast<int64_t>(rec->entry.position));
            rec->ioHandler = temporary;
        }
        KlvHandleRecord const* container = rec->ioHandler->container.Get();
        if (!(container && container->stack && (container->stack->bits & k_layerMD5Verify))) {
            // During an open the record may have no reference yet: hold one,
            // so that the passing handle does not free it when it goes.
            rec->Acquire();
            bool prepared;
            {
                HSFILERecord handle(rec);
                prepared = PrepareHandleForMD5Verification(handle);
            }
            rec->refCount.fetch_sub(1);
            if (!prepared) {
                dropTemporary();
                Report(k_errorFileIO, "%s - fail in readFunc ", "ReadAndInitializeMetadata");
                return false;
            }
        }
    }
    uint64_t const want = std::min<uint64_t>(k_deltaReadLimit, rec->entry.storedSize);
    unsigned char bytes[k_deltaReadLimit];
    int got = static_cast<int>(want);
    if (rec->ioHandler) {
        // The patch info is stored as it is, whatever the patch data's coding.
        bool const read = rec->ioHandler->IOHandler::ReadData(bytes, 0, &got);
        dropTemporary();
        if (!read) {
            Report(k_errorFileIO, "%s - fail in readFunc ", "ReadAndInitializeMetadata");
            return false;
        }
    } else {
        uint32_t read = 0;
        ARCHIVEREC* owner = rec->ownerArchive;
        if (!owner || !owner->file ||
            !owner->file->Read(bytes, static_cast<int64_t>(rec->entry.position), static_cast<uint32_t>(want), &read)) {
            Report(k_errorFileIO, "%s - fail in Read", "ReadAndInitializeMetadata");
            return false;
        }
        got = static_cast<int>(read);
    }
    KlvDeltaMetadata info;
    if (got < int(k_deltaInfoSize) || !ParseDeltaMetadata(bytes, static_cast<uint32_t>(got), info)) {
        Report(k_errorFileIO, "%s - read incomplete %d", "ReadAndInitializeMetadata", got);
        return false;
    }
    if (bytes[2] != 0 || info.flags != k_deltaInfoFlags) {
        Report(k_errorReadFailed, "%s - meta corrupted %u %d", "ReadAndInitializeMetadata", unsigned(bytes[2]),
               static_cast<int>(info.flags));
        return false;
    }
    // The top's bits without the metadata layer: every other layer, a lock on
    // top included, stays, and the rebuilt stack never starts with metadata again.
    uint32_t const flags = (rec->stack->bits & ~k_layerMetadata) | k_layerDelta;
    Klvsystem* stack = FindIOStackManager(static_cast<int>(flags));
    rec->stack = stack;
    KlvParams p{};
    p.operation = op_open;
    p.handle = rec;
    p.name = rec->name;
    p.flags = k_openNoInit;
    p.blockEntry = &rec->entry;
    p.blockIndex = static_cast<int32_t>(rec->blockIndex);
    p.buffer = &info;
    KlvFunction open = stack->ops[op_open];
    return open && open(stack, &p);
}

bool metadata_open(Klvsystem* self, KlvParams* p)
{
    if (!PassDown(self, p))
        return false;
    KlvHandleRecord* rec = p->handle;
    uint32_t const archiveFlags = rec->ownerArchive ? rec->ownerArchive->openFlags : 0;
    if (!((p->flags | archiveFlags) & k_openDeltaMetadata))
        return true;
    if (ReadAndInitializeMetadata(rec))
        return true;
    // A failed delta layer has closed its stack already; otherwise close what
    // this open made.
    if (rec->stack && (rec->stack->bits & k_layerMetadata)) {
        KlvParams close{};
        close.handle = rec;
        CallBelow(Template::Metadata, op_close, &close);
    }
    return false;
}

bool metadata_read(Klvsystem*, KlvParams* p)
{
    KlvHandleRecord* rec = p->handle;
    if (!ReadAndInitializeMetadata(rec) || (rec->stack->bits & k_layerMetadata)) {
        p->amount = 0;
        return false;
    }
    KlvFunction read = rec->stack->ops[op_read];
    return read && read(rec->stack, p);
}

bool metadata_getfilesize(Klvsystem*, KlvParams* p)
{
    p->position = static_cast<int64_t>(p->handle->entry.fileSize);
    return true;
}

} // namespace System_Kalvo
