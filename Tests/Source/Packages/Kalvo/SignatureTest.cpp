// Archive signatures against trailers made by the openssl command with keys
// made by `openssl genrsa`, and the table of expected file digests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "Corvenal/ErrorStack.h"
#include "Corvenal/File.h"
#include "Corvenal/Kalvo/FormatConstants.h"
#include "Corvenal/Kalvo/Globals.h"
#include "Corvenal/Kalvo/Lookup.h"
#include "Corvenal/Kalvo/OpenArchive.h"
#include "Corvenal/Kalvo/SFile.h"
#include "Corvenal/Kalvo/Signature.h"
#include "KalvoTestUtil.h"

using namespace Corvenal::Kalvo;
using Corvenal::Util::Digest;

namespace {

// Walks the digits from the end, two at a time, so the lowest byte comes out first: "010203" gives
// 03, 02, 01. The digits must come in pairs, because the loop stops when fewer than two are left.
std::vector<uint8_t> HexLittleEndian(std::string hex)
{
    // Only the tail is trimmed, which takes off the newline that ends a command's output.
    // Separators between digits have to be gone before the call, or the pairs would shift.
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == ':' || hex.back() == ' '))
        hex.pop_back();
    std::vector<uint8_t> out;
    for (size_t i = hex.size(); i >= 2; i -= 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i - 2, 2), nullptr, 16)));
    return out;
}

void WriteBytes(std::string const& path, std::vector<uint8_t> const& bytes)
{
    // The stream is a temporary that closes at the end of this statement, so the bytes are written
    // out before a command or an open reads the file.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> ModulusOf(std::string const& privatePem)
{
    std::string modulus = KalvoTest::RunCommand("openssl rsa -in '" + privatePem + "' -noout -modulus");
    return HexLittleEndian(modulus.substr(modulus.find('=') + 1));
}

// One key pair for the whole suite, in every public form, with its numbers.
struct KeyPair {
    KalvoTest::TempDir dir;
    std::string privatePem;
    SignatureKey key;
    // Lowest byte first, like the numbers in key. It may carry a zero byte at the high end, so it
    // is passed on with its own size instead of a fixed 256.
    std::vector<uint8_t> privateExponent;

    KeyPair()
    {
        privatePem = dir.File("key.pem");
        KalvoTest::RunCommand("openssl genrsa -out '" + privatePem + "' 2048 2>/dev/null");
        key.modulus = ModulusOf(privatePem);
        // 65537, the public exponent genrsa uses unless told otherwise. Its bytes read the same in
        // both orders.
        key.exponent = {0x01, 0x00, 0x01};
        std::string const p = "'" + privatePem + "'";
        // Two encodings of the public key, each as PEM and as DER: -pubout gives the
        // SubjectPublicKeyInfo wrapper, -RSAPublicKey_out the bare PKCS#1 sequence.
        KalvoTest::RunCommand("openssl rsa -in " + p + " -pubout -out '" + dir.File("spki.pem") + "' 2>/dev/null");
        KalvoTest::RunCommand("openssl rsa -in " + p + " -pubout -outform DER -out '" + dir.File("spki.der") + "' 2>/dev/null");
        KalvoTest::RunCommand("openssl rsa -in " + p + " -RSAPublicKey_out -out '" + dir.File("pkcs1.pem") + "' 2>/dev/null");
        KalvoTest::RunCommand("openssl rsa -in " + p + " -RSAPublicKey_out -outform DER -out '" + dir.File("pkcs1.der") +
              "' 2>/dev/null");
        // The private exponent: the hex lines after "privateExponent:".
        std::string text = KalvoTest::RunCommand("openssl rsa -in " + p + " -noout -text 2>/dev/null");
        // The number stands between these two labels, on several lines with colons between the
        // bytes. The first label is 16 characters long, hence the 16 below. Keeping only hex
        // digits drops colons, spaces and line ends. The leading 00 that openssl prints when the
        // top bit is set becomes a zero byte at the high end and leaves the value alone.
        size_t from = text.find("privateExponent:");
        size_t to = text.find("prime1:");
        std::string hex;
        for (char ch : text.substr(from + 16, to - from - 16))
            if (std::isxdigit(static_cast<unsigned char>(ch)))
                hex.push_back(ch);
        privateExponent = HexLittleEndian(hex);
    }
};

// The pair is made on the first call, so a run that needs no key does not wait for openssl.
KeyPair& Keys()
{
    static KeyPair* s_keys = new KeyPair; // kept to the end: tests share it
    return *s_keys;
}

std::string SignerPath()
{
    return (std::filesystem::path(KALVO_FIXTURE_WRITER).parent_path() / "sign_fixture.py").string();
}

// Signs in[start, start + size) with the key (the suite's by default) and tag into out.
void Sign(std::string const& in, uint64_t start, uint64_t size, std::string const& tag, std::string const& out,
          std::string const& privatePem = {})
{
    // The quotes keep an empty tag as an argument of its own; without them the input path would
    // slide into its place.
    KalvoTest::RunCommand("python3 '" + SignerPath() + "' '" + KALVO_CONSTANTS_HEADER + "' '" +
                          (privatePem.empty() ? Keys().privatePem : privatePem) + "' " + std::to_string(start) + " " +
                          std::to_string(size) + " '" + tag + "' '" + in + "' '" + out + "'");
}

// The raw string keeps the doubled backslashes for the JSON reader, which turns them into single
// ones. The nested folders give the view test something to open one inside the other.
char const* k_spec = R"({"version":1,"files":[
    {"name":"Setup\\Agent\\agent.bin","data":"the agent program","repeat":900},
    {"name":"Setup\\readme.txt","data":"hello"}]})";

