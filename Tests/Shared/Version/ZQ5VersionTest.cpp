/*
 * Checks how builds and data files are found below an install folder whose path comes from the
 * registry. The fixture stores a temporary folder as the InstallPath value, a test builds a small
 * tree in it, and the version lookups and blueprint locators are compared with that tree. The
 * value must exist before a lookup runs, and the teardown removes it again. The tests outside the
 * fixture depend on that, as they cover a missing value and a changed key name.
 */
#include "Shared/Version/ZQ5Version.h"
#include "Shared/Version/SReg.h"

#include "VersionTestUtil.h"

#include <chrono>
#include <cstring>

using namespace VersionTest;
using namespace Version::ZQ5Version;

namespace {

class ZQ5 : public testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(m_install.Path());
        ASSERT_TRUE(SRegSavePath("Iron Reaches Retail", "InstallPath", k_sregLocalMachine, m_install.Path().c_str()));
    }
    void TearDown() override
    {
        SRegDeleteKey("Iron Reaches Retail", k_sregLocalMachine);
        SRegDestroy();
    }
    void Folder(const std::string& relative) { std::filesystem::create_directories(m_install / relative); }
    // The content is a filler: these tests depend on a path existing and on whether it is a file
    // or a folder.
    void File(const std::string& relative) { WriteFile(m_install / relative, "x"); }

    TempDir m_install;
};

// Joins the locators as "interpreter:path;" in list order, so one string comparison checks kind,
// path, order and count together.
std::string Locations(const Version::ComponentBlueprint& b)
{
    std::string s;
    for (const Version::ComponentLocator* l : b.Locators()) {
        Corvenal::string where;
        l->GetLocation(where);
        s += std::to_string(l->GetInterpreter()) + ":" + S(where) + ";";
    }
    return s;
}

} // namespace

TEST_F(ZQ5, NewestQualifyingBuildFolder)
{
    // Build numbers compare as numbers: 100 beats 99, although "Base99" sorts after "Base100" as
    // text.
    Folder("Versions/Base99/ZQ5.app");
    Folder("Versions/Base100/ZQ5.app");
    Folder("Versions/base7/ZQ5.app");
    // Has the highest usable number but is a plain file, so it must not win.
    File("Versions/Base200");
    Folder("Versions/Base" + std::string(40, '9') + "/ZQ5.app"); // no int holds it
    Folder("Versions/Basement/ZQ5.app");
    Corvenal::string out;
    ASSERT_TRUE(GetLatestGameVersionPath(1, out));
    EXPECT_EQ(S(out), "Versions/Base100/ZQ5.app");
    // Removes just the app and leaves the Base100 folder, which shows that a folder without the
    // wanted content is passed over for the next lower build.
    std::filesystem::remove_all(m_install / "Versions/Base100/ZQ5.app");
    ASSERT_TRUE(GetLatestGameVersionPath(1, out));
    EXPECT_EQ(S(out), "Versions/Base99/ZQ5.app");
    std::filesystem::remove_all(m_install / "Versions/Base99");
    ASSERT_TRUE(GetLatestGameVersionPath(1, out));
    EXPECT_EQ(S(out), "Versions/base7/ZQ5.app"); // other case, real name
    std::filesystem::remove_all(m_install / "Versions/base7");
    Folder("Versions/Base/ZQ5.app");
    ASSERT_TRUE(GetLatestGameVersionPath(1, out));
    EXPECT_EQ(S(out), "Versions/Base/ZQ5.app"); // no digits: build 0
}

TEST_F(ZQ5, TheWinningFolderKeepsItsName)
{
    // Both names mean build 12, but only Base012 holds a patch archive. The result must carry the
    // name found on disk; a path rebuilt from the number would lose the zero.
    Folder("Versions/Base12");
    File("Versions/Base012/patch.ZQ5Archive");
    Corvenal::string out;
    ASSERT_TRUE(GetLatestVersionPath(1, out, IsValidPatchFolder, ""));
    EXPECT_EQ(S(out), "Versions/Base012");
}

TEST_F(ZQ5, TestFoldersWinForTheTestProduct)
{
    Folder("Versions/Base100/ZQ5.app");
    // For product 2 the Test tree comes first even though its build 3 is lower than 100. Product 1
    // does not look there.
    Folder("Test/Versions/Base3/ZQ5.app");
    Corvenal::string out;
    ASSERT_TRUE(GetLatestGameVersionPath(2, out));
    EXPECT_EQ(S(out), "Test/Versions/Base3/ZQ5.app");
    ASSERT_TRUE(GetLatestGameVersionPath(1, out));
    EXPECT_EQ(S(out), "Versions/Base100/ZQ5.app");
    // The output still holds the path from the call before, so the empty string below proves that
    // a failed lookup clears it.
    EXPECT_FALSE(GetLatestVersionPath(2, out, IsValidLocaleFolder, "deDE"));
    EXPECT_EQ(S(out), "");
}

