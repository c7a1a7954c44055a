/*
 * Checks reading and writing of property lists, and the bundle functions that take names and
 * values from them. Parser tests work on text in memory, while file tests go through a temporary
 * folder and let Python confirm the written format. Bundle tests build a folder tree by hand,
 * first without and then with an Info.plist, to show when a name comes from the list and when from
 * the folder. The main bundle path outlives a single call, so the last test clears it.
 */
#include <gtest/gtest.h>

#include "Platform/Bundle.h"
#include "Platform/PropertyList.h"
#include "Platform/TempFolder.h"

#include <filesystem>
#include <sys/stat.h>

using namespace Platform;
using TestSupport::TempFolder;

namespace {

bool Parse(const std::string& xml, PlistDict& out) { return ParsePlist(xml.data(), xml.size(), out); }

// The sample has an escaped ampersand, a negative integer, two containers and both booleans. The
// booleans come after the containers, so reading them shows that parsing resumes in the right
// place once a container has been skipped.
const char* k_info = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleExecutable</key>
	<string>Runner &amp; Co</string>
	<key>Count</key>
	<integer>-42</integer>
	<key>Nested</key>
	<dict><key>Inner</key><string>hidden</string></dict>
	<key>List</key>
	<array><string>a</string><string>b</string></array>
	<key>Flag</key>
	<true/>
	<key>Off</key>
	<false/>
</dict>
</plist>
)";

} // namespace

TEST(PropertyList, ReadsTopLevelScalarsAndSkipsContainers)
{
    PlistDict d;
    ASSERT_TRUE(Parse(k_info, d));
    EXPECT_EQ(d["CFBundleExecutable"].text, "Runner & Co");
    EXPECT_EQ(d["Count"].kind, PlistValue::Integer);
    EXPECT_EQ(d["Count"].integer, -42);
    EXPECT_EQ(d["Flag"].kind, PlistValue::Boolean);
    // Booleans share the integer field, with 1 for true and 0 for false.
    EXPECT_EQ(d["Flag"].integer, 1);
    EXPECT_EQ(d["Off"].integer, 0);
    // These checks use count because indexing would insert an empty entry for a missing key. The
    // inner key must not surface at the top level either.
    EXPECT_EQ(d.count("Inner"), 0u);
    EXPECT_EQ(d.count("List"), 0u) << "containers are not scalar values";
}

TEST(PropertyList, RefusesBadInput)
{
    // The first cases are empty input, a string closed by the wrong tag, an array where the
    // dictionary should be and a foreign root element.
    const char* bad[] = {
        "",
        "<plist><dict><key>a</key><string>unterminated</dict></plist>",
        "<plist><array><string>x</string></array></plist>",
        "<other/>",
        // Entity declarations are refused, so no expansion bomb can start.
        "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;\">]>"
        "<plist><dict><key>k</key><string>&b;</string></dict></plist>",
        "<!DOCTYPE plist [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><plist><dict><key>k</key><string>&x;</string></dict></plist>",
    };
    for (const char* xml : bad) {
        PlistDict d;
        EXPECT_FALSE(Parse(xml, d)) << xml;
        // A refused text must leave no entries behind, even if some of it had been read before the
        // error.
        EXPECT_TRUE(d.empty());
    }
    std::string huge(k_maxPlistBytes + 1, ' ');
    PlistDict d;
    EXPECT_FALSE(Parse(huge, d));
}

TEST(PropertyList, AFifoIsRefusedWithoutWaiting)
{
    TempFolder tmp;
    std::string fifo = tmp.Path() + "/Info.plist";
    // Opening a FIFO for reading normally blocks until a writer appears. None ever does here, so a
    // plain open would hang the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // Starts non-empty to show that a refused read clears the caller's string.
    std::string content = "left";
    EXPECT_FALSE(ReadWholeFile(fifo, content, 1 << 20));
    EXPECT_TRUE(content.empty());
    PlistDict dict;
    EXPECT_FALSE(ReadPlistFile(fifo, dict));
}

TEST(PropertyList, StringDictionaryRoundTripsThroughFile)
{
    TempFolder tmp;
    // Keys and values carry markup characters, quotes, line breaks and a blank line, so both the
    // escaping and the preservation of white space are tested.
    StringDict dict{{"/a/B C.app", "one\ntwo words\n\nthree"}, {"x<&>y", "\"quoted\" & <tagged>"}};
    std::string path = tmp / "args.plist";
    ASSERT_TRUE(WriteFileAtomic(path, FormatStringPlist(dict), 0600));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask removes the file type bits, leaving the permissions that were asked for.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    PlistDict back;
    ASSERT_TRUE(ReadPlistFile(path, back));
    ASSERT_EQ(back.size(), 2u);
    for (const auto& [k, v] : dict)
        EXPECT_EQ(back[k].text, v);
    // Python's plistlib is an independent reader of the same format.
    std::string cmd = "python3 -c 'import plistlib,sys,json; "
                      "print(json.dumps(plistlib.load(open(sys.argv[1],\"rb\")), sort_keys=True))' '" +
                      path + "'";
    // The test needs python3 on the search path. The shell started by popen gets the file path in
    // single quotes.
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512] = {};
    std::size_t n = fread(buf, 1, sizeof buf - 1, p);
    // This is the exit status of the command, so zero means that Python ran and accepted the file.
    EXPECT_EQ(pclose(p), 0);
    // Sorted keys give the output a fixed order. The \n inside the raw string are the two
    // characters that JSON prints for a line break, while the last one is the real line end added
    // by print.
    EXPECT_EQ(std::string(buf, n),
              R"({"/a/B C.app": "one\ntwo words\n\nthree", "x<&>y": "\"quoted\" & <tagged>"})" "\n");
    EXPECT_EQ(std::filesystem::directory_iterator(tmp.Path())->path().filename(), "args.plist")
        << "no temporary file is left behind";
}

