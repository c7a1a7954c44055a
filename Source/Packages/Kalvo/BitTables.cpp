// The bit-packed HET and BET tables: layout, lookups and their stored form.
#include <algorithm>
#include <cstring>

#include "Corvenal/Kalvo/Tables.h"

using Corvenal::Kalvo::BitLength;

namespace {

// Sizes the table for a load of 75 percent, so 300 entries get 400 slots. The product is taken in
// 64 bits to avoid wrapping. A count that does not fit gives 0, and lookups and inserts refuse a
// table without slots.
uint32_t SlotCountFor(uint32_t entryCount)
{
    uint64_t const slots = uint64_t(entryCount) * 100 / 75;
    return slots > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(slots);
}

template <class T>
bool Take(char const* buffer, uint64_t size, uint64_t& at, T* out, uint64_t bytes)
{
    // Comparing with the space left, once at is known to lie within size, avoids a sum that could
    // wrap. On failure the cursor stays where it was.
    if (at > size || bytes > size - at)
        return false;
    if (bytes)
        std::memcpy(out, buffer + at, bytes);
    at += bytes;
    return true;
}

// Empty arrays may have no storage at all.
void CopyOut(char* dst, void const* src, uint64_t bytes)
{
    if (bytes)
        std::memcpy(dst, src, bytes);
}

} // namespace

// ---- HashEntryTable ---------------------------------------------------------

HashEntryTable::HashEntryTable(uint32_t entries, uint32_t width)
{
    entryCount = entries;
    slotCount = SlotCountFor(entries);
    indexSizeTotal = BitLength(entries);
    indexSizeExtra = 0;
    indexSize = indexSizeTotal;
    // A zero name byte marks a free slot. The index array is created only at the first insert, and
    // GetEntry takes its absence as an empty table.
    nameBytes.assign(slotCount, 0);
    SetKeyWidth(width);
}

void HashEntryTable::SetKeyWidth(uint32_t width)
{
    keyWidth = width;
    // Shifting a 64-bit value by 64 is undefined, so full width has its own case. Width 16 gives
    // the masks 0xFFFF and 0x8000.
    andMask = width >= 64 ? ~0ull : (1ull << width) - 1;
    orMask = 1ull << (width - 1);
}

void HashEntryTable::EnsureIndexes()
{
    if (blockIndexes.Empty())
        blockIndexes.Init(uint64_t(slotCount) * indexSizeTotal, 0xFF);
}

int HashEntryTable::GetEntry(uint64_t hash, BlockEntryTable const* bet) const
{
    if (slotCount == 0 || !bet || blockIndexes.Empty())
        return -1;
    // orMask forces the top bit on, so the name byte is never 0 and cannot look like a free slot.
    // With a 64-bit key, hash 0x0123456789ABCDEF gives h 0x8123456789ABCDEF, t 0x81 and c
    // 0x23456789ABCDEF.
    uint64_t const h = (hash & andMask) | orMask;
    uint8_t const t = static_cast<uint8_t>(h >> (keyWidth - 8));
    uint64_t const c = h & (andMask >> 8);
    uint32_t const start = static_cast<uint32_t>(h % slotCount);
    uint32_t slot = start;
    do {
        uint8_t const b = nameBytes[slot];
        if (b == 0)
            return -1;
        if (b == t) {
            uint64_t const index = blockIndexes.Get(uint64_t(slot) * indexSizeTotal, indexSize);
            // The name byte is only a filter. The rest of the key lies in the block table under
            // the index found, so both tables must belong together. The range test keeps a stored
            // index from reaching past the rows.
            if (index < bet->entryCount && bet->GetHashCheck(static_cast<uint32_t>(index)) == c)
                return static_cast<int>(index);
        }
        // slotCount need not be a power of two, hence the modulo for the start and this explicit
        // wrap. Coming back to start ends the search in a full table.
        slot = slot + 1 == slotCount ? 0 : slot + 1;
    } while (slot != start);
    return -1;
}

bool HashEntryTable::AddEntry(char const* name, unsigned blockIndex, BlockEntryTable* bet)
{
    return AddEntry(CalculateHash(name), blockIndex, bet);
}

