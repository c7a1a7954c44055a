/*
 * Checks MD5, SHA-1, ARC4, the hex text forms of digests and the patch source check against fixed
 * vectors and OpenSSL. The hash contexts run through Prepare, then Process for each piece, then
 * Finish; the helpers split one input in many ways, and the digest must not depend on the split.
 * Some tests read or set the contexts' state and bit counters directly, so they also depend on the
 * layout of those members. The random data comes from fixed seeds.
 */
#include "Corvenal/Util/Digest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace Corvenal::Util;

namespace {

// Writes the high half of each byte first. itox looks only at the low four bits, so the second
// call can pass the whole byte: 0xD4 gives 'D', then '4'.
template <unsigned N>
std::string Hex(const Digest<N>& d)
{
    std::string s;
    for (unsigned i = 0; i < N; ++i) {
        s += itox(uint8_t(d.m_data[i] >> 4));
        s += itox(d.m_data[i]);
    }
    return s;
}

// The reference digest. N must be the output size of md, because EVP_Digest writes its whole
// result straight into m_data.
template <unsigned N>
Digest<N> OpenSSL(const EVP_MD* md, const void* data, size_t size)
{
    Digest<N> out{};
    unsigned len = 0;
    EXPECT_EQ(EVP_Digest(data, size, out.m_data, &len, md, nullptr), 1);
    EXPECT_EQ(len, N);
    return out;
}

std::vector<uint8_t> RandomBytes(size_t n, std::mt19937& rng)
{
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = uint8_t(rng());
    return v;
}

// Feeds the listed pieces in order, then whatever is left, which may be zero bytes. The pieces
// must not add up to more than the data, or the remaining length would wrap around.
template <class Context, unsigned N>
Digest<N> InPieces(const std::vector<uint8_t>& data, const std::vector<size_t>& pieces)
{
    Context context;
    context.Prepare();
    size_t at = 0;
    for (size_t n : pieces) {
        context.Process(data.data() + at, uint32_t(n));
        at += n;
    }
    context.Process(data.data() + at, uint32_t(data.size() - at));
    Digest<N> out;
    context.Finish(out);
    return out;
}

// Naming the context here keeps the comma of InPieces<MD5, 16> out of EXPECT_EQ, where the
// preprocessor would take it as an argument separator.
Digest<16> Md5Pieces(const std::vector<uint8_t>& data, const std::vector<size_t>& pieces)
{
    return InPieces<MD5, 16>(data, pieces);
}

Digest<20> Sha1Pieces(const std::vector<uint8_t>& data, const std::vector<size_t>& pieces)
{
    return InPieces<SHA1, 20>(data, pieces);
}

} // namespace

TEST(Digest, PublishedVectors)
{
    struct Case {
        const char* text;
        const char* md5;
        const char* sha1;
    } cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
        {"a", "0CC175B9C0F1B6A831C399E269772661", "86F7E437FAA5A7FCE15D1DDCB9EAEAEA377667B8"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0", "C12252CEDA8BE8994D5FA0290A47231C1D16AAE3"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B", "32D10C7B8CF96570CA04CE37F2A19D84240D3A89"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A", "50ABF5706A150990A08B2C5EA40FA0E585554732"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215EF0796A20BCAAAE116D3876C664A",
         "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
    };
    for (const Case& t : cases) {
        Digest<16> md5;
        MD5::Hash(md5, t.text);
        // 32 hex digits and the terminating zero.
        char text[33];
        ASSERT_TRUE(md5.ToAscii(text, sizeof text));
        EXPECT_STREQ(text, t.md5);
        Digest<20> sha1;
        SHA1::Hash(sha1, t.text, uint32_t(std::strlen(t.text)));
        EXPECT_EQ(Hex(sha1), t.sha1);
    }
}

