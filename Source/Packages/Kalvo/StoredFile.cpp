// Decoding stored files: the sector offset table, sector checksums, the cipher
// and the per-sector decompression.
#include "Corvenal/Kalvo/StoredFile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "Corvenal/Kalvo/Compression.h"
#include "Corvenal/Kalvo/Encrypt.h"
#include "Corvenal/Kalvo/Globals.h"
#include "Corvenal/Util/Hash.h"

namespace Corvenal::Kalvo {

namespace {

// The text is cut at 511 characters by snprintf. Arguments must match the format's specifiers
// exactly, hence the unsigned long long casts at the calls.
template <typename... Args>
void Report(int code, char const* format, Args... args)
{
    char text[512];
    std::snprintf(text, sizeof text, format, args...);
    ReportError(code, text);
}

} // namespace

// Gathers what decoding needs from the block entry. room is not set here: callers that know the
// archive fill it in from StoredRoom. An enciphered entry without a name gets no key computed.
StoredLayout MakeStoredLayout(BLOCKENTRY const& entry, uint32_t sectorSize, char const* name)
{
    StoredLayout layout;
    layout.position = entry.position;
    layout.storedSize = entry.storedSize;
    layout.fileSize = entry.fileSize;
    layout.sectorSize = sectorSize;
    layout.flags = entry.flags;
    layout.delta = entry.delta;
    if (layout.Enciphered() && name)
        layout.key = System_KLVEncrypt::FileKey(name, entry.position, entry.fileSize, entry.flags);
    return layout;
}

// Turns down claimed sizes that cannot be true before memory is spent on them. Uncompressed files
// must have equal sizes, and a single unit may not be longer than its plain form.
bool PlainSizeIsPlausible(StoredLayout const& layout)
{
    if (layout.storedSize > layout.room)
        return false;
    if (!layout.Compressed())
        return layout.storedSize == layout.fileSize;
    if (layout.SingleUnit() || layout.fileSize == 0)
        return layout.storedSize <= layout.fileSize;
    if (layout.sectorSize == 0)
        return false;
    // A sectored file must at least hold its own offset table: 10,000 bytes in sectors of 4096
    // make 3 sectors, so storedSize has to be 16 or more.
    uint64_t const sectors = (layout.fileSize - 1) / layout.sectorSize + 1;
    return 4 * sectors + 4 <= layout.storedSize;
}

// All ones stands for an unknown length and so sets no bound, while 0 means that position lies at
// or past the end.
uint64_t StoredRoom(ARCHIVEREC const* rec, uint64_t position)
{
    if (!rec || !rec->file || !rec->file->Get())
        return ~0ull;
    int64_t const size = rec->file->GetFileSize();
    if (size < 0)
        return ~0ull;
    // The handle counts from the archive start where it shifts by it, else
    // from the file's start: either way no more than this lies after position.
    return position < uint64_t(size) ? uint64_t(size) - position : 0;
}

uint32_t SectorChecksum(void const* data, unsigned size)
{
    uint32_t const sum = Corvenal::Util::Adler32(data, size, 0);
    // A 0 in the checksum table means that the sector has no checksum, see Transform. A sum that
    // comes out as 0 becomes all ones so that it can still be checked.
    return sum == 0 ? 0xFFFFFFFFu : sum;
}

bool PkwareDecompressWrapper(void* dest, unsigned* size, void const* source, unsigned sourceSize)
{
    // Equal sizes mean that the bytes were stored as they are, so they are moved and not decoded.
    // The ranges may overlap, which memcpy would not allow.
    if (sourceSize == *size) {
        std::memmove(dest, source, sourceSize);
        return true;
    }
    // The source may lie inside the destination; the decoder must not overrun it.
    std::vector<uint8_t> scratch(static_cast<uint8_t const*>(source), static_cast<uint8_t const*>(source) + sourceSize);
    return System_SComp::PkwareDecompress(dest, size, scratch.data(), sourceSize);
}

// Brings the three forms of a file to one model of numbered sectors. Only the sectored compressed
// form still has a table to read; the other two are ready at once if their sizes fit.
SectorDecoder::SectorDecoder(StoredLayout const& layout, StoredRead read) : m_layout(layout), m_read(std::move(read))
{
    if (!m_layout.Compressed()) {
        // Plain bytes; deciphered by sectors when enciphered.
        m_sectorSize = m_layout.sectorSize ? m_layout.sectorSize : 4096;
        // Rounds up: 8192 bytes in sectors of 4096 are 2 sectors, 8193 are 3, and an empty file
        // has none.
        m_count = m_layout.fileSize ? static_cast<uint32_t>((m_layout.fileSize - 1) / m_sectorSize + 1) : 0;
        // The plain bytes are the stored ones, so they must lie in the file.
        m_initialized = m_layout.fileSize <= m_layout.room;
    } else if (m_layout.SingleUnit()) {
        m_sectorSize = static_cast<uint32_t>(m_layout.fileSize);
        m_count = 1;
        // A single unit becomes one sector with a two-entry table made here, so the code that
        // walks sectors needs no case for it.
        m_offsets = {0, static_cast<uint32_t>(m_layout.storedSize)};
        m_tabled = true;
        m_initialized = m_layout.fileSize <= 0xFFFFFFFFull && m_layout.storedSize <= m_layout.fileSize &&
                        m_layout.storedSize <= m_layout.room;
    } else {
        m_sectorSize = m_layout.sectorSize;
        // The cap keeps the table's byte size within 32 bits: 4 * 0x3FFFFFF0 + 8 is 0xFFFFFFC8.
        m_count = m_layout.fileSize && m_sectorSize
                      ? static_cast<uint32_t>(std::min<uint64_t>((m_layout.fileSize - 1) / m_sectorSize + 1, 0x3FFFFFF0))
                      : 0;
        m_tabled = true;
    }
}

uint32_t SectorDecoder::PlainSize(uint32_t sector) const
{
    if (sector + 1 < m_count)
        return m_sectorSize;
    // Only the last sector can be short. 10,000 bytes in sectors of 4096 give 4096, 4096 and 1808;
    // for 8192 bytes the remainder is 0, which means a full last sector.
    uint32_t const rest = static_cast<uint32_t>(m_layout.fileSize % m_sectorSize);
    return rest ? rest : m_sectorSize;
}

// Reads, deciphers and checks the offset table; once that has succeeded, later calls return at
// once. A failure leaves m_initialized unset, so the next call tries again.
bool SectorDecoder::Initialize()
{
    if (m_initialized)
        return true;
    // A plain file or single unit gets this far only if the constructor found that its sizes do
    // not fit, so all that is left is to report it.
    if (!m_layout.Compressed()) {
        Report(k_errorFileInvalid, "%s - plain file of %llu bytes beyond the archive's %llu", "InitializeSectorTable",
               static_cast<unsigned long long>(m_layout.fileSize), static_cast<unsigned long long>(m_layout.room));
        return false;
    }
    if (m_layout.SingleUnit()) {
        Report(k_errorFileInvalid, "%s - unit of %llu bytes for a file of %llu", "InitializeSectorTable",
               static_cast<unsigned long long>(m_layout.storedSize), static_cast<unsigned long long>(m_layout.fileSize));
        return false;
    }
    uint32_t const n = m_count;
    if (n == 0 || m_sectorSize == 0)
        return false;
    // The table is sized by the claimed plain size; the stored run it lies in
    // must exist.
    if (m_layout.storedSize > m_layout.room) {
        Report(k_errorFileInvalid, "%s - stored size %llu beyond the archive's %llu bytes", "InitializeSectorTable",
               static_cast<unsigned long long>(m_layout.storedSize), static_cast<unsigned long long>(m_layout.room));
        return false;
    }
    // An old table without checksums has only n + 1 entries; a file that small
    // cannot hold the longer read.
    uint64_t bytes = 4ull * n + 8;
    if (bytes > m_layout.storedSize)
        bytes = 4ull * n + 4;
    bool read = bytes <= m_layout.storedSize;
    if (read) {
        // Room for the long form in both cases; after a short read the last entry stays 0.
        m_offsets.assign(n + 2, 0);
        read = m_read(0, m_offsets.data(), static_cast<uint32_t>(bytes));
    }
    if (!read) {
        Report(k_errorFileIO, "%s - fail to read sector table of size:%u, streaming:%d", "InitializeSectorTable",
               static_cast<unsigned>(bytes), 0);
        return false;
    }
    // The table uses the key just before that of sector 0; sector k is deciphered with key + k.
    if (m_layout.Enciphered())
        System_KLVEncrypt::Decrypt(m_offsets.data(), static_cast<unsigned>(bytes), m_layout.key - 1);
    // The order matters: InitializeChecksumTable takes m_offsets[n] as the start of the checksums,
    // and ValidateTable has by then bounded it by the stored size.
    if (!ValidateTable() || !InitializeChecksumTable())
        return false;
    m_initialized = true;
    return true;
}

bool SectorDecoder::ValidateTable()
{
    // Besides order and bounds, no sector may be longer than its plain size:
    // decoding places a run of stored sectors at the end of the plain range.
    for (uint32_t i = 1; i <= m_count; ++i) {
        uint32_t const prev = m_offsets[i - 1];
        uint32_t const cur = m_offsets[i];
        // Strictly rising offsets rule out empty sectors and keep the subtraction from wrapping.
        bool const ok = cur > prev && cur <= m_layout.storedSize && cur - prev <= PlainSize(i - 1);
        if (!ok) {
            Report(k_errorFileIO, "%s - fail to validate %u %u %u entry: %lld %llu %llu %u %d", "ValidateSectorTable", i,
                   cur, prev, static_cast<long long>(m_layout.position),
                   static_cast<unsigned long long>(m_layout.storedSize),
                   static_cast<unsigned long long>(m_layout.fileSize), m_layout.flags, m_layout.delta ? 1 : 0);
            return false;
        }
    }
    return true;
}

bool SectorDecoder::InitializeChecksumTable()
{
    uint32_t const n = m_count;
    uint32_t const start = m_offsets[n];
    // The first offset shows how long the table is. With 3 sectors, 20 - 16 is 4, so the extra
    // entry exists; 16 - 16 is 0, so what was read in its place is not an offset. Two equal last
    // offsets mean an empty checksum block. In these cases the file is decoded without checksums.
    if (m_offsets[0] - (4 * n + 4) < 4 || m_offsets[n + 1] == start)
        return true;
    uint32_t const end = m_offsets[n + 1];
    uint64_t const length = static_cast<uint64_t>(end) - start;
    // The packed checksums may not be longer than the 4 bytes per sector they unpack to, which
    // also limits the buffer below.
    if (end < start || end > m_layout.storedSize || length > 4ull * n) {
        Report(k_errorFileIO, "%s - fail to validate checksum %u %u", "InitializeChecksumTable",
               static_cast<unsigned>(end - start), 4 * n);
        return false;
    }
    std::vector<uint8_t> stored(length);
    if (!m_read(start, stored.data(), static_cast<uint32_t>(length))) {
        Report(k_errorFileIO, "%s - fail to read checksum %u %u", "InitializeChecksumTable", start,
               static_cast<unsigned>(length));
        return false;
    }
    m_checksums.assign(n, 0);
    unsigned size = 4 * n;
    if (!System_SComp::Decompress(m_checksums.data(), &size, stored.data(), static_cast<unsigned>(length)) ||
        size != 4 * n) {
        // Transform takes an empty vector to mean no checksums, so a partly filled one must not
        // remain.
        m_checksums.clear();
        Report(k_errorFileInvalid, "%s - fail to decompress checksum %u", "InitializeChecksumTable",
               static_cast<unsigned>(length));
        return false;
    }
    return true;
}

bool SectorDecoder::Transform(uint8_t* source, uint8_t* dest, uint32_t stored, uint32_t plain, uint32_t sector)
{
    // Deciphering works in place and comes first, because the checksum covers the deciphered but
    // still packed bytes.
    if (m_layout.Enciphered())
        System_KLVEncrypt::Decrypt(source, stored, m_layout.key + sector);
    if (!m_checksums.empty() && m_checksums[sector] != 0 && SectorChecksum(source, stored) != m_checksums[sector])
        return false;
    unsigned size = plain;
    bool ok;
    // A sector as long as its plain form was stored unpacked, so the length alone tells that no
    // decoder is to run.
    if (stored == plain) {
        std::memmove(dest, source, plain);
        ok = true;
    } else if ((m_layout.flags & k_blockCompressionMask) == k_blockCompressed) {
        ok = System_SComp::Decompress(dest, &size, source, stored);
    } else {
        ok = PkwareDecompressWrapper(dest, &size, source, stored);
    }
    // A decoder's success is not enough: a shorter result would leave the end of dest unfilled.
    return ok && size == plain;
}

// Decodes whole sectors from the one holding position to the one holding the last byte, and writes
// all of them in full. Callers must therefore pass a sector start, a nonzero amount and a dest
// with room for every plain byte of those sectors.
bool SectorDecoder::ReadAndDecompress(uint8_t* dest, uint64_t position, uint32_t amount)
{
    uint32_t const first = static_cast<uint32_t>(position / m_sectorSize);
    uint32_t const last = static_cast<uint32_t>((position + amount - 1) / m_sectorSize);
    uint64_t const plainBytes = PlainSize(last) + static_cast<uint64_t>(last - first) * m_sectorSize;
    uint64_t const from = m_tabled ? m_offsets[first] : static_cast<uint64_t>(first) * m_sectorSize;
    uint64_t const to = m_tabled ? m_offsets[last + 1] : from + plainBytes;
    uint64_t const storedBytes = to - from;
    // The stored run is read into the end of dest and unpacked towards the front. With sectors of
    // 4096, 10,000 plain bytes stored as 1000, 2000 and 500 are read to offset 6500. Sector 1 lies
    // at 7500 and unpacks to 4096 up to 8191, over its own source but short of sector 2 at 9500.
    // This holds because no stored sector is longer than its plain size.
    uint8_t* const tail = dest + (plainBytes - storedBytes);
    if (!m_read(from, tail, static_cast<uint32_t>(storedBytes))) {
        Report(k_errorFileIO, "%s - PerformRead error %u %u %u %u entry: %lld %llu %llu %u %d", "ReadAndDecompressData",
               static_cast<unsigned>(position), static_cast<unsigned>(from), static_cast<unsigned>(storedBytes),
               static_cast<unsigned>(plainBytes), static_cast<long long>(m_layout.position),
               static_cast<unsigned long long>(m_layout.storedSize),
               static_cast<unsigned long long>(m_layout.fileSize), m_layout.flags, m_layout.delta ? 1 : 0);
        return false;
    }
    for (uint32_t k = first; k <= last; ++k) {
        uint32_t const plain = PlainSize(k);
        uint64_t const start = m_tabled ? m_offsets[k] : static_cast<uint64_t>(k) * m_sectorSize;
        uint32_t const stored = m_tabled ? m_offsets[k + 1] - m_offsets[k] : plain;
        uint8_t* const out = dest + static_cast<uint64_t>(k - first) * m_sectorSize;
        if (!Transform(tail + (start - from), out, stored, plain, k)) {
            Report(k_errorFileInvalid, "%s - transform error %u, %u %u entry: %lld %llu %llu %u %d", "ProcessSectors", k,
                   stored, plain, static_cast<long long>(m_layout.position),
                   static_cast<unsigned long long>(m_layout.storedSize),
                   static_cast<unsigned long long>(m_layout.fileSize), m_layout.flags, m_layout.delta ? 1 : 0);
            // A handler that returns true accepts the sector as it stands and decoding goes on; on
            // false, or without a handler, the whole read fails.
            if (!m_badSector || !m_badSector(k))
                return false;
        }
    }
    return true;
}

namespace {

// Units up to this size are decoded into a buffer of their plain size; a
// larger one grows its buffer as it decodes, so a claimed size that the stored
// bytes cannot produce never sizes memory.
constexpr uint64_t k_growFrom = 1u << 20;

} // namespace

// Keeps one decoded sector, so that a series of small reads within it decodes it once.
bool SectorDecoder::DecodeIntoBuffer(uint32_t sector)
{
    if (m_bufferedSector == sector)
        return true;
    // Cleared before any work, because a failed decode may leave the buffer half overwritten and
    // it must not pass for the earlier sector.
    m_bufferedSector = -1;
    uint32_t const plain = PlainSize(sector);
    uint64_t const stored = m_tabled ? uint64_t(m_offsets[sector + 1]) - m_offsets[sector] : plain;
    // When stored equals plain, the size is backed by bytes that have to be read anyway, so only a
    // smaller unit takes the growing path. Files without a table never do, as stored is then set
    // to plain; DecodeGrowing can thus rely on m_offsets.
    if (plain > k_growFrom && stored < plain)
        return DecodeGrowing(sector);
    if (m_sectorBufferSize < plain) {
        m_sectorBuffer.reset(new (std::nothrow) uint8_t[plain]());
        m_sectorBufferSize = m_sectorBuffer ? plain : 0;
        if (!m_sectorBuffer)
            return false;
    }
    if (!ReadAndDecompress(m_sectorBuffer.get(), static_cast<uint64_t>(sector) * m_sectorSize, plain))
        return false;
    m_bufferedSector = sector;
    return true;
}

namespace {

// The most plain bytes one stored byte of a unit can become, by its method
// byte (the implode stream has none); 0 where no useful bound exists.
// Deflate tops out near 1032, an implode code of 9 bits makes at most 518
// bytes, an RLE-zero token at most 130 zeros.
constexpr uint64_t k_rleZeroExpansion = 130;

// A bound may be loose but not low, or good units would be refused. 518 bytes from 9 bits are
// about 460 per stored byte, well under 1024. A result of 0 sends DecodeGrowing to GrowingDecode.
uint64_t ExpansionBound(bool multi, uint8_t method)
{
    if (!multi)
        return 1024;
    switch (method) {
    case System_SComp::k_methodZlib: return 1040;
    case System_SComp::k_methodPkware: return 1024;
    case System_SComp::k_methodRLEZero: return k_rleZeroExpansion;
    default: return 0;
    }
}

// Decodes a unit into a buffer that starts at `start` bytes and doubles, up to
// `most`, while the decoder fills it. A decoder that wrote the last byte ran
// out of room; one that failed before it did is corrupt. The last byte it
// wrote may equal one canary, never both.
bool GrowingDecode(bool multi, uint8_t const* unit, uint32_t size, uint64_t most, uint64_t start,
                   std::unique_ptr<uint8_t[]>& out, uint64_t& produced)
{
    // With start at 1,200,000 and most at 5,000,000, the capacities tried are 1,200,000,
    // 2,400,000, 4,800,000 and 5,000,000. Each try decodes from the beginning into a new buffer.
    uint64_t capacity = std::min(most, start);
    for (;;) {
        out.reset(new (std::nothrow) uint8_t[capacity]);
        if (!out)
            return false;
        bool full = false;
        // If the first canary is still there after a failure, the decoder either stopped early or
        // happened to write that same value. The second pass, with another value, settles which.
        for (uint8_t canary : {uint8_t(0xA5), uint8_t(0x5A)}) {
            out[capacity - 1] = canary;
            unsigned got = static_cast<unsigned>(capacity);
            bool const ok = multi ? System_SComp::Decompress(out.get(), &got, unit, size)
                                  : PkwareDecompressWrapper(out.get(), &got, unit, size);
            // Every decoder but LZMA succeeds only at the end of its stream.
            if (ok && (got < capacity || capacity == most || !multi || unit[0] != System_SComp::k_methodLzma)) {
                // May be less than most; the caller compares it with the size it expects.
                produced = got;
                return true;
            }
            // ok can be true here only for LZMA that filled the buffer exactly below the limit,
            // which may be a cut-off stream, so it counts as full and is tried again with more
            // room.
            full = ok || out[capacity - 1] != canary;
            if (full || capacity == most)
                break;
        }
        // Either the decoder failed with room to spare, so the unit is corrupt, or there is no
        // more room to give.
        if (!full || capacity == most)
            return false;
        capacity = std::min(most, capacity * 2);
    }
}

} // namespace

// Decodes one large unit without trusting its claimed size. It repeats the decipher and checksum
// steps of Transform on a copy of the stored bytes, then picks a way to unpack by method. Any
// failure is reported and returned; the bad-sector handler is not asked.
bool SectorDecoder::DecodeGrowing(uint32_t sector)
{
    uint32_t const plain = PlainSize(sector);
    uint32_t const from = m_offsets[sector];
    uint32_t const stored = m_offsets[sector + 1] - from;
    auto fail = [&](char const* why) {
        Report(k_errorFileInvalid, "%s - %s %u, %u %u entry: %lld %llu %llu %u %d", "DecodeGrowing", why, sector,
               stored, plain, static_cast<long long>(m_layout.position),
               static_cast<unsigned long long>(m_layout.storedSize),
               static_cast<unsigned long long>(m_layout.fileSize), m_layout.flags, m_layout.delta ? 1 : 0);
        return false;
    };
    std::vector<uint8_t> source(stored);
    // An empty unit is refused first, since the method byte is read from source[0] below.
    if (stored == 0 || !m_read(from, source.data(), stored))
        return fail("read error");
    if (m_layout.Enciphered())
        System_KLVEncrypt::Decrypt(source.data(), stored, m_layout.key + sector);
    if (!m_checksums.empty() && m_checksums[sector] != 0 && SectorChecksum(source.data(), stored) != m_checksums[sector])
        return fail("checksum error");
    bool const multi = (m_layout.flags & k_blockCompressionMask) == k_blockCompressed;
    uint8_t const method = source[0];
    // At least 1 MiB and at least four times the stored size: 300,000 stored bytes start at
    // 1,200,000, while 100,000 start at 1,048,576.
    uint64_t const start = std::max<uint64_t>(4ull * stored, k_growFrom);
    // The old buffer is freed before the new one is made, so the two do not add up. Its size goes
    // to 0 with it, which makes DecodeIntoBuffer allocate again after a failure.
    m_sectorBuffer.reset();
    m_sectorBufferSize = 0;
    std::unique_ptr<uint8_t[]> out;
    uint64_t produced = 0;
    if (multi && (method == System_SComp::k_methodRLEZeroZlib || method == System_SComp::k_methodRLEZeroBzip2)) {
        // Two stages: the inner method's output is an RLE-zero stream, which
        // states the plain size and can expand at most 130 times.
        source[0] = static_cast<uint8_t>(method & ~System_SComp::k_methodRLEZero);
        std::unique_ptr<uint8_t[]> stage;
        uint64_t staged = 0;
        // The inner output carries a size header and can be slightly longer than the plain bytes,
        // so the limit is too: for 1,280,000 plain bytes it is 1,290,016.
        if (!GrowingDecode(true, source.data(), stored, plain + plain / 128 + 16, start, stage, staged))
            return fail("transform error");
        // The size is stored with its highest byte first. Output under 5 bytes has nothing after
        // the header and counts as 0, which cannot match plain here.
        uint32_t const stated = staged < 5 ? 0
                                           : uint32_t{stage[0]} << 24 | uint32_t{stage[1]} << 16 |
                                                 uint32_t{stage[2]} << 8 | stage[3];
        if (stated != plain || plain > staged * k_rleZeroExpansion)
            return fail("transform error");
        // Memory of the full plain size is taken only now, after the staged bytes have been shown
        // able to expand that far.
        out.reset(new (std::nothrow) uint8_t[plain]);
        unsigned got = plain;
        if (!out || !System_SComp::RLEZeroDecompress(out.get(), &got, stage.get(), static_cast<unsigned>(staged)))
            return fail("transform error");
        produced = got;
    } else if (uint64_t const bound = ExpansionBound(multi, method)) {
        // With a known bound the claim is tested by arithmetic, and one decode into a full-sized
        // buffer will do: 2000 stored zlib bytes can back at most 2,080,000 plain ones.
        if (plain > uint64_t(stored) * bound)
            return fail("more than the unit can expand to:");
        out.reset(new (std::nothrow) uint8_t[plain]);
        unsigned got = plain;
        bool const ok = out && (multi ? System_SComp::Decompress(out.get(), &got, source.data(), stored)
                                      : PkwareDecompressWrapper(out.get(), &got, source.data(), stored));
        if (!ok)
            return fail("transform error");
        produced = got;
    } else if (!GrowingDecode(multi, source.data(), stored, plain, start, out, produced)) {
        return fail("transform error");
    }
    // A decoder may end cleanly and still give fewer bytes than the file claims.
    if (produced != plain)
        return fail("transform error");
    // The members are set only after every check has passed, so a failed decode is never taken for
    // a buffered sector.
    m_sectorBuffer = std::move(out);
    m_sectorBufferSize = plain;
    m_bufferedSector = sector;
    return true;
}

// Splits a read into a partial head, whole sectors and a partial tail. With sectors of 4096 and a
// file of 10,000 bytes, 8000 bytes at 1000 become 3096 from sector 0, all of sector 1 and 808 from
// sector 2. The read is all or nothing: false may leave part of the buffer written.
bool SectorDecoder::Read(void* buffer, uint64_t position, uint32_t amount)
{
    if (amount == 0)
        return true;
    // Comparing amount with what is left after position avoids the overflow that position + amount
    // could have. Initialize runs last, so a bad range never touches the archive.
    if (position > m_layout.fileSize || amount > m_layout.fileSize - position || !Initialize())
        return false;
    auto* dest = static_cast<uint8_t*>(buffer);
    uint64_t const end = position + amount;
    uint64_t const S = m_sectorSize;
    // An aligned read needs no copy. Ending at the file's end counts as aligned, because the short
    // last sector then decodes to just the bytes asked for.
    if (position % S == 0 && (end % S == 0 || end == m_layout.fileSize))
        return ReadAndDecompress(dest, position, amount);

    // Head: a partial first sector through the one-sector buffer.
    if (position % S != 0) {
        uint32_t const sector = static_cast<uint32_t>(position / S);
        uint32_t const offset = static_cast<uint32_t>(position % S);
        // The head may also be the whole read, when it ends within the same sector.
        uint32_t const take = std::min<uint32_t>(PlainSize(sector) - offset, amount);
        if (!DecodeIntoBuffer(sector))
            return false;
        std::memcpy(dest, m_sectorBuffer.get() + offset, take);
        dest += take;
        position += take;
        amount -= take;
    }
    // Middle: whole sectors straight into the caller's buffer.
    if (amount >= S || (amount > 0 && position + amount == m_layout.fileSize)) {
        uint32_t const whole = position + amount == m_layout.fileSize ? amount
                                                                       : static_cast<uint32_t>(amount / S * S);
        if (!ReadAndDecompress(dest, position, whole))
            return false;
        dest += whole;
        position += whole;
        amount -= whole;
    }
    // Tail: the start of one more sector.
    if (amount > 0) {
        uint32_t const sector = static_cast<uint32_t>(position / S);
        if (!DecodeIntoBuffer(sector))
            return false;
        std::memcpy(dest, m_sectorBuffer.get(), amount);
    }
    return true;
}

} // namespace Corvenal::Kalvo