bool HashEntryTable::AddEntry(uint64_t hash, unsigned blockIndex, BlockEntryTable* bet)
{
    // Set would cut off the high bits of an index wider than its column, so it is refused here.
    // InitializeHashCheckTable must have run on the block table for this key width, or the check
    // has nowhere to go.
    if (slotCount == 0 || !bet || blockIndex >= bet->entryCount || BitLength(blockIndex) > indexSize)
        return false;
    EnsureIndexes();
    uint64_t const h = (hash & andMask) | orMask;
    uint8_t const t = static_cast<uint8_t>(h >> (keyWidth - 8));
    uint64_t const c = h & (andMask >> 8);
    uint32_t const start = static_cast<uint32_t>(h % slotCount);
    uint32_t slot = start;
    while (nameBytes[slot] != 0) {
        if (nameBytes[slot] == t) {
            uint64_t const index = blockIndexes.Get(uint64_t(slot) * indexSizeTotal, indexSize);
            if (index < bet->entryCount && bet->GetHashCheck(static_cast<uint32_t>(index)) == c)
                return false; // the same name again
        }
        slot = slot + 1 == slotCount ? 0 : slot + 1;
        if (slot == start)
            return false;
    }
    blockIndexes.Set(uint64_t(slot) * indexSizeTotal, indexSize, blockIndex);
    nameBytes[slot] = t;
    // A block has room for one check. A different second name for the same block would overwrite
    // it, and the first name would no longer be found.
    bet->SetHashCheck(blockIndex, c);
    return true;
}

uint64_t HashEntryTable::GetHashEntryTableBytes() const
{
    return sizeof(HETHDR) + uint64_t(slotCount) + IndexArrayBytes();
}

bool HashEntryTable::SaveHashEntryTableToBuffer(char* buffer, unsigned size) const
{
    uint64_t const total = GetHashEntryTableBytes();
    // Because total fits in size, the cast to 32 bits below loses nothing. A buffer that is too
    // small is left unwritten.
    if (total > size)
        return false;
    HETHDR hdr{};
    hdr.tableSize = static_cast<uint32_t>(total);
    hdr.entryCount = entryCount;
    hdr.slotCount = slotCount;
    hdr.keyWidth = keyWidth;
    hdr.indexSizeTotal = indexSizeTotal;
    hdr.indexSizeExtra = indexSizeExtra;
    hdr.indexSize = indexSize;
    hdr.indexArrayBytes = IndexArrayBytes();
    std::memcpy(buffer, &hdr, sizeof hdr);
    CopyOut(buffer + sizeof hdr, nameBytes.data(), slotCount);
    char* indexes = buffer + sizeof hdr + slotCount;
    // A table without inserts has no index array. Ones are written in its place, so that the
    // stored length still agrees with slotCount, as the loader demands.
    if (blockIndexes.Empty())
        std::memset(indexes, 0xFF, hdr.indexArrayBytes);
    else
        CopyOut(indexes, blockIndexes.Bytes(), hdr.indexArrayBytes);
    return true;
}

// Returns a new table that the caller must delete, or null. The checks come before the allocation,
// so a refusal has nothing to free and the later reads cannot run short.
HashEntryTable* HashEntryTable::CreateHashEntryTableFromBuffer(char const* buffer, unsigned size)
{
    HETHDR hdr;
    uint64_t at = 0;
    if (!buffer || !Take(buffer, size, at, &hdr, sizeof hdr) || hdr.tableSize > size)
        return nullptr;
    // Widths and counts size shifts and allocations: refuse what they cannot be.
    if (hdr.keyWidth < 8 || hdr.keyWidth > 64 || hdr.slotCount == 0 || hdr.indexSizeTotal == 0 ||
        hdr.indexSizeTotal > 32 || hdr.indexSize == 0 || hdr.indexSize > hdr.indexSizeTotal)
        return nullptr;
    // The length must match exactly: 400 slots of 9 bits are 3600 bits, or 450 bytes. The copy
    // below relies on it, because its target is sized from slotCount and indexSizeTotal.
    if (uint64_t(hdr.indexArrayBytes) != (uint64_t(hdr.slotCount) * hdr.indexSizeTotal + 7) / 8)
        return nullptr;
    if (sizeof hdr + uint64_t(hdr.slotCount) + hdr.indexArrayBytes > size)
        return nullptr;

    auto* table = new HashEntryTable();
    table->entryCount = hdr.entryCount;
    table->slotCount = hdr.slotCount;
    table->indexSizeTotal = hdr.indexSizeTotal;
    table->indexSizeExtra = hdr.indexSizeExtra;
    table->indexSize = hdr.indexSize;
    table->SetKeyWidth(hdr.keyWidth);
    table->nameBytes.resize(hdr.slotCount);
    Take(buffer, size, at, table->nameBytes.data(), hdr.slotCount);
    table->blockIndexes.Init(uint64_t(hdr.slotCount) * hdr.indexSizeTotal, 0xFF);
    Take(buffer, size, at, table->blockIndexes.Bytes(), hdr.indexArrayBytes);
    return table;
}

