/*
 * Checks name hashing, the block cipher and the derivation of file keys. Two tests format the
 * engine's results as text and compare them with what a separate writer prints for the same
 * inputs, so arguments and expected lines are built in one loop to keep their order equal. The
 * others test properties directly, such as case folding, length limits and untouched tail bytes.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Corvenal/Kalvo/Encrypt.h"
#include "Corvenal/Kalvo/Tables.h"
#include "KalvoTestUtil.h"

using namespace System_KLVEncrypt;

namespace {

// One line per name: four 8-digit hashes and one of 16 digits, 52 characters with the spaces.
// Order, padding and lower case matter, because the comparison is on text.
std::string EngineHashes(char const* name)
{
    char buf[128];
    std::snprintf(buf, sizeof buf, "%08x %08x %08x %08x %016llx", Hash(name, HashType::TableOffset),
                  Hash(name, HashType::NameA), Hash(name, HashType::NameB), Hash(name, HashType::FileKey),
                  static_cast<unsigned long long>(HashEntryTable::CalculateHash(name)));
    return buf;
}

std::string Hex(uint8_t const* p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

} // namespace

TEST(KalvoEncrypt, HashesMatchTheIndependentWriter)
{
    // Bytes of 0x80 and above must be taken unsigned; a long name checks the
    // HET cut at 259 bytes against the whole-name classic hashes.
    std::vector<std::string> const names = {"(listfile)", "Agent\\Agent.app\\Contents\\Info.plist",
                                            "caf\xC3\xA9.txt", "x", std::string(300, 'q')};
    std::string args, expected;
    for (auto const& name : names) {
        args += " '" + name + "'";
        // The newline goes between lines only, so the expected text has none at its end.
        expected += (expected.empty() ? "" : "\n") + EngineHashes(name.c_str());
    }
    EXPECT_EQ(expected, KalvoTest::RunWriter("hash" + args));
}

TEST(KalvoEncrypt, NamesFoldSlashAndCase)
{
    for (unsigned k = 0; k < 4; ++k)
        EXPECT_EQ(Hash("a/b.txt", HashType::HashKind(k)), Hash("A\\B.TXT", HashType::HashKind(k)));
    EXPECT_EQ(HashEntryTable::CalculateHash("a/b.txt"), HashEntryTable::CalculateHash("A\\B.TXT"));
    // With no characters to mix in, the hash is still its seed.
    EXPECT_EQ(Hash("", HashType::NameA), Corvenal::Kalvo::FormatConstants::k_hashSeedA);
    // 0x43 0x29 is 0xC3 0xA9 with the top bits cleared, so equal hashes would mean that bit is
    // being dropped.
    EXPECT_NE(Hash("\xC3\xA9", HashType::NameA), Hash("\x43\x29", HashType::NameA));
}

TEST(KalvoEncrypt, HetHashStopsAfter259Bytes)
{
    std::string a(259, 'n'), b = a + "tail", c = a + "other";
    EXPECT_EQ(HashEntryTable::CalculateHash(b.c_str()), HashEntryTable::CalculateHash(c.c_str()));
    EXPECT_EQ(HashEntryTable::CalculateHash(a.c_str()), HashEntryTable::CalculateHash(b.c_str()));
    EXPECT_NE(Hash(b.c_str(), HashType::NameA), Hash(c.c_str(), HashType::NameA));
}

TEST(KalvoEncrypt, CipherRoundTripsAndMatchesTheWriter)
{
    // Lengths 0 to 9 cover no word, whole words and left-over tails; the
    // writer's port catches a mixing register fed with the wrong word.
    std::string args, expected;
    uint8_t plain[64];
    for (unsigned i = 0; i < sizeof plain; ++i)
        plain[i] = static_cast<uint8_t>(0xA0 + i * 7);
    for (unsigned len : {0u, 1u, 3u, 4u, 5u, 8u, 9u, 64u}) {
        uint8_t work[64];
        std::memcpy(work, plain, sizeof work);
        Encrypt(work, len, 0xC0FFEE11u);
        // A zero length has no hex digits, so a dash holds its place in the argument list.
        args += " " + (len ? Hex(plain, len) : std::string("-"));
        // Length 0 contributes an empty first line, which is why the next length starts with a
        // newline. This works only while 0 leads the list.
        expected += (len ? "\n" : "") + Hex(work, len); // the first length is 0
        Decrypt(work, len, 0xC0FFEE11u);
        // Compares all 64 bytes, not just len, so a lasting change past the end also fails.
        EXPECT_EQ(0, std::memcmp(work, plain, sizeof work)) << len;
    }
    EXPECT_EQ(expected, KalvoTest::RunWriter("encrypt 0xC0FFEE11" + args));
}

// Ten bytes hold two whole 4-byte words; the last two bytes are left as they were.
TEST(KalvoEncrypt, TenBytesChangeOnlyTheFirstEight)
{
    uint8_t data[10], orig[10];
    for (int i = 0; i < 10; ++i)
        orig[i] = data[i] = static_cast<uint8_t>(i + 1);
    Encrypt(data, 10, 0x12345678u);
    EXPECT_NE(0, std::memcmp(data, orig, 4));
    EXPECT_NE(0, std::memcmp(data + 4, orig + 4, 4));
    EXPECT_EQ(0, std::memcmp(data + 8, orig + 8, 2));
}

TEST(KalvoEncrypt, FileKeyUsesTheBaseNameAndOptionalAdjustment)
{
    unsigned const plainKey = Hash("x.bin", HashType::FileKey);
    EXPECT_EQ(FileKey("dir\\x.bin", 0x1000, 77, Corvenal::Kalvo::k_blockEncrypted), plainKey);
    EXPECT_EQ(FileKey("other/x.bin", 0x2000, 99, Corvenal::Kalvo::k_blockEncrypted), plainKey);
    unsigned const flags = Corvenal::Kalvo::k_blockEncrypted | Corvenal::Kalvo::k_blockFixKey;
    // The third and fourth arguments count only with k_blockFixKey set: the position is added
    // first, then 77 is XORed in. Swapping these steps would generally give another key.
    EXPECT_EQ(FileKey("dir\\x.bin", 0x1000, 77, flags), (plainKey + 0x1000) ^ 77u);
    EXPECT_NE(FileKey("dir\\x.bin", 0x1000, 77, flags), FileKey("other\\x.bin", 0x2000, 77, flags));
    // Positions past 4 GiB take their low 32 bits.
    EXPECT_EQ(FileKey("x.bin", 0x100001000ull, 77, flags), (plainKey + 0x1000) ^ 77u);
}