// Gives each test a fresh unsigned archive, in memory and as plain.klv, and no configured key.
// Signed makes a signed copy, Open lists the handle for closing, and Check runs the call that
// takes a key. A test that closes a handle itself must take it out of m_open.
class KalvoSignature : public testing::Test {
protected:
    void SetUp() override
    {
        // Null would let the environment variable choose the key, as
        // ConfiguredKeyFromSetterOrEnvironment shows, so tests start from an explicit empty key
        // instead.
        SignatureKey none;
        SetArchiveSignatureKey(&none);
        m_plain = KalvoTest::WriteArchive(m_dir, k_spec);
        WriteBytes(m_dir.File("plain.klv"), m_plain);
    }
    void TearDown() override
    {
        // Closes in list order, which is why the view test puts its views in front of the archive
        // they were opened from.
        for (HSARCHIVE a : m_open)
            SFileCloseArchive(a);
        SetArchiveSignatureKey(nullptr);
    }

    // The plain archive behind `prefix` junk bytes, signed for the tag.
    std::string Signed(std::string const& name, std::string const& tag, size_t prefix = 0)
    {
        std::vector<uint8_t> bytes(prefix, 0x5A);
        bytes.insert(bytes.end(), m_plain.begin(), m_plain.end());
        WriteBytes(m_dir.File("unsigned.klv"), bytes);
        // Start and size mark out the archive alone, so the junk in front of it stays outside the
        // signed range.
        Sign(m_dir.File("unsigned.klv"), prefix, m_plain.size(), tag, m_dir.File(name));
        return m_dir.File(name);
    }

    HSARCHIVE Open(std::string const& path)
    {
        HSARCHIVE a = nullptr;
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void. A failed open
        // returns null and is not listed for closing.
        EXPECT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &a)) << path;
        if (a)
            m_open.push_back(a);
        return a;
    }

    // The result of the check with the suite's key given outright.
    AuthResult Check(HSARCHIVE a, char const* tag)
    {
        // Starts as good so that a call which fails without writing the result is caught: it would
        // return false with r still good, and the comparison below would not hold.
        AuthResult r = k_authGood;
        auto const& k = Keys().key;
        bool ok = SFileAuthenticateArchiveEx(a, &r, k.modulus.data(), unsigned(k.modulus.size()), k.exponent.data(),
                                             unsigned(k.exponent.size()), tag);
        EXPECT_EQ(ok, r == k_authGood);
        return r;
    }

    KalvoTest::TempDir m_dir;
    std::vector<uint8_t> m_plain;
    std::vector<HSARCHIVE> m_open;
};

