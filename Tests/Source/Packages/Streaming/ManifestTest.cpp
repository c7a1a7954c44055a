/*
 * Feeds small manifest texts to the process-wide ManifestInfo and checks what can be looked up
 * afterwards. Most cases go through Load, which replaces the instance, parses a buffer and
 * finalizes the items; the include and network cases call Initialize on a path or URL instead.
 * Lookups go through ManifestInfo::Get, so they see the instance left by the latest load. Failures
 * are told apart by text on the error stack, which has to be cleared before the call under test.
 */
#include "StreamingTestUtil.h"

#include "Corvenal/Streaming/FileManifest.h"
#include "Corvenal/Streaming/Transport.h"
#include "Corvenal/Util/Digest.h"

#include <gtest/gtest.h>

namespace S = Corvenal::Streaming;
namespace M = Corvenal::Streaming::Manifests;
using namespace StreamTest;

namespace {

struct ManifestTest : ::testing::Test {
    void TearDown() override { S::ManifestInfo::Shutdown(); }
    // Shutdown followed by Get gives an instance without the items of an earlier load. Treat item
    // pointers and ManifestInfo references taken before the call as stale.
    S::ManifestInfo& Fresh()
    {
        S::ManifestInfo::Shutdown();
        return *S::ManifestInfo::Get();
    }
    // Finalizing runs only if the parse succeeded, so a false result does not say which of the two
    // steps refused the text.
    bool Load(const std::string& text)
    {
        S::ManifestInfo& m = Fresh();
        return m.ReadDirectFileFromBuffer(text.data(), static_cast<int>(text.size())) && m.FinalizeManifestItems();
    }
    const M::FileItem* File(const std::string& id) { return S::ManifestInfo::Get()->GetFileItemById(id.c_str()); }
    TestSupport::TempFolder tmp;
};

TEST_F(ManifestTest, LinesKeysAndValues)
{
    std::string path = tmp / "a.bin";
    // The text mixes leading blanks, tabs, CRLF, empty lines and an upper-case key. The server
    // "two" is listed as valid but defined nowhere, and the load must still succeed.
    ASSERT_TRUE(Load("  file \t=  " + path + " \t\r\n\r\n name=a.bin\nSIZE = 1234\t\n"
                     "fileversion=7\nflags=2\nvalidserver=one\nvalidserver=two\n"
                     "server=one\nlocation=http://h/x=y=http://host:1/\nmaxretry=3\n\n"
                     "parameter=p\nvalue=  v w  \n"));
    const M::FileItem* f = File(path);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::string(f->identifier.c_str()), path);
    EXPECT_EQ(f->name, "a.bin");
    EXPECT_EQ(f->size, 1234);
    EXPECT_EQ(f->GetItemVersion(), 7);
    EXPECT_EQ(f->flags, 2);
    EXPECT_EQ(f->validServers.size(), 2u);
    // The file is found both by its identifier and by the key GetInode makes from its path, and
    // both lookups must reach the same object.
    EXPECT_EQ(S::ManifestInfo::Get()->GetFileItem(System_File::GetInode(path.c_str())), f);
    // The value is what follows the last "=".
    EXPECT_EQ(S::ManifestInfo::Get()->GetServerItem("one")->location, "http://host:1/");
    // Blanks around the value are cut while the one inside stays: "  v w  " becomes "v w".
    EXPECT_EQ(S::ManifestInfo::Get()->GetParameter("p"), "v w");
    // The address differs from the manifest's location in letter case and still matches it, giving
    // that server's maxretry of 3. The next check uses a host no server has and gets 2.
    EXPECT_EQ(S::ManifestInfo::Get()->GetServerItemMaxRetry("HTTP://HOST:1/a.bin", System_File::GetInode(path.c_str())), 3);
    EXPECT_EQ(S::ManifestInfo::Get()->GetServerItemMaxRetry("http://other/a.bin", System_File::GetInode(path.c_str())), 2);
}

