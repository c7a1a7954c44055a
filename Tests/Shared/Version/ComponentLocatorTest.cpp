/*
 * Tests how a component is found on disk: locators turn a registry value, a path beside the
 * running bundle or an absolute path into a location, and a ComponentBlueprint tries its locators
 * in order until one holds a component with its product and name codes. Bundles are written to a
 * temporary folder first, then looked up. Registry values and the main bundle path outlive a
 * single call, so the order of saves and lookups matters.
 */
#include "Shared/Version/ComponentLocator.h"
#include "Shared/Version/SReg.h"

#include "Platform/Bundle.h"
#include "VersionTestUtil.h"

#include <memory>

using namespace VersionTest;
using Version::AbsolutePathLocator;
using Version::ComponentBlueprint;
using Version::ComponentList;
using Version::FourCC;
using Version::RegistryKey;
using Version::RegistryPathLocator;

namespace {

std::string ComponentXml(const char* product, const char* name, const char* version)
{
    return std::string("<component><product>") + product + "</product><name>" + name + "</name><version>" +
           version + "</version></component>";
}

void MakeBundle(const std::string& bundle, const std::string& xml)
{
    WriteFile(bundle + "/Contents/Resources/CorvenalComponent.xml", xml);
}

} // namespace

// A key counts as valid with a known hive, a non-empty path and a non-empty value name; each
// refusal here breaks just one of these.
TEST(RegistryKey, KeysUseBackslashes)
{
    RegistryKey key(RegistryKey::k_currentUser, "a/b/c", "Path");
    EXPECT_EQ(key.Key(), "a\\b\\c");
    EXPECT_TRUE(key.Valid());
    EXPECT_FALSE(RegistryKey(RegistryKey::k_currentUser, "", "Path").Valid());
    EXPECT_FALSE(RegistryKey(RegistryKey::k_currentUser, "a", "").Valid());
    EXPECT_FALSE(RegistryKey(RegistryKey::Hive(5), "a", "b").Valid());
    EXPECT_TRUE(RegistryKey(RegistryKey::k_currentConfig, "a", "b").Valid());
    // The stale text shows that a failed read empties the output instead of leaving the old value.
    Corvenal::string out = "stale";
    EXPECT_FALSE(RegistryKey(RegistryKey::k_users, "a", "b").ReadPath(out));
    EXPECT_EQ(out, "");
}

TEST(RegistryPathLocator, FallsBackToTheSecondRoot)
{
    TempDir dir;
    std::filesystem::create_directories(dir / "Install");
    ASSERT_TRUE(SRegSavePath("Realm of Ashes", "InstallPath", k_sregLocalMachine, (dir / "Install").c_str()));
    RegistryKey key(RegistryKey::k_currentUser, "Realm of Ashes", "InstallPath");

    Corvenal::string out;
    // The key names the current user, where nothing is saved yet, so the value comes from the
    // local machine. Game.app is never created: this locator joins the paths without asking
    // whether the result exists.
    RegistryPathLocator withSecond(key, RegistryKey::k_localMachine, "Game.app", Version::k_interpMacBundle);
    ASSERT_TRUE(withSecond.GetLocation(out));
    EXPECT_EQ(S(out), dir / "Install/Game.app");

    // This check has to come before the current user's value is saved below, or the first root
    // would answer.
    RegistryPathLocator without(key, "Game.app", Version::k_interpMacBundle);
    EXPECT_FALSE(without.GetLocation(out));

    // Under the current user the first root wins.
    std::filesystem::create_directories(dir / "Mine");
    ASSERT_TRUE(SRegSavePath("Realm of Ashes", "InstallPath", k_sregCurrentUser, (dir / "Mine").c_str()));
    ASSERT_TRUE(withSecond.GetLocation(out));
    EXPECT_EQ(S(out), dir / "Mine/Game.app");
}

TEST(ProcessPathLocator, NeedsSomethingThere)
{
    TempDir dir;
    Platform::SetMainBundlePath(dir / "Setup.app");
    std::filesystem::create_directories(dir / "Setup.app");
    WriteFile(dir / "Beside.txt", "x");
    Corvenal::string out = "stale";
    EXPECT_FALSE(Version::ProcessPathLocator("Nothing", Version::k_interpMacBundle).GetLocation(out));
    EXPECT_EQ(out, "");
    EXPECT_TRUE(Version::ProcessPathLocator("Beside.txt", Version::k_interpMacBundle).GetLocation(out));
    EXPECT_EQ(S(out), dir / "Beside.txt");
    // The bundle path is process-wide, so it is reset to keep later tests from inheriting this
    // one.
    Platform::SetMainBundlePath("");
}