TEST_F(KalvoSignature, ReadsEveryPublicKeyForm)
{
    for (char const* name : {"spki.pem", "spki.der", "pkcs1.pem", "pkcs1.der"}) {
        SignatureKey key;
        ASSERT_TRUE(LoadSignatureKeyFile(Keys().dir.File(name).c_str(), key)) << name;
        EXPECT_EQ(key.modulus, Keys().key.modulus) << name;
        EXPECT_EQ(key.exponent, Keys().key.exponent) << name;
    }
    auto der = KalvoTest::ReadAll(Keys().dir.File("spki.der"));
    auto pem = KalvoTest::ReadAll(Keys().privatePem);
    auto const spki = KalvoTest::ReadAll(Keys().dir.File("spki.pem"));
    struct Bad {
        char const* what;
        std::vector<uint8_t> bytes;
    };
    // The cut DER keeps an outer length that counts the missing byte. The 0x84 entry announces
    // 0x7FFFFFFF content bytes and has three. The modulus 0x80 has its top bit set and no zero
    // byte before it, so DER reads it as -128. Sixty bytes of PEM hold the 27-byte header line and
    // 33 base64 characters, with no END line.
    std::vector<Bad> bad = {
        {"empty", {}},
        {"a private key", pem},
        {"cut DER", std::vector<uint8_t>(der.begin(), der.end() - 1)},
        {"DER with a trailing byte", [&] { auto d = der; d.push_back(0); return d; }()},
        {"a length past the end", {0x30, 0x84, 0x7F, 0xFF, 0xFF, 0xFF, 0x02, 0x01, 0x01}},
        {"a negative modulus", {0x30, 0x06, 0x02, 0x01, 0x80, 0x02, 0x01, 0x03}},
        {"PEM without its end", std::vector<uint8_t>(spki.begin(), spki.begin() + 60)},
    };
    for (auto const& b : bad) {
        SignatureKey key;
        EXPECT_FALSE(ParseSignatureKey(b.bytes.data(), b.bytes.size(), key)) << b.what;
        // A refused key must stay empty, so that no half-read number can be used for a check
        // later.
        EXPECT_TRUE(key.Empty()) << b.what;
    }
}

// Keys whose modulus has a small top byte sign and check like any other, and a
// signature plus the modulus (the same number modulo the modulus) is bad.
TEST_F(KalvoSignature, KeysOfEverySizeSignAndASignaturePlusTheModulusIsBad)
{
    struct Made {
        std::string label;
        std::string pem;
        SignatureKey key;
    };
    std::vector<Made> keys;
    // Leaves the exponent unset; it is filled in when the .pub file is loaded in the loop below.
    auto make = [&](std::string const& label, int bits) {
        Made m{label, m_dir.File(label + ".pem"), {}};
        KalvoTest::RunCommand("openssl genrsa -out '" + m.pem + "' " + std::to_string(bits) + " 2>/dev/null");
        KalvoTest::RunCommand("openssl rsa -in '" + m.pem + "' -pubout -out '" + m.pem + ".pub' 2>/dev/null");
        m.key.modulus = ModulusOf(m.pem);
        return m;
    };
    // About one 2048-bit key in eight has a top byte below 0x90.
    for (int attempt = 0; attempt < 400; ++attempt) {
        Made m = make("small-top-2048", 2048);
        // back() is the top byte. A full 2048-bit modulus has its top bit set, so the keys taken
        // here have 0x80 to 0x8F there.
        if (m.key.modulus.size() == 256 && m.key.modulus.back() < 0x90) {
            keys.push_back(m);
            break;
        }
    }
    // Later lines index keys by position, 1 for the 2047-bit key and 2 for the 3072-bit one, so
    // the test stops here if the search found nothing.
    ASSERT_EQ(keys.size(), 1u) << "no 2048-bit key with a small top byte";
    keys.push_back(make("2047", 2047));
    keys.push_back(make("3072", 3072));
    // 2047 bits still take 256 bytes, only with the top bit clear, so the byte count alone does
    // not tell this key from a 2048-bit one.
    EXPECT_EQ(keys[1].key.modulus.size(), 256u);
    EXPECT_LT(keys[1].key.modulus.back(), 0x80);
    EXPECT_EQ(keys[2].key.modulus.size(), 384u);

    WriteBytes(m_dir.File("unsigned.klv"), m_plain);
    for (auto& k : keys) {
        SCOPED_TRACE(k.label);
        // Replaces the modulus taken from openssl's output with the loaded one, so the checks
        // below use a key that went through the loader.
        ASSERT_TRUE(LoadSignatureKeyFile((k.pem + ".pub").c_str(), k.key));
        std::string const path = m_dir.File(k.label + ".klv");
        Sign(m_dir.File("unsigned.klv"), 0, m_plain.size(), "", path, k.pem);
        auto check = [&](std::string const& file) {
            HSARCHIVE a = Open(file);
            AuthResult r = k_authNotChecked;
            bool const ok = SFileAuthenticateArchiveEx(a, &r, k.key.modulus.data(), unsigned(k.key.modulus.size()),
                                                       k.key.exponent.data(), unsigned(k.key.exponent.size()), "");
            EXPECT_EQ(ok, r == k_authGood);
            return r;
        };
        EXPECT_EQ(check(path), k_authGood);

        auto const signedBytes = KalvoTest::ReadAll(path);
        // The trailer is four bytes of magic and a signature as long as the modulus: 260 bytes for
        // a 256-byte modulus, 388 for 384. The slicing below depends on it.
        ASSERT_EQ(signedBytes.size(), m_plain.size() + 4 + k.key.modulus.size());
        size_t const n = k.key.modulus.size();
        std::vector<uint8_t> signature(signedBytes.begin() + m_plain.size() + 4, signedBytes.end());

        // Signature + modulus, when it still fits the trailer.
        std::vector<uint8_t> sum(n);
        // Adds from the lowest byte up. For example 0xF0 + 0x20 is 0x110: 0x10 is stored and 1
        // carried on. A carry left after the last byte means the sum needs n + 1 bytes and cannot
        // go into the trailer.
        unsigned carry = 0;
        for (size_t i = 0; i < n; ++i) {
            unsigned const v = signature[i] + k.key.modulus[i] + carry;
            sum[i] = static_cast<uint8_t>(v);
            carry = v >> 8;
        }
        // The signature is below the modulus, so the sum is below 2^2048 and fits 256 bytes. This
        // key makes sure that the forged case runs at least once; for the full-width keys it
        // depends on the signature.
        if (k.label == "2047") {
            ASSERT_EQ(carry, 0u); // a modulus below 2^2047 always leaves room
        }
        if (carry == 0) {
            // Raising signature + modulus to the exponent leaves the same remainder as the
            // signature itself, so the recovered block would match. Only comparing the signature
            // with the modulus can tell the two apart.
            auto forged = signedBytes;
            std::copy(sum.begin(), sum.end(), forged.begin() + static_cast<long>(m_plain.size() + 4));
            WriteBytes(m_dir.File(k.label + "-plus.klv"), forged);
            EXPECT_EQ(check(m_dir.File(k.label + "-plus.klv")), k_authBad);
            EXPECT_FALSE(SSignatureVerify(forged.data(), unsigned(forged.size()), k.key.modulus.data(), unsigned(n),
                                          k.key.exponent.data(), unsigned(k.key.exponent.size())));
        }
        EXPECT_TRUE(SSignatureVerify(signedBytes.data(), unsigned(signedBytes.size()), k.key.modulus.data(),
                                     unsigned(n), k.key.exponent.data(), unsigned(k.key.exponent.size())));
    }
}

