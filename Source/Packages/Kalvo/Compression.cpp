// The compression dispatcher: smallest-result compression over a list of
// methods, and decoding of one unit by its method byte.
#include "Corvenal/Kalvo/Compression.h"

#include "Corvenal/Memory.h"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace System_SComp {
namespace {

// Packs a unit with each method of a list, keeps the smallest result, and unpacks a unit by its
// leading method byte. The compressors share one contract: *size brings the capacity in and takes
// the result size out, and a failed step leaves a value no smaller than the capacity, which
// RunStep turns into 0. A compressed unit is always shorter than its plain data, so equal sizes
// mean stored bytes. Decompress rests on that, and its caller has to pass the plain size as the
// capacity. Errors go to one process-wide sink.
std::atomic<ErrorSink> g_errorSink{nullptr};

// The sink is loaded once into a local, so a concurrent SetErrorSink cannot turn it null between
// the test and the call. Without a sink the message is dropped.
[[gnu::format(printf, 2, 3)]] void ReportError(int code, const char* format, ...)
{
    ErrorSink sink = g_errorSink.load(std::memory_order_acquire);
    if (!sink)
        return;
    // vsnprintf cuts longer messages at 255 characters and still terminates them.
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    sink(code, text);
}

// Both ranges are half-open, so neighbours do not overlap: for 0 to 10 and 10 to 20 the second
// test compares 10 < 10 and fails.
bool Overlaps(const void* a, std::size_t aSize, const void* b, std::size_t bSize)
{
    auto* pa = static_cast<const unsigned char*>(a);
    auto* pb = static_cast<const unsigned char*>(b);
    return pa < pb + bSize && pb < pa + aSize;
}

// A heap block freed with the object.
class AutoReleaseBuffer {
public:
    // A size of zero allocates nothing and leaves get() null, so callers that need a buffer must
    // test the size and the pointer together.
    explicit AutoReleaseBuffer(unsigned size)
        : m_data(size ? static_cast<unsigned char*>(Corvenal::Memory::Allocate(size)) : nullptr)
    {
    }
    ~AutoReleaseBuffer() { Corvenal::Memory::Free(m_data); }
    // Two copies would free the same block twice.
    AutoReleaseBuffer(const AutoReleaseBuffer&) = delete;
    AutoReleaseBuffer& operator=(const AutoReleaseBuffer&) = delete;
    unsigned char* get() const { return m_data; }

private:
    unsigned char* m_data;
};

// A compressor's "no gain": neither below the capacity nor below the source size.
void NoGain(unsigned* size, unsigned sourceSize) { *size = std::max(*size, sourceSize); }

void ClearHint(CompressHint* hint)
{
    if (hint)
        hint->value = 0;
}

struct CompressEntry {
    uint8_t type;
    Compressor compress;
};
const CompressEntry s_compressalgorithm[] = {
    {k_methodRLEZero, RLEZeroCompress}, {k_methodZlib, ZlibCompress},   {k_methodPkware, PkwareCompress},
    {k_methodBzip2, Bzip2Compress},     {k_methodLzma, LzmaCompress},
};

// Answers null for a type without a table entry. The combined types have none, so FindMethod has
// to split them first.
Compressor FindCompressor(uint8_t type)
{
    for (const CompressEntry& e : s_compressalgorithm)
        if (e.type == type)
            return e.compress;
    return nullptr;
}

// The stages of a method: a combined method runs RLE-zero before the second
// compressor, and decodes in the reverse order.
struct Method {
    Compressor first = nullptr;
    Compressor second = nullptr;
    // decodeFirst undoes the stage that ran last; decodeSecond is null for a single method, which
    // Decompress uses to tell the two kinds apart.
    Decompressor decodeFirst = nullptr;
    Decompressor decodeSecond = nullptr;
};

Decompressor FindDecompressor(uint8_t type)
{
    switch (type) {
    case k_methodZlib: return ZlibDecompress;
    case k_methodPkware: return PkwareDecompress;
    case k_methodBzip2: return Bzip2Decompress;
    case k_methodLzma: return LzmaDecompress;
    case k_methodRLEZero: return RLEZeroDecompress;
    default: return nullptr;
    }
}

bool IsCombined(uint8_t type) { return type == k_methodRLEZeroZlib || type == k_methodRLEZeroBzip2; }

bool FindMethod(uint8_t type, Method& m)
{
    if (IsCombined(type)) {
        // Removing the RLE-zero bits leaves the type of the second compressor, which is also the
        // first one to be decoded.
        uint8_t second = type & ~k_methodRLEZero;
        m = {RLEZeroCompress, FindCompressor(second), FindDecompressor(second), RLEZeroDecompress};
    } else {
        m = {FindCompressor(type), nullptr, FindDecompressor(type), nullptr};
    }
    // A type is accepted only with both a compressor and a decoder, so Compress cannot write a
    // unit whose method Decompress would not recognize.
    return m.first && m.decodeFirst;
}

// Runs one compression step with the given capacity; answers the result size,
// or 0 when the step did not get below its capacity.
unsigned RunStep(Compressor c, unsigned char* dest, unsigned capacity, const unsigned char* source,
                 unsigned sourceSize, int parameter)
{
    if (capacity == 0)
        return 0;
    unsigned size = capacity;
    CompressHint hint;
    c(dest, &size, source, sourceSize, &hint, parameter);
    // The capacity itself counts as failure. With a capacity of 100, a result of 99 is kept and
    // one of 100 becomes 0, as does the value that NoGain leaves.
    return size < capacity ? size : 0;
}

// RLE-zero output with a capacity that no token may reach.
class RLEWriter {
public:
    RLEWriter(unsigned char* dest, unsigned capacity) : m_dest(dest), m_capacity(capacity) {}

