/*
 * Checks product constants, host lookup for patch and help URLs, administrator checks, the special
 * folder mapping and the path of an embedded archive. Hosts and folders come from environment
 * variables that scoped guards set for part of a test, so the order of guards, overrides and calls
 * decides each expected value. The patch host override and the main bundle path outlive a single
 * call, and the tests clear both with an empty string when they are done.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Personality/Personality.h"
#include "Personality/PlatformUtils.h"
#include "Platform/Bundle.h"
#include "Platform/Folders.h"
#include "Platform/TempFolder.h"
#include "Support/Unprivileged.h"

namespace P = Bootstrapper::Personality;

namespace {

TEST(Personality, ConstantsAndPatchAddress)
{
    EXPECT_STREQ(P::GetGameUIDPrefix(), "hollowm");
    EXPECT_STREQ(P::GetProductCode(), "XQ7K");
    EXPECT_STREQ(P::GetAgentProductCode(), "XNTK");
    EXPECT_STREQ(P::GetWindowTitleLauncher(), "WindowTitle_Q7Launcher");
    EXPECT_STREQ(P::GetWindowTitleSetup(), "WindowTitle_Q7Setup");
    EXPECT_STREQ(P::GetCanonicalFilename(), "Hollowmere Setup.app");
    EXPECT_STREQ(PlatformUtils::GetPlatformComponentName(), "Mac");
    EXPECT_STREQ(PlatformUtils::GetCode(), "PPC-OSX");
    EXPECT_STREQ(PlatformUtils::OS(), "OSX");
    EXPECT_STREQ(PlatformUtils::Extension(), "app");
    EXPECT_STREQ(PlatformUtils::Platform(), "PPC");
    EXPECT_TRUE(PlatformUtils::CanElevate());

    Corvenal::string url = P::GetPatchURL("euEU");
    // A search from position 0 backwards can match only at the very start, so this is a prefix
    // test. The host after the locale depends on the environment and is left open.
    EXPECT_EQ(url.rfind("http://euEU.", 0), 0u) << url;
    // The port and path are the last 11 characters: a colon, four digits and the six of "/patch".
    EXPECT_EQ(url.substr(url.size() - 11), ":1119/patch");

    {
        TestSupport::ScopedEnv env("CVN_PATCH_HOST", "patch.test");
        EXPECT_EQ(P::GetPatchURL("enUS"), "http://enUS.patch.test:1119/patch");
        // A host set in code wins over the variable, which is still patch.test at this point.
        P::SetPatchHost("override.test");
        EXPECT_EQ(P::GetPatchURL("deDE"), "http://deDE.override.test:1119/patch");
        // An empty host removes the override, so the lookup falls back to the variable while its
        // guard is still in scope.
        P::SetPatchHost("");
        EXPECT_EQ(P::GetPatchHost(), "patch.test");
    }
    TestSupport::ScopedEnv env("CVN_HELP_HOST", "help.test");
    EXPECT_EQ(P::GetHelpHost(), "help.test");
}

TEST(PlatformUtils, AdministratorRightsFollowTheEffectiveUser)
{
    if (geteuid() == 0) {
        EXPECT_TRUE(PlatformUtils::IsProcessRunningAsAdmin());
        EXPECT_TRUE(PlatformUtils::IsUserAnAdmin());
        EXPECT_FALSE(PlatformUtils::NeedsToElevate());
    }
    // The lambda folds three checks into one number: 1 if either administrator check claims rights
    // or elevation is not reported as needed, 0 if all three answers are right. It runs whoever
    // started the tests, unlike the block above.
    int rc = TestSupport::RunUnprivileged([] {
        return PlatformUtils::IsProcessRunningAsAdmin() || PlatformUtils::IsUserAnAdmin() ||
                       !PlatformUtils::NeedsToElevate()
                   ? 1
                   : 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(PlatformUtils, SpecialFolders)
{
    struct Case {
        PlatformUtils::SpecialFolder folder;
        short domain;
        const char* type;
        bool create;
    } cases[] = {
        {PlatformUtils::kSpecialFolderDesktop, -32767, "desk", false},
        {PlatformUtils::kSpecialFolderDocuments, -32763, "docs", true},
        {PlatformUtils::kSpecialFolderPreferences, -32763, "pref", true},
        {PlatformUtils::kSpecialFolderSharedUserData, -32763, "sdat", true},
        {PlatformUtils::kSpecialFolderTemporary, -32767, "flnt", true},
    };
    for (const Case& c : cases) {
        // Each output starts at a value other than the expected one (1, 0 and the inverted flag),
        // so a call that leaves an output alone fails the comparison.
        short domain = 1;
        PlatformUtils::OSType type = 0;
        bool create = !c.create;
        PlatformUtils::SpecialFolderToFindFolderInfo(c.folder, domain, type, create);
        EXPECT_EQ(domain, c.domain);
        EXPECT_EQ(type, Platform::FourCC(c.type));
        EXPECT_EQ(create, c.create);
    }
    // The applications folder has no such mapping, and the call must leave its outputs as they
    // were. The 7s and the true are markers for that.
    short domain = 7;
    PlatformUtils::OSType type = 7;
    bool create = true;
    PlatformUtils::SpecialFolderToFindFolderInfo(PlatformUtils::kSpecialFolderApplications, domain, type, create);
    EXPECT_EQ(domain, 7);
    EXPECT_EQ(type, 7u);
    EXPECT_TRUE(create);

    TestSupport::TempFolder tmp;
    TestSupport::ScopedEnv prefs("XDG_CONFIG_HOME", tmp / "config");
    TestSupport::ScopedEnv shared("CVN_SHARED_DATA_DIR", tmp / "shared");
    TestSupport::ScopedEnv home("HOME", tmp / "home");
    // The string is reused by the calls below. It still holds the shared folder's path when the
    // missing desktop is looked up, so the empty result shows that a failed lookup clears old
    // content.
    std::string out = "stale";
    PlatformUtils::GetSpecialFolderPath(PlatformUtils::kSpecialFolderPreferences, out);
    EXPECT_EQ(out, tmp / "config");
    EXPECT_TRUE(std::filesystem::is_directory(out)); // created
    PlatformUtils::GetSpecialFolderPath(PlatformUtils::kSpecialFolderSharedUserData, out);
    EXPECT_EQ(out, tmp / "shared");
    PlatformUtils::GetSpecialFolderPath(PlatformUtils::kSpecialFolderDesktop, out);
    EXPECT_EQ(out, ""); // missing and not created
    PlatformUtils::GetSpecialFolderPath(PlatformUtils::kSpecialFolderNone, out);
    EXPECT_EQ(out, "");
    PlatformUtils::GetSpecialFolderPath(PlatformUtils::kSpecialFolderApplications, out);
    EXPECT_EQ(out, "/Applications/");
    // With the variable set, its value replaces the fixed path and is returned as written,
    // trailing slash included. The test never creates this folder.
    TestSupport::ScopedEnv apps("CVN_APPLICATIONS_DIR", tmp / "apps/");
    PlatformUtils::GetSpecialFolderPath(PlatformUtils::kSpecialFolderApplications, out);
    EXPECT_EQ(out, tmp / "apps/");
}

TEST(PlatformUtils, EmbeddedArchiveLiesInTheResources)
{
    Platform::SetMainBundlePath("/Volumes/Disc/Hollowmere Setup.app");
    char buf[2048];
    EXPECT_STREQ(PlatformUtils::GetEmbeddedKLVPath(buf, sizeof(buf), "Installer Tome 1.KLV"),
                 "/Volumes/Disc/Hollowmere Setup.app/Contents/Resources/Installer Tome 1.KLV");
    // Sixteen bytes leave room for 15 characters and the terminator, and "/Volumes/Disc/H" is
    // exactly 15 long.
    char small[16];
    PlatformUtils::GetEmbeddedKLVPath(small, sizeof(small), "x");
    EXPECT_STREQ(small, "/Volumes/Disc/H"); // bounded
    // Drops the path set above so that it does not carry over into later tests in the same
    // process.
    Platform::SetMainBundlePath("");
}

} // namespace