// A modulus too small for the signature block is refused when the key is read.
TEST_F(KalvoSignature, AKeyThatCannotSignIsRefusedAtLoad)
{
    // PKCS#1 DER: a 16-byte modulus and the exponent 65537.
    std::vector<uint8_t> der = {0x30, 0x18, 0x02, 0x11, 0x00};
    // Sixteen bytes, 0xC1 to 0xD0. The 0x00 already in front keeps the integer positive. The
    // contents are 2 + 17 and 2 + 3 bytes, which make the 24 (0x18) of the outer length, and the
    // outer header brings the total to 26. The encoding is well formed, so only the small modulus
    // is left as a cause for the refusal.
    for (int i = 0; i < 16; ++i)
        der.push_back(static_cast<uint8_t>(0xC1 + i));
    der.insert(der.end(), {0x02, 0x03, 0x01, 0x00, 0x01});
    ASSERT_EQ(der.size(), 26u);
    SignatureKey key;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ParseSignatureKey(der.data(), der.size(), key));
    std::string const err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot check signatures"), std::string::npos) << err;
    EXPECT_TRUE(key.Empty());
    // The modulus of the suite's key passes, one with a zero top byte does not.
    EXPECT_TRUE(SignatureBlockFitsModulus(Keys().key.modulus.data(), Keys().key.modulus.size()));
    auto zeroTop = Keys().key.modulus;
    // The vector keeps its 256 bytes while the highest two become zero, so a test of the length
    // alone would let this modulus pass.
    zeroTop.back() = 0;
    zeroTop[zeroTop.size() - 2] = 0;
    EXPECT_FALSE(SignatureBlockFitsModulus(zeroTop.data(), zeroTop.size()));
}