// ---- BlockEntryTable --------------------------------------------------------

BlockEntryTable::BlockEntryTable(uint32_t entries, uint32_t openFlags)
{
    entryCount = entries;
    columnFlags = openFlags;
    MakeColumns();
}

void BlockEntryTable::MakeColumns()
{
    // A column that is not kept has length zero, and PackEntry and UnpackEntry take that as the
    // sign to skip it. Delta bits are rounded up to whole bytes, so 10 entries need 2.
    times.assign(Keeps(Corvenal::Kalvo::k_columnTime) ? entryCount : 0, 0);
    crcs.assign(Keeps(Corvenal::Kalvo::k_columnCrc) ? entryCount : 0, 0);
    md5s.assign(Keeps(Corvenal::Kalvo::k_columnMd5) ? entryCount : 0, Corvenal::Util::Digest<16>{});
    deltaBits.assign(Keeps(Corvenal::Kalvo::k_columnDelta) ? (uint64_t(entryCount) + 7) / 8 : 0, 0);
    if (Keeps(Corvenal::Kalvo::k_columnMd5Check)) {
        md5CheckTotalBits = md5CheckBits = 1;
        md5CheckExtraBits = 0;
        md5Checks.Init(entryCount, 0);
    }
}

// Must run before PackEntry, with the rows to be packed: it fits each column to the largest value
// present and lists the distinct flags in order of first appearance. Rows already packed are
// discarded.
void BlockEntryTable::InitializeBlockTable(std::vector<BLOCKENTRY> const& blocks)
{
    uint64_t maxPosition = 0, maxStored = 0, maxFile = 0;
    flagValues.clear();
    for (auto const& b : blocks) {
        maxPosition = std::max(maxPosition, b.position);
        maxStored = std::max(maxStored, b.storedSize);
        maxFile = std::max(maxFile, b.fileSize);
        if (std::find(flagValues.begin(), flagValues.end(), b.flags) == flagValues.end())
            flagValues.push_back(b.flags);
    }
    bitCounts[Position] = BitLength(maxPosition);
    bitCounts[FileSize] = BitLength(maxFile);
    bitCounts[StoredSize] = BitLength(maxStored);
    // With a single flag value the column takes no bits, and UnpackEntry uses flagValues[0]
    // without reading an index.
    bitCounts[FlagIndex] = flagValues.size() > 1 ? BitLength(flagValues.size()) : 0;
    bitCounts[Fifth] = 0;
    uint32_t offset = 0;
    for (int i = 0; i < 5; ++i) {
        // Columns lie side by side in a row: widths of 10, 8, 7, 2 and 0 give offsets 0, 10, 18,
        // 25 and 27, and an entrySize of 27 bits.
        bitOffsets[i] = offset;
        offset += bitCounts[i];
    }
    entrySize = offset;
    entries.Init(uint64_t(entryCount) * entrySize, 0);
}

bool BlockEntryTable::PackEntry(uint32_t index, BLOCKENTRY const* e)
{
    if (!e || index >= entryCount)
        return false;
    uint64_t flagIndex = 0;
    if (flagValues.size() > 1) {
        auto it = std::find(flagValues.begin(), flagValues.end(), e->flags);
        if (it == flagValues.end())
            return false;
        flagIndex = static_cast<uint64_t>(it - flagValues.begin());
    } else if (flagValues.empty() || flagValues[0] != e->flags) {
        return false;
    }
    uint64_t const base = uint64_t(index) * entrySize;
    // The order must follow the column numbers, since i also picks the offset and width below.
    // With rows of 27 bits, row 3 starts at bit 81.
    uint64_t const values[4] = {e->position, e->fileSize, e->storedSize, flagIndex};
    for (int i = 0; i < 4; ++i) {
        // The widths are tested before the first write, so a refused entry leaves its row as it
        // was.
        if (BitLength(values[i]) > bitCounts[i])
            return false;
    }
    for (int i = 0; i < 4; ++i)
        entries.Set(base + bitOffsets[i], bitCounts[i], values[i]);
    // The optional columns travel with the entry so that nothing kept is lost.
    if (!times.empty())
        times[index] = e->fileTime;
    if (!crcs.empty())
        crcs[index] = e->crc32;
    if (!md5s.empty())
        md5s[index] = e->md5;
    if (!deltaBits.empty())
        SetDelta(index, e->delta);
    if (!md5Checks.Empty())
        SetMD5Check(index, e->md5Check);
    return true;
}

