// The prepatch list on a real archive: written by the independent fixture
// writer, signed with a key of the test's own by the openssl command, opened
// and checked by the archive engine.
#include "Shared/Glint/PrepatchParser.h"

#include "Source/Packages/Kalvo/KalvoTestUtil.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>

using Glint::PrepatchKey;
using Glint::PrepatchParser;

namespace {

// Turns each pair of hex digits into one byte, first pair first. An odd last digit is dropped, and
// a pair that starts with no hex digit makes stoi throw.
std::vector<uint8_t> HexBytes(const std::string& hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

struct PrepatchEngine : testing::Test {
    KalvoTest::TempDir dir;
    // Initialised from dir, so dir must stay declared before it.
    std::string privatePem = dir.File("key.pem");
    PrepatchKey key;

    void SetUp() override
    {
        KalvoTest::RunCommand("openssl genrsa -out '" + privatePem + "' 2048 2>/dev/null");
        std::string modulus = KalvoTest::RunCommand("openssl rsa -in '" + privatePem + "' -noout -modulus");
        // openssl prints "Modulus=" and the digits. The text up to the equals sign goes first,
        // then the line end behind the digits.
        modulus = modulus.substr(modulus.find('=') + 1);
        while (!modulus.empty() && !std::isxdigit(static_cast<unsigned char>(modulus.back())))
            modulus.pop_back();
        key.modulus = HexBytes(modulus);
        // Big-endian 65537, the public exponent openssl genrsa uses by default.
        key.exponent = {0x01, 0x00, 0x01};
        Glint::SetPrepatchArchiveAccess(nullptr);
        Glint::SetPrepatchSignatureChecker(nullptr);
        Glint::SetPrepatchKey(key);
    }
    void TearDown() override { Glint::SetPrepatchKey(PrepatchKey{}); }

    // An archive holding the list and one payload file, signed for `tag`.
    std::string SignedArchive(const std::string& tag, const std::string& name = "prepatch.klv")
    {
        std::vector<uint8_t> plain = KalvoTest::WriteArchive(dir, R"({"version":1,"files":[
            {"name":"prepatch.lst","data":"extract Data/new.txt\r\n"},
            {"name":"Data\\new.txt","data":"fresh payload"}]})");
        std::string in = dir.File("fixture.klv");
        std::string out = dir.File(name);
        std::string signer =
            (std::filesystem::path(KALVO_FIXTURE_WRITER).parent_path() / "sign_fixture.py").string();
        KalvoTest::RunCommand("python3 '" + signer + "' '" + KALVO_CONSTANTS_HEADER + "' '" + privatePem + "' 0 " +
                              std::to_string(plain.size()) + " '" + tag + "' '" + in + "' '" + out + "'");
        return out;
    }
};

std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

TEST_F(PrepatchEngine, SignedArchiveRunsItsList)
{
    std::string archive = SignedArchive(PrepatchParser::k_signatureTag);
    PrepatchParser run(archive, 0);
    EXPECT_EQ(run.GetResult(), PrepatchParser::RESULT_DONE) << run.GetFailedItem();
    // The list's names are relative to the folder that holds the archive.
    EXPECT_EQ(Slurp(dir.File("Data/new.txt")), "fresh payload");
}

TEST_F(PrepatchEngine, RefusesTamperedUnsignedOrUnkeyedArchives)
{
    std::string good = SignedArchive(PrepatchParser::k_signatureTag);

    // One byte of the archive changed after signing.
    std::vector<uint8_t> bytes = KalvoTest::ReadAll(good);
    // Flipping a bit always changes the byte, whatever its value was.
    bytes[bytes.size() / 3] ^= 0x01;
    std::string tampered = dir.File("tampered.klv");
    // The unnamed stream is closed at the end of this statement, so the file is complete before a
    // parser opens it.
    std::ofstream(tampered, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());

    // Building the third case writes fixture.klv again, but unsigned as before, so the second case
    // still holds.
    struct Case {
        const char* what;
        std::string path;
        bool withKey;
    } cases[] = {
        {"tampered", tampered, true},
        {"unsigned", dir.File("fixture.klv"), true},
        {"signed for another tag", SignedArchive("OTHER", "other-tag.klv"), true},
        {"no key configured", good, false},
    };
    for (const Case& c : cases) {
        // The key must be set before the parser is built, because the constructor does all the
        // work.
        Glint::SetPrepatchKey(c.withKey ? key : PrepatchKey{});
        // A file left by an earlier case would make the check below fail for the wrong reason.
        // Removing a missing file is no error.
        std::filesystem::remove(dir.File("Data/new.txt"));
        PrepatchParser run(c.path, 0);
        EXPECT_EQ(run.GetResult(), PrepatchParser::RESULT_BAD_SIGNATURE) << c.what;
        EXPECT_FALSE(std::filesystem::exists(dir.File("Data/new.txt"))) << c.what;
    }
}