TEST_F(KalvoSignature, SignedArchiveChecksGoodAndTagCounts)
{
    HSARCHIVE plainTag = Open(Signed("a.klv", ""));
    HSARCHIVE archiveTag = Open(Signed("b.klv", "ARCHIVE"));
    EXPECT_EQ(Check(plainTag, nullptr), k_authGood);
    // A null tag and an empty one mean the same.
    EXPECT_EQ(Check(plainTag, ""), k_authGood);
    EXPECT_EQ(Check(archiveTag, "ARCHIVE"), k_authGood);

    // Cleared first, so the error read below comes from the failing check. The wrong tag differs
    // from the right one in its last letter alone.
    SFileSetLastError(k_errorNone);
    EXPECT_EQ(Check(archiveTag, "ARCHIVf"), k_authBad);
    EXPECT_EQ(SFileGetLastError(), k_errorNotAuthenticated);
    auto* top = Corvenal::File::GetLastErrorStack();
    ASSERT_NE(top, nullptr);
    EXPECT_STREQ(top->text, "SFileAuthenticateArchiveEx - SFILE_ERROR_NOT_AUTHENTICATED");
    EXPECT_EQ(top->category, 4);
    // A signature checked with a tag it was not made for is bad, not unchecked.
    EXPECT_EQ(Check(plainTag, "ARCHIVE"), k_authBad);
}

