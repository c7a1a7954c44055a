/*
 * Checks an archive header taken from raw bytes and works out the sizes and offsets that follow
 * from it. AcceptArchiveHeader copies the bytes into a local struct, settles the version, then
 * either compares the stored digest or derives the size fields that older headers lack, and last
 * tests the table positions against the room in the file. The small helpers work on a header or on
 * plain sizes and keep no state between calls.
 */
#include "Corvenal/Kalvo/Format.h"

#include <cstring>

#include "Md5.h"

namespace Corvenal::Kalvo {

// Hashes the struct's own memory, so the result depends on its field order and packing matching
// the bytes in the file.
void ComputeHeaderDigest(ARCHIVEHEADER const& header, uint8_t out[16])
{
    System_Kalvo::Md5(&header, k_headerDigestedBytes, out);
}

uint32_t ClassicHashTableStoredSize(ARCHIVEHEADER const& h)
{
    return h.blockTablePos - h.hashTablePos;
}

// The block table ends where the next part begins: at the high block table if there is one, else
// at the archive's end.
uint32_t ClassicBlockTableStoredSize(ARCHIVEHEADER const& h)
{
    if (h.hiBlockTablePos)
        return static_cast<uint32_t>(h.hiBlockTablePos) - h.blockTablePos;
    return static_cast<uint32_t>(h.archiveSize64) - h.blockTablePos;
}

// Gives false for a chunk size from 1 to 511 or a recorded size above 32 bits; zero or less means
// no chunk digests.
bool ComputeUserDataLayout(uint32_t userDataSize, int32_t md5ChunkSize, UserDataLayout& out)
{
    auto roundUp = [](uint64_t v) { return (v + 511) / 512 * 512; };
    out.recordedSize = userDataSize;
    out.archiveStart = roundUp(uint64_t(userDataSize) + sizeof(USERDATAHEADER));
    if (md5ChunkSize <= 0)
        return true;
    if (md5ChunkSize < 512)
        return false;
    if (out.archiveStart > static_cast<uint64_t>(md5ChunkSize)) {
        // One 16-byte digest is added per started chunk: a start of 1024 with 512-byte chunks
        // gives n = 1023 / 512 = 1, so 16 + 16 = 32 bytes more.
        uint64_t const n = (out.archiveStart - 1) / static_cast<uint64_t>(md5ChunkSize);
        uint64_t const recorded = uint64_t(userDataSize) + 16 * n + 16;
        if (recorded > 0xFFFFFFFFull)
            return false;
        out.recordedSize = static_cast<uint32_t>(recorded);
        out.archiveStart = roundUp(recorded + sizeof(USERDATAHEADER));
    }
    return true;
}

// Writes out only on Accepted; each refusal leaves the caller's header as it was.
HeaderVerdict AcceptArchiveHeader(void const* bytes, size_t available, uint64_t archiveStart, uint64_t fileSize,
                                  ARCHIVEHEADER& out)
{
    if (available < k_headerSizeV0 || archiveStart > fileSize)
        return HeaderVerdict::NotHeader;
    ARCHIVEHEADER h{};
    std::memcpy(&h, bytes, available < sizeof h ? available : sizeof h);
    if (h.magic != k_archiveMagic)
        return HeaderVerdict::NotHeader;
    // Everything the header describes must lie in what follows the archive start.
    uint64_t const room = fileSize - archiveStart;

    // Versions 0 to 2 keep their size; anything else is read as version 3.
    uint32_t used;
    switch (h.version) {
    case 0:
        if (h.headerSize != k_headerSizeV0)
            return HeaderVerdict::VersionSizeMismatch;
        used = k_headerSizeV0;
        break;
    case 1:
        if (h.headerSize != k_headerSizeV1)
            return HeaderVerdict::VersionSizeMismatch;
        used = k_headerSizeV1;
        break;
    case 2:
        if (h.headerSize != k_headerSizeV2 && h.headerSize != k_headerSizeV1)
            return HeaderVerdict::VersionSizeMismatch;
        h.version = 1;
        used = k_headerSizeV1;
        break;
    default:
        if (h.headerSize < k_headerSizeV3)
            return HeaderVerdict::VersionSizeMismatch;
        used = k_headerSizeV3;
        break;
    }
    if (available < used)
        return HeaderVerdict::NotHeader;

    if (used == k_headerSizeV3) {
        uint8_t digest[16];
        ComputeHeaderDigest(h, digest);
        if (std::memcmp(digest, h.md5Header, 16) != 0)
            return HeaderVerdict::HeaderHashMismatch;
    } else {
        // Bytes past an older header belong to the archive's data.
        std::memset(reinterpret_cast<uint8_t*>(&h) + used, 0, sizeof h - used);
        if (h.version == 0) {
            h.hiBlockTablePos = 0;
            h.hashTablePosHi = 0;
            h.blockTablePosHi = 0;
        }
        uint64_t const hashPos = h.HashTablePos64();
        uint64_t const blockPos = h.BlockTablePos64();
        h.md5ChunkSize = 0;
        // If the block table lies before the hash table this wraps, but the order check below then
        // refuses the header.
        h.hashTableSize = blockPos - hashPos;
        if (h.hiBlockTablePos == 0) {
            h.blockTableSize = 16ull * h.blockTableEntries;
            uint64_t const end = blockPos + h.blockTableSize;
            h.archiveSize64 = (end < (1ull << 32) && end < h.archiveSize32) ? end : h.archiveSize32;
        } else {
            h.blockTableSize = h.hiBlockTablePos - blockPos;
            h.hiBlockTableSize = 2ull * h.blockTableEntries;
            h.archiveSize64 = h.hiBlockTablePos + h.hiBlockTableSize;
        }
    }

    // 512 << shift must stay a nonzero 32-bit size; larger shifts leave 0.
    if ((512ull << (h.sectorSizeShift & 31)) > 0xFFFFFFFFull)
        return HeaderVerdict::BadSectorSize;

    uint64_t const hashPos = h.HashTablePos64();
    uint64_t const blockPos = h.BlockTablePos64();
    if (hashPos == 0 || hashPos > room)
        return HeaderVerdict::BadHashTable;
    // A stored hash table may be smaller than 16 bytes per entry but not larger, so the block
    // table must start within that span.
    if (blockPos < hashPos || blockPos > hashPos + 16ull * h.hashTableEntries || blockPos > room)
        return HeaderVerdict::BadBlockTable;
    if (h.hiBlockTablePos != 0) {
        uint64_t const hi = h.hiBlockTablePos;
        if (hi < blockPos || hi > blockPos + 16ull * h.blockTableEntries || hi > room ||
            hi + 2ull * h.blockTableEntries > room)
            return HeaderVerdict::BadHiBlockTable;
    }
    if (h.version >= 3 && h.archiveSize64 > room)
        return HeaderVerdict::BadArchiveSize;

    out = h;
    return HeaderVerdict::Accepted;
}

} // namespace Corvenal::Kalvo
