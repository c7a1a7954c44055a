/*
 * Checks what the global gLocator works out about folders, region, installer archive and build
 * numbers. Making a BootstrapperTree points gLocator at a fresh bundle in a temporary folder;
 * options run through a LaunchManager land in that same gLocator, and its getters then combine
 * them with the files found on disk. Because gLocator and the archive loader are shared by the
 * whole process, each test makes its tree first and sets files and options before asking.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "BootstrapperFixture.h"
#include "BootstrapperLib/BootstrapperException.h"
#include "BootstrapperLib/LaunchManager.h"
#include "BootstrapperLib/Locator.h"

using namespace Bootstrapper;
using TestSupport::BootstrapperTree;
using TestSupport::WriteFile;

namespace {

std::string S(const Corvenal::string& s) { return std::string(s.c_str()); }

// The program name goes in front as argv[0]. The vector is a copy, so a caller's table stays as it
// was, but the strings it points to have to live until the call returns.
void ProcessArgs(LaunchManager& lm, std::vector<const char*> args)
{
    args.insert(args.begin(), "Hollowmere Setup");
    lm.processCommandLineArgs(static_cast<int>(args.size()), args.data());
}

TEST(Locator, OverridesFromTheCommandLine)
{
    // Moving the shared folder moves each folder below it that has no option of its own: with
    // --gtaldir=/X and --agentdir=/Y the client folder becomes /X/Client while the agent folder is
    // /Y. The order of the options does not matter, as the third row shows. A given setup folder
    // still gets the game's subfolder, so /S becomes /S/hollowm_enus.
    struct Case {
        std::vector<const char*> args;
        const char* shared;
        const char* setup;
        const char* agent;
        const char* client;
        const char* patch;
    } cases[] = {
        {{}, "<shared>/Gatherhall", "<shared>/Gatherhall/Setup/hollowm_enus", "<shared>/Gatherhall/Agent",
         "<shared>/Gatherhall/Client", "http://enUS.patch.test:1119/patch"},
        {{"--gtaldir=/X", "--agentdir=/Y"}, "/X", "/X/Setup/hollowm_enus", "/Y", "/X/Client",
         "http://enUS.patch.test:1119/patch"},
        {{"--clientdir=/C", "--setupdir=/S", "--gtaldir=/X"}, "/X", "/S/hollowm_enus", "/X/Agent", "/C",
         "http://enUS.patch.test:1119/patch"},
        {{"--setupdir=/S", "--patchurl=http://p:1/q"}, "<shared>/Gatherhall", "/S/hollowm_enus",
         "<shared>/Gatherhall/Agent", "<shared>/Gatherhall/Client", "http://p:1/q"},
    };
    for (const Case& c : cases) {
        BootstrapperTree tree;
        auto expand = [&](std::string s) {
            // The marker is 8 characters long and counts only at the start, so <shared>/Gatherhall
            // becomes the tree's shared folder followed by /Gatherhall, and /X stays as it is.
            if (s.rfind("<shared>", 0) == 0)
                s = tree / "shared" + s.substr(8);
            return s;
        };
        LaunchManager lm;
        ProcessArgs(lm, c.args);
        // Initialize runs after the options, so it may fill in defaults but must keep what the
        // options set.
        gLocator.Initialize();
        SCOPED_TRACE(c.args.empty() ? "no options" : c.args[0]);
        EXPECT_EQ(S(gLocator.GetGTalDir()), expand(c.shared));
        EXPECT_EQ(S(gLocator.GetSetupDir()), expand(c.setup));
        EXPECT_EQ(S(gLocator.GetAgentDir()), expand(c.agent));
        EXPECT_EQ(S(gLocator.GetClientDir()), expand(c.client));
        EXPECT_EQ(S(gLocator.GetPatchURL()), c.patch);
        // Derived from the shared and setup folders whatever the per-folder options say.
        EXPECT_EQ(gLocator.GetAgentSwitcherPath(), expand(c.shared) + "/Agent/Agent.app");
        EXPECT_EQ(gLocator.GetClientSwitcherPath(), expand(c.shared) + "/Client/Corvenal Launcher.app");
        EXPECT_EQ(S(gLocator.GetTempKLVFilePath()), expand(c.shared) + "/temp.klv");
        EXPECT_EQ(S(gLocator.GetInstalledSetupPath()), expand(c.setup) + "/Hollowmere Setup.app");
        EXPECT_EQ(S(gLocator.GetSetupKLVFilePath()), expand(c.setup) + "/SetupOSX.klv");
        EXPECT_EQ(S(gLocator.GetOverlayKLVFilePath()), expand(c.setup) + "/overlay.klv");
        EXPECT_EQ(S(gLocator.GetLogFilePath()), expand(c.setup) + "/Log");
        EXPECT_FALSE(gLocator.AgentSwitcherExists());
    }
}

TEST(Locator, ProcessIdentity)
{
    // The odd name shows that only the last .app is taken off as the extension.
    BootstrapperTree tree("My.app Setup.app");
    EXPECT_EQ(S(gLocator.GetProcessPath()), tree.Bundle());
    EXPECT_EQ(S(gLocator.GetModuleName()), "My.app Setup.app");
    EXPECT_EQ(S(gLocator.GetModuleNameWithoutExtension()), "My.app Setup");
    EXPECT_TRUE(LaunchManager::IsInstallMode());
    char dir[1024];
    ASSERT_TRUE(gLocator.GetProcessDir(dir, sizeof(dir)));
    EXPECT_EQ(std::string(dir), tree.Disc() + "/");
    // Until an original path is set, the running bundle counts as the original.
    EXPECT_EQ(S(gLocator.GetOriginalProcessPath()), tree.Bundle());
    EXPECT_EQ(S(gLocator.GetRunningSetupKLVFilePath()), tree.Disc() + "/SetupOSX.klv");

    // From here the folder answers follow the original copy: GetProcessDir gives /Orig/ and the
    // region file is expected there, although the bundle itself has not moved.
    gLocator.SetOriginalProcessPath("/Orig/Hollowmere Setup.app");
    ASSERT_TRUE(gLocator.GetProcessDir(dir, sizeof(dir)));
    EXPECT_STREQ(dir, "/Orig/");
    EXPECT_EQ(S(gLocator.GetOriginalProcessDir()), "/Orig/");
    EXPECT_EQ(S(gLocator.GetOriginalProcessPath()), "/Orig/Hollowmere Setup.app");
    EXPECT_EQ(S(gLocator.GetPersonalityFilePath()), "/Orig/Launcher.db");

    gLocator = Locator("/Applications/Hollowmere Launcher.app");
    // The platform keeps a main bundle path of its own, so it is changed along with gLocator
    // before the install mode is asked.
    Platform::SetMainBundlePath("/Applications/Hollowmere Launcher.app");
    EXPECT_FALSE(LaunchManager::IsInstallMode());
    EXPECT_EQ(S(gLocator.GetModuleNameWithoutExtension()), "Hollowmere Launcher");
}

// The loaders below are plain functions, so they leave their notes in these globals. A test has to
// reset the flag before it relies on it.
bool g_loaderCalled = false;
std::string g_loaderArchive;

bool LoadKorean(const char* archive, const char* name, std::string& content)
{
    g_loaderCalled = true;
    g_loaderArchive = archive;
    EXPECT_STREQ(name, "Launcher.db");
    content = "koKR";
    return true;
}

// The exception is thrown as a pointer, so only a handler for a pointer catches it; one for a
// reference would let it pass.
bool LoadFails(const char*, const char*, std::string&)
{
    g_loaderCalled = true;
    throw static_cast<BootstrapperException*>(new OpenFileException());
}

TEST(Locator, RegionFileVariants)
{
    // After blanks and line ends are cut, exactly four ASCII letters must remain, or the region
    // falls back to enUS. Quotes are not cut, so "esMX" in quotes fails, and so does d3DE for its
    // digit. The row with the accented letter is four bytes long but fails because two of them are
    // not ASCII.
    struct Case {
        const char* content; // null: no region file
        const char* region;
    } cases[] = {
        {"deDE", "deDE"},   {"deDE\n", "deDE"}, {" frFR \r\n", "frFR"}, {"\"esMX\"", "enUS"},
        {"../x", "enUS"},   {"de", "enUS"},     {"deDEX", "enUS"},      {"", "enUS"},
        {"d3DE", "enUS"},   {"de\nDE", "enUS"}, {"d\xC3\xA9" "E", "enUS"}, {nullptr, "enUS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content ? c.content : "(none)");
        BootstrapperTree tree;
        if (c.content)
            WriteFile(tree.Disc() + "/Launcher.db", c.content);
        EXPECT_EQ(S(gLocator.GetRegion()), c.region);
        std::string uid = std::string("hollowm_") + c.region;
        // The game's id is the region in small letters behind a fixed prefix: deDE gives
        // hollowm_dede. The cast keeps tolower within the range it is defined for.
        for (char& ch : uid)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(S(gLocator.GetGameUID()), uid);
    }
    {
        // A region file holding a zero byte is no region.
        BootstrapperTree tree;
        // The length is given because a string made from the literal alone would end at the zero
        // byte, leaving a plain ruRU that would be accepted.
        WriteFile(tree.Disc() + "/Launcher.db", std::string("ruRU\0", 5));
        EXPECT_EQ(S(gLocator.GetRegion()), "enUS");
    }
    {
        // The original copy's folder decides, and the setup folder follows the region.
        BootstrapperTree tree;
        std::filesystem::create_directories(tree / "orig");
        WriteFile(tree / "orig/Launcher.db", "plPL");
        WriteFile(tree.Disc() + "/Launcher.db", "deDE");
        LaunchManager lm;
        // The text is held in a variable because the argument list keeps only a pointer to it.
        std::string processPath = "--processpath=" + (tree / "orig/Hollowmere Setup.app");
        ProcessArgs(lm, {"--gtaldir=/G", processPath.c_str()});
        EXPECT_TRUE(lm.IsSpawned());
        EXPECT_EQ(S(gLocator.GetRegion()), "plPL");
        EXPECT_EQ(S(gLocator.GetSetupDir()), "/G/Setup/hollowm_plpl");
    }
    {
        // Without a region file, the installer archive's copy.
        BootstrapperTree tree;
        WriteFile(tree.Disc() + "/Installer Tome 1.KLV", "archive");
        // The loader takes the place of real archive reading, so the file's content does not
        // matter; the path passed to the loader is checked below.
        Locator::SetArchiveFileLoader(LoadKorean);
        g_loaderCalled = false;
        EXPECT_EQ(S(gLocator.GetRegion()), "koKR");
        EXPECT_TRUE(g_loaderCalled);
        EXPECT_EQ(g_loaderArchive, tree.Disc() + "/Installer Tome 1.KLV");
    }
    {
        BootstrapperTree tree;
        Locator::SetArchiveFileLoader(LoadFails);
        // The block before left the flag true, and without this reset the last check would pass
        // even if the loader were not called.
        g_loaderCalled = false;
        // A failing loader must not let its exception out of GetRegion; the default region is the
        // answer instead.
        EXPECT_EQ(S(gLocator.GetRegion()), "enUS");
        EXPECT_TRUE(g_loaderCalled);
    }
}

TEST(Locator, InstallTypeDetection)
{
    // An archive inside the bundle means a web install and one outside it a disc install. The
    // extension gives the kind, .klv plain and .klve encrypted. Both comparisons ignore case, as
    // the small-letter rows show, and --tomepath wins over an archive beside the bundle.
    struct Case {
        const char* file; // in the bundle's folder
        const char* tome; // --tomepath, relative to the tree
        int installType;
        int kind;
        const char* tomePath; // expected installer archive, relative to the tree
    } cases[] = {
        {nullptr, nullptr, k_installWeb, k_tomePlain, "disc/Hollowmere Setup.app/Contents/Resources/Installer Tome 1.KLV"},
        {"Installer Tome 1.KLV", nullptr, k_installDisc, k_tomePlain, "disc/Installer Tome 1.KLV"},
        {"Installer Tome 1.KLVE", nullptr, k_installDisc, k_tomeEncrypted, "disc/Installer Tome 1.KLVE"},
        {nullptr, "disc/hollowmere setup.app/Contents/Resources/t.klv", k_installWeb, k_tomePlain, nullptr},
        {nullptr, "other/installer tome 1.klve", k_installDisc, k_tomeEncrypted, "other/installer tome 1.klve"},
        {"Installer Tome 1.KLVE", "other/x.klv", k_installDisc, k_tomePlain, "other/x.klv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file ? c.file : "-") + " " + (c.tome ? c.tome : "-"));
        BootstrapperTree tree;
        if (c.file)
            WriteFile(tree.Disc() + "/" + c.file, "x");
        LaunchManager lm;
        std::string tome;
        if (c.tome) {
            std::filesystem::create_directories(std::filesystem::path(tree / c.tome).parent_path());
            WriteFile(tree / c.tome, "x");
            tome = "--tomepath=" + (tree / c.tome);
            ProcessArgs(lm, {tome.c_str()});
        } else {
            ProcessArgs(lm, {});
        }
        EXPECT_EQ(gLocator.GetInstallType(), c.installType);
        EXPECT_EQ(gLocator.GetTomeKind(), c.kind);
        // A row without an expected archive path skips this check. It must then name a --tomepath,
        // because the last check uses one or the other.
        if (c.tomePath) {
            EXPECT_EQ(std::string(gLocator.GetInstallerTomeKLVFilePath()), tree / c.tomePath);
        }
        EXPECT_EQ(S(gLocator.GetTomePath()), c.tome ? tree / c.tome : tree / c.tomePath);
    }
}

TEST(Locator, InstallerArchivePathIsKeptOnceFound)
{
    BootstrapperTree tree;
    std::string embedded = tree.Bundle() + "/Contents/Resources/Installer Tome 1.KLV";
    // Nothing lies beside the bundle yet, so the path inside it is the answer, and this first call
    // fixes it. The file written next would win in a fresh search but no longer changes the
    // result.
    EXPECT_EQ(std::string(gLocator.GetInstallerTomeKLVFilePath()), embedded);
    WriteFile(tree.Disc() + "/Installer Tome 1.KLV", "x");
    EXPECT_EQ(std::string(gLocator.GetInstallerTomeKLVFilePath()), embedded);
    // A --tomepath given later still reaches both answers.
    WriteFile(tree / "t.klv", "x");
    gLocator.SetTomePath((tree / "t.klv").c_str());
    EXPECT_EQ(std::string(gLocator.GetInstallerTomeKLVFilePath()), tree / "t.klv");
    EXPECT_EQ(S(gLocator.GetTomePath()), tree / "t.klv");
    // An override that is no file falls back to the bundle's folder.
    gLocator.SetTomePath((tree / "missing.klv").c_str());
    // Setting the override makes the search run again, so the file beside the bundle is found now.
    // GetTomePath still returns the override as given, whether or not the file exists.
    EXPECT_EQ(std::string(gLocator.GetInstallerTomeKLVFilePath()), tree.Disc() + "/Installer Tome 1.KLV");
    EXPECT_EQ(S(gLocator.GetTomePath()), tree / "missing.klv");
}

TEST(Locator, BuildNumbersFromInfoPlist)
{
    using TestSupport::PlistString;
    using TestSupport::WriteInfoPlist;
    BootstrapperTree tree;
    struct Case {
        std::string entries;
        int build;
    } cases[] = {
        {PlistString("CorvenalFileVersion", "1.0.0.7890"), 7890},
        {PlistString("CFBundleVersion", "2.4.6.8"), 8},
        {PlistString("CorvenalFileVersion", "1.2") + PlistString("CFBundleVersion", "5"), 0},
        {PlistString("CorvenalFileVersion", "1.2.3.4") + PlistString("CFBundleVersion", "5.6.7.99"), 4},
        {PlistString("CorvenalFileVersion", "1.2.3") + PlistString("CFBundleVersion", "5.6.7.99"), 99},
        {PlistString("CFBundleVersion", "abc"), 0},
        {PlistString("CFBundleName", "x"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entries);
        WriteInfoPlist(tree / "b.app", c.entries);
        EXPECT_EQ(GetBuildNumber((tree / "b.app").c_str()), c.build);
    }
    int parts[4];
    WriteInfoPlist(tree / "b.app", PlistString("CorvenalFileVersion", "1.2") + PlistString("CFBundleVersion", "5"));
    ASSERT_TRUE(ReadFileVersion((tree / "b.app").c_str(), parts));
    // The second version is read over the first: 5 replaces the 1, and the 2 stays from 1.2.
    EXPECT_EQ(parts[0], 5);
    EXPECT_EQ(parts[1], 2);
    // A missing bundle, an empty path and a null path all give 0, the same answer as a version
    // without a build.
    EXPECT_EQ(GetBuildNumber((tree / "missing.app").c_str()), 0);
    EXPECT_EQ(GetBuildNumber(""), 0);
    EXPECT_EQ(GetBuildNumber(nullptr), 0);

    // The running copy and the installed copy in the setup folder.
    WriteInfoPlist(tree.Bundle(), PlistString("CorvenalFileVersion", "1.0.0.100"));
    EXPECT_EQ(gLocator.GetRunningSetupBuildNumber(), 100);
    WriteInfoPlist(tree / "G/Setup/hollowm_enus/Hollowmere Setup.app", PlistString("CorvenalFileVersion", "1.0.0.250"));
    // The installed copy is looked up below the new shared folder at once, without another
    // Initialize. The folder H holds no copy, so its build is 0.
    gLocator.SetGTalDir((tree / "G").c_str());
    EXPECT_EQ(gLocator.GetInstalledSetupBuild(), 250);
    gLocator.SetGTalDir((tree / "H").c_str());
    EXPECT_EQ(gLocator.GetInstalledSetupBuild(), 0);
}

TEST(Locator, UnknownSharedFolderGivesNoRelativePaths)
{
    BootstrapperTree tree;
    WriteFile(tree / "file", "x");
    TestSupport::ScopedEnv shared("CVN_SHARED_DATA_DIR", tree / "file/shared"); // cannot be made
    // The tree has already set up the locator, so it is initialized again to take in the changed
    // variable.
    gLocator.Initialize();
    EXPECT_EQ(S(gLocator.GetGTalDir()), "");
    // The folders below must be empty too. Joining their names to an empty shared folder would
    // give paths in some unrelated place.
    EXPECT_EQ(S(gLocator.GetSetupDir()), "");
    EXPECT_EQ(S(gLocator.GetAgentDir()), "");
    EXPECT_EQ(S(gLocator.GetClientDir()), "");
    EXPECT_EQ(S(gLocator.GetLogFilePath()), "");
    EXPECT_EQ(S(gLocator.GetInstalledSetupPath()), "");
}

TEST(Locator, SmallHelpers)
{
    BootstrapperTree tree;
    WriteFile(tree / "f", "x");
    EXPECT_TRUE(JoinPathExistence(tree.Tmp().Path().c_str(), "f"));
    // The entry disc exists but is a folder, and only a plain file counts.
    EXPECT_FALSE(JoinPathExistence(tree.Tmp().Path().c_str(), "disc"));
    EXPECT_FALSE(JoinPathExistence(tree.Tmp().Path().c_str(), "g"));
    Corvenal::string name("Setup");
    // The name is changed in place, and the added part begins with a blank, unlike in the
    // SetupOSX.klv path checked above.
    AppendOSSpecificKLVExtension(name);
    EXPECT_EQ(S(name), "Setup OSX.klv");
}

} // namespace
