/*
 * Tests the dispatcher pair Compress and Decompress, together with the RLE-zero coder, the LZMA
 * memory format and the arena allocator. Text, Sparse and RandomBytes make repeatable input.
 * CompressWith turns it into a unit, which is a method byte with packed data or just the plain
 * bytes when nothing was gained, and DecompressTo decodes a unit in front of a guard zone. The
 * fixture installs an error sink whose last call is kept in static members and reset before each
 * test. PythonPeerTest trades files with a Python process: write, run the script, compare.
 */
#include "Corvenal/Kalvo/Compression.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace System_SComp;
using Bytes = std::vector<unsigned char>;

namespace {

// --- Test data -------------------------------------------------------------------

Bytes RandomBytes(std::size_t n, uint32_t seed)
{
    // The standard fixes the output sequence of mt19937, so a seed gives the same bytes on any
    // platform.
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& c : b)
        c = static_cast<unsigned char>(rng());
    return b;
}

// Word-like text: compressible by every method but RLE-zero.
Bytes Text(std::size_t n, uint32_t seed = 7)
{
    static const char* words[] = {"archive ", "sector ", "table ", "hash ", "block ", "file ", "the ", "of ",
                                  "stored ", "plain ", "unit ", "zlib\n"};
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < n) {
        const char* w = words[rng() % std::size(words)];
        b.insert(b.end(), w, w + std::char_traits<char>::length(w));
    }
    // Cuts the last word off where n falls.
    b.resize(n);
    return b;
}

// Runs of zeros between short stretches of letters, so that both stages of a
// combined method gain.
Bytes Sparse(std::size_t n, uint32_t seed = 11)
{
    std::mt19937 rng(seed);
    Bytes b(n, 0);
    for (std::size_t i = 0; i < n;) {
        // 0 to 39 letters, then 0 to 299 zeros. The zeros are there from the constructor, so i
        // simply moves on and may pass n, which ends the loop.
        std::size_t literal = rng() % 40, zeros = rng() % 300;
        for (std::size_t k = 0; k < literal && i < n; ++k)
            b[i++] = static_cast<unsigned char>("abcdefghij"[rng() % 10]);
        i += zeros;
    }
    return b;
}

// Kind 0 is text, 1 is sparse and anything else random. Random data takes its length as the seed,
// so a repeated call gives equal bytes and a test can make its input again instead of keeping it.
Bytes Kind(int kind, std::size_t n)
{
    switch (kind) {
    case 0: return Text(n);
    case 1: return Sparse(n);
    default: return RandomBytes(n, static_cast<uint32_t>(n));
    }
}

// --- Dispatcher helpers -----------------------------------------------------------

Bytes CompressWith(const Bytes& plain, std::vector<CompressionAlgorithm> list, bool* needsChecksum = nullptr)
{
    // Sixteen spare bytes, so a result as long as the plain data has room.
    Bytes unit(plain.size() + 16);
    unsigned size = static_cast<unsigned>(unit.size());
    bool checksum = false;
    EXPECT_TRUE(Compress(unit.data(), &size, &checksum, plain.data(), static_cast<unsigned>(plain.size()),
                         static_cast<unsigned>(list.size()), list.data()));
    unit.resize(size);
    if (needsChecksum)
        *needsChecksum = checksum;
    return unit;
}

// Decodes into an exact-size buffer followed by a guard zone that must stay untouched.
bool DecompressTo(const Bytes& unit, unsigned capacity, Bytes& plain)
{
    constexpr unsigned guard = 64;
    Bytes out(capacity + guard, 0xAA);
    Bytes in(unit); // exact size, so a read past the end is caught
    // Goes in as the capacity and comes back as the plain size.
    unsigned size = capacity;
    bool ok = Decompress(out.data(), &size, in.data(), static_cast<unsigned>(in.size()));
    EXPECT_TRUE(std::all_of(out.begin() + capacity, out.end(), [](unsigned char c) { return c == 0xAA; }))
        << "wrote past the capacity";
    if (ok) {
        EXPECT_LE(size, capacity);
        plain.assign(out.begin(), out.begin() + size);
    }
    // After a failure plain keeps its former content, so a caller has to look at this answer
    // first.
    return ok;
}

