#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "BootstrapperLib/BootstrapperFixture.h"
#include "BootstrapperLib/SafeFiles.h"

namespace fs = std::filesystem;
namespace SafeFiles = Bootstrapper::SafeFiles;

namespace {

mode_t ModeOf(const std::string& path)
{
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// A trusted root with a link planted where each of our folders belongs.
class PlantedLinks : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = tmp / "root";
        outside = tmp / "outside";
        fs::create_directories(root);
        fs::create_directories(outside);
        SafeFiles::AddTrustedRoot(root);
    }
    void TearDown() override { SafeFiles::ClearTrustedRoots(); }

    TestSupport::TempFolder tmp;
    std::string root;
    std::string outside;
};

TEST_F(PlantedLinks, ALinkInPlaceOfAFolderIsReplacedNeverFollowed)
{
    // At each depth below the root: the shared folder, a product folder, its log folder.
    for (std::string rel : {"Shared", "Shared/Setup/game", "Shared/Setup/game/Log"}) {
        fs::remove_all(root + "/Shared");
        fs::create_directories(fs::path(root + "/" + rel).parent_path());
        fs::create_directory_symlink(outside, root + "/" + rel);
        std::string path = root + "/" + rel;
        // Only a creating caller may take the link away.
        EXPECT_LT(SafeFiles::OpenPath(path, false), 0) << rel;
        int fd = SafeFiles::OpenPath(path, true);
        ASSERT_GE(fd, 0) << rel;
        close(fd);
        EXPECT_FALSE(fs::is_symlink(path)) << rel;
        EXPECT_TRUE(fs::is_directory(path)) << rel;
        EXPECT_EQ(SafeFiles::WriteFile(path, "file", "x", 1), SafeFiles::k_written);
        EXPECT_TRUE(fs::is_empty(outside)) << rel;
    }
    // A file where a folder belongs is not ours to remove.
    fs::remove_all(root + "/Shared");
    TestSupport::WriteFile(root + "/Shared", "x");
    EXPECT_LT(SafeFiles::OpenPath(root + "/Shared/Agent", true), 0);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(TestSupport::ReadFile(root + "/Shared"), "x");
    EXPECT_LT(SafeFiles::OpenPath(root + "/../root/Shared", false), 0);
}

TEST_F(PlantedLinks, FilesInPlaceOfOursAreReplacedAndNoneIsReadThroughALink)
{
    std::string victim = outside + "/victim";
    TestSupport::WriteFile(victim, "victim");
    chmod(victim.c_str(), 0666);
    fs::create_directories(root + "/Client");
    fs::create_symlink(victim, root + "/Client/.agent.db");
    EXPECT_EQ(SafeFiles::WriteFile(root + "/Client", ".agent.db", "ours", 4), SafeFiles::k_written);
    EXPECT_EQ(TestSupport::ReadFile(root + "/Client/.agent.db"), "ours");
    EXPECT_EQ(TestSupport::ReadFile(victim), "victim");

    // Reading and replacing refuse a link on the way.
    fs::create_directory_symlink(outside, root + "/Agent");
    EXPECT_LT(SafeFiles::OpenFile(root + "/Agent", "victim"), 0);
    EXPECT_LT(SafeFiles::OpenFile(root, "Agent/victim"), 0);
    EXPECT_FALSE(SafeFiles::ReplaceFile(root + "/Agent/victim", "changed"));
    EXPECT_TRUE(SafeFiles::RemoveTree(root + "/Agent"));
    EXPECT_EQ(TestSupport::ReadFile(victim), "victim");
    EXPECT_EQ(ModeOf(victim), 0666u);
}

TEST_F(PlantedLinks, ModesDoNotDependOnTheMask)
{
    mode_t before = umask(0);
    std::string shared = root + "/Shared";
    EXPECT_EQ(SafeFiles::WriteFile(shared, "App.app/Contents/MacOS/App", "\x7f" "ELF...", 7), SafeFiles::k_written);
    EXPECT_EQ(SafeFiles::WriteFile(shared, "App.app/Contents/Info.plist", "<plist/>", 8), SafeFiles::k_written);
    EXPECT_EQ(SafeFiles::WriteFile(shared, "run.sh", "#!/bin/sh\n", 10), SafeFiles::k_written);
    chmod((shared + "/App.app/Contents/Info.plist").c_str(), 0664);
    EXPECT_TRUE(SafeFiles::ReplaceFile(shared + "/App.app/Contents/Info.plist", "<plist></plist>"));
    umask(before);
    struct {
        const char* rel;
        mode_t mode;
    } expected[] = {
        {"", 01777},                      // a shared folder
        {"App.app", 0755},                // folders of what is unpacked
        {"App.app/Contents/MacOS", 0755}, //
        {"App.app/Contents/MacOS/App", 0755},
        {"run.sh", 0755},
        {"App.app/Contents/Info.plist", 0644}, // a replaced file loses others' write bits
    };
    for (const auto& e : expected)
        EXPECT_EQ(ModeOf(shared + "/" + e.rel), e.mode) << e.rel;
}

