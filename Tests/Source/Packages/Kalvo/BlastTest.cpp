/*
 * Tests a decoder for the implode format, both through blast with its read and write callbacks and
 * through the buffer call PkwareDecompress. Good streams come from a small encoder kept here:
 * Implode searches for matches, ImplodeWriter packs them as flagged literals and copies, and
 * MakeCode supplies the prefix codes. Decode and BlastMemory wrap the two entry points; the first
 * watches a guard zone behind the output, the second keeps the raw result code. The tests go from
 * known bytes and error codes through round trips to decoding inside one buffer and random input.
 */
#include "Corvenal/Kalvo/Compression.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

using namespace System_SComp;
using Bytes = std::vector<unsigned char>;

namespace {

// The published vector of the format.
const Bytes k_vector = {0x00, 0x04, 0x82, 0x24, 0x25, 0x8F, 0x80, 0x7F};
const std::string k_vectorText = "AIAIAIAIAIAIA";

// --- A fixture encoder, written independently of the decoder -----------------------
// Canonical codes from the format's code-length tables (run-length form:
// (repeat - 1) << 4 | length), sent inverted, most significant bit first.

struct Code {
    std::vector<uint32_t> bits;
    std::vector<unsigned> length;
};

// Expands the run-length table, then numbers the symbols in order of code length. In Lengths()
// symbol 0 has length 2 and gets 00; the counter becomes 1 and is shifted once for length 3, so
// symbol 1 gets 010 and symbol 2 gets 011.
Code MakeCode(const std::vector<unsigned char>& compact)
{
    Code c;
    // The high nibble plus one is the repeat, the low nibble the length: 35 is 0x23, three symbols
    // of length 3.
    for (unsigned char b : compact)
        for (int r = 0; r <= (b >> 4); ++r)
            c.length.push_back(b & 15u);
    std::vector<unsigned> order(c.length.size());
    for (unsigned i = 0; i < order.size(); ++i)
        order[i] = i;
    // The sort must be stable: symbols of equal length take consecutive codes in symbol order, and
    // any other order gives a different code.
    std::stable_sort(order.begin(), order.end(), [&](unsigned a, unsigned b) { return c.length[a] < c.length[b]; });
    c.bits.assign(c.length.size(), 0);
    uint32_t code = 0;
    unsigned previous = c.length[order[0]];
    for (unsigned s : order) {
        code <<= c.length[s] - previous;
        previous = c.length[s];
        c.bits[s] = code++;
    }
    return c;
}

const Code& Literals()
{
    static const Code c = MakeCode({11,  124, 8,   7,   28,  7,   188, 13,  76,  4,   10,  8,   12,  10,  12,
                                    10,  8,   23,  8,   9,   7,   6,   7,   8,   7,   6,   55,  8,   23,  24,
                                    12,  11,  7,   9,   11,  12,  6,   7,   22,  5,   7,   24,  6,   11,  9,
                                    6,   7,   22,  7,   11,  38,  7,   9,   8,   25,  11,  8,   11,  9,   12,
                                    8,   12,  5,   38,  5,   38,  5,   11,  7,   5,   6,   21,  6,   10,  53,
                                    8,   7,   24,  10,  27,  44,  253, 253, 253, 252, 252, 252, 13,  12,  45,
                                    12,  45,  12,  61,  12,  45,  44,  173});
    return c;
}
const Code& Lengths()
{
    static const Code c = MakeCode({2, 35, 36, 53, 38, 23});
    return c;
}
const Code& Distances()
{
    static const Code c = MakeCode({2, 20, 53, 230, 247, 151, 248});
    return c;
}
// Symbol s covers the lengths from k_base[s] to k_base[s] + 2^k_extra[s] - 1: symbol 8 covers 10
// and 11, symbol 15 covers 264 to 519. Symbol 0 is length 3 and symbol 1 length 2, so the bases
// are not sorted.
const unsigned k_base[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
const unsigned k_extra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

// Builds a stream bit by bit. The constructor writes the two header bytes, Literal and Copy append
// items, and Finish comes last and once, since it adds the end mark and the partial byte.
class ImplodeWriter {
public:
    ImplodeWriter(bool codedLiterals, unsigned dictionaryBits) : m_coded(codedLiterals), m_dictBits(dictionaryBits)
    {
        m_out = {static_cast<unsigned char>(codedLiterals), static_cast<unsigned char>(dictionaryBits)};
    }

    void Literal(unsigned char c)
    {
        Raw(0, 1);
        if (m_coded)
            Huffman(Literals(), c);
        else
            Raw(c, 8);
    }
    // The length must lie in 2 to 519, as the symbol search has no other stop. The distance counts
    // from 1 and must not exceed 64 << lowBits, because the distance table has 64 symbols.
    void Copy(unsigned length, unsigned distance)
    {
        Raw(1, 1);
        unsigned s = 0;
        while (!(length >= k_base[s] && length < k_base[s] + (1u << k_extra[s])))
            ++s;
        Huffman(Lengths(), s);
        Raw(length - k_base[s], k_extra[s]);
        // 519 is the end mark and carries no distance, so Finish can pass 0 without reaching
        // distance - 1.
        if (length == 519)
            return;
        // Length-2 copies keep two low distance bits whatever the dictionary: 64 symbols times 4
        // give a reach of 256 bytes.
        unsigned lowBits = length == 2 ? 2 : m_dictBits;
        Huffman(Distances(), (distance - 1) >> lowBits);
        Raw((distance - 1) & ((1u << lowBits) - 1), lowBits);
    }
    Bytes Finish()
    {
        Copy(519, 0);
        // Unused high bits of the last byte stay zero; if the end mark stops on a byte boundary,
        // nothing is left to write.
        if (m_count)
            m_out.push_back(static_cast<unsigned char>(m_buffer));
        return m_out;
    }

private:
    void Raw(uint32_t value, unsigned bits)
    {
        for (unsigned i = 0; i < bits; ++i)
            Bit((value >> i) & 1);
    }
    void Huffman(const Code& c, unsigned symbol)
    {
        // Codes go out from their highest bit and inverted, unlike Raw, which sends the lowest bit
        // first.
        for (unsigned i = c.length[symbol]; i-- > 0;)
            Bit(((c.bits[symbol] >> i) & 1) ^ 1);
    }
    void Bit(uint32_t b)
    {
        m_buffer |= b << m_count;
        if (++m_count == 8) {
            m_out.push_back(static_cast<unsigned char>(m_buffer));
            m_buffer = 0;
            m_count = 0;
        }
    }

    bool m_coded;
    unsigned m_dictBits;
    Bytes m_out;
    uint32_t m_buffer = 0;
    unsigned m_count = 0;
};

// Greedy matching over the dictionary window.
Bytes Implode(const Bytes& plain, bool coded, unsigned dictBits)
{
    ImplodeWriter w(coded, dictBits);
    const std::size_t window = std::size_t{64} << dictBits;
    for (std::size_t i = 0; i < plain.size();) {
        unsigned bestLength = 0, bestDistance = 0;
        for (std::size_t d = 1; d <= std::min(i, window); ++d) {
            unsigned n = 0;
            // Stops at 518, since 519 would be read as the end mark. The source may run into the
            // bytes being matched, so n can exceed d.
            while (n < 518 && i + n < plain.size() && plain[i + n] == plain[i + n - d])
                ++n;
            // Length-2 copies reach only 256 bytes back.
            if (n == 2 && d > 256)
                continue;
            // Strictly greater keeps the nearest of equally long matches.
            if (n > bestLength) {
                bestLength = n;
                bestDistance = static_cast<unsigned>(d);
            }
        }
        if (bestLength >= 2) {
            w.Copy(bestLength, bestDistance);
            i += bestLength;
        } else {
            w.Literal(plain[i++]);
        }
    }
    return w.Finish();
}

// Passes the capacity in size and gets the plain size back in it; the 32 bytes of 0xAA behind the
// capacity must survive. A failed decode answers an empty vector.
Bytes Decode(const Bytes& stream, unsigned capacity, bool* ok)
{
    Bytes in(stream);
    Bytes out(capacity + 32, 0xAA);
    unsigned size = capacity;
    *ok = PkwareDecompress(out.data(), &size, in.data(), static_cast<unsigned>(in.size()));
    EXPECT_TRUE(std::all_of(out.begin() + capacity, out.end(), [](unsigned char c) { return c == 0xAA; }));
    out.resize(*ok ? size : 0);
    return out;
}

// Answers blast's own result code. After a failure out still holds the bytes counted in
// output.position, so a caller can compare them with the capacity.
int BlastMemory(const Bytes& stream, Bytes& out, unsigned capacity)
{
    Bytes in(stream);
    out.assign(capacity, 0);
    PkwareBuffer input{in.data(), static_cast<unsigned>(in.size()), 0};
    PkwareBuffer output{out.data(), capacity, 0};
    int r = blast(PkwareBufferRead, &input, PkwareBufferWrite, &output);
    out.resize(output.position);
    return r;
}

TEST(BlastTest, DecodesThePublishedVector)
{
    bool ok;
    Bytes out = Decode(k_vector, 100, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::string(out.begin(), out.end()), k_vectorText);

    // And through the dispatcher, with its method byte.
    Bytes unit = k_vector;
    // Nine bytes against a capacity of 13, so the dispatcher does not take the unit for plain
    // data.
    unit.insert(unit.begin(), k_methodPkware);
    Bytes plain(13);
    unsigned size = 13;
    ASSERT_TRUE(Decompress(plain.data(), &size, unit.data(), static_cast<unsigned>(unit.size())));
    EXPECT_EQ(std::string(plain.begin(), plain.end()), k_vectorText);

    // Our fixture encoder writes the same stream.
    EXPECT_EQ(Implode(Bytes(k_vectorText.begin(), k_vectorText.end()), false, 4), k_vector);
}

TEST(BlastTest, ReportsEachKindOfBadStream)
{
    struct Case {
        const char* name;
        Bytes stream;
        unsigned capacity;
        int result;
    };
    const Case cases[] = {
        {"empty", {}, 100, k_blastInputEnded},
        {"literal mode 2", {0x02, 0x04, 0x00}, 100, k_blastBadLiteralMode},
        {"dictionary 3", {0x00, 0x03, 0x00}, 100, k_blastBadDictionary},
        {"dictionary 7", {0x01, 0x07, 0x00}, 100, k_blastBadDictionary},
        // A copy before any output: flag 1, length code "11" (3), distance 1.
        {"copy before output", {0x00, 0x04, 0x1F, 0x00}, 100, k_blastDistanceTooFar},
        {"output longer than the capacity", k_vector, 12, k_blastOutputRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out;
        EXPECT_EQ(BlastMemory(c.stream, out, c.capacity), c.result);
        EXPECT_LE(out.size(), c.capacity);
    }
    // Every truncation of a good stream ends early.
    for (std::size_t n = 0; n < k_vector.size(); ++n) {
        Bytes out;
        // The prefixes run from the empty stream to one byte short of the whole, so the end mark
        // is incomplete in each.
        EXPECT_EQ(BlastMemory(Bytes(k_vector.begin(), k_vector.begin() + static_cast<long>(n)), out, 100),
                  k_blastInputEnded)
            << n;
    }
}

TEST(BlastTest, RoundTripsCodedAndRawLiteralsOverEveryDictionarySize)
{
    std::mt19937 rng(3);
    Bytes text;
    const char* words[] = {"implode ", "window ", "AIAIA ", "literal ", "\x01\xFE", "zz", "\n"};
    // Copying a word stops at its NUL, so byte 0 comes only from the block of all 256 values
    // below.
    while (text.size() < 9000)
        for (const char* p = words[rng() % std::size(words)]; *p; ++p)
            text.push_back(static_cast<unsigned char>(*p));
    Bytes all(256);
    for (unsigned i = 0; i < 256; ++i)
        all[i] = static_cast<unsigned char>(i);
    text.insert(text.end(), all.begin(), all.end()); // every literal once
    text.insert(text.end(), 600, 'q');               // the longest copies

    // The windows are 1024, 2048 and 4096 bytes, all smaller than the text of at least 9856 bytes,
    // so matching also runs with a full window.
    for (bool coded : {false, true})
        for (unsigned dictBits : {4u, 5u, 6u}) {
            SCOPED_TRACE(testing::Message() << "coded " << coded << " dictionary " << dictBits);
            Bytes stream = Implode(text, coded, dictBits);
            bool ok;
            Bytes out = Decode(stream, static_cast<unsigned>(text.size()), &ok);
            ASSERT_TRUE(ok);
            EXPECT_EQ(out, text);
            // Input handed out one byte at a time.
            struct Trickle {
                const Bytes* data;
                std::size_t at;
                static unsigned Read(void* d, const unsigned char** buffer)
                {
                    auto* t = static_cast<Trickle*>(d);
                    if (t->at == t->data->size())
                        return 0;
                    *buffer = t->data->data() + t->at++;
                    return 1;
                }
            } trickle{&stream, 0};
            Bytes out2(text.size());
            PkwareBuffer output{out2.data(), static_cast<unsigned>(out2.size()), 0};
            EXPECT_EQ(blast(Trickle::Read, &trickle, PkwareBufferWrite, &output), k_blastOk);
            EXPECT_EQ(out2, text);
        }
}

TEST(BlastTest, DecodesInPlaceFromTheTailOfItsOutput)
{
    Bytes text(5000);
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<unsigned char>("abcabd"[i % 6] + i / 1000);
    Bytes stream = Implode(text, true, 6);
    ASSERT_LT(stream.size(), text.size());
    Bytes buffer(text.size(), 0);
    // The stream ends where the output ends, so decoding gradually writes over it; the result is
    // right only if each byte is read before the output reaches it.
    std::copy(stream.begin(), stream.end(), buffer.end() - static_cast<long>(stream.size()));
    unsigned size = static_cast<unsigned>(buffer.size());
    ASSERT_TRUE(PkwareDecompress(buffer.data(), &size, buffer.data() + buffer.size() - stream.size(),
                                 static_cast<unsigned>(stream.size())));
    EXPECT_EQ(buffer, text);
}

TEST(BlastTest, SurvivesRandomAndTruncatedInput)
{
    std::mt19937 rng(17);
    Bytes good = Implode(Bytes(3000, 'x'), true, 5);
    for (int i = 0; i < 3000; ++i) {
        Bytes stream(rng() % 200);
        for (auto& c : stream)
            c = static_cast<unsigned char>(rng());
        // Odd rounds get a valid header, literal mode 0 or 1 and dictionary 4 to 6, so that the
        // random bytes after it are decoded instead of being refused at once.
        if (i % 2 && stream.size() >= 2) {
            stream[0] = static_cast<unsigned char>(rng() % 2);
            stream[1] = static_cast<unsigned char>(4 + rng() % 3);
        }
        // Every fifth round uses a proper prefix of a good stream instead, possibly an empty one.
        if (i % 5 == 0)
            stream = Bytes(good.begin(), good.begin() + static_cast<long>(rng() % good.size()));
        Bytes out;
        int r = BlastMemory(stream, out, 1 + rng() % 5000);
        // Only the range of the result is checked, since random bytes may also happen to decode.
        EXPECT_TRUE(r >= -3 && r <= 2);
    }
}

} // namespace
