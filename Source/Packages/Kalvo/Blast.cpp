// Decoder for PKWare's "implode" (Data Compression Library) streams.
//
// A stream starts with two bytes: the literal mode (0: literals are raw bytes,
// 1: literals are Huffman-coded) and the dictionary size as a count of low
// distance bits (4, 5 or 6: 1, 2 or 4 KiB). Then follows a bit stream, read
// from the least significant bit of each byte. A 0 bit precedes a literal, a
// 1 bit a copy: a coded length (with extra bits), then a coded high part of the
// distance and its low bits. The length 519 ends the stream. The Huffman codes
// are canonical with every bit inverted, sent from the most significant bit.
#include "Corvenal/Kalvo/Compression.h"

#include "Corvenal/Memory.h"

#include <cstring>

namespace System_SComp {
namespace {

constexpr unsigned k_maxCodeBits = 13;
// Must stay a power of two, because Run wraps window indexes with k_window - 1 as a mask.
constexpr unsigned k_window = 4096;
// Reached by symbol 15 with all eight extra bits set: 264 + 255 = 519. The longest real copy is
// therefore 518 bytes.
constexpr unsigned k_endLength = 519;

// Code lengths in run-length form: each byte is (repeat - 1) << 4 | length.
constexpr unsigned char k_literalLengths[] = {
    11,  124, 8,   7,   28,  7,   188, 13,  76,  4,   10,  8,   12,  10,  12,  10,  8,   23,  8,   9,
    7,   6,   7,   8,   7,   6,   55,  8,   23,  24,  12,  11,  7,   9,   11,  12,  6,   7,   22,  5,
    7,   24,  6,   11,  9,   6,   7,   22,  7,   11,  38,  7,   9,   8,   25,  11,  8,   11,  9,   12,
    8,   12,  5,   38,  5,   38,  5,   11,  7,   5,   6,   21,  6,   10,  53,  8,   7,   24,  10,  27,
    44,  253, 253, 253, 252, 252, 252, 13,  12,  45,  12,  45,  12,  61,  12,  45,  44,  173};
constexpr unsigned char k_lengthLengths[] = {2, 35, 36, 53, 38, 23};
constexpr unsigned char k_distanceLengths[] = {2, 20, 53, 230, 247, 151, 248};

// Indexed by length symbol; the extra bits are added to the base. Symbol 9 with extra bits 3 gives
// 12 + 3 = 15, just below the base of symbol 10.
constexpr unsigned short k_lengthBase[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
constexpr unsigned char k_lengthExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

// A canonical code: how many symbols have each length, and the symbols
// ordered by length, then by value.
struct HuffmanCode {
    unsigned short count[k_maxCodeBits + 1] = {};
    unsigned short symbol[256] = {};

    // Expands the run-length bytes, then sorts the symbols by code length. The table may describe
    // at most 256 symbols, with lengths from 1 to k_maxCodeBits.
    template <std::size_t N>
    explicit HuffmanCode(const unsigned char (&compact)[N])
    {
        unsigned char length[256];
        unsigned n = 0;
        // A byte 0x23 has high half 2 and low half 3, so it gives 2 + 1 = 3 consecutive symbols
        // the length 3.
        for (unsigned char b : compact)
            for (unsigned r = (b >> 4) + 1u; r; --r)
                length[n++] = b & 15;
        for (unsigned s = 0; s < n; ++s)
            ++count[length[s]];
        unsigned short offset[k_maxCodeBits + 2] = {};
        for (unsigned len = 1; len <= k_maxCodeBits; ++len)
            offset[len + 1] = static_cast<unsigned short>(offset[len] + count[len]);
        // Visiting symbols in ascending order keeps those of equal length in that order, which
        // Decode relies on.
        for (unsigned s = 0; s < n; ++s)
            symbol[offset[length[s]]++] = static_cast<unsigned short>(s);
    }
};

const HuffmanCode& LiteralCode()
{
    static const HuffmanCode code(k_literalLengths);
    return code;
}
const HuffmanCode& LengthCode()
{
    static const HuffmanCode code(k_lengthLengths);
    return code;
}
const HuffmanCode& DistanceCode()
{
    static const HuffmanCode code(k_distanceLengths);
    return code;
}

// Decodes one stream from an input callback to an output callback. The window is both output
// buffer and copy history: Put fills it and Flush hands it out, but its bytes stay for later
// distances. Use one Decoder per stream, since Run does not reset the state.
class Decoder {
public:
    Decoder(BlastInput in, void* inDescriptor, BlastOutput out, void* outDescriptor)
        : m_in(in), m_inDescriptor(inDescriptor), m_out(out), m_outDescriptor(outDescriptor)
    {
    }

    // Success needs both the end code and an accepted last Flush. After an error, windows already
    // flushed stay with the output callback.
    int Run()
    {
        unsigned literalMode, dictionaryBits;
        if (!Bits(8, literalMode))
            return k_blastInputEnded;
        if (literalMode > 1)
            return k_blastBadLiteralMode;
        if (!Bits(8, dictionaryBits))
            return k_blastInputEnded;
        if (dictionaryBits < 4 || dictionaryBits > 6)
            return k_blastBadDictionary;

        for (;;) {
            unsigned isCopy;
            if (!Bits(1, isCopy))
                return k_blastInputEnded;
            if (isCopy) {
                unsigned symbol, extra;
                if (!Decode(LengthCode(), symbol) || !Bits(k_lengthExtra[symbol], extra))
                    return k_blastInputEnded;
                unsigned length = k_lengthBase[symbol] + extra;
                if (length == k_endLength)
                    break;
                // Two-byte copies carry 2 low bits whatever the dictionary size, so they reach
                // back at most (63 << 2) + 3 + 1 = 256 bytes.
                unsigned lowBits = length == 2 ? 2 : dictionaryBits;
                unsigned high, low;
                if (!Decode(DistanceCode(), high) || !Bits(lowBits, low))
                    return k_blastInputEnded;
                // Distance 1 is the previous byte. With 6 low bits the largest is (63 << 6) + 63 +
                // 1 = 4096, exactly the window.
                unsigned distance = (high << lowBits) + low + 1;
                // Without this check, a copy early in the stream would read window slots not yet
                // written.
                if (distance > m_total)
                    return k_blastDistanceTooFar;
                // Goes byte by byte because source and target may overlap: distance 1 and length 5
                // repeat the last byte five times. Adding k_window keeps the index from wrapping
                // below zero: m_next 2 and distance 5 read slot 4093.
                for (; length; --length)
                    if (!Put(m_window[(m_next + k_window - distance) & (k_window - 1)]))
                        return k_blastOutputRefused;
            } else {
                unsigned literal;
                bool ok = literalMode ? Decode(LiteralCode(), literal) : Bits(8, literal);
                if (!ok)
                    return k_blastInputEnded;
                if (!Put(static_cast<unsigned char>(literal)))
                    return k_blastOutputRefused;
            }
        }
        return Flush() ? k_blastOk : k_blastOutputRefused;
    }

private:
    // Takes the next bits, lowest first, fetching a new chunk when the current one is used up. A
    // need of 0 yields 0 without input. On failure value is not set.
    bool Bits(unsigned need, unsigned& value)
    {
        while (m_bitCount < need) {
            if (m_left == 0) {
                m_left = m_in(m_inDescriptor, &m_input);
                if (m_left == 0 || !m_input)
                    return false;
            }
            m_bitBuffer |= static_cast<uint32_t>(*m_input++) << m_bitCount;
            --m_left;
            m_bitCount += 8;
        }
        value = m_bitBuffer & ((1u << need) - 1);
        m_bitBuffer >>= need;
        m_bitCount -= need;
        return true;
    }

    // Here first is the smallest code of the current length, and index is where its symbol stands.
    // In the length code, bits 1, 0, 1 invert to 0, 1, 0: at length 2 the code is 1, past the
    // single code 0, so index becomes 1 and first 2; at length 3 the code is 2, giving symbol[1].
    bool Decode(const HuffmanCode& h, unsigned& symbol)
    {
        int code = 0, first = 0, index = 0;
        for (unsigned len = 1; len <= k_maxCodeBits; ++len) {
            unsigned bit;
            if (!Bits(1, bit))
                return false;
            code |= static_cast<int>(bit ^ 1);
            int count = h.count[len];
            if (code - first < count) {
                symbol = h.symbol[index + code - first];
                return true;
            }
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        return false; // unreachable for complete codes
    }

    bool Put(unsigned char byte)
    {
        m_window[m_next++] = byte;
        ++m_total;
        if (m_next == k_window)
            return Flush();
        return true;
    }

    // An empty window is not sent, so output that fills its last window exactly ends without a
    // zero-length call.
    bool Flush()
    {
        unsigned n = m_next;
        m_next = 0;
        return n == 0 || m_out(m_outDescriptor, m_window, n) == 0;
    }

    BlastInput m_in;
    void* m_inDescriptor;
    const unsigned char* m_input = nullptr;
    unsigned m_left = 0;
    uint32_t m_bitBuffer = 0;
    unsigned m_bitCount = 0;

    BlastOutput m_out;
    void* m_outDescriptor;
    unsigned m_next = 0;     // next free window slot
    uint64_t m_total = 0;    // bytes decoded so far
    unsigned char m_window[k_window];
};

} // namespace

// The input callback returns the size of the chunk it points to, 0 at the end; the chunk must stay
// readable until the next call. The output callback returns 0 to accept, and must not change the
// bytes, which are still copy history.
int blast(BlastInput input, void* inputDescriptor, BlastOutput output, void* outputDescriptor)
{
    Decoder decoder(input, inputDescriptor, output, outputDescriptor);
    return decoder.Run();
}

// Hands out all remaining bytes at once, uncopied. The next call returns 0, which Bits takes as
// the end of input.
unsigned PkwareBufferRead(void* descriptor, const unsigned char** buffer)
{
    auto* in = static_cast<PkwareBuffer*>(descriptor);
    unsigned n = in->size - in->position;
    *buffer = in->data + in->position;
    in->position = in->size;
    return n;
}

// Refuses a block that does not fit as a whole and copies nothing of it. Comparing with the room
// left avoids overflow in position + length.
int PkwareBufferWrite(void* descriptor, unsigned char* buffer, unsigned length)
{
    auto* out = static_cast<PkwareBuffer*>(descriptor);
    if (length > out->size - out->position)
        return 1;
    std::memcpy(out->data + out->position, buffer, length);
    out->position += length;
    return 0;
}

void PkwareCompress(void*, unsigned* size, const void*, unsigned sourceSize, CompressHint* hint, int)
{
    if (hint)
        hint->value = 0;
    if (*size < sourceSize)
        *size = sourceSize;
}

// On entry size holds the capacity of dest, on success the decoded length. On failure it is
// unchanged, though dest may already hold part of the output.
bool PkwareDecompress(void* dest, unsigned* size, const void* source, unsigned sourceSize)
{
    auto* out = static_cast<unsigned char*>(dest);
    auto* in = static_cast<const unsigned char*>(source);
    unsigned capacity = *size;

    // Input inside the output region would be overwritten before it is read.
    unsigned char* scratch = nullptr;
    if (in < out + capacity && out < in + sourceSize) {
        scratch = static_cast<unsigned char*>(Corvenal::Memory::Allocate(sourceSize));
        if (!scratch)
            return false;
        std::memcpy(scratch, in, sourceSize);
        in = scratch;
    }
    PkwareBuffer input{const_cast<unsigned char*>(in), sourceSize, 0};
    PkwareBuffer output{out, capacity, 0};
    int result = blast(PkwareBufferRead, &input, PkwareBufferWrite, &output);
    Corvenal::Memory::Free(scratch);
    if (result != k_blastOk)
        return false;
    *size = output.position;
    return true;
}

} // namespace System_SComp
