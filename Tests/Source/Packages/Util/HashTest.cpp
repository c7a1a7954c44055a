#include "Corvenal/Util/Hash.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace Corvenal::Util;

namespace {

std::vector<uint8_t> RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = uint8_t(rng());
    return v;
}

// A heap copy of exactly n bytes, so ASan flags any read past the end.
struct Exact {
    explicit Exact(const void* src, size_t n) : p(new uint8_t[n ? n : 1]), size(n) { if (n) std::memcpy(p, src, n); }
    ~Exact() { delete[] p; }
    Exact(const Exact&) = delete;
    Exact& operator=(const Exact&) = delete;
    uint8_t* p;
    size_t size;
};

const char k_fourScore[] = "Four score and seven years ago";

} // namespace

TEST(Lookup3, PublishedVectors)
{
    struct Case {
        const char* text;
        uint32_t c, b, outC, outB;
    } cases[] = {
        {"", 0, 0, 0xdeadbeef, 0xdeadbeef},
        {"", 0xdeadbeef, 0xdeadbeef, 0x9c093ccd, 0xbd5b7dde},
        {k_fourScore, 0, 0, 0x17770551, 0xce7226e6},
        {k_fourScore, 0, 1, 0xe3607cae, 0xbd371de4},
        {k_fourScore, 1, 0, 0xcd628161, 0x6cbea4b3},
    };
    for (const Case& t : cases) {
        Exact key(t.text, std::strlen(t.text));
        uint32_t c = t.c, b = t.b;
        hashlittle2(key.p, key.size, &c, &b);
        EXPECT_EQ(c, t.outC) << t.text;
        EXPECT_EQ(b, t.outB) << t.text;
    }
    Exact key(k_fourScore, 30);
    EXPECT_EQ(hashlittle(key.p, 30, 0), 0x17770551u);
    EXPECT_EQ(hashlittle(key.p, 30, 1), 0xcd628161u);
}

TEST(Lookup3, AlignmentAndTailsAgree)
{
    // Every tail length 0..12 past whole blocks, at every offset inside a word;
    // hashlittle2's primary equals hashlittle with the same seed and zero second seed.
    std::vector<uint8_t> data = RandomBytes(64, 1);
    for (size_t len = 0; len <= 40; ++len) {
        Exact aligned(data.data(), len);
        uint32_t ref = hashlittle(aligned.p, len, 0x1234);
        for (size_t off = 1; off < 4; ++off) {
            std::vector<uint8_t> buf(len + off);
            std::memcpy(buf.data() + off, data.data(), len);
            EXPECT_EQ(hashlittle(buf.data() + off, len, 0x1234), ref) << len << " " << off;
        }
        uint32_t c = 0x1234, b = 0;
        hashlittle2(aligned.p, len, &c, &b);
        EXPECT_EQ(c, ref) << len;
    }
}

TEST(Lookup3, WordAndBigEndianFormsMatchByteForm)
{
    // On a little-endian host the word hash of n words is the byte hash of 4n
    // bytes, and hashbig of word-swapped bytes is hashlittle of the original.
    std::vector<uint8_t> data = RandomBytes(4 * 20, 2);
    for (unsigned long n = 0; n <= 20; ++n) {
        std::vector<uint32_t> words(n + 1); // never empty: memcpy needs a real pointer
        std::memcpy(words.data(), data.data(), 4 * n);
        EXPECT_EQ(hashword(words.data(), n, 77), hashlittle(data.data(), 4 * n, 77)) << n;
        uint32_t c1 = 5, b1 = 9, c2 = 5, b2 = 9;
        hashword2(words.data(), n, &c1, &b1);
        hashlittle2(data.data(), 4 * n, &c2, &b2);
        EXPECT_EQ(c1, c2);
        EXPECT_EQ(b1, b2);

        std::vector<uint8_t> swapped(data.begin(), data.begin() + 4 * n);
        for (size_t i = 0; i < swapped.size(); i += 4)
            std::reverse(swapped.begin() + i, swapped.begin() + i + 4);
        Exact key(swapped.data(), swapped.size());
        EXPECT_EQ(hashbig(key.p, key.size, 77), hashlittle(data.data(), 4 * n, 77)) << n;
    }
}

TEST(Lookup3, BigEndianFormOnPartialWords)
{
    // hashbig reads the tail as big-endian words too: a length that is no
    // multiple of 4 hashes like the key padded with zeros to whole words and
    // word-swapped, through hashlittle (checked against the public vectors),
    // with the seed moved so that the start value (which adds the length) is
    // the same. Blocks, mixing and final rounds line up for every such length.
    const std::vector<uint8_t> data = RandomBytes(48, 3);
    for (unsigned long len = 1; len <= 41; ++len) {
        if (len % 4 == 0)
            continue;
        const unsigned long padded = (len + 3) / 4 * 4;
        std::vector<uint8_t> swapped(padded, 0);
        std::memcpy(swapped.data(), data.data(), len);
        for (size_t i = 0; i < padded; i += 4)
            std::reverse(swapped.begin() + i, swapped.begin() + i + 4);
        Exact key(data.data(), len);
        const uint32_t seed = 0x9e3779b9u;
        EXPECT_EQ(hashbig(key.p, len, seed), hashlittle(swapped.data(), padded, seed + uint32_t(len - padded)))
            << len;
    }
}

