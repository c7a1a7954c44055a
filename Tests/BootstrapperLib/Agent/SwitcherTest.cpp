/*
 * Checks how Switcher picks, among the folders next to a requested application, the one with the
 * highest number after its name that really contains that application. Each test builds a
 * temporary folder tree, hands FindBestOption a path in it and then reads the outcome back through
 * the getters.
 */
#include "BootstrapperLib/Agent/Switcher.h"

#include "Platform/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

TEST(Switcher, Table)
{
    const struct {
        const char* name;
        std::vector<const char*> withApp;    // sibling folders holding Agent.app
        std::vector<const char*> withoutApp; // sibling folders without it
        int version;
        const char* best; // folder of the best application
    } cases[] = {
        {"HighestWinsAnyCase", {"Agent.3", "agent.12"}, {}, 12, "agent.12"},
        {"EmptyFolderIgnored", {"Agent.3"}, {"Agent.40"}, 3, "Agent.3"},
        {"NoDigitsCountsAsZero", {"Agent."}, {}, 0, "Agent."},
        {"TrailingLetterDoesNotMatch", {"Agent.5x", "Agent.2"}, {}, 2, "Agent.2"},
        {"OtherNames", {"Agents.9", "XAgent.9", "Agent.9.1", "Agent9"}, {}, -1, nullptr},
        {"None", {}, {}, -1, nullptr},
        {"OverflowClamps", {"Agent.99999999999", "Agent.7"}, {}, 2147483647, "Agent.99999999999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::TempFolder dir;
        // The plain application exists in every row but is no candidate itself: with no matching
        // sibling the result stays at version -1 with an empty path.
        fs::create_directories(dir / "Agent.app");
        for (const char* f : c.withApp)
            fs::create_directories(dir / (std::string(f) + "/Agent.app"));
        for (const char* f : c.withoutApp)
            fs::create_directories(dir / f);
        Switcher s;
        s.FindBestOption((dir / "Agent.app").c_str());
        EXPECT_EQ(s.GetVersion(), c.version);
        EXPECT_EQ(s.IsValid(), c.version >= 0);
        EXPECT_EQ(std::string(s.GetPath()), c.best ? dir / (std::string(c.best) + "/Agent.app") : "");
    }
}

TEST(Switcher, PatternCharactersInTheNameAreLiteral)
{
    TestSupport::TempFolder dir;
    fs::create_directories(dir / "a+b.4/a+b.app");
    // Read as a pattern, "a+b" would match "aab", and version 9 would win over 4.
    fs::create_directories(dir / "aab.9/a+b.app");
    fs::create_directories(dir / "x.y.2/x.y.app");
    // An unescaped dot would match the "z" here and give 5 instead of 2.
    fs::create_directories(dir / "xzy.5/x.y.app");
    Switcher plus;
    plus.FindBestOption((dir / "a+b.app").c_str());
    EXPECT_EQ(plus.GetVersion(), 4);
    Switcher dot;
    dot.FindBestOption((dir / "x.y.app").c_str());
    EXPECT_EQ(dot.GetVersion(), 2);
    Switcher none;
    none.FindBestOption(nullptr);
    EXPECT_FALSE(none.IsValid());
}

TEST(Switcher, LinkedFolderIsFollowed)
{
    TestSupport::TempFolder dir;
    fs::create_directories(dir / "real/Agent.app");
    // The target's own name, "real", carries no version, so the 6 can come only from the link's
    // name.
    fs::create_directory_symlink(dir / "real", dir / "Agent.6");
    Switcher s;
    s.FindBestOption((dir / "Agent.app").c_str());
    EXPECT_EQ(s.GetVersion(), 6);
}

} // namespace