    bool Token(unsigned char token, const unsigned char* bytes = nullptr, unsigned count = 0)
    {
        // The total must stay below the capacity, to match RunStep. With a capacity of 10 and the
        // 4 header bytes written, a token with 4 bytes ends at 9 and fits, while one with 5 would
        // end at 10 and is refused.
        if (m_size + 1u + count >= m_capacity)
            return false;
        m_dest[m_size++] = token;
        if (count)
            std::memcpy(m_dest + m_size, bytes, count);
        m_size += count;
        return true;
    }
    // Writes the plain size with its high byte first. It has to come before the tokens, as the
    // decoder reads it from the first four bytes.
    bool Header(uint32_t plainSize)
    {
        if (m_capacity <= 4)
            return false;
        for (int shift = 24; shift >= 0; shift -= 8)
            m_dest[m_size++] = static_cast<unsigned char>(plainSize >> shift);
        return true;
    }
    unsigned Size() const { return m_size; }

private:
    unsigned char* m_dest;
    unsigned m_capacity;
    unsigned m_size = 0;
};

// A literal token has the top bit set and holds the count less one in the low seven bits, so it
// covers 1 to 128 bytes. For 130 bytes this writes 0xFF with 128 bytes, then 0x81 with 2. A count
// of zero writes nothing.
bool WriteLiterals(RLEWriter& w, const unsigned char* p, unsigned n)
{
    while (n >= 130) {
        if (!w.Token(0xFF, p, 128))
            return false;
        p += 128;
        n -= 128;
    }
    // Exactly 129 is split as 1 and 128, the short token first.
    if (n == 129) {
        if (!w.Token(0x80, p, 1) || !w.Token(0xFF, p + 1, 128))
            return false;
    } else if (n > 0) {
        if (!w.Token(static_cast<unsigned char>((n - 1) | 0x80), p, n))
            return false;
    }
    return true;
}

// The run must be at least 3 long, since a zero token stands for its value plus 3, that is 3 to
// 130 zeros; a shorter run would make n - 3 wrap around.
bool WriteZeros(RLEWriter& w, unsigned n)
{
    // Stopping at 133 keeps the remainder large enough for a token: 134 becomes 130 and 4, written
    // as 0x7F and 0x01.
    while (n > 133) {
        if (!w.Token(0x7F))
            return false;
        n -= 130;
    }
    // Taking 130 from 131 or 132 would leave 1 or 2 zeros, which no token can express exactly. A
    // token for 3 goes first instead, so 131 becomes 3 and 128.
    if (n >= 131) {
        if (!w.Token(0x00))
            return false;
        n -= 3;
    }
    return w.Token(static_cast<unsigned char>(n - 3));
}

// Alternates literals and zero runs while at least four bytes are left, then closes with one tail
// token. The bytes 1 2 3 4 0 0 give the header, 0x83 with the four literals, and 0x7F for the two
// zeros, 10 bytes in all.
bool EncodeRLEZero(RLEWriter& w, const unsigned char* s, unsigned length)
{
    if (!w.Header(length))
        return false;
    unsigned i = 0;
    while (length - i >= 4) {
        // The next run of three or more zeros, or the end of the data.
        unsigned runStart = i, runEnd = i;
        while (runStart < length) {
            if (s[runStart] != 0) {
                ++runStart;
                continue;
            }
            runEnd = runStart;
            while (runEnd < length && s[runEnd] == 0)
                ++runEnd;
            // Runs of one or two zeros are passed over and stay inside the literals.
            if (runEnd - runStart >= 3)
                break;
            runStart = runEnd;
        }
        unsigned literalEnd = runStart;
        if (runStart == length) {
            // One or two zeros at the very end are left for the tail.
            while (literalEnd > i && s[literalEnd - 1] == 0)
                --literalEnd;
        }
        if (!WriteLiterals(w, s + i, literalEnd - i))
            return false;
        i = literalEnd;
        if (runStart < length) {
            if (!WriteZeros(w, runEnd - runStart))
                return false;
            i = runEnd;
        }
    }
    // Fewer than four bytes are left: one oversized token, which the decoder
    // caps at the missing length.
    unsigned rest = length - i;
    if (rest == 0)
        return true;
    // The oversized count works because the tail is the end of the data: 0x7F means 130 zeros, but
    // with 2 bytes missing the decoder writes 2.
    bool allZero = std::all_of(s + i, s + length, [](unsigned char c) { return c == 0; });
    return allZero ? w.Token(0x7F) : w.Token(0xFF, s + i, rest);
}

} // namespace

