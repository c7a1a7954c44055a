/*
 * Runs the prepatch parser on archives in a small container format of the tests' own. MakeArchive
 * writes the entries and appends an openssl signature, TestAccess splits such a file into a
 * TestArchive, and TestChecker compares the signature with the signed bytes. The parser does all
 * its work in its constructor, in the folder that holds the archive, so files, key, access and
 * checker must be in place before it is built. Access, checker and key are set for the whole
 * process; SetUp installs them and TearDown takes them away.
 */
#include "Shared/Glint/PrepatchParser.h"

#include "Corvenal/Util/Digest.h"
#include "Corvenal/Util/RSA.h"
#include "Platform/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

using Glint::PrepatchParser;

namespace {

// A test container: "name\nsize\n" and the bytes, for each file, then a
// 256-byte PKCS#1 signature (made by openssl) over the MD5 of all before it.
class TestArchive : public Glint::PrepatchArchive {
public:
    // Names are kept exactly as written, even "../escape.txt", so it is the parser that has to
    // refuse them.
    std::map<std::string, std::string> files;
    std::string signedPart;
    std::string signature;

    // An entry with no bytes still counts as found; false means that the name is not in the
    // archive, and out is then unchanged.
    bool LoadFile(const char* name, std::string& out) override
    {
        auto it = files.find(name);
        if (it == files.end())
            return false;
        out = it->second;
        return true;
    }
};

class TestAccess : public Glint::PrepatchArchiveAccess {
public:
    std::unique_ptr<Glint::PrepatchArchive> Open(const char* path) override
    {
        std::string data = TestSupport::ReadFile(path);
        // 256 bytes is the signature size of a 2048-bit key. A missing file reads as empty and
        // ends here too, which the parser reports as RESULT_OPEN_FAILED.
        if (data.size() < 256)
            return nullptr;
        auto archive = std::make_unique<TestArchive>();
        archive->signedPart = data.substr(0, data.size() - 256);
        archive->signature = data.substr(data.size() - 256);
        std::size_t pos = 0;
        const std::string& d = archive->signedPart;
        // For "a.txt\n1\na" the line ends are at a = 5 and b = 7, the size is 1, the content is
        // the byte at 8, and pos moves to 9, the end. Content is taken by its size, so line ends
        // inside it do no harm.
        while (pos < d.size()) {
            std::size_t a = d.find('\n', pos), b = d.find('\n', a + 1);
            // When a is npos, a + 1 wraps to 0 and b is meaningless, so a is tested first.
            if (a == std::string::npos || b == std::string::npos)
                return nullptr;
            std::size_t size = std::stoul(d.substr(a + 1, b - a - 1));
            archive->files[d.substr(pos, a - pos)] = d.substr(b + 1, size);
            pos = b + 1 + size;
        }
        return archive;
    }
};

// Verifies the openssl signature with the core's raw RSA.
class TestChecker : public Glint::PrepatchSignatureChecker {
public:
    // Gives 5 when the signature matches, 1 when it does not, and 0 when the tag or the key size
    // rules out a comparison.
    int Authenticate(Glint::PrepatchArchive& a, const Glint::PrepatchKey& key, const char* tag) override
    {
        // The cast holds because TestAccess, which makes nothing but TestArchive objects, is
        // installed together with this checker.
        auto& archive = static_cast<TestArchive&>(a);
        // An unset key has an empty modulus, so its size differs from the signature's 256 bytes
        // and the arithmetic below never sees it.
        if (std::strcmp(tag, "ARCHIVE") != 0 || archive.signature.size() != key.modulus.size())
            return 0;
        // Key and signature are stored with the highest byte first, while the RSA class takes the
        // lowest first. All three are reversed going in, and the result, which replaces s, is
        // reversed back.
        std::vector<uint8_t> n(key.modulus.rbegin(), key.modulus.rend());
        std::vector<uint8_t> e(key.exponent.rbegin(), key.exponent.rend());
        std::vector<uint8_t> s(archive.signature.rbegin(), archive.signature.rend());
        Corvenal::Crypt::RSA rsa;
        rsa.Prepare(n.data(), unsigned(n.size()), e.data(), unsigned(e.size()));
        rsa.Process(s.data(), unsigned(s.size()));
        std::reverse(s.begin(), s.end());
        // EMSA-PKCS1-v1_5 with the MD5 DigestInfo.
        static const uint8_t info[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                       0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
        Corvenal::Util::Digest<16> md5;
        Corvenal::Util::MD5::Hash(md5, archive.signedPart.data(), uint32_t(archive.signedPart.size()));
        // For 256 bytes the block is 0, 1, then 219 bytes of 0xff, a 0 at index 221, the 18 bytes
        // of info from 222 and the hash from 240.
        std::vector<uint8_t> expected(s.size(), 0xff);
        expected[0] = 0;
        expected[1] = 1;
        std::size_t tail = sizeof info + 16;
        expected[s.size() - tail - 1] = 0;
        std::copy(info, info + sizeof info, expected.end() - long(tail));
        std::copy(md5.m_data, md5.m_data + 16, expected.end() - 16);
        // Comparing the whole block, instead of looking for the hash in it, makes wrong padding
        // fail as well.
        return s == expected ? 5 : 1;
    }
};

// The modulus file ends with a line end behind its 512 digits. The loop needs a full pair, so that
// single character is dropped.
std::vector<uint8_t> FromHex(const std::string& hex)
{
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

class PrepatchTest : public ::testing::Test {
protected:
    // The key pair is made once and shared by the tests of this fixture, while each test gets its
    // own base folder.
    static void SetUpTestSuite()
    {
        s_keys = new TestSupport::TempFolder;
        std::string key = *s_keys / "key.pem";
        // The && passes on a failure of either openssl command, so one exit code covers both.
        std::string cmd = "openssl genrsa -out '" + key + "' 2048 2>/dev/null && openssl rsa -in '" + key +
                          "' -noout -modulus > '" + (*s_keys / "modulus") + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        std::string modulus = TestSupport::ReadFile(*s_keys / "modulus");
        s_key.modulus = FromHex(modulus.substr(modulus.find('=') + 1));
        s_key.exponent = {0x01, 0x00, 0x01};
        ASSERT_EQ(s_key.modulus.size(), 256u);
    }
    static void TearDownTestSuite() { delete s_keys; }

    void SetUp() override
    {
        // The parser code is handed the addresses of this fixture's members, so TearDown must
        // clear them before the fixture is destroyed.
        Glint::SetPrepatchArchiveAccess(&m_access);
        Glint::SetPrepatchSignatureChecker(&m_checker);
        Glint::SetPrepatchKey(s_key);
    }
    void TearDown() override
    {
        Glint::SetPrepatchArchiveAccess(nullptr);
        Glint::SetPrepatchSignatureChecker(nullptr);
        Glint::SetPrepatchKey({});
    }

    // Writes a signed archive beside the base folder's files.
    std::string MakeArchive(const std::map<std::string, std::string>& files)
    {
        std::string body;
        for (auto& [name, data] : files)
            body += name + "\n" + std::to_string(data.size()) + "\n" + data;
        std::string path = m_base / "update.tst";
        // openssl signs a file, so the body is written out first. Body and signature files are
        // removed afterwards, leaving just the archive and the test's own files.
        TestSupport::WriteFile(m_base / "body", body);
        std::string cmd = "openssl dgst -md5 -sign '" + (*s_keys / "key.pem") + "' -out '" + (m_base / "sig") + "' '" +
                          (m_base / "body") + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        TestSupport::WriteFile(path, body + TestSupport::ReadFile(m_base / "sig"));
        std::remove((m_base / "body").c_str());
        std::remove((m_base / "sig").c_str());
        return path;
    }

    // A bundle whose program writes a marker into the base folder.
    void MakeApp(const std::string& name, const std::string& marker)
    {
        // The program sits in Contents/MacOS under the bundle's own name, which is where "execute
        // Run.app" has to find it.
        std::string dir = m_base / (name + ".app/Contents/MacOS");
        std::filesystem::create_directories(dir);
        std::string exe = dir + "/" + name;
        TestSupport::WriteFile(exe, "#!/bin/sh\necho ran > '" + (m_base / marker) + "'\n");
        // WriteFile makes a plain file, and without the execute bits the script could not be
        // started.
        chmod(exe.c_str(), 0755);
    }

    static TestSupport::TempFolder* s_keys;
    static Glint::PrepatchKey s_key;
    TestSupport::TempFolder m_base;
    TestAccess m_access;
    TestChecker m_checker;
};

TestSupport::TempFolder* PrepatchTest::s_keys = nullptr;
Glint::PrepatchKey PrepatchTest::s_key;

} // namespace

TEST_F(PrepatchTest, RunsASignedList)
{
    // The installed program writes old-marker and the one in the archive new-marker, so the marker
    // that appears tells which of them ran.
    MakeApp("Run", "old-marker");
    TestSupport::WriteFile(m_base / "obsolete.dat", "old");
    std::string script = "#!/bin/sh\necho new > '" + (m_base / "new-marker") + "'\n";
    // Three lines must be passed over without an error: "Extract" with a capital letter is no
    // command, deleting a file that is not there counts as done, and the last line has no line end
    // and so is not carried out.
    std::string path = MakeArchive({
        {"prepatch.lst", "extract Data/new.txt\r\nExtract Data/ignored.txt\r\ndelete obsolete.dat\r\n"
                         "delete not-there.dat\r\nextract Run.app/Contents/MacOS/Run\r\nexecute Run.app\r\n"
                         "delete last-line-without-end"},
        {"Data/new.txt", "fresh"},
        {"Data/ignored.txt", "no"},
        {"Run.app/Contents/MacOS/Run", script},
    });
    TestSupport::WriteFile(m_base / "last-line-without-end", "stays");
    PrepatchParser parser(path, 0);
    EXPECT_EQ(parser.GetResult(), PrepatchParser::RESULT_DONE);
    EXPECT_EQ(parser.GetFailedItem(), "");
    EXPECT_EQ(parser.GetBaseFolder(), m_base.Path() + "/");
    EXPECT_EQ(TestSupport::ReadFile(m_base / "Data/new.txt"), "fresh");
    EXPECT_FALSE(std::filesystem::exists(m_base / "Data/ignored.txt"));
    EXPECT_FALSE(std::filesystem::exists(m_base / "obsolete.dat"));
    EXPECT_TRUE(std::filesystem::exists(m_base / "last-line-without-end"));
    // The extracted program kept its mode and ran.
    EXPECT_TRUE(TestSupport::WaitForFile(m_base / "new-marker"));
    EXPECT_FALSE(std::filesystem::exists(m_base / "old-marker"));
}

TEST_F(PrepatchTest, FlagsSkipEveryLine)
{
    TestSupport::WriteFile(m_base / "keep.dat", "x");
    std::string path = MakeArchive({{"prepatch.lst", "extract a.txt\r\ndelete keep.dat\r\nexecute none.app\r\n"},
                                    {"a.txt", "a"}});
    // 7 sets the three lowest bits, and all three kinds of line are skipped. Even "execute
    // none.app", which would fail if it were tried, leaves RESULT_DONE.
    PrepatchParser parser(path, 7);
    EXPECT_EQ(parser.GetResult(), PrepatchParser::RESULT_DONE);
    EXPECT_FALSE(std::filesystem::exists(m_base / "a.txt"));
    EXPECT_TRUE(std::filesystem::exists(m_base / "keep.dat"));
}

TEST_F(PrepatchTest, RefusesArchivesWithoutAGoodSignature)
{
    std::string path = MakeArchive({{"prepatch.lst", "extract a.txt\r\n"}, {"a.txt", "payload"}});
    std::string data = TestSupport::ReadFile(path);

    // Tampered content.
    std::string tampered = data;
    // The change keeps the length, so the container still splits correctly and only the signature
    // can fail.
    tampered[tampered.find("payload")] = 'P';
    TestSupport::WriteFile(m_base / "tampered.tst", tampered);
    PrepatchParser bad(m_base / "tampered.tst", 0);
    EXPECT_EQ(bad.GetResult(), PrepatchParser::RESULT_BAD_SIGNATURE);
    // When the archive as a whole is refused, the failed item is the archive's own path.
    EXPECT_EQ(bad.GetFailedItem(), m_base / "tampered.tst");

    // No key, then no checker: no valid signature either.
    Glint::SetPrepatchKey({});
    EXPECT_EQ(PrepatchParser(path, 0).GetResult(), PrepatchParser::RESULT_BAD_SIGNATURE);
    Glint::SetPrepatchKey(s_key);
    Glint::SetPrepatchSignatureChecker(nullptr);
    EXPECT_EQ(PrepatchParser(path, 0).GetResult(), PrepatchParser::RESULT_BAD_SIGNATURE);
    EXPECT_FALSE(std::filesystem::exists(m_base / "a.txt"));
    // Needed again for the last case: the signature is checked before the list is looked for, so
    // without a checker RESULT_NO_LIST could not be reached.
    Glint::SetPrepatchSignatureChecker(&m_checker);

    PrepatchParser missing(m_base / "none.tst", 0);
    EXPECT_EQ(missing.GetResult(), PrepatchParser::RESULT_OPEN_FAILED);
    EXPECT_EQ(missing.GetFailedItem(), m_base / "none.tst");

    std::string noList = MakeArchive({{"a.txt", "a"}});
    EXPECT_EQ(PrepatchParser(noList, 0).GetResult(), PrepatchParser::RESULT_NO_LIST);
}

TEST_F(PrepatchTest, FailingStepsStopTheList)
{
    struct Case {
        const char* list;
        int result;
        std::string item; // relative to the base folder when it starts with '/'
    };
    // A name missing from the archive is reported with the archive's path, an empty name with an
    // empty item, and a name that leaves the base folder exactly as the list wrote it. A backslash
    // counts as a separator in that check.
    const Case cases[] = {
        {"extract missing.txt\r\ndelete keep.dat\r\n", PrepatchParser::RESULT_EXTRACT_FAILED, "archive"},
        {"extract \r\n", PrepatchParser::RESULT_EXTRACT_FAILED, ""},
        {"execute \r\n", PrepatchParser::RESULT_EXECUTE_FAILED, ""},
        {"delete \r\n", PrepatchParser::RESULT_DELETE_FAILED, ""},
        {"execute Nothing.app\r\ndelete keep.dat\r\n", PrepatchParser::RESULT_EXECUTE_FAILED, "/Nothing.app"},
        // Names that would leave the base folder.
        {"extract ../escape.txt\r\n", PrepatchParser::RESULT_EXTRACT_FAILED, "../escape.txt"},
        {"extract /tmp/escape.txt\r\n", PrepatchParser::RESULT_EXTRACT_FAILED, "/tmp/escape.txt"},
        {"delete sub\\..\\..\\keep.dat\r\n", PrepatchParser::RESULT_DELETE_FAILED, "sub\\..\\..\\keep.dat"},
        {"execute ../Run.app\r\n", PrepatchParser::RESULT_EXECUTE_FAILED, "../Run.app"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        TestSupport::WriteFile(m_base / "keep.dat", "x");
        // The archive does hold entries under the two escaping names, so extracting them fails
        // because of the name and not because the entry is missing.
        std::string path = MakeArchive({{"prepatch.lst", c.list}, {"../escape.txt", "e"}, {"/tmp/escape.txt", "e"}});
        PrepatchParser parser(path, 0);
        EXPECT_EQ(parser.GetResult(), c.result);
        // "archive" becomes the archive's path and "/Nothing.app" gets the base folder in front.
        // "/tmp/escape.txt" also starts with a slash, but it contains "tmp" and is compared
        // unchanged.
        std::string item = c.item == "archive" ? path : c.item.rfind("/", 0) == 0 && c.item.find("tmp") == std::string::npos
                                                              ? m_base.Path() + c.item
                                                              : c.item;
        EXPECT_EQ(parser.GetFailedItem(), item);
        // In the cases with a second line, that line would delete keep.dat, so the file shows that
        // the list stopped at the failure.
        EXPECT_TRUE(std::filesystem::exists(m_base / "keep.dat"));
    }
    EXPECT_FALSE(std::filesystem::exists(m_base / "escape.txt"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(m_base.Path()).parent_path() / "escape.txt"));
}

TEST_F(PrepatchTest, NoProgramRunsAfterItsExtractionFailed)
{
    MakeApp("Run", "old-marker");
    // A file where a folder should be makes the extraction fail; the old
    // program would still start.
    std::string path = MakeArchive({{"prepatch.lst", "extract Run.app/Contents/MacOS/Run/part\r\nexecute Run.app\r\n"},
                                    {"Run.app/Contents/MacOS/Run/part", "new"}});
    PrepatchParser parser(path, 0);
    // The failed extraction does not end the list by itself here. The execute line is reached and
    // refused, and the result and item are those of that line.
    EXPECT_EQ(parser.GetResult(), PrepatchParser::RESULT_EXECUTE_FAILED);
    EXPECT_EQ(parser.GetFailedItem(), m_base / "Run.app");
    // There is no event to wait for when nothing should happen, so a program started wrongly gets
    // 300 ms to write its marker.
    usleep(300000);
    EXPECT_FALSE(std::filesystem::exists(m_base / "old-marker"));
}

TEST_F(PrepatchTest, LinksBelowTheBaseFolderAreNeverFollowed)
{
    // Another user's links: a folder we extract into, a file we replace, and
    // the folder of a file to delete.
    TestSupport::TempFolder outside;
    TestSupport::WriteFile(outside / "victim", "victim");
    TestSupport::WriteFile(outside / "keep.dat", "keep");
    // If this link were followed, new.txt would be written into the outside folder. It must be
    // replaced by a real folder instead.
    std::filesystem::create_directory_symlink(outside.Path(), m_base / "Data");
    std::filesystem::create_symlink(outside / "victim", m_base / "config.txt");
    std::filesystem::create_directory_symlink(outside.Path(), m_base / "Old");
    std::string path = MakeArchive({
        {"prepatch.lst", "extract Data/new.txt\r\nextract config.txt\r\ndelete Old/keep.dat\r\n"},
        {"Data/new.txt", "fresh"},
        {"config.txt", "ours"},
    });
    PrepatchParser parser(path, 0);
    // The delete below the Old link is passed over without an error: the result is still
    // RESULT_DONE although keep.dat stays.
    EXPECT_EQ(parser.GetResult(), PrepatchParser::RESULT_DONE);
    EXPECT_FALSE(std::filesystem::is_symlink(m_base / "Data"));
    EXPECT_EQ(TestSupport::ReadFile(m_base / "Data/new.txt"), "fresh");
    EXPECT_EQ(TestSupport::ReadFile(m_base / "config.txt"), "ours");
    // ReadFile follows links, so config.txt alone would read "ours" even if the text had gone
    // through the link. The victim's content rules that out.
    EXPECT_EQ(TestSupport::ReadFile(outside / "victim"), "victim");
    EXPECT_EQ(TestSupport::ReadFile(outside / "keep.dat"), "keep");
    EXPECT_FALSE(std::filesystem::exists(outside / "new.txt"));
}