TEST_F(KalvoSignature, ConfiguredKeyFromSetterOrEnvironment)
{
    HSARCHIVE a = Open(Signed("a.klv", ""));
    // Starts as bad so that the change to k_authNotChecked is seen to come from the call.
    AuthResult r = k_authBad;
    // No key configured: nothing is checked.
    EXPECT_FALSE(SFileAuthenticateArchive(a, &r));
    EXPECT_EQ(r, k_authNotChecked);
    r = k_authBad;
    EXPECT_FALSE(SFileAuthenticateArchiveEx(a, &r, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(r, k_authNotChecked);

    SetArchiveSignatureKey(&Keys().key);
    EXPECT_TRUE(SFileAuthenticateArchive(a, &r));
    EXPECT_EQ(r, k_authGood);
    EXPECT_TRUE(SFileAuthenticateArchive(a, nullptr));

    // Null drops the key set above and lets the environment variable decide, so it has to come
    // before the calls that rely on the variable.
    SetArchiveSignatureKey(nullptr);
    setenv(k_signatureKeyVariable, Keys().dir.File("spki.pem").c_str(), 1);
    EXPECT_TRUE(SFileAuthenticateArchive(a, &r));
    EXPECT_EQ(r, k_authGood);
    // The key loaded a moment ago must not linger: once the variable names a file that cannot be
    // read, there is no key.
    setenv(k_signatureKeyVariable, m_dir.File("missing.pem").c_str(), 1);
    EXPECT_FALSE(SFileAuthenticateArchive(a, &r));
    EXPECT_EQ(r, k_authNotChecked);
    // Also keeps the variable from reaching later tests in the same process.
    unsetenv(k_signatureKeyVariable);
    EXPECT_FALSE(SFileAuthenticateArchive(a, &r));
    EXPECT_EQ(r, k_authNotChecked);

    // Half a key is no key.
    auto const& k = Keys().key;
    r = k_authBad;
    EXPECT_FALSE(SFileAuthenticateArchiveEx(a, &r, k.modulus.data(), 256, nullptr, 0, ""));
    EXPECT_EQ(r, k_authNotChecked);
    r = k_authBad;
    EXPECT_FALSE(SFileAuthenticateArchiveEx(a, &r, nullptr, 0, k.exponent.data(), 3, ""));
    EXPECT_EQ(r, k_authNotChecked);
}

TEST_F(KalvoSignature, DamageMakesItBadAndAMissingTrailerUnchecked)
{
    auto const good = KalvoTest::ReadAll(Signed("good.klv", ""));
    size_t const end = m_plain.size();
    struct Case {
        char const* what;
        size_t keep;             // bytes kept of the signed file
        std::vector<size_t> xor1; // positions flipped
        AuthResult expected;
    };
    // The magic starts at end, and the signature four bytes later with its lowest byte first.
    // Damage inside a complete trailer is bad, even in the magic. A file that stops before the
    // trailer is complete, such as after 259 of its 260 bytes, is unchecked.
    std::vector<Case> cases = {
        {"untouched", good.size(), {}, k_authGood},
        {"a stored byte", good.size(), {100}, k_authBad},
        {"the archive's last byte", good.size(), {end - 1}, k_authBad},
        {"the magic", good.size(), {end}, k_authBad},
        {"the signature's low byte", good.size(), {end + 4}, k_authBad},
        {"the signature's top byte", good.size(), {good.size() - 1}, k_authBad},
        {"a short trailer", good.size() - 1, {}, k_authNotChecked},
        {"no trailer", end, {}, k_authNotChecked},
    };
    int i = 0;
    for (auto const& c : cases) {
        std::vector<uint8_t> bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(c.keep));
        for (size_t at : c.xor1)
            bytes[at] ^= 0x01;
        // Each case gets a new file name, because the earlier archives stay open until TearDown.
        std::string const path = m_dir.File("case" + std::to_string(i++) + ".klv");
        WriteBytes(path, bytes);
        HSARCHIVE a = Open(path);
        ASSERT_NE(a, nullptr) << c.what;
        EXPECT_EQ(Check(a, ""), c.expected) << c.what;
    }

    // The plain check reports a bad signature as unchecked, with the error.
    std::vector<uint8_t> bytes = good;
    bytes[100] ^= 0x01;
    WriteBytes(m_dir.File("bad.klv"), bytes);
    HSARCHIVE bad = Open(m_dir.File("bad.klv"));
    // Without a configured key the result would be unchecked too, so the error code read below is
    // what shows that the signature was looked at.
    SetArchiveSignatureKey(&Keys().key);
    SFileSetLastError(k_errorNone);
    AuthResult r = k_authGood;
    EXPECT_FALSE(SFileAuthenticateArchive(bad, &r));
    EXPECT_EQ(r, k_authNotChecked);
    EXPECT_EQ(SFileGetLastError(), k_errorNotAuthenticated);
    EXPECT_STREQ(Corvenal::File::GetLastErrorStack()->text,
                 "SFileAuthenticateArchiveCrypto - SFILE_ERROR_NOT_AUTHENTICATED");
}

TEST_F(KalvoSignature, ArchiveInsideAFileAndViewsOfIt)
{
    // The archive starts at 1024: the digest covers it alone and the trailer
    // follows its end, with other bytes after that.
    std::string const path = Signed("inner.klv", "", 1024);
    auto bytes = KalvoTest::ReadAll(path);
    // Leaves the trailer in the middle of the file, where counting back from the file's end would
    // miss it.
    bytes.insert(bytes.end(), 3000, 0xEE);
    WriteBytes(path, bytes);
    HSARCHIVE a = Open(path);
    EXPECT_EQ(Check(a, ""), k_authGood);

    HSARCHIVE view = nullptr;
    // The signature was made over the whole archive, so a good answer for a view of one folder
    // means that the archive behind it was checked.
    ASSERT_TRUE(SFileOpenArchiveView(a, "Setup\\", 0, &view));
    // In front, so that a view is closed before its parent; after the second insert the order is
    // inner, view, archive.
    m_open.insert(m_open.begin(), view);
    EXPECT_EQ(Check(view, ""), k_authGood);
    HSARCHIVE inner = nullptr;
    ASSERT_TRUE(SFileOpenArchiveView(view, "Agent", 0, &inner));
    m_open.insert(m_open.begin(), inner);
    EXPECT_EQ(Check(inner, ""), k_authGood);
}

TEST_F(KalvoSignature, UncheckedArchives)
{
    HSARCHIVE a = Open(Signed("a.klv", ""));
    ARCHIVEREC* rec = GetArchivePtr(a, false);
    // Stands in for an archive with unsaved changes. While the hook returns true the check answers
    // unchecked, and the same handle is good again once the hook is gone.
    rec->pendingChanges = [](ARCHIVEREC*) { return true; };
    EXPECT_EQ(Check(a, ""), k_authNotChecked);
    rec->pendingChanges = nullptr;
    EXPECT_EQ(Check(a, ""), k_authGood);

    HSARCHIVE folder = nullptr;
    // A directory opened as an archive is no single file that a trailer could follow.
    ASSERT_TRUE(SFileOpenArchive(m_dir.Path().c_str(), 0, 0, &folder));
    m_open.push_back(folder);
    EXPECT_EQ(Check(folder, ""), k_authNotChecked);

    HSARCHIVE closed = Open(Signed("c.klv", ""));
    // Drops the handle that Open has just added, since it is closed by hand here and TearDown
    // would close it a second time.
    m_open.pop_back();
    SFileCloseArchive(closed);
    SFileSetLastError(k_errorNone);
    EXPECT_EQ(Check(closed, ""), k_authNotChecked);
    EXPECT_EQ(SFileGetLastError(), k_errorInvalidHandle);
}

TEST_F(KalvoSignature, StreamGivesOneAnswerForAnyPieces)
{
    auto const good = KalvoTest::ReadAll(Signed("good.klv", ""));
    std::vector<uint8_t> bad = good;
    bad[60] ^= 0x80;
    auto const& k = Keys().key;
    // The cast gives both list elements one type: good is const and bad is not, so their addresses
    // differ in type.
    for (std::vector<uint8_t> const* bytes : {&good, static_cast<std::vector<uint8_t> const*>(&bad)}) {
        bool const expected = bytes == &good;
        EXPECT_EQ(SSignatureVerify(bytes->data(), unsigned(bytes->size()), k.modulus.data(), 256, k.exponent.data(), 3),
                  expected);
        // The stream is not told the total length, so it cannot know where the trailer starts
        // until the data ends. Sizes 259, 260 and 261 lie around the trailer's length, where the
        // split between held and hashed bytes is easiest to get wrong.
        for (size_t piece : {size_t(1), size_t(7), size_t(259), size_t(260), size_t(261), bytes->size()}) {
            SSignatureData* s = nullptr;
            ASSERT_TRUE(SSignatureVerifyStream_Begin(&s, 256, 3));
            EXPECT_EQ(SSignatureVerifyStream_GetSignatureLength(s), 260u);
            for (size_t at = 0; at < bytes->size(); at += piece)
                SSignatureVerifyStream_ProvideData(s, bytes->data() + at,
                                                   unsigned(std::min(piece, bytes->size() - at)));
            // Begin took only the lengths of the modulus and exponent; their bytes arrive here,
            // after the data.
            EXPECT_EQ(SSignatureVerifyStream_Finish(s, k.modulus.data(), k.exponent.data()), expected) << piece;
        }
    }
    // Shorter than a trailer, or bytes after the trailer: no signature.
    std::vector<uint8_t> shortBuffer(good.end() - 259, good.end());
    EXPECT_FALSE(SSignatureVerify(shortBuffer.data(), 259, k.modulus.data(), 256, k.exponent.data(), 3));
    auto longer = good;
    // One more byte shifts the last 260, so they no longer begin at the magic.
    longer.push_back(0);
    EXPECT_FALSE(SSignatureVerify(longer.data(), unsigned(longer.size()), k.modulus.data(), 256, k.exponent.data(), 3));

    SSignatureData* s = nullptr;
    EXPECT_FALSE(SSignatureVerifyStream_Begin(&s, 0, 3));
    // In 32 bits 0xFFFFFFFF + 4 wraps to 3, so a trailer length worked out from this size would be
    // tiny. Begin must refuse it and leave s null.
    EXPECT_FALSE(SSignatureVerifyStream_Begin(&s, 0xFFFFFFFFu, 3));
    EXPECT_EQ(s, nullptr);
    ASSERT_TRUE(SSignatureVerifyStream_Begin(&s, 256, 3));
    SSignatureNoVerifyStream_Finish(s);
}

TEST_F(KalvoSignature, GeneratedTrailerMatchesOpenssl)
{
    auto const good = KalvoTest::ReadAll(Signed("good.klv", "tag"));
    std::vector<uint8_t> archive(m_plain);
    // The digest covers the archive's bytes and then the tag's characters, with no separator or
    // closing zero.
    archive.insert(archive.end(), {'t', 'a', 'g'});
    Digest<20> digest;
    Corvenal::Util::SHA1::Hash(digest, archive.data(), unsigned(archive.size()));
    Corvenal::Util::Buffer<0> trailer;
    auto const& keys = Keys();
    ASSERT_TRUE(SSignatureGenerate(digest, keys.key.modulus.data(), 256, keys.privateExponent.data(),
                                   unsigned(keys.privateExponent.size()), trailer));
    ASSERT_EQ(trailer.Count(), 260u);
    // An exact comparison works because the same key and digest must give the same signature each
    // time.
    EXPECT_EQ(std::vector<uint8_t>(trailer.Ptr(), trailer.Ptr() + 260),
              std::vector<uint8_t>(good.end() - 260, good.end()));
}

TEST_F(KalvoSignature, SigningKeyIsKeptThenWipedAndReleaseFails)
{
    std::vector<uint8_t> secret(200, 0xA7);
    // Destroyed in place, its inline bytes are left for us to look at.
    alignas(DigitalSignatureKey) unsigned char storage[sizeof(DigitalSignatureKey)];
    auto* key = new (storage) DigitalSignatureKey(secret.data(), 16, secret.data(), 200, secret.data(), 100, "t");
    EXPECT_EQ(key->second.Count(), 200u);
    EXPECT_EQ(key->tag, "t");
    key->~DigitalSignatureKey();
    // The three parts given to the constructor are 16, 200 and 100 bytes long, so any of them left
    // in the storage would hold this run of 16. std::search returns the end pointer when it finds
    // nothing.
    EXPECT_EQ(std::search(storage, storage + sizeof storage, secret.begin(), secret.begin() + 16),
              storage + sizeof storage);

    HSARCHIVE a = Open(m_dir.File("plain.klv"));
    EXPECT_TRUE(SFileSignArchive(a, secret.data(), 16, secret.data(), 200, secret.data(), 3, "tag"));
    EXPECT_TRUE(SFileSignArchive(a, secret.data(), 16, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_NE(GetArchivePtr(a, false)->signingKey, nullptr);
    // The test closes the archive itself, so TearDown must not find it in the list.
    m_open.clear();
    EXPECT_FALSE(SFileCloseArchive(a)); // not signed at the close
    // The same call succeeded before the close, so its failure shows that the handle is gone even
    // though the close returned false.
    EXPECT_FALSE(SFileSignArchive(a, secret.data(), 16, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_FALSE(System_KLVSignature::SignFileRSA(nullptr));
    EXPECT_FALSE(System_KLVSignature::SignFileCryptoAPI(nullptr));
}

TEST_F(KalvoSignature, FileSignaturesByName)
{
    HSARCHIVE a = Open(m_dir.File("plain.klv"));
    Digest<16> md5{}, other{};
    md5.m_data[0] = 0x11;
    other.m_data[0] = 0x22;
    auto& table = GetSignatureHashTable();

    // Names match without regard to case, and the forward slash finds a file that the archive
    // stores with a backslash.
    EXPECT_TRUE(SetFileSignature("setup/README.TXT", md5));
    Digest<16> got{};
    EXPECT_TRUE(table.GetEntry("SETUP/readme.txt", &got));
    EXPECT_EQ(got, md5);
    // Set again: the entry is replaced.
    EXPECT_TRUE(SetFileSignature("Setup/readme.txt", other));
    EXPECT_TRUE(table.GetEntry("setup/readme.txt", &got));
    EXPECT_EQ(got, other);

    ARCHIVEREC* rec = nullptr;
    unsigned block = 0;
    ASSERT_EQ(GetFileBlockEntry(a, "Setup\\readme.txt", Digest<16>{}, 0, nullptr, &rec, &block, nullptr),
              k_lookupInArchive);
    // Setting a signature does more than fill the table: it also marks the file's block entry.
    EXPECT_TRUE(rec->GetBlockEntry(block).md5Check);
    // Gives back the reference that came with rec, once the block entry has been read.
    RemoveInternalArchiveRef(rec);

    EXPECT_FALSE(SetFileSignature("Setup\\missing.txt", md5));
    EXPECT_STREQ(Corvenal::File::GetLastErrorStack()->text, "SetFileSignature - GetFileBlockEntry returns 0");
    // A refused name must leave nothing in the table. Passing null asks only whether the entry
    // exists.
    EXPECT_FALSE(table.GetEntry("setup\\missing.txt", nullptr));

    // Names are cut to 259 characters.
    std::string const longName(300, 'x');
    // 300 letters and their first 259 make the same entry, so the second AddEntry fails as a
    // duplicate. SetFileSignature replaces an entry, AddEntry does not.
    EXPECT_TRUE(table.AddEntry(longName.c_str(), md5));
    EXPECT_FALSE(table.AddEntry(longName.substr(0, 259).c_str(), md5));
    EXPECT_TRUE(table.GetEntry(std::string(259, 'X').c_str(), nullptr));
    EXPECT_TRUE(table.DelEntry(longName.c_str()));
    EXPECT_FALSE(table.DelEntry(longName.c_str()));
    // The table outlives the test, so the entry set above is taken out again.
    EXPECT_TRUE(table.DelEntry("setup/readme.txt"));
}

} // namespace