void SetErrorSink(ErrorSink sink) { g_errorSink.store(sink, std::memory_order_release); }

// --- RLE-zero --------------------------------------------------------------------

void RLEZeroCompress(void* dest, unsigned* size, const void* source, unsigned sourceSize, CompressHint* hint, int)
{
    ClearHint(hint);
    RLEWriter w(static_cast<unsigned char*>(dest), *size);
    if (EncodeRLEZero(w, static_cast<const unsigned char*>(source), sourceSize))
        *size = w.Size();
    else
        NoGain(size, sourceSize);
}

// Expands tokens until the input ends and sets *size to the length in the header. Every count is
// capped at the bytes still missing, so tokens cannot write past plain, which is itself checked
// against the capacity.
bool RLEZeroDecompress(void* dest, unsigned* size, const void* source, unsigned sourceSize)
{
    auto* in = static_cast<const unsigned char*>(source);
    auto* out = static_cast<unsigned char*>(dest);
    // Four header bytes and at least one token.
    if (sourceSize < 5)
        return false;
    uint32_t plain = uint32_t{in[0]} << 24 | uint32_t{in[1]} << 16 | uint32_t{in[2]} << 8 | in[3];
    if (plain > *size)
        return false;
    unsigned pos = 4, produced = 0;
    while (pos < sourceSize) {
        unsigned char token = in[pos++];
        unsigned missing = plain - produced;
        if (token & 0x80) {
            unsigned n = std::min((token & 0x7Fu) + 1, missing);
            // Checked after the cap, since the closing 0xFF token announces 128 bytes but is
            // followed by no more than three.
            if (n > sourceSize - pos)
                return false;
            std::memcpy(out + produced, in + pos, n);
            pos += n;
            produced += n;
        } else {
            unsigned n = std::min(token + 3u, missing);
            std::memset(out + produced, 0, n);
            produced += n;
        }
    }
    // Bytes that no token produced are zeros, never stale memory.
    std::memset(out + produced, 0, plain - produced);
    *size = plain;
    return true;
}