TEST_F(ManifestTest, ReadFailures)
{
    struct Case {
        // A null error means only the result is checked, not that the error stack is empty.
        const char* text;
        bool ok;
        const char* error;
    };
    // The same unknown transportitem is refused after "version=2" but accepted without a version
    // line, while unknown path and timeslotid names are refused without one. A "name" line with no
    // item before it fails, and an empty manifest is valid.
    const Case cases[] = {
        {"version=1\n", false, nullptr},
        {"just text\n", false, "GetItemTag failed"},
        {"name=x\n", false, "Tag Parsing failed"},
        {"version=2\nfile=/tmp/q\nsize=5\ntransportitem=none\n", false, nullptr},
        {"file=/tmp/q\nsize=5\ntransportitem=none\n", true, nullptr},
        {"file=/tmp/q\nsize=5\npath=nowhere\n", false, nullptr},
        {"server=s\ntimeslotid=nope\n", false, nullptr},
        {"file=/tmp/q\nsize=-5\n", false, nullptr},
        {"", true, nullptr},
    };
    // The path comes to 5 + 1030 + 6 = 1041 characters.
    const std::string tooLong = "file=/tmp/" + std::string(1030, 'd') + "/a.bin\nsize=5\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Clears what earlier cases left, so that a text found below belongs to this one.
        Corvenal::File::SetLastErrorStack(nullptr);
        EXPECT_EQ(Load(c.text), c.ok);
        if (c.error) {
            EXPECT_TRUE(StackHasText(c.error));
        }
    }
    // A file whose path cannot be made absolute has no key of its own.
    Corvenal::File::SetLastErrorStack(nullptr);
    EXPECT_FALSE(Load(tooLong));
    EXPECT_TRUE(StackHasText("file name has no local path"));
    // A loaded entry whose transport is missing has none.
    ASSERT_TRUE(Load("file=/tmp/q\nsize=5\ntransportitem=none\n"));
    EXPECT_EQ(File("/tmp/q")->transport, nullptr);
}

TEST_F(ManifestTest, TimeSlotsByTimeOfDay)
{
    // Expected times come from ParseTimeOfDay, which keeps them in the unit GetUsage takes. The
    // parts are not padded, so at(2, 0) parses "2:0".
    auto at = [](int h, int m) { return M::ParseTimeOfDay((std::to_string(h) + ":" + std::to_string(m)).c_str()); };
    struct Case {
        std::vector<std::tuple<const char*, const char*, int>> slots;
        std::vector<std::pair<long long, int>> expect; // time, usage
    };
    // A slot includes its start and excludes its end: with 22:00 to 2:00 at 50, 1:59 gives 50 and
    // 2:00 gives 100. Times no slot covers give 100.
    const Case cases[] = {
        // Wrapping past midnight.
        {{{"22:00", "2:00", 50}}, {{at(0, 0), 50}, {at(1, 59), 50}, {at(2, 0), 100}, {at(21, 59), 100}, {at(22, 0), 50}}},
        // Start equal to end: all day.
        {{{"5:00", "5:00", 20}}, {{at(0, 0), 20}, {at(12, 0), 20}, {at(23, 59), 20}}},
        // After an inserted slot the usage in force before it continues.
        {{{"0:00", "0:00", 100}, {"10:00", "12:00", 30}, {"3:00", "5:00", 50}},
         {{at(2, 0), 100}, {at(4, 0), 50}, {at(6, 0), 100}, {at(11, 0), 30}, {at(13, 0), 100}}},
        // Two slots given out of order.
        {{{"12:00", "14:00", 10}, {"8:00", "9:00", 70}},
         {{at(7, 0), 100}, {at(8, 30), 70}, {at(10, 0), 100}, {at(13, 0), 10}, {at(15, 0), 100}}},
    };
    for (const Case& c : cases) {
        std::string text = "server=s\nlocation=http://x/\n";
        int n = 0;
        // Key lines belong to the item opened last, so the server's slot ids must all come before
        // the first "timeslot" line. They name slots that are defined only further down.
        for (std::size_t i = 0; i < c.slots.size(); ++i)
            text += "timeslotid=t" + std::to_string(i) + "\n";
        n = 0;
        for (auto& [start, end, usage] : c.slots)
            text += "timeslot=t" + std::to_string(n++) + "\nstarttime=" + start + "\nendtime=" + end +
                    "\nusage=" + std::to_string(usage) + "\n";
        ASSERT_TRUE(Load(text)) << text;
        const M::ServerItem* s = S::ManifestInfo::Get()->GetServerItem("s");
        for (auto& [time, usage] : c.expect)
            EXPECT_EQ(s->GetUsage(time), usage) << text << " at " << (time - at(0, 0)) / 60000000000LL << " min";
    }
}

TEST_F(ManifestTest, ServerChoiceAndDeactivation)
{
    ASSERT_TRUE(Load("server=a\nlocation=http://a/\ncandeactivate=1\nserver=b\nlocation=http://b/\n"
                     "serverpath=sp\npath=dir/\nfile=/tmp/f\nname=f.bin\nsize=10\npath=sp\nvalidserver=a\n"));
    S::ManifestInfo& m = *S::ManifestInfo::Get();
    Corvenal::string key = System_File::GetInode("/tmp/f");
    EXPECT_EQ(m.GetRemotePath(key), "http://a/dir/f.bin");
    m.DeactivateServer("http://a/dir/f.bin", key);
    // Every named server is out: just the path and the name remain.
    EXPECT_EQ(m.GetRemotePath(key), "dir/f.bin");
    // With a deactivated, b is the sole candidate, which makes the random choice predictable.
    EXPECT_EQ(m.GetRandomServerLocation({}), "http://b/");
    // The leading speed is process-wide; earlier downloads in this process move it.
    Corvenal::string const bandwidth = m.GetBandwidthDataString();
    EXPECT_EQ(bandwidth.substr(0, 2), "b,");
    // The search starts at 2 to step over "b,", so it finds the comma after the speed and the
    // changing number is left out. The last figure is 0 for the deactivated a and 1 for b.
    EXPECT_EQ(bandwidth.substr(bandwidth.find(',', 2)), ",a,1,0,b,1,1") << bandwidth;
}

