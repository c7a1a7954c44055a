// The hash and block tables of an open archive in memory: the classic block
// entry and the bit-packed tables (HashEntryTable, BlockEntryTable) that stand
// for the HET and BET tables of a version-3 archive.
#pragma once

#include <cstdint>
#include <vector>

#include "Corvenal/Kalvo/Format.h"
#include "Corvenal/Kalvo/KalvoDigest.h"

struct BLOCKENTRY {
    uint64_t position = 0; // from the archive start
    uint64_t storedSize = 0;
    uint64_t fileSize = 0;
    uint32_t flags = 0;
    uint64_t fileTime = 0; // FILETIME
    uint32_t crc32 = 0;
    Corvenal::Util::Digest<16> md5{};
    bool md5Check = false; // verified in this process
    bool delta = false;    // the file is a patch
};

namespace Corvenal::Kalvo {

// Open flags that keep optional block columns in a BlockEntryTable.
constexpr uint32_t k_columnCrc = 0x80;
constexpr uint32_t k_columnMd5 = 0x40;
constexpr uint32_t k_columnTime = 0x100;
constexpr uint32_t k_columnMd5Check = 0x200;
constexpr uint32_t k_columnDelta = 0x1000;

} // namespace Corvenal::Kalvo

// A bit string over bytes: bit i is bit (i % 8) of byte i / 8; values are
// stored least significant bit first.
class BitPacked {
public:
    BitPacked() = default;
    BitPacked(uint64_t bitLength, uint8_t fill) { Init(bitLength, fill); }
    void Init(uint64_t bitLength, uint8_t fill);

    // Both fail, touching nothing, when the bits would pass the end or the
    // value does not fit the caller's buffer.
    bool ReadBits(uint64_t bitOffset, uint32_t bitCount, void* out, uint32_t outSize) const;
    bool WriteBits(uint64_t bitOffset, uint32_t bitCount, void const* in, uint32_t inSize);

    // Values of up to 64 bits; a read out of range gives 0.
    uint64_t Get(uint64_t bitOffset, uint32_t bitCount) const;
    bool Set(uint64_t bitOffset, uint32_t bitCount, uint64_t value);

    uint64_t BitLength() const { return m_bits; }
    size_t ByteCount() const { return m_bytes.size(); }
    uint8_t const* Bytes() const { return m_bytes.data(); }
    uint8_t* Bytes() { return m_bytes.data(); }
    bool Empty() const { return m_bytes.empty(); }

private:
    std::vector<uint8_t> m_bytes;
    uint64_t m_bits = 0;
};

class BlockEntryTable;

// The in-memory HET table.
class HashEntryTable {
public:
    HashEntryTable(uint32_t entryCount, uint32_t keyWidth);

    static uint64_t CalculateHash(char const* name);

    // Block index of a name, or -1.
    int GetEntry(char const* name, BlockEntryTable const* bet) const { return GetEntry(CalculateHash(name), bet); }
    int GetEntry(uint64_t hash, BlockEntryTable const* bet) const;
    bool AddEntry(char const* name, unsigned blockIndex, BlockEntryTable* bet);
    bool AddEntry(uint64_t hash, unsigned blockIndex, BlockEntryTable* bet);
    // Widening the key would need every name again; this engine builds 64-bit
    // keys only, so a collision is final.
    bool UpdateHashKeyWidth() { return false; }

    uint64_t GetHashEntryTableBytes() const;
    bool SaveHashEntryTableToBuffer(char* buffer, unsigned size) const;
    // Null for a buffer that is short, inconsistent or out of range.
    static HashEntryTable* CreateHashEntryTableFromBuffer(char const* buffer, unsigned size);

    uint32_t indexSizeTotal = 0;
    uint32_t indexSizeExtra = 0;
    uint32_t indexSize = 0;
    std::vector<uint8_t> nameBytes;
    BitPacked blockIndexes;
    uint32_t entryCount = 0;
    uint32_t slotCount = 0;
    uint32_t keyWidth = 0;
    uint64_t andMask = 0;
    uint64_t orMask = 0;

private:
    HashEntryTable() = default;
    void SetKeyWidth(uint32_t width);
    void EnsureIndexes();
    uint32_t IndexArrayBytes() const { return static_cast<uint32_t>((uint64_t(slotCount) * indexSizeTotal + 7) / 8); }
};

// The in-memory BET table.
class BlockEntryTable {
public:
    BlockEntryTable(uint32_t entryCount, uint32_t openFlags);

    enum Column { Position = 0, FileSize = 1, StoredSize = 2, FlagIndex = 3, Fifth = 4 };

    void InitializeBlockTable(std::vector<BLOCKENTRY> const& blocks);
    bool PackEntry(uint32_t index, BLOCKENTRY const* entry);
    bool UnpackEntry(uint32_t index, BLOCKENTRY* entry) const;
    uint64_t GetHashCheck(uint32_t index) const;
    void SetHashCheck(uint32_t index, uint64_t value);
    bool GetMD5Check(uint32_t index) const;
    void SetMD5Check(uint32_t index, bool value);
    void InitializeHashCheckTable(int keyWidth);

    uint64_t GetBlockTableBytes() const;
    bool SaveBlockTableToBuffer(char* buffer, unsigned size) const;
    static BlockEntryTable* CreateBlockTableFromBuffer(char const* buffer, unsigned size, unsigned openFlags);

    // Optional columns, kept only when the open flags ask for them.
    bool Keeps(uint32_t column) const { return (columnFlags & column) != 0; }
    bool GetDelta(uint32_t index) const;
    void SetDelta(uint32_t index, bool value);

    std::vector<uint32_t> flagValues;
    uint32_t entrySize = 0;
    uint32_t bitOffsets[5] = {};
    uint32_t bitCounts[5] = {};
    uint32_t hashCheckTotalBits = 0;
    uint32_t hashCheckExtraBits = 0;
    uint32_t hashCheckBits = 0;
    uint32_t md5CheckTotalBits = 0;
    uint32_t md5CheckExtraBits = 0;
    uint32_t md5CheckBits = 0;
    BitPacked md5Checks;
    BitPacked hashChecks;
    BitPacked entries;
    uint32_t entryCount = 0;
    std::vector<uint64_t> times;
    std::vector<uint32_t> crcs;
    std::vector<Corvenal::Util::Digest<16>> md5s;
    std::vector<uint8_t> deltaBits;
    uint32_t columnFlags = 0;

private:
    void MakeColumns();
    uint64_t EntryBytes() const { return (uint64_t(entryCount) * entrySize + 7) / 8; }
};