TEST(Digest, MatchesOpenSSLAcrossBlockBoundaries)
{
    // Lengths and split points around the padding boundaries 55/56 and the
    // block size, then random data in random pieces.
    std::mt19937 rng(42);
    std::vector<size_t> lengths = {0, 1, 54, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4096, 100003};
    for (size_t len : lengths) {
        std::vector<uint8_t> data = RandomBytes(len, rng);
        Digest<16> md5 = OpenSSL<16>(EVP_md5(), data.data(), len);
        Digest<20> sha1 = OpenSSL<20>(EVP_sha1(), data.data(), len);
        EXPECT_EQ(Hash128(data.data(), uint32_t(len)), md5) << len;
        Digest<20> one;
        SHA1::Hash(one, data.data(), uint32_t(len));
        EXPECT_EQ(one, sha1) << len;
        for (size_t split : {size_t(1), size_t(55), size_t(56), size_t(63), size_t(64), size_t(65)}) {
            // A piece longer than the data would read past its end.
            if (split > len)
                continue;
            EXPECT_EQ(Md5Pieces(data, {split}), md5) << len << " at " << split;
            EXPECT_EQ(Sha1Pieces(data, {split}), sha1) << len << " at " << split;
        }
        // The first byte leaves a partial block, the next 63 complete it, and the last 64 arrive
        // as a whole block on an empty buffer. That takes 128 bytes.
        if (len >= 128) {
            EXPECT_EQ(Md5Pieces(data, {1, 63, 64}), md5) << len;
            EXPECT_EQ(Sha1Pieces(data, {1, 63, 64}), sha1) << len;
        }
    }
    for (int round = 0; round < 50; ++round) {
        std::vector<uint8_t> data = RandomBytes(rng() % 3000, rng);
        std::vector<size_t> pieces;
        for (size_t left = data.size(); left > 0;) {
            // The draw can be 0, which puts empty pieces between the others; the loop then simply
            // draws again.
            size_t n = std::min<size_t>(left, rng() % 150);
            pieces.push_back(n);
            left -= n;
        }
        EXPECT_EQ(Md5Pieces(data, pieces), OpenSSL<16>(EVP_md5(), data.data(), data.size()));
        EXPECT_EQ(Sha1Pieces(data, pieces), OpenSSL<20>(EVP_sha1(), data.data(), data.size()));
    }
}