TEST_F(ManifestTest, IncludesNestAndCyclesFail)
{
    std::string a = tmp / "a.txt", b = tmp / "b.txt";
    WriteFile(b, "parameter=deep\nvalue=yes\n");
    WriteFile(a, "manifest=" + b + "\nparameter=top\nvalue=1\n");
    S::ManifestInfo& m = Fresh();
    ASSERT_TRUE(m.Initialize(a.c_str()));
    EXPECT_EQ(S::ManifestInfo::Get()->GetParameter("deep"), "yes");
    std::string self = tmp / "self.txt";
    // The file includes itself. The cycle is reported through the nesting limit, hence the "nest
    // too deep" text below.
    WriteFile(self, "manifest=" + self + "\n");
    Corvenal::File::SetLastErrorStack(nullptr);
    // This replaces the instance m refers to, so m must not be used from here on.
    EXPECT_FALSE(Fresh().Initialize(self.c_str()));
    EXPECT_TRUE(StackHasText("nest too deep"));
}

TEST_F(ManifestTest, RemoteManifestsAreCheckedAndConfined)
{
    if (!TestSupport::HaveNginx())
        GTEST_SKIP() << "nginx is not installed";
    std::filesystem::create_directories(tmp / "www");
    std::filesystem::create_directories(tmp / "nginx");
    TestSupport::NginxServer server(tmp / "nginx", ServeFolder(tmp / "www"));
    std::string body = "parameter=p\nvalue=1\n";
    char md5[33];
    // 33 bytes hold the 32 hex digits and the terminator.
    Corvenal::Util::Hash128(body.data(), static_cast<uint32_t>(body.size())).ToAscii(md5, sizeof md5);
    std::string lower = md5;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(c));
    struct Case {
        std::string name;
        bool ok;
        bool warned;
    };
    // A 32-digit name that matches the body loads quietly and one that does not match is refused.
    // A name with no digest, or with too few digits as in "1234", loads with a warning.
    const Case cases[] = {
        {"m-" + lower + ".txt", true, false},
        {"m-0123456789abcdef0123456789abcdef.txt", false, false},
        {"plain.txt", true, true},
        {"m-1234.txt", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(tmp / ("www/" + c.name), body);
        Corvenal::File::SetLastErrorStack(nullptr);
        EXPECT_EQ(Fresh().Initialize(server.Url("/" + c.name).c_str()), c.ok);
        EXPECT_EQ(StackHasText("failed to find MD5"), c.warned);
        if (!c.ok) {
            EXPECT_TRUE(StackHasText("MD5 validation failed"));
        }
    }
    // Names from the network stay in the work folder; disk includes are refused.
    const char* unsafe[] = {"file=../x\nsize=1\n", "file=/etc/x\nsize=1\n", "file=a//b\nsize=1\n",
                            "manifest=/etc/hostname\n"};
    for (const char* text : unsafe) {
        SCOPED_TRACE(text);
        // The name carries no digest, so the refusal comes from the contents and not from the
        // checksum.
        WriteFile(tmp / "www/unsafe.txt", text);
        EXPECT_FALSE(Fresh().Initialize(server.Url("/unsafe.txt").c_str()));
    }
    // A remote server's "file://" location reads nothing.
    WriteFile(tmp / "secret", "secret");
    WriteFile(tmp / "www/files.txt", "server=s\nlocation=file://" + tmp.Path() + "/\nfile=sub/secret\nname=secret\nsize=6\n");
    ASSERT_TRUE(Fresh().Initialize(server.Url("/files.txt").c_str()));
    S::Manifests::TransportInfo info;
    Corvenal::string key = S::ManifestInfo::Get()->GetFileItemById("sub/secret") ? System_File::GetInode("sub/secret") : "";
    info.address = S::ManifestInfo::Get()->GetRemotePath(key, &info.allowFileLocation);
    EXPECT_EQ(std::string(info.address.c_str()), "file://" + tmp.Path() + "/secret");
    char out[6];
    EXPECT_FALSE(S::Transport::Read(info, out, 6, 0, 6));
    // Reading the same address with the flag set shows that the failure above came from the flag
    // and not from a missing file.
    info.allowFileLocation = true;
    EXPECT_TRUE(S::Transport::Read(info, out, 6, 0, 6));
}

} // namespace