// --- zlib ------------------------------------------------------------------------

void ZlibCompress(void* dest, unsigned* size, const void* source, unsigned sourceSize, CompressHint* hint,
                  int parameter)
{
    ClearHint(hint);
    // Parameter 1 selects the strongest level, 2 the fastest, and other values zlib's default.
    int level = parameter == 1 ? 9 : parameter == 2 ? 1 : Z_DEFAULT_COMPRESSION;
    // Picks the smallest window that covers the source, up to 32 KB: 1000 bytes give 10 bits, a
    // window of 1024.
    int windowBits = 8;
    while (windowBits < 15 && sourceSize > (1u << windowBits))
        ++windowBits;

    ResetZlibAllocBuffer();
    z_stream z{};
    z.zalloc = ZlibAlloc;
    z.zfree = ZlibFree;
    if (deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        NoGain(size, sourceSize);
        return;
    }
    z.next_in = const_cast<Bytef*>(static_cast<const Bytef*>(source));
    z.avail_in = sourceSize;
    z.next_out = static_cast<Bytef*>(dest);
    z.avail_out = *size;
    // The whole input and output are offered in one call, so a result other than Z_STREAM_END
    // means that the stream did not fit or failed, and it is treated as no gain.
    int result = deflate(&z, Z_FINISH);
    if (result == Z_STREAM_END)
        *size = static_cast<unsigned>(z.total_out);
    else
        NoGain(size, sourceSize);
    deflateEnd(&z);
}

bool ZlibDecompress(void* dest, unsigned* size, const void* source, unsigned sourceSize)
{
    ResetZlibAllocBuffer();
    z_stream z{};
    z.zalloc = ZlibAlloc;
    z.zfree = ZlibFree;
    z.next_in = const_cast<Bytef*>(static_cast<const Bytef*>(source));
    z.avail_in = sourceSize;
    // 15 is the largest window, so streams that ZlibCompress wrote with a smaller one are accepted
    // too.
    if (inflateInit2(&z, 15) != Z_OK)
        return false;
    z.next_out = static_cast<Bytef*>(dest);
    z.avail_out = *size;
    int result = inflate(&z, Z_FINISH);
    // A stream that is cut short or needs more room than *size does not reach its end and fails;
    // *size then keeps the capacity.
    bool ok = result == Z_STREAM_END;
    if (ok)
        *size = static_cast<unsigned>(z.total_out);
    inflateEnd(&z);
    return ok;
}

// --- bzip2 -----------------------------------------------------------------------

void Bzip2Compress(void* dest, unsigned* size, const void* source, unsigned sourceSize, CompressHint* hint, int)
{
    ClearHint(hint);
    unsigned outSize = *size;
    // Uses the largest block size, 900k, no messages and the default work factor. Output that does
    // not fit comes back as an error and ends in NoGain.
    int result = BZ2_bzBuffToBuffCompress(static_cast<char*>(dest), &outSize,
                                          const_cast<char*>(static_cast<const char*>(source)), sourceSize, 9, 0, 0);
    if (result == BZ_OK)
        *size = outSize;
    else
        NoGain(size, sourceSize);
}

bool Bzip2Decompress(void* dest, unsigned* size, const void* source, unsigned sourceSize)
{
    // The library works on a local size, so *size is unchanged on failure.
    unsigned outSize = *size;
    int result = BZ2_bzBuffToBuffDecompress(static_cast<char*>(dest), &outSize,
                                            const_cast<char*>(static_cast<const char*>(source)), sourceSize, 0, 0);
    if (result != BZ_OK)
        return false;
    *size = outSize;
    return true;
}

// --- LZMA ------------------------------------------------------------------------

