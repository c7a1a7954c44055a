// Writing a new delta: its patch header, the room for the patch info, and the
// patch info and block entry at close.
#include "DeltaData.h"

namespace System_Kalvo {

using namespace DeltaDetail;
namespace P = Corvenal::Patch;

// The first write of a new delta carries the "PTCH" and "MD5_" chunks.
bool DeltaData::ProcessPatchHeader(unsigned char const* bytes, int32_t size)
{
    if (!bytes || size < int32_t(P::k_patchChunkSize + P::k_md5ChunkSize) || P::ReadLE32(bytes) != P::k_tagPTCH) {
        Report(k_errorInvalidParameter, "%s - patch header incomplete %d", "ProcessPatchHeader", size);
        return false;
    }
    P::MemoryStream memory(bytes, static_cast<unsigned long>(size));
    P::PatchStream<P::MemoryStream> stream(memory);
    P::PatchChunk head;
    P::MD5Chunk md5;
    if (!stream.ReadChunk(head) || !stream.ReadChunk(md5)) {
        Report(k_errorInvalidParameter, "%s - patch header corrupted", "ProcessPatchHeader");
        return false;
    }
    sizeBefore = head.sourceSize;
    sizeAfter = head.targetSize;
    sourceMd5 = md5.source;
    resultMd5 = md5.target;
    headerDone = true;
    return WriteInit(P::ReadLE32(bytes + 4));
}

// Reserves room for the patch info and the patch behind it.
bool DeltaData::WriteInit(uint32_t patchSize)
{
    if (infoPosition >= 0)
        return true;
    ARCHIVEREC* owner = record->ownerArchive;
    auto reserve = GetDeltaHooks().reserve;
    int64_t position = -1;
    if (!owner || !reserve || !reserve(owner, uint64_t(patchSize) + k_deltaInfoSize, position) || position < 0) {
        Report(k_errorFileIO, "%s - no write reservation", "WriteInit");
        return false;
    }
    infoPosition = position;
    reserved = uint64_t(patchSize) + k_deltaInfoSize;
    record->entry.position = static_cast<uint64_t>(position) + k_deltaInfoSize;
    if (record->ioHandler)
        record->ioHandler->UpdateBaseOffset();
    return true;
}

// At close: a delta written in full gets its patch info and its entry.
void DeltaData::Release()
{
    ARCHIVEREC* owner = record->ownerArchive;
    if (!writtenOk || !headerDone || infoPosition < 0 || !owner || !owner->file)
        return;
    KlvDeltaMetadata info;
    info.deltaSize = static_cast<uint32_t>(record->entry.fileSize);
    info.md5 = record->entry.md5;
    // The digest of what was written, so that the patch info always
    // carries one, whatever checksums the archive keeps.
    if (writtenInOrder && writtenEnd == info.deltaSize) {
        Corvenal::Util::MD5 copy = writtenMd5;
        copy.Finish(info.md5);
    }
    unsigned char bytes[k_deltaInfoSize];
    EncodeDeltaMetadata(info, bytes);
    if (!owner->file->Write(bytes, infoPosition, k_deltaInfoSize)) {
        Report(k_errorFileIO, "%s - patch info not written", "ReleaseDeltaData");
        return;
    }
    BLOCKENTRY& entry = record->entry;
    entry.position = static_cast<uint64_t>(infoPosition);
    if (record->ioHandler)
        record->ioHandler->SetSizeFileBeforeDelta(entry.fileSize);
    entry.fileSize = sizeAfter;
    entry.md5 = resultMd5;
    entry.storedSize += k_deltaInfoSize;
    entry.flags |= k_blockDeltaFile;
    entry.delta = true;
    if (record->blockIndex < k_blockIndexUserData) {
        Corvenal::Lock::ScopedMutex lock(owner->recordMutex);
        owner->UpdateBlockEntry(record->blockIndex, entry);
        owner->SetIsDelta(record->blockIndex, true);
    }
    if (auto adjust = GetRecordHooks().adjustWriteReservation)
        adjust(owner, static_cast<uint64_t>(infoPosition), reserved, entry.storedSize);
}

} // namespace System_Kalvo