// The sink is a plain function without a context argument, so what it receives goes to static
// members. Code -1 means no call since the last reset.
struct CapturedError {
    static inline int code = -1;
    static inline std::string text;
    static void Sink(int c, const char* t)
    {
        code = c;
        text = t;
    }
};

// A derived fixture has to call SetUp and TearDown of this one, or the sink is not installed or
// stays in place after the test.
class CompressionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CapturedError::code = -1;
        CapturedError::text.clear();
        SetErrorSink(CapturedError::Sink);
    }
    void TearDown() override { SetErrorSink(nullptr); }
};

// Implode is left out because Compress does not pick it, as a later test confirms.
const std::vector<uint8_t> k_methods = {k_methodRLEZero, k_methodZlib,         k_methodBzip2,
                                        k_methodLzma,    k_methodRLEZeroZlib, k_methodRLEZeroBzip2};
// Pairs such as 256 and 257 or 16384 and 16385 lie on both sides of a zlib window step; sizes up
// to 4 are too small for any method to gain.
const std::vector<unsigned> k_sizes = {1, 2, 3, 4, 5, 255, 256, 257, 4096, 4097, 16384, 16385, 65536};

// --- RLE-zero --------------------------------------------------------------------

TEST_F(CompressionTest, RLEZeroEncodesTheKnownVectors)
{
    struct Case {
        const char* name;
        Bytes plain;
        unsigned capacity;
        Bytes expected; // empty: no gain
    };
    Bytes literals129 = RandomBytes(129, 3);
    // Setting bit 0 removes every zero byte, so the run is purely literal.
    for (auto& c : literals129)
        c |= 1;
    // 129 literals are one more than a token can carry; the encoder sends one alone (0x80) and
    // then 128 (0xFF).
    Bytes expected129 = {0, 0, 0, 129, 0x80, literals129[0], 0xFF};
    expected129.insert(expected129.end(), literals129.begin() + 1, literals129.end());
    Bytes zeros131(131, 0);
    // Four letters go in front, so the plain size is 135. The 131 zeros are split into 3 and 128,
    // since 130 would leave a single zero and a token stands for at least 3.
    zeros131.insert(zeros131.begin(), {'x', 'y', 'z', 'w'});

    // A unit opens with the plain size, high byte first. A token with the top bit set brings its
    // low seven bits plus 1 literals; one without it stands for its value plus 3 zeros. 1000 zeros
    // are seven tokens of 130 and a last 0x57, 87 + 3 = 90. A short tail is sent as 0xFF or 0x7F,
    // more than is left, and relies on the decoder to stop at the plain size.
    const Case cases[] = {
        {"abc, room for 8", {'a', 'b', 'c'}, 9, {0, 0, 0, 3, 0xFF, 'a', 'b', 'c'}},
        {"abc, no room", {'a', 'b', 'c'}, 8, {}},
        {"abcde", {'a', 'b', 'c', 'd', 'e'}, 100, {0, 0, 0, 5, 0x84, 'a', 'b', 'c', 'd', 'e'}},
        {"1000 zeros", Bytes(1000, 0), 999, {0, 0, 0x03, 0xE8, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x57}},
        // One or two zeros at the very end go to the tail as one capped zero token.
        {"trailing two zeros", {'a', 'b', 'c', 'd', 0, 0}, 100, {0, 0, 0, 6, 0x83, 'a', 'b', 'c', 'd', 0x7F}},
        {"trailing one zero", {'a', 'b', 'c', 'd', 0}, 100, {0, 0, 0, 5, 0x83, 'a', 'b', 'c', 'd', 0x7F}},
        {"zeros then a short tail", {0, 0, 0, 0, 'a', 'b'}, 100, {0, 0, 0, 6, 0x01, 0xFF, 'a', 'b'}},
        {"129 literals", literals129, 200, expected129},
        {"131 zeros", zeros131, 200, {0, 0, 0, 135, 0x83, 'x', 'y', 'z', 'w', 0x00, 0x7D}},
        {"header only fits nothing", Bytes(100, 0), 4, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(c.capacity + 200, 0);
        unsigned size = c.capacity;
        // 99 is a marker that the encoder has to overwrite with 0.
        CompressHint hint{99};
        RLEZeroCompress(out.data(), &size, c.plain.data(), static_cast<unsigned>(c.plain.size()), &hint, 0);
        EXPECT_EQ(hint.value, 0u);
        if (c.expected.empty()) {
            // No gain shows as a size that is not below the capacity: the 8 bytes for abc need a
            // capacity of 9.
            EXPECT_GE(size, c.capacity);
            continue;
        }
        ASSERT_LT(size, c.capacity);
        out.resize(size);
        EXPECT_EQ(out, c.expected);
        Bytes back(c.plain.size());
        unsigned plainSize = static_cast<unsigned>(back.size());
        ASSERT_TRUE(RLEZeroDecompress(back.data(), &plainSize, out.data(), size));
        EXPECT_EQ(back, c.plain);
    }
}

TEST_F(CompressionTest, ThousandZerosThroughTheDispatcher)
{
    bool checksum = false;
    // Thirteen bytes: the method byte and the twelve that the encoder gives for the same zeros
    // above. RLE-zero carries no check of its own, so the checksum flag is set.
    Bytes unit = CompressWith(Bytes(1000, 0), {{k_methodRLEZero, 0}}, &checksum);
    EXPECT_EQ(unit, (Bytes{0x20, 0, 0, 0x03, 0xE8, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x57}));
    EXPECT_TRUE(checksum);
}

TEST_F(CompressionTest, RLEZeroDecoderRejectsAndFills)
{
    struct Case {
        const char* name;
        Bytes unit;
        unsigned capacity;
        bool ok;
        Bytes plain;
    };
    // 0x84 announces five literals where two are left, which is an error. 0x81 brings two of five
    // bytes, and the other three must become zero. 0x7F asks for 130 zeros where four fit, and the
    // rest of the unit no longer matters.
    const Case cases[] = {
        {"shorter than five bytes", {0, 0, 0, 1}, 10, false, {}},
        {"plain size above capacity", {0, 0, 0, 11, 0x7F}, 10, false, {}},
        {"literal run past the unit", {0, 0, 0, 5, 0x84, 'a', 'b'}, 10, false, {}},
        // Nothing produces the last bytes: they are zeros, not whatever the buffer held.
        {"unproduced bytes are zero", {0, 0, 0, 5, 0x81, 'a', 'b'}, 10, true, {'a', 'b', 0, 0, 0}},
        {"runs capped at the plain size", {0, 0, 0, 4, 0x7F, 0xFF, 'x'}, 10, true, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled with 0xEE so that a byte the decoder leaves unwritten shows up in the comparison.
        Bytes out(c.capacity, 0xEE);
        unsigned size = c.capacity;
        ASSERT_EQ(RLEZeroDecompress(out.data(), &size, c.unit.data(), static_cast<unsigned>(c.unit.size())), c.ok);
        if (c.ok) {
            out.resize(size);
            EXPECT_EQ(out, c.plain);
        }
    }
}

// --- Round trips through the dispatcher ----------------------------------------------

TEST_F(CompressionTest, EveryMethodRoundTripsAroundTheWindowSteps)
{
    for (uint8_t method : k_methods)
        for (unsigned n : k_sizes)
            for (int kind = 0; kind < 3; ++kind) {
                SCOPED_TRACE(testing::Message() << "method 0x" << std::hex << int(method) << std::dec << " size "
                                                << n << " kind " << kind);
                Bytes plain = Kind(kind, n);
                bool checksum = false;
                Bytes unit = CompressWith(plain, {{method, 0}}, &checksum);
                ASSERT_LE(unit.size(), plain.size());
                // The length is what tells the two forms apart: a unit as long as the plain data
                // has no method byte.
                if (unit.size() < plain.size()) {
                    EXPECT_EQ(unit[0], method);
                    // Only zlib, bzip2 and LZMA on their own count as checking themselves; the
                    // combined RLE methods do not, so the flag stays set for them.
                    bool selfChecked = method == k_methodZlib || method == k_methodBzip2 || method == k_methodLzma;
                    EXPECT_EQ(checksum, !selfChecked);
                } else {
                    EXPECT_EQ(unit, plain);
                    // Plain bytes have no check of their own, so the flag is set whichever method
                    // was asked for.
                    EXPECT_TRUE(checksum);
                }
                if (kind == 2 || n <= 4) {
                    EXPECT_EQ(unit.size(), plain.size()) << "incompressible data stays plain";
                }
                Bytes back;
                ASSERT_TRUE(DecompressTo(unit, n, back));
                EXPECT_EQ(back, plain);
            }
}

// Compares the dispatcher with a search made here: each entry is tried alone, and the full list
// must produce the smallest unit that search found.
TEST_F(CompressionTest, TheSmallestUnitWinsAndALaterEntryWinsATie)
{
    std::vector<CompressionAlgorithm> all;
    for (uint8_t m : k_methods)
        all.push_back({m, 0});
    all.push_back({k_methodPkware, 0});
    // A second zlib entry with another parameter, so two entries share a type and may differ in
    // size.
    all.push_back({k_methodZlib, 1});
    for (unsigned n : {300u, 4096u, 16385u})
        for (int kind = 0; kind < 2; ++kind) {
            Bytes plain = Kind(kind, n);
            std::size_t bestSize = plain.size();
            uint8_t bestType = 0;
            for (const CompressionAlgorithm& a : all) {
                Bytes single = CompressWith(plain, {a});
                // The first condition drops units without gain; the second uses <= so that a later
                // entry replaces an equal one.
                if (single.size() < plain.size() && single.size() <= bestSize) {
                    bestSize = single.size();
                    bestType = a.type;
                }
            }
            Bytes unit = CompressWith(plain, all);
            EXPECT_EQ(unit.size(), bestSize);
            // Has a meaning only where some entry gained, since a plain unit would begin with a
            // data byte. Sizes and kinds are chosen so that one does.
            EXPECT_EQ(unit[0], bestType);
            Bytes back;
            ASSERT_TRUE(DecompressTo(unit, n, back));
            EXPECT_EQ(back, plain);
        }

    // Identical entries tie: the later one is kept, which is the same unit.
    Bytes plain = Text(5000);
    EXPECT_EQ(CompressWith(plain, {{k_methodZlib, 0}, {k_methodZlib, 0}}), CompressWith(plain, {{k_methodZlib, 0}}));
    // Implode never wins.
    EXPECT_EQ(CompressWith(plain, {{k_methodPkware, 0}}), plain);
}

TEST_F(CompressionTest, CompressInPlaceAndDecodeFromTheTailOfTheOutput)
{
    // On text the third list depends on LZMA, because its other two entries begin with the RLE
    // stage.
    const std::vector<CompressionAlgorithm> lists[] = {
        {{k_methodZlib, 0}},
        {{k_methodRLEZeroBzip2, 0}},
        {{k_methodRLEZero, 0}, {k_methodLzma, 0}, {k_methodRLEZeroZlib, 0}},
    };
    for (const auto& list : lists)
        for (int kind = 0; kind < 2; ++kind) {
            if (kind == 0 && list.size() == 1 && list[0].type == k_methodRLEZeroBzip2)
                continue; // text has no zero runs for the RLE stage
            Bytes plain = Kind(kind, 16384);
            // In place: the source is the destination.
            Bytes buffer = plain;
            unsigned size = static_cast<unsigned>(buffer.size());
            bool checksum;
            // Source and destination are the same memory, and size serves as capacity and as plain
            // size. The unit must equal one made with separate buffers, which shows that no source
            // byte was overwritten too early.
            ASSERT_TRUE(Compress(buffer.data(), &size, &checksum, buffer.data(), size,
                                 static_cast<unsigned>(list.size()), list.data()));
            ASSERT_LT(size, plain.size());
            Bytes unit(buffer.begin(), buffer.begin() + size);
            EXPECT_EQ(unit, CompressWith(plain, list));

            // The reader's layout: stored bytes at the end of the sector's own output.
            Bytes sector(plain.size(), 0);
            // The unit ends flush with the buffer, so the decoder writes towards its own input and
            // must have read each byte before the output gets there.
            std::copy(unit.begin(), unit.end(), sector.end() - static_cast<long>(unit.size()));
            unsigned plainSize = static_cast<unsigned>(sector.size());
            ASSERT_TRUE(Decompress(sector.data(), &plainSize, sector.data() + sector.size() - unit.size(),
                                   static_cast<unsigned>(unit.size())));
            EXPECT_EQ(plainSize, plain.size());
            EXPECT_EQ(sector, plain);
        }
}

TEST_F(CompressionTest, DispatcherErrors)
{
    Bytes plain = Text(1000);
    Bytes out(2000);
    unsigned size = 2000;
    bool checksum;
    // The unknown type comes second, so a good first entry must not rescue the call. The reported
    // code is the type itself.
    CompressionAlgorithm bad[] = {{k_methodZlib, 0}, {0x40, 0}};
    EXPECT_FALSE(Compress(out.data(), &size, &checksum, plain.data(), 1000, 2, bad));
    EXPECT_EQ(CapturedError::code, 0x40);
    EXPECT_EQ(CapturedError::text, "System_SComp::Compress - Unrecognized Compression Type");

    // Plain data that does not fit the destination.
    size = 10;
    // Text gives RLE-zero nothing to gain, so the 1000 plain bytes would have to fit into 10.
    CompressionAlgorithm rle[] = {{k_methodRLEZero, 0}};
    EXPECT_FALSE(Compress(out.data(), &size, &checksum, plain.data(), 1000, 1, rle));
    EXPECT_EQ(CapturedError::code, 87);
    for (unsigned capacity : {0u, 1u}) {
        // Set back to -1 so that the 87 of the previous call cannot pass for a new one.
        CapturedError::code = -1;
        size = capacity;
        EXPECT_FALSE(Compress(out.data(), &size, &checksum, plain.data(), 1000, 1, rle));
        EXPECT_EQ(CapturedError::code, 87);
    }

    // Four bytes against a capacity of 100 are read as a method byte and data, so the type is
    // reported. Against a capacity of 3 the size check fails first.
    Bytes unit = {0x40, 1, 2, 3};
    Bytes back;
    EXPECT_FALSE(DecompressTo(unit, 100, back));
    EXPECT_EQ(CapturedError::code, 0x40);
    EXPECT_EQ(CapturedError::text, "System_SComp::Decompress - Unrecognized Compression Type");

    CapturedError::code = -1;
    EXPECT_FALSE(DecompressTo(unit, 3, back));
    EXPECT_EQ(CapturedError::code, 87);
    // The text gives the capacity, then the unit size. rfind with position 0 looks at the
    // beginning only, so whatever follows is left open.
    EXPECT_EQ(CapturedError::text.rfind("Decompress - size error 3 4 ", 0), 0u) << CapturedError::text;
    CapturedError::code = -1;
    EXPECT_FALSE(DecompressTo({}, 100, back));
    EXPECT_EQ(CapturedError::code, 87);

    // Equal sizes mean plain, whatever the first byte says.
    Bytes looksZlib = {k_methodZlib, 0x78, 0x9C, 0x01};
    ASSERT_TRUE(DecompressTo(looksZlib, 4, back));
    EXPECT_EQ(back, looksZlib);

    // The LZMA memory format's own checks.
    Bytes lzma = CompressWith(Text(2000), {{k_methodLzma, 0}});
    ASSERT_EQ(lzma[0], k_methodLzma);
    ASSERT_TRUE(DecompressTo(lzma, 2000, back));
    Bytes firstByteOne = lzma;
    // Byte 0 of the unit is the method; byte 1 is the first byte of the memory format and must be
    // 0.
    firstByteOne[1] = 1;
    EXPECT_FALSE(DecompressTo(firstByteOne, 2000, back));
    Bytes badProperties = lzma;
    // The properties byte packs (pb * 5 + lp) * 9 + lc, at most (4 * 5 + 4) * 9 + 8 = 224, so 225
    // is the first invalid value.
    badProperties[2] = 225;
    EXPECT_FALSE(DecompressTo(badProperties, 2000, back));
    // Fourteen bytes are the method byte and 13 of the 14 header bytes, so the last byte of the
    // plain size is cut off.
    EXPECT_FALSE(DecompressTo(Bytes(lzma.begin(), lzma.begin() + 14), 2000, back));
}

TEST_F(CompressionTest, LzmaMemoryFormatReportsAnOutputThatDoesNotFit)
{
    Bytes plain = RandomBytes(1000, 9);
    Bytes out(2000);
    uint64_t written = 0;
    // Random bytes do not shrink, so 1000 of them cannot fit into 100. Besides the error code,
    // written must come back as all ones, which no real size can be mistaken for.
    EXPECT_NE(LzmaMemEncode(plain.data(), plain.size(), out.data(), 100, &written, alloc_wrap, free_wrap, memmove_wrap),
              0);
    EXPECT_EQ(written, ~uint64_t{0});

    ASSERT_EQ(LzmaMemEncode(plain.data(), plain.size(), out.data(), out.size(), &written, alloc_wrap, free_wrap,
                            memmove_wrap),
              0);
    // Makes sure that the header bytes read below were really written.
    ASSERT_GT(written, k_lzmaHeaderSize);
    EXPECT_EQ(out[0], 0);
    // (2 * 5 + 0) * 9 + 3 = 93, which is 0x5D.
    EXPECT_EQ(out[1], 0x5D); // lc 3, lp 0, pb 2
    uint64_t plainSize = 0;
    // The plain size is stored low byte first in bytes 6 to 13, after the zero byte, the
    // properties byte and four bytes of dictionary size.
    for (int i = 0; i < 8; ++i)
        plainSize |= uint64_t{out[6 + static_cast<unsigned>(i)]} << (8 * i);
    EXPECT_EQ(plainSize, plain.size());
    Bytes back(plain.size());
    uint64_t produced = 0;
    ASSERT_TRUE(LzmaMemDecode(out.data(), written, back.data(), back.size(), &produced, alloc_wrap, free_wrap));
    EXPECT_EQ(produced, plain.size());
    EXPECT_EQ(back, plain);
}

// Truncated, bit-flipped and short-capacity units of every method fail cleanly
// (the guard zone and the sanitizers watch the bounds).
TEST_F(CompressionTest, DamagedUnitsNeverOverrunTheirBuffers)
{
    std::mt19937 rng(5);
    for (uint8_t method : k_methods) {
        SCOPED_TRACE(testing::Message() << "method 0x" << std::hex << int(method));
        Bytes plain = Kind(1, 4097);
        Bytes unit = CompressWith(plain, {{method, 0}});
        ASSERT_EQ(unit[0], method);
        Bytes back;
        // The step grows with the unit, so about 40 cuts at most are tried. Success alone is
        // allowed, since the RLE-zero decoder fills missing bytes with zeros and can answer true;
        // the check fails only if a cut unit still gives the full plain data.
        for (std::size_t cut = 1; cut < unit.size(); cut += 1 + unit.size() / 40)
            EXPECT_FALSE(DecompressTo(Bytes(unit.begin(), unit.begin() + static_cast<long>(cut)), 4097, back) &&
                         back == plain);
        EXPECT_FALSE(DecompressTo(unit, 4000, back) && back.size() > 4000);
        for (int i = 0; i < 50; ++i) {
            Bytes flipped = unit;
            // Index 0 is spared, so the damaged unit still goes to the decoder of its method. One
            // bit of one later byte changes.
            flipped[1 + rng() % (flipped.size() - 1)] ^= static_cast<unsigned char>(1u << (rng() % 8));
            // The answer is ignored, because a flipped literal in an RLE-zero unit goes unnoticed.
            // What counts is the guard zone checked inside DecompressTo.
            DecompressTo(flipped, 4097, back);
        }
    }
}

// --- The arena ------------------------------------------------------------------------

TEST_F(CompressionTest, ArenaBlocksAreAlignedAndLargeOnesComeFromTheHeap)
{
    // Starts from an empty arena, so the small requests fit no matter what earlier tests used up.
    ResetZlibAllocBuffer();
    ZlibAllocBuffer* arena = GetThreadSafeZlibAllocBuffer();
    ASSERT_NE(arena, nullptr);
    auto inArena = [&](void* p) {
        auto* c = static_cast<unsigned char*>(p);
        return c >= arena->space && c < arena->space + k_zlibAllocBufferSize;
    };
    // The sizes are not multiples of the usual 16-byte alignment, so an arena that merely advanced
    // by the size would misplace the block after each.
    for (std::size_t size : {1u, 3u, 5u, 17u, 1000u}) {
        void* p = alloc_wrap(size);
        EXPECT_TRUE(inArena(p));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u) << size;
        free_wrap(p); // ignored inside the arena
    }
    // As large as the whole arena, part of which is already taken, so it has to come from
    // elsewhere.
    void* big = alloc_wrap(k_zlibAllocBufferSize);
    EXPECT_FALSE(inArena(big));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(big) % alignof(std::max_align_t), 0u);
    free_wrap(big);

    ResetZlibAllocBuffer();
    // After a reset the first block lies at the very start again, so blocks handed out earlier
    // must no longer be in use.
    EXPECT_EQ(alloc_wrap(8), arena->space);
    // 65536 * 65536 is 2^32, which wraps to 0 in a 32-bit product; the answer has to be null and
    // not a tiny block.
    EXPECT_EQ(ZlibAlloc(nullptr, 0x10000, 0x10000), nullptr); // 4 GiB
    DeleteZlibAllocBuffer();
    // Asking again after the deletion gives a usable buffer. The old arena pointer must not be
    // used from here on.
    EXPECT_NE(GetThreadSafeZlibAllocBuffer(), nullptr);
}