TEST(Bundle, ExecutableFromInfoOrName)
{
    TempFolder tmp;
    std::string app = tmp / "My Tool.app";
    std::filesystem::create_directories(app + "/Contents/MacOS");
    // Without an Info.plist the executable and the identifier both fall back to the folder name
    // without its extension. The trailing slash is dropped from the path.
    Bundle plain(app + "/");
    EXPECT_TRUE(plain.Exists());
    EXPECT_FALSE(plain.HasInfo());
    EXPECT_EQ(plain.Path(), app);
    EXPECT_EQ(plain.ExecutablePath(), app + "/Contents/MacOS/My Tool");
    EXPECT_EQ(plain.ResourcesPath(), app + "/Contents/Resources/");
    EXPECT_EQ(plain.Identifier(), "My Tool");

    TestSupport::WriteFile(app + "/Contents/Info.plist",
                           "<plist><dict><key>CFBundleExecutable</key><string>runner</string>"
                           "<key>CFBundleIdentifier</key><string>com.example.tool</string>"
                           "<key>Build</key><integer>17</integer></dict></plist>");
    // A new object is made because the earlier one was built before the file existed. The names
    // now come from the list instead of the folder.
    Bundle info(app);
    EXPECT_TRUE(info.HasInfo());
    EXPECT_EQ(info.ExecutablePath(), app + "/Contents/MacOS/runner");
    EXPECT_EQ(info.Identifier(), "com.example.tool");
    EXPECT_EQ(info.GetInteger("Build"), 17);
    // A missing key gives the caller's default, here 5.
    EXPECT_EQ(info.GetInteger("Missing", 5), 5);

    // A name with a separator would leave the bundle.
    TestSupport::WriteFile(app + "/Contents/Info.plist",
                           "<plist><dict><key>CFBundleExecutable</key><string>../../../bin/sh</string></dict></plist>");
    // The unusable name is ignored and the folder name steps in, as if the key were absent.
    EXPECT_EQ(Bundle(app).ExecutablePath(), app + "/Contents/MacOS/My Tool");
}

TEST(Bundle, PathHelpers)
{
    // An empty result means that no bundle encloses the path. With nested bundles the innermost
    // wins, a bare ".app" has no name and does not count, and ".apps" shows that the extension
    // must match the whole end of a component.
    struct Case {
        const char* path;
        const char* enclosing;
    } cases[] = {
        {"/A/B/Setup.app/Contents/MacOS/Setup", "/A/B/Setup.app"},
        {"/A/Outer.app/Contents/Helpers/Inner.app/Contents/MacOS/x", "/A/Outer.app/Contents/Helpers/Inner.app"},
        {"/A/Setup.app/", "/A/Setup.app"},
        {"/usr/bin/ls", ""},
        {"/A/.app/x", ""},
        {"/A/Setup.apps/x", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EnclosingBundle(c.path), c.enclosing) << c.path;
    // The stem loses the leading folders, a trailing slash and the extension. A name without any
    // of these comes back unchanged.
    EXPECT_EQ(BundleStem("/A/Agent.app"), "Agent");
    EXPECT_EQ(BundleStem("/A/Hollow Setup.app/"), "Hollow Setup");
    EXPECT_EQ(BundleStem("plain"), "plain");
    // Repeated slashes at the end are skipped as well, and the extension stays.
    EXPECT_EQ(FileNameOf("/A/b.app//"), "b.app");
}

TEST(Bundle, MainBundleFollowsTheExecutableOrTheOverride)
{
    std::string exe = CurrentExecutablePath();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(exe, std::filesystem::canonical("/proc/self/exe").string());
    // Outside a bundle, the path of the executable itself stands in for the bundle path.
    EXPECT_EQ(MainBundlePath(), exe) << "a test binary lies outside any bundle";
    SetMainBundlePath("/A/B/Setup.app/");
    EXPECT_EQ(MainBundlePath(), "/A/B/Setup.app");
    // Install mode follows from the module name: "setup" in upper or mixed case counts, also in
    // the middle of a word, but "Set up" with a space does not.
    struct Case {
        const char* bundle;
        const char* module;
        bool install;
    } cases[] = {
        {"/A/Hollow SETUP.app", "Hollow SETUP", true},
        {"/A/MySetupTool.app", "MySetupTool", true},
        {"/A/Agent.app", "Agent", false},
        {"/A/Set up.app", "Set up", false},
    };
    for (const auto& c : cases) {
        SetMainBundlePath(c.bundle);
        EXPECT_EQ(ModuleName(), c.module);
        EXPECT_EQ(IsInstallMode(), c.install) << c.bundle;
    }
    // Clearing the override makes the path follow the executable again, which also keeps the last
    // case from reaching other tests.
    SetMainBundlePath("");
    EXPECT_EQ(MainBundlePath(), exe);
}