TEST(ComponentBlueprint, FirstLocatorWithTheRightCodesWins)
{
    TempDir dir;
    MakeBundle(dir / "Other.app", ComponentXml("Gtal", "Game", "1"));
    // Both codes must match on one component: this bundle has Gtal/Mac and Vex/Game, and the
    // second is the one wanted.
    MakeBundle(dir / "Right.app", "<c>" + ComponentXml("Gtal", "Mac", "2") + ComponentXml("Vex", "Game", "3") + "</c>");
    ComponentBlueprint b(FourCC("Vex"), FourCC("Game"),
                         new AbsolutePathLocator((dir / "Missing.app").c_str(), Version::k_interpMacBundle),
                         new AbsolutePathLocator((dir / "Other.app").c_str(), Version::k_interpMacBundle),
                         new AbsolutePathLocator((dir / "Right.app").c_str(), Version::k_interpMacBundle2));
    EXPECT_EQ(b.Locators().size(), 3u);
    Version::Component* found = nullptr;
    ASSERT_TRUE(b.Find(&found));
    std::unique_ptr<Version::Component> owned(found);
    EXPECT_EQ(found->m_version, "3");
    EXPECT_EQ(S(found->m_path), dir / "Right.app");

    ComponentBlueprint none(FourCC("Vex"), FourCC("enUS"),
                            new AbsolutePathLocator((dir / "Right.app").c_str(), Version::k_interpMacBundle));
    // A non-null junk pointer proves that a failed Find writes null.
    found = reinterpret_cast<Version::Component*>(1);
    EXPECT_FALSE(none.Find(&found));
    EXPECT_EQ(found, nullptr);
}

TEST(ComponentBlueprint, RefusedLocatorsStayWithTheCaller)
{
    auto notValid = std::make_unique<AbsolutePathLocator>("/x", Version::k_interpNotValid);
    // The unique_ptr still owns the refused locator; if the blueprint kept it as well, it would be
    // deleted twice.
    ComponentBlueprint b(FourCC("Vex"), FourCC("Game"), notValid.get());
    EXPECT_TRUE(b.Locators().empty());
    EXPECT_FALSE(b.AddBack(notValid.get()));
    EXPECT_FALSE(b.AddFront(nullptr));
    Version::Component* found = nullptr;
    EXPECT_FALSE(b.Find(&found));

    EXPECT_TRUE(b.AddBack(new AbsolutePathLocator("/b", Version::k_interpMacBundle)));
    EXPECT_TRUE(b.AddFront(new AbsolutePathLocator("/a", Version::k_interpNone))); // interpreter 0 is valid
    ASSERT_EQ(b.Locators().size(), 2u);
    Corvenal::string where;
    b.Locators()[0]->GetLocation(where);
    EXPECT_EQ(where, "/a");
    ComponentList out;
    EXPECT_FALSE(b.Locators()[0]->Locate(out)); // interpreter 0 reads nothing
    EXPECT_FALSE(Version::ComponentLocator::k_invalid.Locate(out));
    EXPECT_TRUE(Version::ComponentLocator::k_invalid.Valid());
}

TEST(ComponentBlueprint, CopiesHaveTheirOwnLocators)
{
    TempDir dir;
    MakeBundle(dir / "Game.app", ComponentXml("Vex", "Game", "5"));
    RegistryKey key(RegistryKey::k_currentUser, "Copy/Test", "Path");
    ComponentBlueprint original(FourCC("Vex"), FourCC("Game"),
                                new RegistryPathLocator(key, RegistryKey::k_localMachine, "x", 4),
                                new AbsolutePathLocator((dir / "Game.app").c_str(), Version::k_interpMacBundle));
    {
        auto copy = std::make_unique<ComponentBlueprint>(original);
        ASSERT_EQ(copy->Locators().size(), 2u);
        // Different pointers mean the locators were cloned. The copy and the assigned blueprint
        // are destroyed at the end of this block, and the original must still be able to use its
        // own afterwards.
        EXPECT_NE(copy->Locators()[1], original.Locators()[1]);
        ComponentBlueprint assigned(FourCC("X"), FourCC("Y"), new AbsolutePathLocator("/y", 4));
        // Assignment replaces the one locator held so far: the count becomes 2, not 3.
        assigned = *copy;
        EXPECT_EQ(assigned.Product(), FourCC("Vex"));
        EXPECT_EQ(assigned.Locators().size(), 2u);
    }
    Version::Component* found = nullptr;
    ASSERT_TRUE(original.Find(&found));
    EXPECT_EQ(found->m_version, "5");
    delete found;
}