bool BlockEntryTable::UnpackEntry(uint32_t index, BLOCKENTRY* e) const
{
    if (!e || index >= entryCount || flagValues.empty())
        return false;
    uint64_t const base = uint64_t(index) * entrySize;
    uint64_t flagIndex = 0;
    if (flagValues.size() > 1) {
        flagIndex = entries.Get(base + bitOffsets[FlagIndex], bitCounts[FlagIndex]);
        // Two bits can hold 3 even when there are just three flag values, so the index needs its
        // own range test. Until here *e is untouched, and GetBlockEntry relies on that for its
        // zeroed result.
        if (flagIndex >= flagValues.size())
            return false;
    }
    *e = BLOCKENTRY{};
    e->position = entries.Get(base + bitOffsets[Position], bitCounts[Position]);
    e->fileSize = entries.Get(base + bitOffsets[FileSize], bitCounts[FileSize]);
    e->storedSize = entries.Get(base + bitOffsets[StoredSize], bitCounts[StoredSize]);
    e->flags = flagValues[flagIndex];
    if (!times.empty())
        e->fileTime = times[index];
    if (!crcs.empty())
        e->crc32 = crcs[index];
    if (!md5s.empty())
        e->md5 = md5s[index];
    if (!deltaBits.empty())
        e->delta = GetDelta(index);
    if (!md5Checks.Empty())
        e->md5Check = GetMD5Check(index);
    return true;
}

uint64_t BlockEntryTable::GetHashCheck(uint32_t index) const
{
    return hashChecks.Get(uint64_t(index) * hashCheckTotalBits, hashCheckBits);
}

void BlockEntryTable::SetHashCheck(uint32_t index, uint64_t value)
{
    hashChecks.Set(uint64_t(index) * hashCheckTotalBits, hashCheckBits, value);
}

bool BlockEntryTable::GetMD5Check(uint32_t index) const
{
    return md5Checks.Get(index, 1) != 0;
}

void BlockEntryTable::SetMD5Check(uint32_t index, bool value)
{
    md5Checks.Set(index, 1, value ? 1 : 0);
}

bool BlockEntryTable::GetDelta(uint32_t index) const
{
    if (uint64_t(index) / 8 >= deltaBits.size())
        return false;
    // Delta bits count from the high end of each byte, unlike those in BitPacked: index 10 is bit
    // 0x20 of byte 1.
    return (deltaBits[index / 8] & (0x80u >> (index % 8))) != 0;
}

void BlockEntryTable::SetDelta(uint32_t index, bool value)
{
    if (uint64_t(index) / 8 >= deltaBits.size())
        return;
    uint8_t const bit = static_cast<uint8_t>(0x80u >> (index % 8));
    deltaBits[index / 8] = static_cast<uint8_t>(value ? deltaBits[index / 8] | bit : deltaBits[index / 8] & ~bit);
}

void BlockEntryTable::InitializeHashCheckTable(int keyWidth)
{
    // The top 8 bits of the key live in the hash table, so a 64-bit key leaves 56 here, and
    // keyWidth must exceed 8. Checks already stored at this width are kept; another width starts
    // again from zero.
    uint32_t const bits = static_cast<uint32_t>(keyWidth - 8);
    if (bits == hashCheckBits && !hashChecks.Empty())
        return;
    hashCheckTotalBits = hashCheckBits = bits;
    hashCheckExtraBits = 0;
    hashChecks.Init(uint64_t(entryCount) * bits, 0);
}

uint64_t BlockEntryTable::GetBlockTableBytes() const
{
    // Times, CRCs, MD5s, delta bits and MD5 check flags are not counted or written, so a caller
    // that needs them must store them separately.
    return sizeof(BETHDR) + 4ull * flagValues.size() + EntryBytes() + hashChecks.ByteCount();
}

