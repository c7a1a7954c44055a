/*
 * Checks how the setup program's options travel from one copy to the next. A control file beside
 * the bundle and the command line are parsed into one ArgumentMap, which is written back as text
 * and handed to a started copy, either as separate arguments or as one quoted string for an
 * elevated one. The launch tests start a recorder bundle and read back the arguments it got.
 * Several tests change process-wide state, the environment and the elevation helper, so each has
 * to set it before the launch.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "BootstrapperFixture.h"
#include "BootstrapperLib/LaunchManager.h"
#include "Platform/Bundle.h"
#include "Platform/Launch.h"
#include "Support/Unprivileged.h"

using namespace Bootstrapper;
using TestSupport::BootstrapperTree;
using TestSupport::WriteFile;

namespace {

// The flags and numbers an option map set, in a short form: "debug error=5".
std::string Summary(const LaunchManager& lm)
{
    std::string out;
    // Pieces are joined by single spaces in the fixed order of the calls below, not in the order
    // the options were given, so a row's expected text has to follow this order.
    auto add = [&](bool on, const std::string& text) {
        if (on)
            out += (out.empty() ? "" : " ") + text;
    };
    add(lm.IsDebug(), "debug");
    add(lm.IsSpawned(), "spawned");
    add(lm.IsElevated(), "elevated");
    add(lm.ShouldKillAgent(), "killagent");
    add(lm.ShouldFixPermissions(), "fixpermissions");
    // Zero means not set here, so a value that parses to 0 leaves no trace in the summary.
    add(lm.GetError() != 0, "error=" + std::to_string(lm.GetError()));
    add(lm.GetLatestVersion() != 0, "latest=" + std::to_string(lm.GetLatestVersion()));
    add(!lm.GetDownloadURL().empty(), "url=" + lm.GetDownloadURL());
    return out;
}

// One row gives the input and two views of the result: map is the text kept for each key, flags is
// what the typed getters make of that text.
struct ParseCase {
    const char* control; // null: no control file
    std::vector<const char*> args;
    ArgumentMap map;
    const char* flags;
};

// Control file lines are options without their dashes, and the command line wins over them:
// agentdir=/c gives way to --agentdir=/a, and of error=1, --error=2 and --error=3 the last one
// stays. A control line that already has dashes gets two more, so --x becomes ----x.
TEST(LaunchManager, ControlFileAndCommandLine)
{
    const ParseCase cases[] = {
        {"debug", {"--error=5"}, {{"--debug", ""}, {"--error", "5"}}, "debug error=5"},
        {"agentdir=/c\nerror=1", {"--agentdir=/a", "--error=2", "--error=3"},
         {{"--agentdir", "/a"}, {"--error", "3"}}, "error=3"},
        {nullptr, {"--agentdir = \"/tmp/x\" "}, {{"--agentdir", "/tmp/x"}}, ""},
        {nullptr, {"-psn_0_123"}, {}, ""},
        {nullptr, {"--debug--spawned", "--killagent--", "--x"},
         {{"--debug", ""}, {"--spawned", ""}, {"--killagent", ""}, {"--x", ""}},
         "debug spawned killagent"},
        {nullptr, {"--DEBUGGING", "--spawnedX", "--elev"}, {{"--DEBUGGING", ""}, {"--elev", ""}, {"--spawnedX", ""}},
         "debug spawned"},
        {"\xEF\xBB\xBF  \r\nfixpermissions\r\n\r\n--x\n  elevated=  \n\"killagent\"\n", {},
         {{"----x", ""}, {"--elevated", ""}, {"--fixpermissions", ""}, {"--killagent", ""}},
         "elevated killagent fixpermissions"},
        {nullptr, {"--processpath=/orig/Hollowmere Setup.app"}, {{"--processpath", "/orig/Hollowmere Setup.app"}},
         "spawned"},
        {nullptr, {"--error=abc", "--latestversion=12x"}, {{"--error", "abc"}, {"--latestversion", "12x"}}, "latest=12"},
        {nullptr, {"--lang=deDE", "abc--debug"}, {{"--debug", ""}, {"--lang", "deDE"}}, "debug"},
        {nullptr, {"--mfilurl=http://h/p--z=1"}, {{"--mfilurl", "http://h/p"}, {"--z", "1"}}, "url=http://h/p"},
        {nullptr, {"--error=99999999999", "--agenturl=x"}, {{"--agenturl", "x"}, {"--error", "99999999999"}},
         "error=2147483647"},
        {"a", {"--a=", "---", "--=v"}, {{"--", "v"}, {"--a", ""}}, ""},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(std::string(c.control ? c.control : "-") + " | " + (c.args.empty() ? "" : c.args[0]));
        BootstrapperTree tree;
        // The file has to be on disk before the options are processed, because its entries are
        // expected in the map right after that call.
        if (c.control)
            WriteFile(tree.Disc() + "/Hollowmere Setup.DEBUG", c.control);
        std::vector<const char*> argv = {"Hollowmere Setup"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        LaunchManager lm;
        lm.processCommandLineArgs(static_cast<int>(argv.size()), argv.data());
        // The map keeps keys and values as typed, so --DEBUGGING stays in capitals and 12x stays
        // whole, even where a getter reads them differently.
        EXPECT_EQ(lm.GetArguments(), c.map);
        // Numbers are read from the leading digits and held to the int range: 12x gives 12, abc
        // gives 0, and 99999999999 gives 2147483647. The option --processpath alone also makes
        // IsSpawned true.
        EXPECT_EQ(Summary(lm), c.flags);
    }
}

// The typed text has to begin with a table entry, with case ignored. Longer text such as --errorX
// therefore still matches, while --elev is shorter than its entry and does not.
TEST(LaunchManager, OptionMatchingIsAPrefixInTableOrder)
{
    EXPECT_EQ(MatchOption("--debug"), kOptionDebug);
    EXPECT_EQ(MatchOption("--Debugging"), kOptionDebug);
    EXPECT_EQ(MatchOption("--errorX"), kOptionError);
    EXPECT_EQ(MatchOption("--elev"), kOptionInvalid);
    EXPECT_EQ(MatchOption("invalid"), kOptionInvalid);
    EXPECT_EQ(MatchOption(""), kOptionInvalid);
    // Each entry has to find itself. If an earlier entry were the beginning of a later one it
    // would match first and fail here, so a longer option must stand before a shorter one that it
    // begins with.
    for (int i = 1; i < kOptionCount; ++i)
        EXPECT_EQ(MatchOption(cmdLineOptionStrings[i]), i);
}

// Splits the newline form into argv, as the plain launch does.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    // The last piece has no newline after it, so end is set to the text's size and start then
    // moves one past it, which ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        // Empty pieces are dropped, so the empty text of an empty map gives no arguments at all.
        if (end > start)
            out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

TEST(LaunchManager, ArgumentStringsParseBack)
{
    // Output follows the map's key order, and an option without a value is written without an
    // equals sign. The newline form leaves values bare; the spaced form quotes them, since a blank
    // also parts the options there.
    ArgumentMap two = {{"--agentdir", "/a"}, {"--spawned", ""}};
    EXPECT_EQ(GetCommandLineArguments(two, true), "--agentdir=/a\n--spawned");
    EXPECT_EQ(GetCommandLineArguments(two, false), "--agentdir=\"/a\" --spawned");

    const ArgumentMap maps[] = {
        two,
        {{"--agentdir", "/Users/Shared/My Agent"}, {"--lang", "frFR"}, {"--x", "k=v"}, {"--tomepath", "/a/b c.KLV"}},
        {{"--error", "5"}},
        {},
    };
    for (const ArgumentMap& map : maps) {
        std::string newline = GetCommandLineArguments(map, true);
        ArgumentMap fromLines;
        // Each call adds to the same map, so parsing must not clear what earlier lines put there.
        for (const std::string& arg : Lines(newline))
            ParseCommandLine(arg, fromLines);
        EXPECT_EQ(fromLines, map) << newline;

        std::string spaced = GetCommandLineArguments(map, false);
        ArgumentMap fromOne;
        // The whole string goes through one call, so paths with blanks must come back unbroken.
        // Only the first equals sign parts key from value, which keeps k=v whole as the value of
        // --x.
        ParseCommandLine(spaced, fromOne);
        EXPECT_EQ(fromOne, map) << spaced;
    }

    std::string out;
    AppendParameter(out, "  ", "v", true); // an empty key is skipped
    // Key and value are trimmed before they are written, so the quotes already round x are not
    // doubled.
    AppendParameter(out, " --a ", " \"x\" ", false);
    EXPECT_EQ(out, "--a=\"x\"");
    // By default quotes and control blanks are cut at both ends, while the blank between a and b
    // stays.
    EXPECT_EQ(trim("\" \t a b \n\f\v\r\""), "a b");
    EXPECT_EQ(trimLeft("  a  "), "a  ");
    EXPECT_EQ(trimRight("  a  "), "  a");
    EXPECT_EQ(trim("xxaxx", "x"), "a");
}

TEST(LaunchManager, RestartOptionsAreAddedOnlyWhenAbsent)
{
    BootstrapperTree tree;
    std::vector<const char*> argv = {"Hollowmere Setup", "--tomepath=/given.klv", "--latestversion=7"};
    LaunchManager lm;
    lm.processCommandLineArgs(static_cast<int>(argv.size()), argv.data());
    // With true as the last argument a value is set only if its key is absent, so the /given.klv
    // from the command line stays. The second --mfilurl below is ignored for the same reason, as
    // the first call has already added the key.
    lm.SetCommandlineParameter(kOptionTomePath, "/other.klv", true);
    lm.SetCommandlineParameter(kOptionProcessPath, std::string("/orig/Hollowmere Setup.app"), true);
    lm.SetCommandlineParameter(kOptionMfilURL, "http://m", true);
    lm.SetCommandlineParameter(kOptionLatestVersion, "9", true);
    lm.SetCommandlineParameter(kOptionMfilURL, "http://n", true);
    EXPECT_EQ(lm.GetArguments(), (ArgumentMap{{"--latestversion", "7"},
                                              {"--mfilurl", "http://m"},
                                              {"--processpath", "/orig/Hollowmere Setup.app"},
                                              {"--tomepath", "/given.klv"}}));
    // With false the value is replaced even though the key is present.
    lm.SetCommandlineParameter(kOptionMfilURL, "http://n", false);
    EXPECT_EQ(lm.GetArguments().at("--mfilurl"), "http://n");
    // The invalid option has no key to store under, so the map keeps its four entries.
    lm.SetCommandlineParameter(kOptionInvalid, "x", false);
    EXPECT_EQ(lm.GetArguments().size(), 4u);
}

// When started, this bundle writes its argument vector to the file named by CVN_RECORD_FILE, which
// is how the tests see what a launched copy was given.
const std::string k_recorder = CVN_RECORDER_BUNDLE;

TEST(LaunchManager, SpawnedCopyGetsEveryOptionAsItsOwnArgument)
{
    BootstrapperTree tree;
    // The child may run as an unprivileged user and must be able to write here.
    chmod(tree.Tmp().Path().c_str(), 0777);
    std::string record = tree / "record";
    TestSupport::ScopedEnv recordFile("CVN_RECORD_FILE", record);

    // The result tells the failures apart: 1 means the launch was refused, 2 that it was accepted
    // but no record appeared in time.
    int rc = TestSupport::RunUnprivileged([&] {
        LaunchManager lm;
        std::vector<const char*> argv = {"Hollowmere Setup", "--agentdir=/a b", "--spawned", "--lang=deDE"};
        lm.processCommandLineArgs(static_cast<int>(argv.size()), argv.data());
        if (!lm.spawnBootstrapper(k_recorder.c_str(), false))
            return 1;
        return TestSupport::WaitForFile(record) ? 0 : 2;
    });
    ASSERT_EQ(rc, 0);
    auto args = TestSupport::SplitRecord(TestSupport::ReadFile(record));
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[0], Platform::Bundle(k_recorder).ExecutablePath());
    // The arguments come in key order, so --lang now stands before --spawned. The blank in /a b
    // needs no quotes because each option is an argument of its own.
    EXPECT_EQ(args[1], "--agentdir=/a b");
    EXPECT_EQ(args[2], "--lang=deDE");
    EXPECT_EQ(args[3], "--spawned");
}

TEST(LaunchManager, ElevatedCopyGetsOneArgumentString)
{
    BootstrapperTree tree;
    std::string helper = tree / "helper";
    // The helper notes its arguments, each ended by a zero byte so that blanks inside them do no
    // harm, and then becomes the program it was asked to run. One launch therefore leaves two
    // records to compare.
    WriteFile(helper, "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$HELPER_LOG\"\nexec \"$@\"\n");
    chmod(helper.c_str(), 0755);
    TestSupport::ScopedEnv log("HELPER_LOG", tree / "helper.log");
    TestSupport::ScopedEnv record("CVN_RECORD_FILE", tree / "record");
    // A display set on the test machine would add its own options to the argument string and break
    // the exact comparison below.
    TestSupport::ScopedEnv noDisplay("DISPLAY", ""), noAuthority("XAUTHORITY", "");
    Platform::SetElevationHelper(helper);

    LaunchManager lm;
    std::vector<const char*> argv = {"Hollowmere Setup", "--tomepath=/x/Installer Tome 1.KLV", "--debug"};
    lm.processCommandLineArgs(static_cast<int>(argv.size()), argv.data());
    ASSERT_TRUE(lm.spawnBootstrapper(k_recorder.c_str(), true));
    ASSERT_TRUE(TestSupport::WaitForFile(tree / "record"));
    Platform::SetElevationHelper("");

    std::string argument = "--debug --elevated --tomepath=\"/x/Installer Tome 1.KLV\"";
    auto asked = TestSupport::SplitRecord(TestSupport::ReadFile(tree / "helper.log"));
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], Platform::Bundle(k_recorder).ExecutablePath());
    EXPECT_EQ(asked[1], argument);
    auto args = TestSupport::SplitRecord(TestSupport::ReadFile(tree / "record"));
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[1], argument);
    // An elevated launch leaves --elevated in the caller's own map too, so the map parsed back
    // below can equal it in full.
    EXPECT_EQ(lm.GetArguments().count("--elevated"), 1u);

    // The copy parses the one string back to the same options.
    ArgumentMap back;
    ParseCommandLine(args[1], back);
    EXPECT_EQ(back, lm.GetArguments());

    // A bundle that does not exist, a null path and an empty path are each reported as a failed
    // launch.
    EXPECT_FALSE(lm.spawnBootstrapper((tree / "missing.app").c_str(), true));
    EXPECT_FALSE(lm.spawnBootstrapper(nullptr, true));
    EXPECT_FALSE(lm.spawnBootstrapper("", false));
}

TEST(LaunchManager, ElevatedCopyGetsTheCallersDisplayThroughItsArguments)
{
    // The helper clears the environment, as the real one does.
    BootstrapperTree tree;
    std::string helper = tree / "helper";
    // Only CVN_RECORD_FILE is carried over, since the recorder needs it to know where to write;
    // the display has to arrive through the arguments.
    WriteFile(helper, "#!/bin/sh\nexec env -i CVN_RECORD_FILE=\"$CVN_RECORD_FILE\" \"$@\"\n");
    chmod(helper.c_str(), 0755);
    std::string authority = tree / "Xauthority";
    WriteFile(authority, "cookie");
    TestSupport::ScopedEnv record("CVN_RECORD_FILE", tree / "record");
    // The cases below change both variables directly, so the old values are kept by hand. An empty
    // value counts as unset when they are put back.
    std::string saved = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    std::string savedAuthority = std::getenv("XAUTHORITY") ? std::getenv("XAUTHORITY") : "";
    {
        TestSupport::ScopedEnv display("DISPLAY", ":7"), xauth("XAUTHORITY", authority);
        Platform::SetElevationHelper(helper);
        LaunchManager lm;
        std::vector<const char*> argv = {"Hollowmere Setup"};
        lm.processCommandLineArgs(static_cast<int>(argv.size()), argv.data());
        ASSERT_TRUE(lm.spawnBootstrapper(k_recorder.c_str(), true));
        ASSERT_TRUE(TestSupport::WaitForFile(tree / "record"));
        Platform::SetElevationHelper("");
    }
    auto args = TestSupport::SplitRecord(TestSupport::ReadFile(tree / "record"));
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[1], "--display=\":7\" --elevated --xauthority=\"" + authority + "\"");

    // The elevated copy applies them; it takes only a display name and a
    // plain file, only when elevated, and never over a display of its own.
    struct Case {
        std::string argument;
        const char* display;    // null: left unset
        const char* xauthority; // null: left unset
    } cases[] = {
        {args[1], ":7", authority.c_str()},
        {"--display=\":7\" --xauthority=\"" + authority + "\"", nullptr, nullptr}, // not elevated
        {"--elevated --display=\":7;touch x\"", nullptr, nullptr},
        {"--elevated --display=\"host:1.0\" --xauthority=\"Xauthority\"", "host:1.0", nullptr},
        {"--elevated --display=\":2\" --xauthority=\"" + tree / "missing" + "\"", ":2", nullptr},
    };
    // The two values are judged separately: host:1.0 and :2 are applied although the authority
    // file given with them is not. The display name holding a semicolon is refused outright.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        unsetenv("DISPLAY");
        unsetenv("XAUTHORITY");
        const char* argv[] = {"Hollowmere Setup", c.argument.c_str()};
        ApplyDisplayOptions(2, argv);
        const char* display = std::getenv("DISPLAY");
        const char* xauth = std::getenv("XAUTHORITY");
        EXPECT_EQ(display ? std::string(display) : "(unset)", c.display ? c.display : "(unset)");
        EXPECT_EQ(xauth ? std::string(xauth) : "(unset)", c.xauthority ? c.xauthority : "(unset)");
    }
    // A display that is already set wins, even for an elevated copy that was given another one.
    setenv("DISPLAY", ":9", 1);
    const char* argv[] = {"Hollowmere Setup", "--elevated --display=\":7\""};
    ApplyDisplayOptions(2, argv);
    EXPECT_STREQ(std::getenv("DISPLAY"), ":9");
    if (savedAuthority.empty())
        unsetenv("XAUTHORITY");
    else
        setenv("XAUTHORITY", savedAuthority.c_str(), 1);
    if (saved.empty())
        unsetenv("DISPLAY");
    else
        setenv("DISPLAY", saved.c_str(), 1);
}

} // namespace