void LzmaCompress(void* dest, unsigned* size, const void* source, unsigned sourceSize, CompressHint* hint, int)
{
    ClearHint(hint);
    ResetZlibAllocBuffer();
    uint64_t written = 0;
    // Zero is taken as success here, whereas LzmaDecompress takes a nonzero answer as success.
    if (LzmaMemEncode(source, sourceSize, dest, *size, &written, alloc_wrap, free_wrap, memmove_wrap) == 0)
        *size = static_cast<unsigned>(written);
    else
        NoGain(size, sourceSize);
}

bool LzmaDecompress(void* dest, unsigned* size, const void* source, unsigned sourceSize)
{
    ResetZlibAllocBuffer();
    uint64_t produced = 0;
    if (!LzmaMemDecode(source, sourceSize, dest, *size, &produced, alloc_wrap, free_wrap))
        return false;
    *size = static_cast<unsigned>(produced);
    return true;
}

// --- The dispatcher --------------------------------------------------------------

bool Compress(void* destination, unsigned* size, bool* needsChecksum, const void* source, unsigned sourceSize,
              unsigned count, const CompressionAlgorithm* list)
{
    auto* dest = static_cast<unsigned char*>(destination);
    auto* src = static_cast<const unsigned char*>(source);
    const unsigned capacity = *size;
    if (needsChecksum)
        *needsChecksum = false;

    // The fallback when no method wins: the bytes are copied without a method byte, and *size
    // equals sourceSize, by which Decompress knows them. It fails if the capacity is smaller than
    // the source.
    auto storePlain = [&]() {
        if (sourceSize > capacity) {
            ReportError(87, "%s - size error %u %u %u", "Compress", capacity, sourceSize, count);
            return false;
        }
        // memmove, because source and destination may overlap; with the same address there is
        // nothing to move.
        if (dest != src)
            std::memmove(dest, src, sourceSize);
        *size = sourceSize;
        if (needsChecksum)
            *needsChecksum = true;
        return true;
    };
    if (count == 0)
        return storePlain();

    // Candidates go alternately into two unit buffers so that the best one so
    // far is never overwritten; the destination is one of them unless the
    // source lies inside it. A combined method needs room for its RLE stage.
    const bool overlap = Overlaps(src, sourceSize, dest, capacity);
    const bool combined = std::any_of(list, list + count, [](const CompressionAlgorithm& a) { return IsCombined(a.type); });
    // One buffer each for an overlapping destination, for a second candidate and for the RLE
    // stage, each sourceSize long. With all three and 4096 bytes, 12288 are allocated, with the
    // units at 0 and 4096 and the stage at 8192.
    const unsigned scratchCount = unsigned(overlap) + unsigned(count > 1) + unsigned(combined);
    // Computed in 64 bits, because three times a large source can exceed 32 bits and the
    // allocation takes an unsigned size.
    const uint64_t scratchBytes = uint64_t{scratchCount} * sourceSize;
    if (scratchBytes > 0xFFFFFFFFu)
        return storePlain();
    AutoReleaseBuffer scratch(scratchCount ? static_cast<unsigned>(scratchBytes) : 0);
    if (scratchCount && !scratch.get())
        return storePlain();

    unsigned char* units[2] = {};
    unsigned room[2] = {};
    unsigned char* next = scratch.get();
    if (overlap) {
        units[0] = next;
        room[0] = sourceSize;
        next += sourceSize;
    } else {
        units[0] = dest;
        room[0] = capacity;
    }
    if (count > 1) {
        units[1] = next;
        room[1] = sourceSize;
        next += sourceSize;
    }
    unsigned char* rleStage = combined ? next : nullptr;

    int best = -1;
    unsigned bestSize = sourceSize;
    uint8_t bestType = 0;
    for (unsigned i = 0; i < count; ++i) {
        Method method;
        if (!FindMethod(list[i].type, method)) {
            ReportError(list[i].type, "System_SComp::Compress - Unrecognized Compression Type");
            return false;
        }
        // Aims at the buffer that does not hold the best unit. With a single method best is still
        // -1 here, so the missing second buffer is not touched.
        const int target = best == 0 ? 1 : 0;
        const unsigned unitRoom = std::min(sourceSize, room[target]);
        // A unit needs its method byte and at least one byte of data. This also keeps sourceSize
        // at 2 or more below, so that sourceSize - 1 does not wrap.
        if (unitRoom < 2)
            continue;
        const unsigned limit = unitRoom - 1; // the method byte comes first
        unsigned char* out = units[target] + 1;
        unsigned result;
        if (method.second) {
            // The RLE stage has to shrink the data by itself, otherwise the combined method is
            // dropped even if its second stage might have gained.
            unsigned stage = RunStep(method.first, rleStage, sourceSize - 1, src, sourceSize, list[i].parameter);
            // The second stage must beat the first, so its capacity comes from the stage size and
            // not from the source size.
            result = stage ? RunStep(method.second, out, std::min(stage - 1, limit), rleStage, stage, list[i].parameter)
                           : 0;
        } else {
            result = RunStep(method.first, out, std::min(sourceSize - 1, limit), src, sourceSize, list[i].parameter);
        }
        // On equal sizes the later method in the list wins. For a 1000-byte source the step
        // capacity is at most 999, so a result is at most 998 and the unit at most 999, never the
        // source size.
        if (result && result + 1 <= bestSize) {
            units[target][0] = list[i].type;
            best = target;
            bestSize = result + 1;
            bestType = list[i].type;
        }
    }

    if (best < 0)
        return storePlain();
    if (units[best] != dest)
        std::memcpy(dest, units[best], bestSize);
    *size = bestSize;
    // A combined method counts as needing a checksum even when its second stage is zlib or bzip2,
    // because the whole type byte is compared.
    if (needsChecksum)
        *needsChecksum = !(bestType == k_methodZlib || bestType == k_methodBzip2 || bestType == k_methodLzma);
    return true;
}