TEST_F(CompressionTest, EightThreadsCompressAtOnce)
{
    std::vector<std::thread> threads;
    // One slot per thread, sized before any thread starts, so each writes its own element without
    // a lock. The count is checked after the joins.
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &failures] {
            const CompressionAlgorithm list[] = {{k_methodZlib, 0}, {k_methodLzma, 0}, {k_methodRLEZeroZlib, 0}};
            for (int i = 0; i < 6; ++i) {
                // The seed t * 100 + i differs for each thread and round, so data mixed up between
                // threads would show in the comparison.
                Bytes plain = Text(4096 + 512 * static_cast<unsigned>(i), static_cast<uint32_t>(t * 100 + i));
                Bytes unit(plain.size());
                unsigned size = static_cast<unsigned>(unit.size());
                bool checksum;
                Bytes back(plain.size());
                unsigned plainSize = static_cast<unsigned>(back.size());
                if (!Compress(unit.data(), &size, &checksum, plain.data(), static_cast<unsigned>(plain.size()), 3,
                              list) ||
                    !Decompress(back.data(), &plainSize, unit.data(), size) || back != plain)
                    ++failures[static_cast<std::size_t>(t)];
            }
            DeleteZlibAllocBuffer();
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures, std::vector<int>(8, 0));
}