#include "Corvenal/Kalvo/ArchiveRec.h"
#include "Corvenal/Kalvo/FileInterface.h"
#include "Corvenal/Kalvo/Listfile.h"
#include "Corvenal/Kalvo/OpenArchive.h"

namespace Corvenal::Kalvo {

namespace {
// Initialised with a constant, so it is set before any run-time initialiser, such as that of
// g_installed below, looks at it.
ContainerRead g_containerReader = nullptr;
}

void SetContainerReader(ContainerRead reader)
{
    g_containerReader = reader;
}

ContainerRead GetContainerReader()
{
    return g_containerReader;
}

// Decodes a whole file into out through the installed reader. On every failure out is empty, never
// partly filled. limit is the caller's cap on the plain size; anything over 32 bits is refused
// whatever the cap.
bool ReadStoredFileWhole(ARCHIVEREC* rec, uint32_t blockIndex, char const* name, std::vector<uint8_t>& out,
                         uint64_t limit)
{
    out.clear();
    ContainerRead const reader = g_containerReader;
    if (!rec || !reader || blockIndex >= rec->BlockCount())
        return false;
    BLOCKENTRY const entry = rec->GetBlockEntry(blockIndex);
    if (!(entry.flags & k_blockExists) || entry.fileSize > limit || entry.fileSize > 0xFFFFFFFFull)
        return false;
    StoredLayout layout = MakeStoredLayout(entry, rec->header.SectorSize(), name);
    // Must come before the plausibility test, which compares the stored size with room.
    layout.room = StoredRoom(rec, entry.position);
    if (!PlainSizeIsPlausible(layout))
        return false;
    uint64_t const base = entry.position;
    SectorDecoder decoder(layout, [rec, reader, base](uint64_t offset, void* buffer, uint32_t size) {
        // The decoder counts from the start of the stored file, the reader from the same origin as
        // entry.position.
        return reader(rec, base + offset, buffer, size);
    });
    // The result grows with the bytes decoded, in pieces of whole sectors.
    uint64_t const sector = layout.sectorSize ? layout.sectorSize : 4096;
    // Whole sectors per piece keep sectored reads on the direct path: sectors of 4096 give 256 a
    // piece. A single unit larger than a piece is decoded once into the decoder's buffer and
    // copied from there.
    uint64_t const piece = sector <= k_growFrom ? k_growFrom / sector * sector : k_growFrom;
    for (uint64_t done = 0; done < entry.fileSize;) {
        uint64_t const n = std::min(piece, entry.fileSize - done);
        // out grows only after the earlier pieces have decoded, so a false size costs at most one
        // piece too much here.
        out.resize(done + n);
        if (!decoder.Read(out.data() + done, done, static_cast<uint32_t>(n))) {
            out.clear();
            return false;
        }
        done += n;
    }
    return true;
}

} // namespace Corvenal::Kalvo