bool Decompress(void* destination, unsigned* size, const void* source, unsigned sourceSize)
{
    auto* dest = static_cast<unsigned char*>(destination);
    auto* src = static_cast<const unsigned char*>(source);
    const unsigned capacity = *size;
    // *size must hold the plain size on entry. A unit longer than that is refused, as is an empty
    // one, whose method byte could not be read.
    if (capacity < sourceSize || sourceSize == 0) {
        ReportError(87, "%s - size error %u %u %u", "Decompress", capacity, sourceSize, sourceSize ? src[0] : 0u);
        return false;
    }
    // Equal sizes mark stored data, which has no method byte, so the first byte must not be looked
    // up as a type.
    if (capacity == sourceSize) {
        if (dest != src)
            std::memmove(dest, src, sourceSize);
        *size = sourceSize;
        return true;
    }

    Method method;
    if (!FindMethod(src[0], method)) {
        ReportError(src[0], "System_SComp::Decompress - Unrecognized Compression Type");
        return false;
    }
    const unsigned char* payload = src + 1;
    const unsigned payloadSize = sourceSize - 1;

    if (!method.decodeSecond) {
        // Stored bytes inside their own output would be overwritten before
        // they are read: decode from a copy.
        const bool overlap = Overlaps(payload, payloadSize, dest, capacity);
        AutoReleaseBuffer copy(overlap ? payloadSize : 0);
        if (overlap) {
            if (!copy.get())
                return false;
            std::memcpy(copy.get(), payload, payloadSize);
            payload = copy.get();
        }
        // Decoding into a local leaves *size alone on failure, though the destination may already
        // be partly written.
        unsigned plain = capacity;
        if (!method.decodeFirst(dest, &plain, payload, payloadSize))
            return false;
        *size = plain;
        return true;
    }

    // The first decoder writes to a separate buffer, so the payload is read in full before the
    // destination is touched and needs no overlap copy. The plain size is room enough, since
    // Compress keeps an RLE stage only when it is smaller than the source.
    AutoReleaseBuffer stage(capacity);
    if (!stage.get())
        return false;
    unsigned stageSize = capacity;
    if (!method.decodeFirst(stage.get(), &stageSize, payload, payloadSize))
        return false;
    unsigned plain = capacity;
    if (!method.decodeSecond(dest, &plain, stage.get(), stageSize))
        return false;
    *size = plain;
    return true;
}

} // namespace System_SComp