TEST_F(PlantedLinks, AProgramForAdministratorRightsIsOneNoOtherUserCouldChange)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "files of another user need root to set up";
    std::string product = root + "/Shared/Setup/game";
    std::string rel = "App.app/Contents/MacOS/App";
    auto make = [&] {
        fs::remove_all(product + "/App.app");
        ASSERT_EQ(SafeFiles::WriteFile(product, rel, "#!/bin/sh\n", 10), SafeFiles::k_written);
    };
    auto opens = [&] {
        int fd = SafeFiles::OpenProgram(product, rel);
        if (fd >= 0)
            close(fd);
        return fd >= 0;
    };
    make();
    EXPECT_TRUE(opens());
    struct {
        const char* what;
        std::function<void()> spoil;
    } cases[] = {
        {"another user's program", [&] { ASSERT_EQ(chown((product + "/" + rel).c_str(), 65534, 65534), 0); }},
        {"writable by the group", [&] { chmod((product + "/" + rel).c_str(), 0775); }},
        {"a folder of another user's", [&] { ASSERT_EQ(chown((product + "/App.app/Contents").c_str(), 65534, 0), 0); }},
        {"a folder writable by all", [&] { chmod((product + "/App.app/Contents/MacOS").c_str(), 0777); }},
        {"a second name", [&] { fs::create_hard_link(product + "/" + rel, product + "/second"); }},
        {"a linked folder", [&] {
             fs::rename(product + "/App.app/Contents", outside + "/Contents");
             fs::create_directory_symlink(outside + "/Contents", product + "/App.app/Contents");
         }},
    };
    for (auto& c : cases) {
        make();
        c.spoil();
        EXPECT_FALSE(opens()) << c.what;
        fs::remove(product + "/second");
        fs::remove_all(outside + "/Contents");
    }
}

// With administrator rights, below a trusted root: what another user made or
// could change is refused when read, removed when written over, and a shared
// folder of another user's is taken over; shared folders keep the sticky bit.
TEST_F(PlantedLinks, AdministratorRightsCheckEveryDescriptor)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "files of another user need root to set up";
    std::string agent = root + "/Shared/Agent";
    auto reads = [&](const std::string& rel) {
        int fd = SafeFiles::OpenFile(agent, rel);
        if (fd >= 0)
            close(fd);
        return fd >= 0;
    };
    ASSERT_EQ(SafeFiles::WriteFile(agent, "A.1/file", "x", 1), SafeFiles::k_written);
    EXPECT_TRUE(reads("A.1/file"));
    struct {
        const char* what;
        std::function<void()> spoil;
    } refused[] = {
        {"another user's file", [&] { ASSERT_EQ(chown((agent + "/A.1/file").c_str(), 65534, 65534), 0); }},
        {"a file writable by others", [&] { chmod((agent + "/A.1/file").c_str(), 0646); }},
        {"a folder of another user's", [&] { ASSERT_EQ(chown((agent + "/A.1").c_str(), 65534, 0), 0); }},
        {"a folder writable by others", [&] { chmod((agent + "/A.1").c_str(), 0777); }},
        {"a FIFO", [&] {
             fs::remove(agent + "/A.1/file");
             ASSERT_EQ(mkfifo((agent + "/A.1/file").c_str(), 0644), 0);
         }},
    };
    for (auto& c : refused) {
        fs::remove_all(agent + "/A.1");
        ASSERT_EQ(SafeFiles::WriteFile(agent, "A.1/file", "x", 1), SafeFiles::k_written);
        c.spoil();
        EXPECT_FALSE(reads("A.1/file")) << c.what; // and never hangs
        // Writing makes the folder afresh, the file too.
        EXPECT_EQ(SafeFiles::WriteFile(agent, "A.1/file", "y", 1), SafeFiles::k_written) << c.what;
        EXPECT_TRUE(reads("A.1/file")) << c.what;
        EXPECT_EQ(TestSupport::ReadFile(agent + "/A.1/file"), "y") << c.what;
    }

    // Shared folders: a file of another user's in the way is removed, a
    // folder of another user's taken over, one of ours from before the
    // sticky bit gets it; the entries of others inside are left to the
    // checks above.
    fs::remove_all(root + "/Shared");
    TestSupport::WriteFile(root + "/Shared", "x");
    ASSERT_EQ(chown((root + "/Shared").c_str(), 65534, 65534), 0);
    int fd = SafeFiles::OpenPath(agent, true);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(fs::is_directory(root + "/Shared"));
    ASSERT_EQ(chown(agent.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(agent.c_str(), 0777), 0);
    ASSERT_EQ(chmod((root + "/Shared").c_str(), 0777), 0);
    fd = SafeFiles::OpenPath(agent, false);
    ASSERT_GE(fd, 0);
    close(fd);
    struct stat st;
    ASSERT_EQ(lstat(agent.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(ModeOf(agent), 01777u);
    EXPECT_EQ(ModeOf(root + "/Shared"), 01777u);
    // Outside the trusted roots nothing is taken over.
    std::string free = outside + "/free";
    fs::create_directories(free);
    ASSERT_EQ(chown(free.c_str(), 65534, 65534), 0);
    fd = SafeFiles::OpenPath(free, false);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(lstat(free.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
}

} // namespace