// --- Independent peers: Python's zlib, bz2 and lzma modules ------------------------------

class PythonPeerTest : public CompressionTest {
protected:
    void SetUp() override
    {
        CompressionTest::SetUp();
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/kalvo-compression-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override
    {
        std::filesystem::remove_all(m_dir);
        CompressionTest::TearDown();
    }

    void Write(const std::string& name, const Bytes& b)
    {
        std::ofstream out(m_dir / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    Bytes Read(const std::string& name)
    {
        std::ifstream in(m_dir / name, std::ios::binary);
        EXPECT_TRUE(in) << name;
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Runs the peer script over the folder; answers its exit status.
    int RunPython(const char* script)
    {
        pid_t pid = fork();
        if (pid == 0) {
            // execlp returns only if python3 could not be started; _exit then ends the child
            // without running the exit handlers copied from the test program. With -c the folder
            // arrives as sys.argv[1].
            execlp("python3", "python3", "-c", script, m_dir.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // An uncaught exception in the script gives status 1 and an end by signal gives -1 here,
        // so a caller need only compare with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::filesystem::path m_dir;
};

// For every plain-N file: Python's own units, and Python's decoding of ours.
const char* k_peerScript = R"PY(
import bz2, lzma, os, sys, zlib
d = sys.argv[1]
def rd(n):
    with open(os.path.join(d, n), 'rb') as f: return f.read()
def wr(n, b):
    with open(os.path.join(d, n), 'wb') as f: f.write(b)
def window(n):
    for w, limit in ((8, 256), (9, 512), (10, 1024), (11, 2048), (12, 4096), (13, 8192), (14, 16384)):
        if n <= limit: return w
    return 15
for name in sorted(os.listdir(d)):
    if not name.startswith('plain-'): continue
    key = name[len('plain-'):]
    data = rd(name)
    for param, level in ((0, -1), (1, 9), (2, 1)):
        c = zlib.compressobj(level, zlib.DEFLATED, window(len(data)), 8, zlib.Z_DEFAULT_STRATEGY)
        wr('py-zlib%d-%s' % (param, key), c.compress(data) + c.flush())
    wr('py-bz2-' + key, bz2.compress(data, 9))
    wr('py-lzma-' + key, lzma.compress(data, format=lzma.FORMAT_ALONE))
    wr('back-zlib-' + key, zlib.decompress(rd('ours-zlib-' + key)))
    wr('back-bz2-' + key, bz2.decompress(rd('ours-bz2-' + key)))
    wr('back-lzma-' + key, lzma.decompress(rd('ours-lzma-' + key), format=lzma.FORMAT_ALONE))
)PY";

// One Python run serves all sizes and kinds. The first loop writes the plain data and our streams,
// the script adds its own streams (py-) and its decodings of ours (back-), and the second loop
// compares. A key such as 4097-1, size and kind, joins the files of a case.
TEST_F(PythonPeerTest, UnitsMatchAndCrossDecodeWithPythonsModules)
{
    // Starts at 255, where all three methods must already gain on both kinds of data, or the
    // asserts on the first byte would meet plain bytes.
    const unsigned sizes[] = {255, 256, 257, 4096, 4097, 16384, 16385, 100000};
    auto key = [](unsigned n, int kind) { return std::to_string(n) + "-" + std::to_string(kind); };
    for (unsigned n : sizes)
        for (int kind = 0; kind < 2; ++kind) {
            Bytes plain = Kind(kind, n);
            Write("plain-" + key(n, kind), plain);
            Bytes z = CompressWith(plain, {{k_methodZlib, 0}});
            Bytes b = CompressWith(plain, {{k_methodBzip2, 0}});
            Bytes l = CompressWith(plain, {{k_methodLzma, 0}});
            ASSERT_EQ(z[0], k_methodZlib);
            ASSERT_EQ(b[0], k_methodBzip2);
            ASSERT_EQ(l[0], k_methodLzma);
            ASSERT_EQ(l[1], 0);
            // Python expects the bare library stream, so the method byte is left off.
            Write("ours-zlib-" + key(n, kind), Bytes(z.begin() + 1, z.end()));
            Write("ours-bz2-" + key(n, kind), Bytes(b.begin() + 1, b.end()));
            Write("ours-lzma-" + key(n, kind), Bytes(l.begin() + 2, l.end())); // the ".lzma" layout
        }
    ASSERT_EQ(RunPython(k_peerScript), 0);

    for (unsigned n : sizes)
        for (int kind = 0; kind < 2; ++kind) {
            const std::string k = key(n, kind);
            SCOPED_TRACE(k);
            Bytes plain = Kind(kind, n);
            // Python decodes our units.
            EXPECT_EQ(Read("back-zlib-" + k), plain);
            EXPECT_EQ(Read("back-bz2-" + k), plain);
            EXPECT_EQ(Read("back-lzma-" + k), plain);
            // Our zlib and bzip2 units are byte for byte the library's.
            for (int param = 0; param < 3; ++param) {
                // Parameters 0, 1 and 2 match levels -1, 9 and 1 in the script, where the window
                // follows the input size: 8 bits up to 256 bytes, 9 up to 512, 15 above 16384.
                // Equal bytes also need both sides to use zlib builds that pack alike.
                Bytes z = CompressWith(plain, {{k_methodZlib, static_cast<uint8_t>(param)}});
                EXPECT_EQ(Bytes(z.begin() + 1, z.end()), Read("py-zlib" + std::to_string(param) + "-" + k)) << param;
            }
            Bytes b = CompressWith(plain, {{k_methodBzip2, 0}});
            EXPECT_EQ(Bytes(b.begin() + 1, b.end()), Read("py-bz2-" + k));
            // We decode Python's units.
            Bytes back;
            Bytes pyZlib = Read("py-zlib0-" + k);
            // A method byte in front turns a library stream into a unit for the dispatcher.
            pyZlib.insert(pyZlib.begin(), k_methodZlib);
            ASSERT_TRUE(DecompressTo(pyZlib, n, back));
            EXPECT_EQ(back, plain);
            Bytes pyBz2 = Read("py-bz2-" + k);
            pyBz2.insert(pyBz2.begin(), k_methodBzip2);
            // A unit as long as the plain data would be taken for plain and a longer one refused,
            // so those sizes are passed over.
            if (pyBz2.size() < n) {
                ASSERT_TRUE(DecompressTo(pyBz2, n, back));
                EXPECT_EQ(back, plain);
            }
            Bytes pyLzma = Read("py-lzma-" + k); // with an end marker and an unknown size
            // The method byte, then the zero byte that opens the memory format; Python's header
            // and data follow unchanged.
            pyLzma.insert(pyLzma.begin(), {k_methodLzma, 0});
            if (pyLzma.size() < n) {
                ASSERT_TRUE(DecompressTo(pyLzma, n, back));
                EXPECT_EQ(back, plain);
            }
        }
}

} // namespace
