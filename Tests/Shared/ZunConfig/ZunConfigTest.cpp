#include "Shared/ZunConfig/ZunConfig.h"

#include "Support/StandInPatchService.h"

#include "Support/PatchComponents.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Zun;

namespace {

// Converts to std::string so that whole lists can be compared and gtest can print them readably.
std::vector<std::string> Plain(const std::vector<Corvenal::string>& in)
{
    std::vector<std::string> out;
    for (auto& s : in)
        out.emplace_back(s.c_str());
    return out;
}

// The parser fills info through a reference, so whatever was read before a syntax error is
// returned too. Callers who care about that must look at ok.
VersionInfo Parsed(const std::string& xml, bool* ok = nullptr)
{
    VersionInfo info("XQ7K");
    ConfigXMLParser parser(info);
    bool parsed = parser.Parse(Corvenal::string(xml.c_str(), xml.size()));
    if (ok)
        *ok = parsed;
    return info;
}

} // namespace

using TestSupport::SetupComponents;

TEST(ZunConfig, SplittingReplyTexts)
{
    struct Case {
        const char* text;
        std::vector<std::string> fields;
    };
    // The rules these rows fix: n semicolons give n + 1 fields, so empty text gives one empty
    // field; spaces before a field are dropped; spaces after it and tabs anywhere are kept.
    const Case cases[] = {
        {"a;b;c;d", {"a", "b", "c", "d"}},
        {"  a; b;c", {"a", "b", "c"}},
        {"", {""}},
        {"a;", {"a", ""}},
        {"a;;b", {"a", "", "b"}},
        {"a ; b ", {"a ", "b "}},
        {"\ta;\tb", {"\ta", "\tb"}},
        {"   ", {""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Plain(ZunConfig::SplitFields(c.text)), c.fields);
    }
}

TEST(ZunConfig, GatingOfTheConfiguration)
{
    bool ok = false;
    // Each element tests one gate. Servers and settings count inside the matching version element,
    // even when nested deeper, and not outside it. A server with an empty id, or with a line break
    // in its address that could add a line to the manifest text, is dropped. Once the inner
    // version element has been passed, the outer one no longer collects, so "late" is ignored.
    VersionInfo info = Parsed(
        "<c><server id=\"out\" url=\"http://out/\"/>"
        "<priorityfile product=\"XQ7K\" type=\"Base\" url=\"p/file\"/>"
        "<version product=\"Other\"><server id=\"o\" url=\"http://o/\"/><setting name=\"Other\" value=\"1\"/></version>"
        "<version product=\"XQ7K\">"
        "  <server id=\"s1\" url=\"http://one\"/><server id=\"\" url=\"http://noid/\"/>"
        "  <server id=\"bad\" url=\"http://x/&#13;&#10;server=evil\"/>"
        "  <deeper><setting name=\"PortRangeMin\" value=\"5000\"/></deeper>"
        "  <setting name=\"PortRangeMax\" value=\"4000\"/><setting name=\"novalue\"/><setting value=\"x\"/>"
        "  <threshold speed=\"10\" red=\"1\" yellow=\"2\"/>"
        "  <threshold speed=\"20\" red=\"3\" yellow=\"4\" trial_red=\"5\"/>"
        "  <threshold speed=\"30\" red=\"3\"/>"
        "  <version product=\"Inner\"/>"
        "  <server id=\"late\" url=\"http://late/\"/>"
        "</version>"
        "<setting name=\"after\" value=\"1\"/></c>",
        &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(info.GetServers().size(), 1u);
    EXPECT_EQ(info.GetServers()[0].id, "s1");
    // The minimum of 5000 lies above the maximum of 4000 and is lowered to it, giving 4000 to
    // 4000.
    EXPECT_EQ(info.GetPortRange(), std::make_pair(4000, 4000));
    // An absent setting also reads as empty text, so GetSetting cannot tell the two apart.
    EXPECT_EQ(info.GetSetting("novalue"), "");
    EXPECT_EQ(info.GetSetting("Other"), "");
    EXPECT_EQ(info.GetSetting("after"), "");
    // The entry for speed 30 has no yellow value and is left out.
    ASSERT_EQ(info.GetThresholds().size(), 2u);
    const Threshold& t0 = info.GetThresholds()[0];
    // Without trial_red the red value is used in its place: 1 here, while the second entry keeps
    // its own 5.
    EXPECT_EQ(std::vector<int64_t>({t0.red, t0.yellow, t0.speed, t0.trialRed}), std::vector<int64_t>({1, 2, 10, 1}));
    const Threshold& t1 = info.GetThresholds()[1];
    EXPECT_EQ(std::vector<int64_t>({t1.red, t1.yellow, t1.speed, t1.trialRed}), std::vector<int64_t>({3, 4, 20, 5}));
    // Priority files are read outside the product's version element too.
    EXPECT_EQ(info.GetPriorityFile("XQ7K", "Base"), "http://one/p/file");
    // Product and type are matched without regard to case. The relative "p/file" is joined to the
    // first server's address, with the missing slash put in between.
    EXPECT_EQ(info.GetPriorityFile("xq7k", "BASE"), "http://one/p/file");
    EXPECT_EQ(info.GetPriorityFile("XQ7K", "none"), "");

    // The elements are left unclosed, which must be reported as a failed parse.
    Parsed("<c><version product=\"XQ7K\">", &ok);
    EXPECT_FALSE(ok);
}

TEST(ZunConfig, PortRanges)
{
    struct Case {
        const char* min;
        const char* max;
        std::pair<int, int> range;
    };
    // A missing or unreadable number becomes 3724, and a minimum above the maximum is lowered to
    // it. So "5000" with no maximum gives 3724 to 3724, and "0" to "100" ends as 100 to 100, just
    // as a default minimum of 3724 would.
    const Case cases[] = {
        {nullptr, nullptr, {3724, 3724}}, {"5000", "4000", {4000, 4000}}, {"1000", "2000", {1000, 2000}},
        {"abc", "6000", {3724, 6000}},    {"5000", nullptr, {3724, 3724}}, {"0", "100", {100, 100}},
    };
    for (const Case& c : cases) {
        VersionInfo info("XQ7K");
        if (c.min)
            info.AddSetting("PortRangeMin", c.min);
        if (c.max)
            info.AddSetting("PortRangeMax", c.max);
        EXPECT_EQ(info.GetPortRange(), c.range) << (c.min ? c.min : "-") << " " << (c.max ? c.max : "-");
    }
}

TEST(ZunConfig, PriorityHashesSpeedsAndNames)
{
    VersionInfo info("XQ7K");
    const std::string hash = "0123456789abcdef0123456789abcdef";
    // The hash is the 32 characters before the dot, and it is accepted only if something stands in
    // front of it. The bare hash in the next line therefore yields an empty result.
    info.AddPriorityFile("XQ7K", "a", ("x" + hash + ".idx").c_str()); // '.' at 33
    info.AddPriorityFile("XQ7K", "b", (hash + ".idx").c_str());       // '.' at 32
    EXPECT_EQ(info.GetPriorityHash("XQ7K", "a"), hash.c_str());
    EXPECT_EQ(info.GetPriorityHash("XQ7K", "b"), "");
    // Product names are cut to 63 characters, so 70 letters are found again by the first 63, in
    // either case. An empty type still finds the entry stored under "t", and with no server the
    // address stays as given.
    info.AddPriorityFile(std::string(70, 'P').c_str(), "t", "u");
    EXPECT_EQ(info.GetPriorityFile(std::string(63, 'p').c_str(), ""), "u");

    EXPECT_EQ(info.SetDownloadSpeed(1000), 1000);
    // Zero means slow down by a tenth of the current speed: 1000 becomes 900, then 810. A positive
    // value replaces the speed outright.
    EXPECT_EQ(info.SetDownloadSpeed(0), 900);
    EXPECT_EQ(info.SetDownloadSpeed(0), 810);
    EXPECT_EQ(info.SetDownloadSpeed(5000), 5000);

    // Build and hash are still empty, so nothing stands around the two dashes of the file name.
    EXPECT_EQ(info.GetTorrentURL(), "xq7k--.torrent");
    EXPECT_EQ(info.TorrentHash(), Corvenal::Util::Digest<16>::k_invalid);
    info.AddServer({"s", "http://srv"});
    // A slash is added to an address that lacks one. Adding a second server does not change the
    // choice.
    EXPECT_EQ(info.ChooseServer(), "http://srv/");
    info.AddServer({"t", "http://other/"});
    EXPECT_EQ(info.ChooseServer(), "http://srv/");
    EXPECT_EQ(GetLowercaseProductCode("XQ7K"), "xq7k");
}

TEST(ZunConfig, ReplyFieldsAndTheFetchedConfiguration)
{
    TestSupport::TempFolder temp;
    TestSupport::WriteFile(temp / "c.xml", "<c><version product=\"XQ7K\"><server id=\"s1\" url=\"http://127.0.0.1:9/\"/>"
                                           "<server id=\"s2\" url=\"http://127.0.0.2:9/base\"/>"
                                           "<setting name=\"PortRangeMin\" value=\"3800\"/>"
                                           "<setting name=\"PortRangeMax\" value=\"3900\"/></version></c>");
    TestSupport::StandInPatchService files({"--config", temp / "c.xml"});
    const std::string md5 = "00112233445566778899aabbccddeeff";
    // The extension is in capitals to show that the test for a configuration address ignores case.
    TestSupport::StandInPatchService service(
        {"--manifest", files.Base() + "/config.XML", "--torrent-md5", "tor", "--manifest-md5", md5, "--build", "55"});

    Version::Versioner versioner(0);
    ZunConfig config(&versioner, "XQ7K");
    ASSERT_TRUE(config.InitConfig(SetupComponents(), service.PatchURL().c_str()));
    EXPECT_EQ(config.GetLastDownloadError(), 0);
    // The fields of the record are put in front of what the caller's list already holds, not in
    // place of it.
    std::vector<Corvenal::string> fields{"existing"};
    ASSERT_TRUE(config.HasPatch("XQ7K", "Mac", &fields));
    EXPECT_EQ(Plain(fields), (std::vector<std::string>{files.Base() + "/config.XML", "tor", md5, "55", "existing"}));
    EXPECT_FALSE(config.HasPatch("Gtal", "Mac"));

    VersionInfo& info = config.GetVersionInfo("XQ7K", "Mac", "1");
    EXPECT_TRUE(config.IsVersionInfoValid());
    EXPECT_EQ(info.GetBuild(), "55");
    EXPECT_EQ(info.GetPortRange(), std::make_pair(3800, 3900));
    EXPECT_EQ(info.MfilFileName(), ("xq7k-55-" + md5 + ".mfil").c_str());
    Corvenal::string manifest;
    ASSERT_TRUE(config.GetManifest("XQ7K", "Mac", "1", manifest));
    // Lines are separated by CRLF, with none after the last. Server addresses are written as
    // configured, so "/base" gets no slash here, unlike in ChooseServer.
    EXPECT_EQ(manifest, ("version=2\r\nserver=s1\r\n\tlocation=http://127.0.0.1:9/\r\n"
                         "server=s2\r\n\tlocation=http://127.0.0.2:9/base\r\nmanifest_partial=xq7k-55-" +
                         md5 + ".mfil")
                            .c_str());
    // Once valid, the record stays as it is.
    EXPECT_EQ(&config.GetVersionInfo("Gtal", "Mac", "1"), &info);
    EXPECT_EQ(info.GetBuild(), "55");
    // All the calls above cost one fetch of the configuration; asking again for the version
    // information must not download it a second time.
    EXPECT_EQ(files.Requests().size(), 1u);
}

TEST(ZunConfig, RepliesThatFetchNothing)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* build;
    };
    const Case cases[] = {
        // The build field is the fourth; a manifest address without ".xml" is not fetched.
        {"no configuration address", {"--manifest", "http://127.0.0.1:9/xq7k-manifest", "--build", "7"}, "7"},
        {"no record", {"--mode", "missing"}, ""},
        {"configuration not found", {"--manifest", "http://127.0.0.1:1/none.xml", "--build", "8"}, "8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::StandInPatchService service(c.args);
        Version::Versioner versioner(0);
        ZunConfig config(&versioner, "XQ7K");
        // Success here means that the patch service answered. Whether a configuration was obtained
        // is a separate question, asked through IsVersionInfoValid, and the build comes from the
        // reply record even when the fetch fails.
        EXPECT_TRUE(config.InitConfig(SetupComponents(), service.PatchURL().c_str()));
        VersionInfo& info = config.GetVersionInfo("XQ7K", "Mac", "1");
        EXPECT_FALSE(config.IsVersionInfoValid());
        EXPECT_EQ(info.GetBuild(), c.build);
        EXPECT_TRUE(info.GetServers().empty());
    }

    // Three fields are too few: every text stays empty.
    TestSupport::StandInPatchService service({"--gtal", "a;b;c"});
    Version::Versioner versioner(0);
    ZunConfig config(&versioner, "Gtal");
    ASSERT_TRUE(config.InitConfig(SetupComponents(), service.PatchURL().c_str()));
    // HasPatch asks just whether a record exists, so it is true even though "a;b;c" has too few
    // fields to be used.
    EXPECT_TRUE(config.HasPatch("Gtal", "Mac"));
    VersionInfo& info = config.GetVersionInfo("Gtal", "Mac", "1");
    EXPECT_EQ(info.GetConfigURL(), "");
    EXPECT_EQ(info.GetBuild(), "");
}

TEST(ZunConfig, UnreachableServiceGivesTheStatus)
{
    Version::Versioner versioner(0);
    ZunConfig config(&versioner, "XQ7K");
    int port;
    {
        // Starts a service merely to learn a port, then lets it go, so the address below refuses
        // connections.
        TestSupport::StandInPatchService gone({});
        port = gone.Port();
    }
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/patch";
    EXPECT_FALSE(config.InitConfig(SetupComponents(), url.c_str()));
    EXPECT_EQ(config.GetLastDownloadError(), Corvenal::URL::DownloadCallback::STATUS_NO_CONNECTION);
}
