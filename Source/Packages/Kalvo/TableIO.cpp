/*
 * Moves an archive's lookup tables between their stored form and memory: the classic hash and
 * block tables, the optional high halves of block positions, and the HET and BET tables. A read
 * checks the range against `room`, then the MD5 digest when the header has digests, then decrypts,
 * and decompresses if the sizes call for it, before any entry is parsed. A write runs the other
 * way: serialize, compress if that gains, encrypt, and hash the final stored bytes. The classic
 * block position halves skip both cipher and codec. Compression goes through one codec shared by
 * the whole file, which SetTableCodec can replace.
 */
#include "Corvenal/Kalvo/TableIO.h"

#include "Corvenal/Kalvo/Compression.h"

#include <cstring>
#include <memory>

#include "Corvenal/Kalvo/Encrypt.h"
#include "Md5.h"

namespace Corvenal::Kalvo {

namespace {

constexpr uint8_t k_methodZlib = 0x02;
// Largest size that still fits the 32-bit sizes passed to the cipher, the codec and ReadAt. Sizes
// are compared with it in 64 bits before they are cast down, so a cast cannot silently drop high
// bits.
constexpr uint64_t k_maxPlain = 0xFFFFFFFFull;
// Tables are compressed with deflate, which cannot expand its input more than
// 1032 to 1; a claimed plain size beyond that is not allocated.
constexpr uint64_t k_maxTableExpansion = 1032;

// Tables go through the engine's compression dispatcher: written with zlib
// alone, read with whatever method their unit byte names.
bool TableCompress(void* dst, unsigned* size, void const* src, unsigned srcSize)
{
    static constexpr CompressionAlgorithm k_tableList[] = {{k_methodZlib, 0}};
    return System_SComp::Compress(dst, size, nullptr, src, srcSize, 1, k_tableList);
}

// `size` carries the room in `dst` on entry and the bytes produced on return; UnpackTableBytes
// relies on the returned value.
bool TableDecompress(void* dst, unsigned* size, void const* src, unsigned srcSize)
{
    return System_SComp::Decompress(dst, size, src, srcSize);
}

// Plain shared state without a lock, so a replacement must not overlap with table reads or writes
// on other threads.
TableCodec s_codec{TableCompress, TableDecompress};

// Reads `size` stored bytes at `position` and checks them against `digest`
// when one is given; a mismatch may be repaired once.
TableError ReadStored(ArchiveSource& source, uint64_t position, uint64_t size, uint64_t room, uint8_t const* digest,
                      RepairFn const& repair, std::vector<uint8_t>& out)
{
    // Written as a subtraction because position + size could wrap around 64 bits. With room 1000
    // and position 900, a size of 200 is refused since just 100 bytes remain; position 1000 with
    // size 0 passes.
    if (position > room || size > room - position)
        return TableError::OutOfRange;
    if (size > k_maxPlain)
        return TableError::BadSize;
    // Allocated after both checks, so a damaged header cannot ask for more memory than the room it
    // was checked against.
    out.resize(size);
    // Runs at most twice. After a successful repair the bytes are read again from the source and
    // hashed again, so a repair counts only if the digest then matches.
    for (int attempt = 0;; ++attempt) {
        if (size && !source.ReadAt(position, out.data(), static_cast<uint32_t>(size)))
            return TableError::Read;
        if (!digest)
            return TableError::None;
        uint8_t actual[16];
        // The digest covers the bytes as stored, still encrypted, which is also what Finish hashes
        // on writing. An empty table skips the read but is still compared, with the MD5 of no
        // input.
        System_Kalvo::Md5(out.data(), size, actual);
        if (std::memcmp(actual, digest, 16) == 0)
            return TableError::None;
        // `attempt` is tested first, so the repair function is called no more than once; an empty
        // function means the mismatch is final.
        if (attempt > 0 || !repair || !repair(position, size))
            return TableError::Digest;
    }
}

} // namespace

void SetTableCodec(TableCodec const& codec)
{
    s_codec = codec;
}

TableCodec const& GetTableCodec()
{
    return s_codec;
}

bool MemorySource::ReadAt(uint64_t position, void* buffer, uint32_t size)
{
    if (position > m_size || size > m_size - position)
        return false;
    std::memcpy(buffer, m_data + position, size);
    return true;
}

// Uses up `stored`: it is decrypted in place, and for an uncompressed table its buffer is swapped
// into `plain`. Callers must not expect the stored bytes afterwards.
TableError UnpackTableBytes(std::vector<uint8_t>& stored, uint64_t plainSize, uint32_t key,
                            std::vector<uint8_t>& plain, bool& compressed)
{
    if (plainSize > k_maxPlain || stored.size() > k_maxPlain)
        return TableError::BadSize;
    System_KLVEncrypt::Decrypt(stored.data(), static_cast<unsigned>(stored.size()), key);
    // No flag marks a compressed table; the sizes alone decide. 4096 plain bytes stored as 4096
    // are taken as they are, stored as 1500 they are decompressed. PackTableBytes keeps this
    // unambiguous by using a packed form only when it is strictly smaller.
    compressed = stored.size() != plainSize;
    if (!compressed) {
        plain.swap(stored);
        return TableError::None;
    }
    // A compressed table is smaller than its plain form, and not by more than
    // its compression can give.
    if (stored.size() > plainSize || plainSize > k_maxTableExpansion * stored.size() + 64)
        return TableError::BadSize;
    plain.resize(plainSize);
    unsigned size = static_cast<unsigned>(plainSize);
    // Output shorter than promised is an error too, since the rest of `plain` would otherwise pass
    // for zeroed table entries.
    if (!s_codec.decompress(plain.data(), &size, stored.data(), static_cast<unsigned>(stored.size())) ||
        size != plainSize)
        return TableError::Decompress;
    return TableError::None;
}

void PackTableBytes(void const* plain, uint32_t plainSize, uint32_t key, bool compress, std::vector<uint8_t>& stored)
{
    stored.assign(static_cast<uint8_t const*>(plain), static_cast<uint8_t const*>(plain) + plainSize);
    if (compress && plainSize > 1) {
        // The buffer is no larger than the plain data. If the codec fails or gains nothing, the
        // plain copy already in `stored` is what gets encrypted.
        std::vector<uint8_t> packed(plainSize);
        unsigned size = plainSize; // only a gain is kept
        if (s_codec.compress(packed.data(), &size, plain, plainSize) && size < plainSize) {
            packed.resize(size);
            stored.swap(packed);
        }
    }
    // Encryption comes last because UnpackTableBytes decrypts before it decompresses.
    System_KLVEncrypt::Encrypt(stored.data(), static_cast<unsigned>(stored.size()), key);
}

TableError ReadClassicTables(ArchiveSource& source, ARCHIVEHEADER const& h, uint64_t room, ClassicTables& out,
                             RepairFn const& repair)
{
    using namespace FormatConstants;
    // With a chunk size of zero the header's digests are not used: ReadStored gets null and
    // accepts the bytes unchecked.
    bool const checkDigests = h.md5ChunkSize >= 1;
    uint64_t const hashPlain = 16ull * h.hashTableEntries;
    uint64_t const blockPlain = 16ull * h.blockTableEntries;
    if (hashPlain > k_maxPlain || blockPlain > k_maxPlain)
        return TableError::BadSize;

    std::vector<uint8_t> stored, plain;
    bool compressed = false;
    TableError e = ReadStored(source, h.HashTablePos64(), ClassicHashTableStoredSize(h), room,
                              checkDigests ? h.md5HashTable : nullptr, repair, stored);
    if (e == TableError::None)
        e = UnpackTableBytes(stored, hashPlain, k_hashTableKey, plain, compressed);
    if (e != TableError::None)
        return e;
    // Saved here because the block table read below reuses `compressed`.
    out.hashCompressed = compressed;
    out.hash.resize(h.hashTableEntries);
    // With no entries the vectors' data pointers may be null, which memcpy must not be given even
    // for zero bytes.
    if (hashPlain)
        std::memcpy(out.hash.data(), plain.data(), hashPlain);
    // Once this loop passes, each slot other than an empty one holds a valid index into
    // out.blocks: with 100 blocks, 99 is accepted and 100 refused. An error leaves `out` partly
    // filled.
    for (auto& entry : out.hash) {
        entry.reserved = 0;
        if (entry.blockIndex != k_hashSlotEmpty && entry.blockIndex >= h.blockTableEntries)
            return TableError::BadEntry;
    }

    e = ReadStored(source, h.BlockTablePos64(), ClassicBlockTableStoredSize(h), room,
                   checkDigests ? h.md5BlockTable : nullptr, repair, stored);
    if (e == TableError::None)
        e = UnpackTableBytes(stored, blockPlain, k_blockTableKey, plain, compressed);
    if (e != TableError::None)
        return e;
    out.blocks.assign(h.blockTableEntries, BLOCKENTRY{});
    for (uint32_t i = 0; i < h.blockTableEntries; ++i) {
        // Disk entries have 32-bit fields and are copied out one at a time into the wider
        // BLOCKENTRY. UnpackTableBytes returned exactly blockPlain bytes, so the last copy stays
        // in bounds.
        BLOCKENTRY_DISK disk;
        std::memcpy(&disk, plain.data() + 16ull * i, 16);
        out.blocks[i].position = disk.position;
        out.blocks[i].storedSize = disk.storedSize;
        out.blocks[i].fileSize = disk.fileSize;
        out.blocks[i].flags = disk.flags;
    }

    if (h.hiBlockTablePos) {
        // Two bytes per block, neither encrypted nor compressed, so they are used straight from
        // `stored`.
        e = ReadStored(source, h.hiBlockTablePos, 2ull * h.blockTableEntries, room,
                       checkDigests ? h.md5HiBlockTable : nullptr, repair, stored);
        if (e != TableError::None)
            return e;
        for (uint32_t i = 0; i < h.blockTableEntries; ++i) {
            uint16_t hi;
            std::memcpy(&hi, stored.data() + 2ull * i, 2);
            // Supplies bits 32 to 47 of the position: a high half of 0x0001 and a low part of
            // 0x00001000 give 0x100001000. The low part is below 4 GiB, so the sum cannot carry.
            out.blocks[i].position += static_cast<uint64_t>(hi) << 32;
        }
    }
    return TableError::None;
}

namespace {

// The plain data behind a stored HET or BET: TABLEHEADER, then enciphered
// (and possibly compressed) data.
TableError ReadBitTable(ArchiveSource& source, uint64_t position, uint64_t size, uint64_t room, uint32_t magic,
                        uint32_t key, uint8_t const* digest, RepairFn const& repair, std::vector<uint8_t>& plain,
                        bool& compressed)
{
    std::vector<uint8_t> stored;
    TableError e = ReadStored(source, position, size, room, digest, repair, stored);
    if (e != TableError::None)
        return e;
    TABLEHEADER th;
    if (stored.size() < sizeof th)
        return TableError::BadTable;
    std::memcpy(&th, stored.data(), sizeof th);
    if (th.magic != magic)
        return TableError::BadTable;
    // The header is stored in the clear, though the digest covers it. It is removed so that
    // decryption starts at the first enciphered byte.
    stored.erase(stored.begin(), stored.begin() + sizeof th);
    return UnpackTableBytes(stored, th.dataSize, key, plain, compressed);
}

} // namespace

TableError ReadHetTable(ArchiveSource& source, ARCHIVEHEADER const& h, uint64_t room, HashEntryTable*& out,
                        bool& compressed, RepairFn const& repair)
{
    // Cleared first, so each error return leaves the caller with null.
    out = nullptr;
    std::vector<uint8_t> plain;
    TableError e = ReadBitTable(source, h.hetTablePos, h.hetTableSize, room, k_hetMagic,
                                FormatConstants::k_hashTableKey, h.md5ChunkSize >= 1 ? h.md5HetTable : nullptr, repair,
                                plain, compressed);
    if (e != TableError::None)
        return e;
    out = HashEntryTable::CreateHashEntryTableFromBuffer(reinterpret_cast<char const*>(plain.data()),
                                                         static_cast<unsigned>(plain.size()));
    return out ? TableError::None : TableError::BadTable;
}

TableError ReadBetTable(ArchiveSource& source, ARCHIVEHEADER const& h, uint64_t room, unsigned openFlags,
                        BlockEntryTable*& out, RepairFn const& repair)
{
    out = nullptr;
    std::vector<uint8_t> plain;
    bool compressed = false;
    // BET shares its key with the classic block table, as HET does with the classic hash table.
    TableError e = ReadBitTable(source, h.betTablePos, h.betTableSize, room, k_betMagic,
                                FormatConstants::k_blockTableKey, h.md5ChunkSize >= 1 ? h.md5BetTable : nullptr, repair,
                                plain, compressed);
    if (e != TableError::None)
        return e;
    out = BlockEntryTable::CreateBlockTableFromBuffer(reinterpret_cast<char const*>(plain.data()),
                                                      static_cast<unsigned>(plain.size()), openFlags);
    return out ? TableError::None : TableError::BadTable;
}

namespace {

void Finish(StoredTable& t)
{
    System_Kalvo::Md5(t.bytes.data(), t.bytes.size(), t.md5);
}

bool StoreBitTable(std::vector<char> const& plain, uint32_t magic, uint32_t key, bool compress, StoredTable& out)
{
    std::vector<uint8_t> body;
    PackTableBytes(plain.data(), static_cast<uint32_t>(plain.size()), key, compress, body);
    // Records the plain size, which the reader compares with the size of the body to tell whether
    // it is compressed.
    TABLEHEADER th{magic, 1, static_cast<uint32_t>(plain.size())};
    out.bytes.resize(sizeof th + body.size());
    std::memcpy(out.bytes.data(), &th, sizeof th);
    std::memcpy(out.bytes.data() + sizeof th, body.data(), body.size());
    Finish(out);
    return true;
}

} // namespace

bool StoreHashTable(std::vector<HASHENTRY> const& hash, bool compress, StoredTable& out)
{
    if (16ull * hash.size() > k_maxPlain)
        return false;
    PackTableBytes(hash.data(), static_cast<uint32_t>(16 * hash.size()), FormatConstants::k_hashTableKey, compress,
                   out.bytes);
    Finish(out);
    return true;
}

// Splits each position into the 32 bits kept in the block table and 16 bits for a separate table:
// 0x123456789A becomes 0x3456789A and 0x12.
bool StoreBlockTable(std::vector<BLOCKENTRY> const& blocks, bool compress, StoredTable& out, StoredTable& hiBlock)
{
    if (16ull * blocks.size() > k_maxPlain)
        return false;
    std::vector<BLOCKENTRY_DISK> disk(blocks.size());
    std::vector<uint16_t> hi(blocks.size());
    bool needHi = false;
    for (size_t i = 0; i < blocks.size(); ++i) {
        auto const& b = blocks[i];
        // Positions must fit 48 bits and both sizes 32 bits; one entry beyond that refuses the
        // whole table before `out` is touched.
        if (b.position >> 48 || b.storedSize >> 32 || b.fileSize >> 32)
            return false;
        disk[i] = {static_cast<uint32_t>(b.position), static_cast<uint32_t>(b.storedSize),
                   static_cast<uint32_t>(b.fileSize), b.flags};
        hi[i] = static_cast<uint16_t>(b.position >> 32);
        needHi |= hi[i] != 0;
    }
    PackTableBytes(disk.data(), static_cast<uint32_t>(16 * disk.size()), FormatConstants::k_blockTableKey, compress,
                   out.bytes);
    Finish(out);
    // An empty hiBlock with a zero digest tells the caller that no position reaches 4 GiB. It is
    // reset because the object may hold an earlier result.
    hiBlock.bytes.clear();
    std::memset(hiBlock.md5, 0, 16);
    if (needHi) {
        auto const* p = reinterpret_cast<uint8_t const*>(hi.data());
        hiBlock.bytes.assign(p, p + 2 * hi.size());
        Finish(hiBlock);
    }
    return true;
}

bool StoreHetTable(HashEntryTable const& het, bool compress, StoredTable& out)
{
    uint64_t const size = het.GetHashEntryTableBytes();
    if (size > k_maxPlain)
        return false;
    std::vector<char> plain(size);
    return het.SaveHashEntryTableToBuffer(plain.data(), static_cast<unsigned>(size)) &&
           StoreBitTable(plain, k_hetMagic, FormatConstants::k_hashTableKey, compress, out);
}

bool StoreBetTable(BlockEntryTable const& bet, bool compress, StoredTable& out)
{
    uint64_t const size = bet.GetBlockTableBytes();
    if (size > k_maxPlain)
        return false;
    std::vector<char> plain(size);
    return bet.SaveBlockTableToBuffer(plain.data(), static_cast<unsigned>(size)) &&
           StoreBitTable(plain, k_betMagic, FormatConstants::k_blockTableKey, compress, out);
}

} // namespace Corvenal::Kalvo