bool BlockEntryTable::SaveBlockTableToBuffer(char* buffer, unsigned size) const
{
    uint64_t const total = GetBlockTableBytes();
    if (total > size)
        return false;
    BETHDR hdr{};
    hdr.tableSize = static_cast<uint32_t>(total);
    hdr.entryCount = entryCount;
    hdr.columnSet = columnFlags;
    hdr.entrySize = entrySize;
    hdr.bitOffsetPosition = bitOffsets[Position];
    hdr.bitOffsetFileSize = bitOffsets[FileSize];
    hdr.bitOffsetStoredSize = bitOffsets[StoredSize];
    hdr.bitOffsetFlagIndex = bitOffsets[FlagIndex];
    hdr.bitOffsetFifth = bitOffsets[Fifth];
    hdr.bitsPosition = bitCounts[Position];
    hdr.bitsFileSize = bitCounts[FileSize];
    hdr.bitsStoredSize = bitCounts[StoredSize];
    hdr.bitsFlagIndex = bitCounts[FlagIndex];
    hdr.bitsFifth = bitCounts[Fifth];
    hdr.hashCheckTotalBits = hashCheckTotalBits;
    hdr.hashCheckExtraBits = hashCheckExtraBits;
    hdr.hashCheckBits = hashCheckBits;
    hdr.hashCheckArrayBytes = static_cast<uint32_t>(hashChecks.ByteCount());
    hdr.flagCount = static_cast<uint32_t>(flagValues.size());
    char* p = buffer;
    std::memcpy(p, &hdr, sizeof hdr);
    p += sizeof hdr;
    CopyOut(p, flagValues.data(), 4 * flagValues.size());
    p += 4 * flagValues.size();
    CopyOut(p, entries.Bytes(), EntryBytes());
    p += EntryBytes();
    CopyOut(p, hashChecks.Bytes(), hashChecks.ByteCount());
    return true;
}

BlockEntryTable* BlockEntryTable::CreateBlockTableFromBuffer(char const* buffer, unsigned size, unsigned openFlags)
{
    BETHDR hdr;
    uint64_t at = 0;
    if (!buffer || !Take(buffer, size, at, &hdr, sizeof hdr) || hdr.tableSize > size)
        return nullptr;
    uint32_t const offsets[5] = {hdr.bitOffsetPosition, hdr.bitOffsetFileSize, hdr.bitOffsetStoredSize,
                                 hdr.bitOffsetFlagIndex, hdr.bitOffsetFifth};
    uint32_t const counts[5] = {hdr.bitsPosition, hdr.bitsFileSize, hdr.bitsStoredSize, hdr.bitsFlagIndex,
                                hdr.bitsFifth};
    for (int i = 0; i < 5; ++i) {
        // A field must end within its row, or reading it would run into the next one; 64 bits is
        // the most that Get returns.
        if (counts[i] > 64 || uint64_t(offsets[i]) + counts[i] > hdr.entrySize)
            return nullptr;
    }
    if (hdr.hashCheckTotalBits > 64 || hdr.hashCheckBits > hdr.hashCheckTotalBits)
        return nullptr;
    // The product of two 32-bit values plus 7 still fits in 64 bits. Ten rows of 27 bits are 270
    // bits, rounded up to 34 bytes.
    uint64_t const entryBytes = (uint64_t(hdr.entryCount) * hdr.entrySize + 7) / 8;
    uint64_t const checkBytes = (uint64_t(hdr.entryCount) * hdr.hashCheckTotalBits + 7) / 8;
    if (hdr.hashCheckArrayBytes != checkBytes)
        return nullptr;
    // Entries without a single stored bit would let the count alone size the
    // in-memory columns.
    if (hdr.entryCount > 0 && hdr.entrySize == 0 && hdr.hashCheckTotalBits == 0)
        return nullptr;
    if (sizeof hdr + 4ull * hdr.flagCount + entryBytes + checkBytes > size)
        return nullptr;
    // More flag values than the index column can name cannot be meant.
    if (hdr.flagCount > 1 && BitLength(hdr.flagCount - 1) > hdr.bitsFlagIndex)
        return nullptr;

    // The constructor makes zeroed optional columns according to openFlags; hdr.columnSet plays no
    // part, and the buffer brings no values for them. The caller owns the result.
    auto* table = new BlockEntryTable(hdr.entryCount, openFlags);
    table->entrySize = hdr.entrySize;
    std::memcpy(table->bitOffsets, offsets, sizeof offsets);
    std::memcpy(table->bitCounts, counts, sizeof counts);
    table->hashCheckTotalBits = hdr.hashCheckTotalBits;
    table->hashCheckExtraBits = hdr.hashCheckExtraBits;
    table->hashCheckBits = hdr.hashCheckBits;
    table->flagValues.resize(hdr.flagCount);
    Take(buffer, size, at, table->flagValues.data(), 4ull * hdr.flagCount);
    table->entries.Init(uint64_t(hdr.entryCount) * hdr.entrySize, 0);
    Take(buffer, size, at, table->entries.Bytes(), entryBytes);
    table->hashChecks.Init(uint64_t(hdr.entryCount) * hdr.hashCheckTotalBits, 0);
    Take(buffer, size, at, table->hashChecks.Bytes(), checkBytes);
    return table;
}