TEST_F(ZQ5, LongDigitNamesAreQuick)
{
    // A long run of digits with a letter at the end is a near miss that can make a backtracking
    // pattern match very slow. The second name is all digits, but its number is too large. The
    // filter accepts everything, so both must be refused by name alone.
    Folder("Versions/Base" + std::string(250, '1') + "x");
    Folder("Versions/Base" + std::string(200, '1'));
    auto start = std::chrono::steady_clock::now();
    Corvenal::string out;
    EXPECT_FALSE(GetLatestVersionPath(1, out, [](const Corvenal::string&, const Corvenal::string&) { return true; },
                                      ""));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(ZQ5, TheWholeTable)
{
    // Each kind of content sits in a different build: the app in 5, the general patch in 4 and the
    // frFR patch in 6. A lookup that took the highest folder without checking its content would
    // give wrong paths below.
    Folder("Versions/Base5/ZQ5.app");
    File("Versions/Base4/patch.ZQ5Archive");
    File("Versions/Base6/patch-frFR.ZQ5Archive");
    Version::ComponentBlueprints list;
    Version::GetZQ5Blueprints(2, list);
    // Two products each have a campaign, an app and 14 locale entries, then three shared entries
    // follow: 2 * 16 + 3 = 35. So the second product starts at 16 and the shared entries at 32.
    ASSERT_EQ(list.size(), 2u * (1 + 1 + 14) + 3);
    const std::string I = m_install.Path() + "/";
    auto& campaign = *list[0];
    EXPECT_EQ(S(campaign.Product().AsString()), "Z5");
    EXPECT_EQ(S(campaign.ComponentCode().AsString()), "1Plr");
    ASSERT_EQ(campaign.Locators().size(), 8u);
    // Cuts the text after its first semicolon to look at the first locator alone. It must be the
    // patch archive, with "#" between the archive and the path inside it, ahead of the plain
    // files.
    EXPECT_EQ(Locations(campaign).substr(0, Locations(campaign).find(';') + 1),
              "6:" + I + "Versions/Base4/patch.ZQ5Archive#Campaigns/Abyss.ZQ5Campaign/Base.ZQ5Data;");
    EXPECT_NE(Locations(campaign).find("6:" + I + "Campaigns/Core.ZQ5Campaign/Base.ZQ5Data;"), std::string::npos);
    EXPECT_EQ(Locations(*list[1]), "4:" + I + "Versions/Base5/ZQ5.app;");
    EXPECT_EQ(S(list[2]->ComponentCode().AsString()), "enUS");
    EXPECT_EQ(Locations(*list[2]), "6:" + I + "Mods/Core.ZQ5Mod/enUS.ZQ5Data;");
    // Base6 has a patch for frFR alone, so this locale gets two locators, patch first, while enUS
    // above has one.
    EXPECT_EQ(Locations(*list[7]), "6:" + I + "Versions/Base6/patch-frFR.ZQ5Archive#Mods/Core.ZQ5Mod/frFR.ZQ5Data;6:" +
                                        I + "Mods/Core.ZQ5Mod/frFR.ZQ5Data;");
    EXPECT_EQ(S(list[16]->Product().AsString()), "Z5B");
    EXPECT_EQ(S(list[15]->ComponentCode().AsString()), "zhTW");
    auto& service = *list[32];
    EXPECT_EQ(Locations(service), "6:" + I + "Test/Gatherhall/Gatherhall-patch.KLV;6:" + I +
                                      "Gatherhall/Gatherhall-patch.KLV;6:" + I + "Gatherhall/Gatherhall.KLV;");
    EXPECT_EQ(Locations(*list[33]), "8:" + I + "Test/Support/Gatherhall.bundle;9:" + I +
                                        "Test/Support/Gatherhall.bundle;8:" + I + "Support/Gatherhall.bundle;9:" + I +
                                        "Support/Gatherhall.bundle;");
    EXPECT_EQ(S(list[34]->Product().AsString()), "Tool");
    EXPECT_EQ(Locations(*list[34]), "6:" + I + "Support/tools.KLV;4:" + I + "Iron Reaches.app;");

    Version::ComponentBlueprints retail;
    Version::GetZQ5Blueprints(1, retail);
    // Product 1 lacks the Test variants: the third entry from the end drops from 3 locators to 2,
    // and the one after it from 4 to 2.
    EXPECT_EQ(retail[retail.size() - 3]->Locators().size(), 2u);
    EXPECT_EQ(retail[retail.size() - 2]->Locators().size(), 2u);
    Corvenal::string data;
    ASSERT_TRUE(GetBaseZQ5DataLocation(data));
    EXPECT_EQ(S(data), I + "Mods/Core.ZQ5Mod/Base.ZQ5Data");
}

TEST(ZQ5Registry, WithoutTheValueOnlyFixedLocators)
{
    Version::ComponentBlueprints list;
    Version::GetZQ5Blueprints(1, list);
    // Without an install path the app entry of each product is missing, so there are 2 * 15 + 3 =
    // 33 entries instead of 35, and enUS moves up to index 1.
    ASSERT_EQ(list.size(), 2u * (1 + 14) + 3);
    EXPECT_EQ(list[0]->Locators().size(), 4u);
    EXPECT_EQ(S(list[1]->ComponentCode().AsString()), "enUS");
    EXPECT_EQ(list[1]->Locators().size(), 1u);
    Corvenal::string out;
    EXPECT_FALSE(GetBaseZQ5DataLocation(out));
}

// The child reports through its exit code, since a failed expectation inside it would not reach
// the parent. It reads the key before and after setting a sub-key, then checks that a name of 200
// characters is cut to 79.
TEST(ZQ5Registry, SubKeyPrefixAppliedOnce)
{
    // The kept key is process-wide: checked in a child process.
    EXPECT_EXIT(
        {
            const std::string before = S(GetRegistryInfo().Key());
            SetProductSubKeyName("Beta");
            const Version::RegistryKey& key = GetRegistryInfo();
            bool ok = before == "Iron Reaches Retail" && S(key.Key()) == "Iron Reaches Retail\\Beta" &&
                      S(key.ValueName()) == "InstallPath" && key.GetHive() == Version::RegistryKey::k_localMachine;
            SetProductSubKeyName(std::string(200, 'x').c_str());
            ok = ok && std::strlen(s_RegistryKeyName) == 79;
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}