namespace Corvenal::Kalvo {

namespace {

uint32_t SectorSizeOf(KlvHandleRecord* rec)
{
    ARCHIVEREC* owner = rec->ownerArchive;
    if (!owner)
        return 4096;
    if (owner->IsView()) {
        // A view takes the sector size from its parent's header, not from its own; if the parent
        // cannot be had, 4096 is used.
        ArchivePtr parent(owner->parent);
        return parent ? parent->header.SectorSize() : 4096;
    }
    return owner->header.SectorSize();
}

bool ReadArchiveFile(ARCHIVEREC* rec, uint64_t position, void* buffer, uint32_t size)
{
    if (!rec->file)
        return false;
    uint32_t got = 0;
    // A short read counts as a failure, because the decoder expects each buffer to be filled
    // completely.
    return rec->file->Read(buffer, static_cast<int64_t>(position), size, &got) && got == size;
}

IOHandler* MakeSectorRead(KlvHandleRecord* rec, std::vector<CompressionAlgorithm> const&)
{
    return new SectorReadHandler(rec);
}

} // namespace

static StoredLayout HandleLayout(KlvHandleRecord* rec)
{
    StoredLayout layout = MakeStoredLayout(rec->entry, SectorSizeOf(rec), rec->name);
    ARCHIVEREC* owner = rec->ownerArchive;
    // Declared outside the if so that it still holds the parent when StoredRoom uses the pointer
    // below.
    ArchivePtr parent;
    if (owner && owner->IsView())
        owner = parent.Set(owner->parent);
    // A handle without an archive keeps the layout's initial room.
    if (owner)
        layout.room = StoredRoom(owner, rec->entry.position);
    return layout;
}

// Joins the decoder to the handle: the callbacks capture this, so the object must stay at its
// address while the decoder is in use. They run only during later reads, when m_decoder is fully
// built.
SectorReadHandler::SectorReadHandler(KlvHandleRecord* rec)
    : KalvoReadHandler(rec),
      m_decoder(HandleLayout(rec),
                [this](uint64_t offset, void* buffer, uint32_t size) {
                    // If the offset table cannot be read, the error handler may supply its bytes
                    // instead. They then pass through the same deciphering and checks as bytes
                    // from the archive.
                    if (PerformRead(buffer, static_cast<int64_t>(offset), static_cast<int>(size)))
                        return true;
                    // The offset table is read before the decoder is initialized.
                    return !m_decoder.Initialized() && offset == 0 && record->errorHandler &&
                           record->errorHandler->HandleInitSectorTableError(record, buffer, 0, size);
                })
{
    m_decoder.SetBadSectorHandler([this](uint32_t sector) {
        return record->errorHandler && record->errorHandler->HandleDecompressSectorError(sector);
    });
    // Sends the first read through InitializeAndRead, which loads the table. Files that need no
    // table keep the read function they have.
    if (!m_decoder.Initialized())
        rec->readFunction = InitializeAndReadEntry;
}

int SectorReadHandler::TrimRead(int amount, BLOCKENTRY& entry, int64_t position)
{
    return IOHandler::TrimRead(amount, entry, position);
}

// Decodes the range, and if that fails lets the error handler fill the buffer. *amount is not
// changed, so it must already be trimmed to the file: a range past the end fails in the decoder.
bool SectorReadHandler::ReadData(void* buffer, int64_t position, int* amount)
{
    if (m_decoder.Read(buffer, static_cast<uint64_t>(position), static_cast<uint32_t>(*amount)))
        return true;
    if (record->errorHandler &&
        record->errorHandler->HandleNonStreamableFileError(record, buffer, position, static_cast<uint32_t>(*amount)))
        return true;
    char text[160];
    std::snprintf(text, sizeof text, "%s - fail to repair non-streamed file offset %lld amount %d", "ReadData",
                  static_cast<long long>(position), *amount);
    ReportError(k_errorInvalidParameter, text);
    return false;
}

bool SectorReadHandler::InitializeAndRead(void* buffer, int64_t position, int* amount)
{
    if (m_decoder.Initialize() && ReadData(buffer, position, amount))
        return true;
    // Puts the initialising entry back, so that the next read tries the table again and does not
    // go straight to decoding.
    record->readFunction = InitializeAndReadEntry;
    char text[160];
    std::snprintf(text, sizeof text, "%s - fail to repair offset %lld amount %d", "InitializeAndRead",
                  static_cast<long long>(position), *amount);
    ReportError(k_errorInvalidParameter, text);
    return false;
}

void InstallReadHandlers()
{
    SetHandlerMaker(HandlerKind::SectorRead, MakeSectorRead);
    auto& hooks = GetArchiveOpenHooks();
    hooks.loadAttributes = ReadAdditionalAttributes;
    hooks.openNamedFile = [](HSARCHIVE archive, char const* name, uint32_t flags, HSFILERecord** out) {
        return SFileOpenFileEx(archive, name, flags, out) != 0;
    };
    hooks.createNamedFile = [](HSARCHIVE archive, char const* name, uint32_t size, uint32_t flags,
                               HSFILERecord** out) { return SFileCreateFile(archive, name, size, flags, out); };
    // A reader that was set earlier stays in place; this one is only the default.
    if (!GetContainerReader())
        SetContainerReader(ReadArchiveFile);
}

namespace {
// Runs InstallReadHandlers while the program's globals are initialised, so the hooks need no
// explicit call. Its value is never read, hence the attribute.
[[maybe_unused]] bool const g_installed = [] {
    InstallReadHandlers();
    return true;
}();
} // namespace

} // namespace Corvenal::Kalvo