TEST(Lookup2, ReferenceForm)
{
    // Values of the published lookup2 form (golden-ratio start, length added to c
    // before the tail), computed with a separate script.
    struct Case {
        const char* text;
        uint32_t init, hash;
    } cases[] = {
        {"", 0, 0xbd49d10d},
        {"a", 0, 0x29eec818},
        {k_fourScore, 0, 0x50f2424b},
        {k_fourScore, 1, 0x89deae7e},
        {"hello world!", 0x12345678, 0x30fc5bd0},
        {"abcdefghijklmnopqrstuvw", 7, 0xbfe3a7e9},
    };
    for (const Case& t : cases) {
        Exact key(t.text, std::strlen(t.text));
        EXPECT_EQ(BurtleBob(key.p, unsigned(key.size), t.init), t.hash) << t.text;
        EXPECT_EQ(BurtleBob(t.text, t.init), t.hash) << t.text;
    }
    EXPECT_EQ(BurtleBob(static_cast<const char*>(nullptr), 3), BurtleBob("", 3));
}

TEST(Lookup2, CaseInsensitiveFoldsToSmallLetters)
{
    for (const char* text : {"AbC", "Hello World!", "MIXED case Text @[`{ OVER TWELVE"}) {
        std::string lower(text);
        for (char& ch : lower)
            if (ch >= 'A' && ch <= 'Z')
                ch = char(ch + 0x20);
        EXPECT_EQ(BurtleBobI(text, unsigned(std::strlen(text)), 11), BurtleBob(lower.c_str(), 11)) << text;
    }
}

TEST(FNV, PublishedVectors)
{
    EXPECT_EQ(FNV1("", k_fnv32Basis), 0x811c9dc5u);
    EXPECT_EQ(FNV1("a", k_fnv32Basis), 0x050c5d7eu);
    EXPECT_EQ(FNV1("foobar", k_fnv32Basis), 0x31f0b262u);
    EXPECT_EQ(FNV1a("a", k_fnv32Basis), 0xe40c292cu);
    EXPECT_EQ(FNV1a("foobar", k_fnv32Basis), 0xbf9cf968u);
    EXPECT_EQ(FNV1a_64("a", k_fnv64Basis), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(FNV1a_64("foobar", k_fnv64Basis), 0x85944171f73967e8ull);

    EXPECT_EQ(Hash32(""), 0x811c9dc5u);
    EXPECT_EQ(Hash32(static_cast<const char*>(nullptr)), 0x811c9dc5u);
    EXPECT_EQ(Hash64(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(Hash64(static_cast<const char*>(nullptr)), 0xcbf29ce484222325ull);
    EXPECT_EQ(Hash32("foobar"), 0xbf9cf968u);
    EXPECT_EQ(Hash64("foobar", 6), 0x85944171f73967e8ull);
}

TEST(FNV, CaseInsensitiveUpperCases)
{
    EXPECT_EQ(Hash32I("foobar"), Hash32("FOOBAR"));
    EXPECT_EQ(Hash32I("abc"), Hash32I("ABC"));
    EXPECT_EQ(Hash64I("Path\\To\\file.txt"), Hash64("PATH\\TO\\FILE.TXT"));
    EXPECT_EQ(Hash32I("\xE9@[`{"), Hash32("\xE9@[`{"));
}

TEST(Checksums, MatchZlib)
{
    EXPECT_EQ(CRC32("123456789", 9, 0), 0xCBF43926u);
    EXPECT_EQ(Adler32("Wikipedia", 9, 1), 0x11E60398u);

    std::vector<uint8_t> data = RandomBytes(10000, 3);
    uint32_t crcRef = uint32_t(crc32(0, data.data(), uInt(data.size())));
    uint32_t adlerRef = uint32_t(adler32(1, data.data(), uInt(data.size())));
    EXPECT_EQ(CRC32(data.data(), unsigned(data.size()), 0), crcRef);
    EXPECT_EQ(Adler32(data.data(), data.size(), 1), adlerRef);
    for (unsigned split : {0u, 1u, 63u, 4096u, 9999u, 10000u}) {
        unsigned rest = unsigned(data.size()) - split;
        EXPECT_EQ(CRC32(data.data() + split, rest, CRC32(data.data(), split, 0)), crcRef) << split;
        uint32_t first = Adler32(data.data(), split, 1);
        uint32_t second = Adler32(data.data() + split, rest, 1);
        EXPECT_EQ(Adler32Combine(first, second, rest), adlerRef) << split;
        EXPECT_EQ(Adler32(data.data() + split, rest, first), adlerRef) << split;
    }
}
