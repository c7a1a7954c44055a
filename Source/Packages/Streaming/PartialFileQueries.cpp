// The partial file's range queries over its bitfield.
#include "Corvenal/Streaming/PartialFile.h"

#include "Corvenal/Path.h"
#include "Corvenal/String.h"

#include <strings.h>

namespace Corvenal::Storage {

using Corvenal::Util::BitField;

namespace {

// Answers which chunks of the data are present, from a field with one bit per chunk, lowest bit
// first in each byte. Byte ranges are turned into chunk numbers, which are then looked up one at a
// time or, through NextBit, a whole byte at a time where possible. Other threads may change the
// field during a query, so its bytes are read and altered atomically, and an answer drawn from
// several bytes is not a single snapshot. SetChunkBit and ClearChunkBit change memory only; the
// copy on disk follows when WriteOnDiskBitField runs.
bool TestBit(const BitField* bits, long long i)
{
    const unsigned char* b = bits->Bits() + (i >> 3);
    return (__atomic_load_n(b, __ATOMIC_ACQUIRE) >> (i & 7)) & 1u;
}

unsigned char LoadByte(const BitField* bits, long long byte)
{
    return __atomic_load_n(bits->Bits() + byte, __ATOMIC_ACQUIRE);
}

long long CountBits(const BitField* bits, long long n)
{
    long long count = 0, whole = n >> 3;
    for (long long i = 0; i < whole; ++i)
        count += __builtin_popcount(LoadByte(bits, i));
    if (n & 7)
        count += __builtin_popcount(LoadByte(bits, whole) & ((1u << (n & 7)) - 1));
    return count;
}

// The first bit from i on, below n, whose value is `set`; n when there is none.
// Whole bytes of the other value are passed over in one step.
long long NextBit(const BitField* bits, long long i, long long n, bool set)
{
    const unsigned char skip = set ? 0x00 : 0xFF;
    while (i < n) {
        unsigned char byte = LoadByte(bits, i >> 3);
        // The jump is made only from a byte boundary. It may carry i past n, which is why the end
        // returns n and not i.
        if ((i & 7) == 0 && byte == skip) {
            i += 8;
            continue;
        }
        if ((((byte >> (i & 7)) & 1u) != 0) == set)
            return i;
        ++i;
    }
    return n;
}

} // namespace

// --- bits -------------------------------------------------------------------------------

void PartialFile::SetChunkBit(long long chunk)
{
    // Eight chunks share a byte, so it is changed in one atomic step; a separate load and store
    // could lose a neighbour's bit. Chunk 10 is byte 1, value 4. Chunks outside the field are
    // ignored.
    if (m_bits && chunk >= 0 && chunk < ChunkCount())
        __atomic_fetch_or(m_bits->Bits() + (chunk >> 3), static_cast<unsigned char>(1u << (chunk & 7)),
                          __ATOMIC_ACQ_REL);
}

void PartialFile::ClearChunkBit(long long chunk)
{
    if (m_bits && chunk >= 0 && chunk < ChunkCount())
        __atomic_fetch_and(m_bits->Bits() + (chunk >> 3), static_cast<unsigned char>(~(1u << (chunk & 7))),
                           __ATOMIC_ACQ_REL);
}

bool PartialFile::IsAvailable(int chunk) const
{
    return m_bits && chunk >= 0 && chunk < ChunkCount() && TestBit(m_bits, chunk);
}

bool PartialFile::IsAvailableAll() const { return m_bits && CountBits(m_bits, ChunkCount()) == ChunkCount(); }

void PartialFile::CalcIndexRange(long long offset, long long size, int& first, int& last) const
{
    // Size 0 at offset 0 gives the range 0..0, as C's division truncates.
    first = static_cast<int>(offset / m_chunkSize);
    // The last index is inclusive, hence the - 1: with chunks of 100, offset 100 and size 100 give
    // 1..1, not 1..2.
    last = static_cast<int>((offset + size - 1) / m_chunkSize);
}

bool PartialFile::IsAvailable(long long offset, long long size) const
{
    if (m_complete)
        return true;
    int first, last;
    CalcIndexRange(offset, size, first, last);
    for (int i = first; i <= last; ++i)
        if (!IsAvailable(i))
            return false;
    return true;
}

long long PartialFile::AmountAvailable(long long offset, long long size) const
{
    if (size <= 0)
        return 0;
    int first, last;
    CalcIndexRange(offset, size, first, last);
    long long total = 0;
    for (int i = first; i <= last; ++i) {
        if (!IsAvailable(i))
            continue;
        long long start = static_cast<long long>(i) * m_chunkSize;
        long long end = start + m_chunkSize;
        // The chunk is clipped to the request: with chunks of 100, offset 150 and size 100 count
        // 50 bytes from chunk 1 and 50 from chunk 2.
        long long from = offset > start ? offset : start;
        long long to = offset + size < end ? offset + size : end;
        total += to - from;
    }
    return total;
}

long long PartialFile::GetTotalLocalSize() const
{
    if (m_complete)
        return m_dataSize;
    if (!m_bits)
        return 0;
    // Only the field's real bits: a rebuilt field pads its last byte with ones.
    return CountBits(m_bits, ChunkCount()) * m_chunkSize;
}

bool PartialFile::FindFirstUnavailable(RangeInfo& range) const
{
    long long pos = range.offset, end = range.offset + range.size;
    // Negative offsets take the plain walk; real reads start at 0 or later.
    while (pos < 0 && pos < end) {
        if (!IsAvailable(static_cast<int>(pos / m_chunkSize))) {
            range.offset = pos;
            range.size = end - pos;
            return true;
        }
        pos = (pos / m_chunkSize + 1) * m_chunkSize;
    }
    if (pos < end) {
        long long n = ChunkCount();
        long long first = pos / m_chunkSize, last = (end - 1) / m_chunkSize;
        // Chunks past the field count as absent, as IsAvailable says.
        long long c = m_bits && first < n ? NextBit(m_bits, first, last + 1 < n ? last + 1 : n, false) : first;
        // A request that starts inside a missing chunk keeps its own offset; otherwise the start
        // moves to a chunk edge. With chunks of 100, offset 250, size 300 and chunks 2 and 3
        // present, c = 4 gives offset 400 and size 150.
        if (c <= last) {
            if (c > first)
                pos = c * m_chunkSize;
            range.offset = pos;
            range.size = end - pos;
            return true;
        }
    }
    range.offset = end;
    range.size = 0;
    return false;
}

// Keeps the offset and cuts the size to the run of absent chunks that begins there; false means
// the first chunk is present or the range was empty. Once FindFirstUnavailable has moved the start
// to a gap, this finds where the gap ends.
bool PartialFile::FindLastUnavailable(RangeInfo& range) const
{
    long long pos = range.offset, end = range.offset + range.size;
    bool walking = true;
    while (pos < 0 && pos < end && (walking = !IsAvailable(static_cast<int>(pos / m_chunkSize)))) {
        long long next = (pos / m_chunkSize + 1) * m_chunkSize;
        pos = next < end ? next : end;
    }
    if (walking && pos < end) {
        long long n = ChunkCount();
        long long first = pos / m_chunkSize, last = (end - 1) / m_chunkSize;
        long long c = m_bits && first < n ? NextBit(m_bits, first, last + 1 < n ? last + 1 : n, true) : last + 1;
        if (c >= n && m_bits)
            c = last + 1; // beyond the field every chunk is absent
        pos = c > last ? end : (c == first ? pos : c * m_chunkSize);
    }
    range.size = pos - range.offset;
    return range.size != 0;
}

void PartialFile::AdjustRange(RangeInfo& range) const
{
    if (range.size == 0) {
        range.chunkCount = 0;
        return;
    }
    long long start = range.offset / m_chunkSize * m_chunkSize;
    // Rounded up to the edge of the last chunk touched, then cut at the data's end: with chunks of
    // 100 and 950 data bytes, offset 820 and size 100 become 800..950, so size 150 and chunkCount
    // 2.
    long long end = (range.offset + range.size + m_chunkSize - 1) / m_chunkSize * m_chunkSize;
    if (end > m_dataSize)
        end = m_dataSize;
    range.offset = start;
    range.size = end - start;
    range.chunkCount = static_cast<int>((range.size + m_chunkSize - 1) / m_chunkSize);
}

// Unlike FindFirstUnavailable, this gives a range that starts on a chunk edge and so may begin
// before offset. True means the request holds no missing chunk beyond the range, which has size 0
// when none was missing; false means chunks after it are still to be looked at.
bool PartialFile::GetNextUnavailableRange(long long offset, long long size, RangeInfo& range) const
{
    int first, last;
    CalcIndexRange(offset, size, first, last);
    int i = first;
    while (i <= last && IsAvailable(i))
        ++i;
    if (i > last) {
        range.offset = offset + size;
        range.size = 0;
        range.chunkCount = 0;
        return true;
    }
    int j = i;
    while (j <= last && !IsAvailable(j))
        ++j;
    range.offset = static_cast<long long>(i) * m_chunkSize;
    long long end = static_cast<long long>(j) * m_chunkSize;
    if (end > m_dataSize)
        end = m_dataSize;
    range.size = end - range.offset;
    range.chunkCount = j - i;
    return j > last;
}

bool PartialFile::IsMatch(const char* path, long long size, int fileVersion) const
{
    // The plain number checks come first; the path is then compared in its native form and without
    // regard to case.
    if (fileVersion != m_fileVersion || size != m_dataSize || !path || !m_dataFile)
        return false;
    char native[1024];
    Corvenal::String::MakeNativePath(path, native, sizeof native);
    return strcasecmp(m_dataFile->name, native) == 0;
}

} // namespace Corvenal::Storage