TEST(Digest, CompressionFunctionsAlone)
{
    // The bare compression functions over one block leave the state that
    // feeding exactly that block leaves.
    std::mt19937 rng(7);
    std::vector<uint8_t> block = RandomBytes(64, rng);
    MD5 md5;
    md5.Prepare();
    // The state is read without Finish, so Process must compress a full block at once and not hold
    // it back.
    md5.Process(block.data(), 64);
    uint32_t viaProcess[4];
    std::memcpy(viaProcess, md5.m_state, sizeof viaProcess);
    md5.Prepare();
    // The overload without a length takes one 64-byte block. Prepare has to run again before it,
    // as the state still carries the first pass.
    md5.Process(static_cast<const unsigned char*>(block.data()));
    EXPECT_EQ(std::memcmp(viaProcess, md5.m_state, sizeof viaProcess), 0);

    // SHA1 uses the CPU's SHA extensions where present; the portable
    // compression function must agree with it block after block.
    std::vector<uint8_t> blocks = RandomBytes(64 * 20, rng);
    SHA1 sha;
    sha.Prepare();
    sha.Process(blocks.data(), uint32_t(blocks.size()));
    // The standard SHA-1 start values, given by hand because the bare function works on a plain
    // array that no Prepare has filled.
    uint32_t state[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    for (size_t i = 0; i < blocks.size(); i += 64)
        CryptoSHA1::Process(state, blocks.data() + i);
    EXPECT_EQ(std::memcmp(state, sha.m_state, sizeof state), 0);
}

TEST(Digest, BitCountCarriesIntoHighWord)
{
    MD5 md5;
    md5.Prepare();
    // The count is in bits, low word first. Two bytes add 16: 0xFFFFFFF8 + 16 = 0x100000008, so
    // the low word becomes 8 and the high word 1.
    md5.m_count[0] = 0xFFFFFFF8u; // one byte short of the carry
    uint8_t bytes[2] = {1, 2};
    md5.Process(bytes, 2);
    EXPECT_EQ(md5.m_count[0], 8u);
    EXPECT_EQ(md5.m_count[1], 1u);
}

TEST(Digest, TextForms)
{
    Digest<16> d = Hash128("abc");
    char buf[40];
    std::memset(buf, 'x', sizeof buf);
    // 32 characters leave no room for the terminator. The call must refuse before it writes, which
    // the 'x' filling shows.
    EXPECT_FALSE(d.ToAscii(buf, 32));
    EXPECT_EQ(buf[0], 'x');
    ASSERT_TRUE(d.ToAscii(buf, 33));
    EXPECT_STREQ(buf, "900150983CD24FB0D6963F7D28E17F72");

    Digest<16> upper = Digest<16>::k_invalid, lower = Digest<16>::k_invalid;
    upper = "900150983CD24FB0D6963F7D28E17F72";
    lower = "900150983cd24fb0d6963f7d28e17f72";
    EXPECT_EQ(upper, d);
    EXPECT_EQ(lower, d);

    Digest<16> bad = Digest<16>::k_invalid;
    // A character that is no hex digit counts as 0 and does not stop the parse: "g0" gives 0x00,
    // and the next pair "F1" is still read as 0xF1.
    bad = "g0F1000000000000000000000000000G";
    EXPECT_EQ(bad.m_data[0], 0x00);
    EXPECT_EQ(bad.m_data[1], 0xF1);
    EXPECT_EQ(bad.m_data[15], 0x00);
    Digest<16> kept = d;
    // Assigning a null string leaves the old value in place.
    kept = static_cast<const char*>(nullptr);
    EXPECT_EQ(kept, d);

    for (uint8_t b : Digest<16>::k_invalid.m_data)
        EXPECT_EQ(b, 0);
    for (uint8_t b : Digest<20>::k_invalid.m_data)
        EXPECT_EQ(b, 0);
}

TEST(Digest, HexDigits)
{
    EXPECT_EQ(xtoi('0'), 0);
    EXPECT_EQ(xtoi('9'), 9);
    EXPECT_EQ(xtoi('a'), 10);
    EXPECT_EQ(xtoi('F'), 15);
    EXPECT_EQ(xtoi('g'), 0);
    // '/' comes directly before '0' in ASCII, so this tests the lower edge of the digit range.
    EXPECT_EQ(xtoi('/'), 0);
    EXPECT_EQ(xtoi(char(0xC0)), 0);
    EXPECT_EQ(xtoi(char(0xE6)), 0); // 0xE6 & 0x7F would be 'f'
    EXPECT_EQ(itox(0x0A), 'A');
    EXPECT_EQ(itox(0xF3), '3');
}

TEST(Digest, NullTextHashesAsEmpty)
{
    Digest<16> empty = Hash128("");
    EXPECT_EQ(Hash128(static_cast<const char*>(nullptr)), empty);
    EXPECT_EQ(Hex(empty), "D41D8CD98F00B204E9800998ECF8427E");
    MD5 md5;
    md5.Prepare();
    md5.Process(static_cast<const char*>(nullptr));
    Digest<16> out;
    md5.Finish(out);
    EXPECT_EQ(out, empty);
    Digest<20> a, b;
    SHA1::Hash(a, static_cast<const char*>(nullptr));
    SHA1::Hash(b, "");
    EXPECT_EQ(a, b);
}

TEST(ARC4, PublishedVectors)
{
    // In the last case the plaintext is all zeros, so the XOR leaves the key stream itself as the
    // ciphertext.
    struct Case {
        std::string key, plain;
        const char* cipher;
    } cases[] = {
        {"Key", "Plaintext", "BBF316E8D940AF0AD3"},
        {"Wiki", "pedia", "1021BF0420"},
        {"Secret", "Attack at dawn", "459448701A190F4FA514250A38D4"},
        // 40 bytes of key stream for the 128-bit key 01..10, as openssl enc -rc4 gives it.
        {std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 16), std::string(32, '\0'),
         "9AC7CC9A609D1EF7B2932899CDE41B975248C4959014126A6E8A84F11D1A9E1C"},
    };
    for (const Case& t : cases) {
        std::string data = t.plain;
        ARC4 rc4;
        rc4.Prepare(t.key.data(), unsigned(t.key.size()));
        // Two calls: the second continues the key stream.
        rc4.Process(data.data(), 3);
        // The shortest plaintext has 5 bytes, so the subtraction cannot wrap; a shorter case would
        // break it.
        rc4.Process(data.data() + 3, unsigned(data.size() - 3));
        std::string hex;
        for (unsigned char c : data) {
            hex += itox(uint8_t(c >> 4));
            hex += itox(c);
        }
        EXPECT_EQ(hex, t.cipher);
        // Decryption is the same XOR, but only from the start of the key stream, so the key must
        // be prepared again.
        rc4.Prepare(t.key.data(), unsigned(t.key.size()));
        rc4.Process(data.data(), unsigned(data.size()));
        EXPECT_EQ(data, t.plain);
    }
}

TEST(Digest, PatchSourceCheck)
{
    const unsigned char source[] = "old file contents";
    // sizeof includes the terminating zero, so 18 bytes are hashed; the checks below must pass the
    // same length.
    Digest<16> right = Hash128(source, sizeof source);
    std::string message = "untouched";
    EXPECT_TRUE(CheckPatchSourceMD5(source, sizeof source, right, message));
    EXPECT_EQ(message, "untouched");

    Digest<16> wrong = Digest<16>::k_invalid;
    wrong = "00112233445566778899AABBCCDDEEFF";
    EXPECT_FALSE(CheckPatchSourceMD5(source, sizeof source, wrong, message));
    char actual[33];
    right.ToAscii(actual, sizeof actual);
    // The failure text replaces the earlier message and is not appended to it. It names the digest
    // passed in first, then the one computed from the source.
    EXPECT_EQ(message, "(MD5 mismatch: expected 0x00112233445566778899AABBCCDDEEFF, actual 0x" + std::string(actual) + ".)");
}
