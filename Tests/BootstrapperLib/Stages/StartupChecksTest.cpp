#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <iterator>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "BootstrapperLib/Bootstrap.h"
#include "BootstrapperLib/BootstrapperException.h"
#include "BootstrapperLib/BootstrapperFixture.h"
#include "BootstrapperLib/FolderPermissions.h"
#include "BootstrapperLib/StartupFolders.h"
#include "Platform/Launch.h"
#include "Platform/TempFile.h"

namespace fs = std::filesystem;

namespace {

mode_t ModeOf(const std::string& path)
{
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

void MakeFile(const std::string& path, mode_t mode)
{
    TestSupport::WriteFile(path, "x");
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

void MakeFolder(const std::string& path, mode_t mode)
{
    fs::create_directories(path);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// A shared folder with entries that lack rights, and links that lead out of
// it to files and a folder that must stay exactly as they are.
class PermissionWalk : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Repairs work only in the product's shared folder in the shared
        // data folder.
        shared = tree / "shared/Gatherhall";
        outside = tmp / "outside";
        MakeFolder(shared, 0755);
        MakeFolder(shared + "/Agent/Agent.app", 0700);
        MakeFile(shared + "/Agent/Agent.app/Info.plist", 0200);
        MakeFile(shared + "/top.txt", 0200);
        MakeFolder(outside, 0700);
        MakeFile(outside + "/secret", 0600);
        MakeFolder(outside + "/inner", 0700);
        MakeFile(outside + "/inner/deep", 0640);
        fs::create_symlink(outside + "/secret", shared + "/link-to-file");
        fs::create_symlink(outside, shared + "/Agent/link-to-folder");
    }

    void ExpectOutsideUntouched()
    {
        EXPECT_EQ(ModeOf(outside), 0700u);
        EXPECT_EQ(ModeOf(outside + "/secret"), 0600u);
        EXPECT_EQ(ModeOf(outside + "/inner"), 0700u);
        EXPECT_EQ(ModeOf(outside + "/inner/deep"), 0640u);
        EXPECT_TRUE(fs::is_symlink(shared + "/link-to-file"));
        EXPECT_TRUE(fs::is_symlink(shared + "/Agent/link-to-folder"));
    }

    TestSupport::BootstrapperTree tree;
    TestSupport::TempFolder tmp;
    std::string shared;
    std::string outside;
};

TEST_F(PermissionWalk, RepairOpensTheTreeButLeavesWhatLinksPointAtUnchanged)
{
    // A file nobody may read fails the check until the repair.
    EXPECT_FALSE(Bootstrapper::CheckFolderPermissions(shared.c_str(), true));
    // Non-recursive: the folder and its own entries only, which pass.
    EXPECT_TRUE(Bootstrapper::CheckFolderPermissions((shared + "/Agent").c_str(), false));
    EXPECT_FALSE(Bootstrapper::CheckFolderPermissions((shared + "/Agent").c_str(), true));

    EXPECT_TRUE(Bootstrapper::FixFolderPermissions(shared.c_str(), true));
    // Files become readable, never writable by others.
    EXPECT_EQ(ModeOf(shared + "/Agent/Agent.app/Info.plist"), 0644u);
    EXPECT_EQ(ModeOf(shared + "/top.txt"), 0644u);
    EXPECT_TRUE(Bootstrapper::CheckFolderPermissions(shared.c_str(), true));
    ExpectOutsideUntouched();
}

TEST_F(PermissionWalk, WhatTheProgramWritesPassesItsOwnCheck)
{
    // Shared folders 0777, bundle folders and programs 0755, data 0644.
    MakeFolder(shared + "/Client/Launcher.app/Contents/MacOS", 0755);
    chmod((shared + "/Client").c_str(), 0777);
    MakeFile(shared + "/Client/Launcher.app/Contents/MacOS/Launcher", 0755);
    MakeFile(shared + "/Client/.agent.db", 0644);
    EXPECT_TRUE(Bootstrapper::CheckFolderPermissions((shared + "/Client").c_str(), true));
}

TEST_F(PermissionWalk, RepairOutsideTheProductsSharedFolderIsRefused)
{
    // As a control file or an option could name them: another folder of the
    // temporary tree, a linked shared folder and a path that climbs out.
    MakeFolder(tmp / "other", 0700);
    MakeFile(tmp / "other/file", 0200);
    fs::rename(shared, tree / "shared/Real");
    fs::create_symlink(tree / "shared/Real", shared);
    for (std::string path : {tmp / "other", shared, shared + "/Agent", shared + "/../../outside"})
        EXPECT_FALSE(Bootstrapper::FixFolderPermissions(path.c_str(), true)) << path;
    EXPECT_EQ(ModeOf(tmp / "other"), 0700u);
    EXPECT_EQ(ModeOf(tmp / "other/file"), 0200u);
    EXPECT_EQ(ModeOf(tree / "shared/Real/top.txt"), 0200u);
    ExpectOutsideUntouched();
}

TEST_F(PermissionWalk, NonRecursiveWalkStaysInTheFolder)
{
    chmod((shared + "/Agent/Agent.app").c_str(), 0200);
    EXPECT_TRUE(Bootstrapper::FixFolderPermissions((shared + "/Agent").c_str(), false));
    // Agent.app itself was an entry and is repaired; its contents are not.
    EXPECT_EQ(ModeOf(shared + "/Agent/Agent.app"), 0755u);
    EXPECT_EQ(ModeOf(shared + "/Agent/Agent.app/Info.plist"), 0200u);
    ExpectOutsideUntouched();
}

TEST_F(PermissionWalk, LinkedOrSystemRootIsNeverRepaired)
{
    std::string linkedRoot = tmp / "linked-shared";
    fs::create_symlink(outside, linkedRoot);
    EXPECT_FALSE(Bootstrapper::FixFolderPermissions(linkedRoot.c_str(), true));
    // A link is no folder to check: nothing of ours lies behind it.
    EXPECT_TRUE(Bootstrapper::CheckFolderPermissions(linkedRoot.c_str(), true));
    EXPECT_FALSE(Bootstrapper::FixFolderPermissions("/", true));
    EXPECT_TRUE(Bootstrapper::CheckFolderPermissions("/", true)); // not walked
    EXPECT_FALSE(Bootstrapper::FixFolderPermissions("/usr", true));
    EXPECT_FALSE(Bootstrapper::FixFolderPermissions((tmp / "missing").c_str(), true));
    ExpectOutsideUntouched();
}

TEST(StartupFolders, MakeDirectoryIfMissing)
{
    TestSupport::TempFolder tmp;
    std::string made = tmp / "a/b/c";
    EXPECT_TRUE(Bootstrapper::MakeDirectoryIfMissing(made.c_str(), true));
    EXPECT_TRUE(fs::is_directory(made));
    EXPECT_TRUE(Bootstrapper::MakeDirectoryIfMissing(made.c_str(), true));

    std::string file = tmp / "file";
    TestSupport::WriteFile(file, "x");
    EXPECT_FALSE(Bootstrapper::MakeDirectoryIfMissing(file.c_str(), false));
    try {
        Bootstrapper::MakeDirectoryIfMissing(file.c_str(), true);
        ADD_FAILURE() << "no exception";
    } catch (Bootstrapper::BootstrapperException* e) {
        EXPECT_EQ(e->code(), 10);
        delete e;
    }
    // Below a file nothing can be made.
    std::string below = file + "/sub";
    EXPECT_FALSE(Bootstrapper::MakeDirectoryIfMissing(below.c_str(), false));
    try {
        Bootstrapper::MakeDirectoryIfMissing(below.c_str(), true);
        ADD_FAILURE() << "no exception";
    } catch (Bootstrapper::BootstrapperException* e) {
        EXPECT_EQ(e->code(), 10);
        delete e;
    }
}

// A copy of a small program laid out as a bundle of the given name.
std::string MakeBundleProgram(const std::string& folder, const std::string& name)
{
    std::string app = folder + "/" + name + ".app";
    fs::create_directories(app + "/Contents/MacOS");
    std::string exe = app + "/Contents/MacOS/" + name;
    fs::copy_file("/bin/sleep", exe);
    return exe;
}

// The temporary file of a replacement that never finished is one of the
// leftovers the next run removes; the name it replaces is kept.
TEST(StartupFolders, AnInterruptedReplacementIsALeftover)
{
    TestSupport::TempFolder tmp;
    std::string folder = tmp / "Client";
    fs::create_directories(folder);
    TestSupport::WriteFile(folder + "/.agent.db", "old");
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        Platform::TempFile interrupted;
        ASSERT_TRUE(interrupted.Create(fd, ".agent.db", 0644));
        ASSERT_TRUE(interrupted.Write("new", 3));
        std::string temp = interrupted.TempName();
        EXPECT_TRUE(Bootstrapper::IsLeftoverName(temp)) << temp;
        Bootstrapper::RemoveLeftovers(folder.c_str());
        EXPECT_FALSE(fs::exists(folder + "/" + temp));
        EXPECT_FALSE(interrupted.Commit());
    }
    close(fd);
    EXPECT_EQ(TestSupport::ReadFile(folder + "/.agent.db"), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

// Counts the processes of the bundle name until the count is reached, a minute at most.
bool CountReaches(Bootstrapper::BootstrapPlatform& platform, const std::string& bundle, int wanted, int& count)
{
    for (auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);;) {
        if (!platform.CountOtherInstances(bundle.c_str(), count))
            return false;
        if (count == wanted || std::chrono::steady_clock::now() >= end)
            return true;
        usleep(10000);
    }
}

TEST(RunningInstance, AnotherProcessOfTheSameBundleNameCounts)
{
    TestSupport::TempFolder tmp;
    Bootstrapper::BootstrapPlatform platform;
    // A name of this run's own: setup programs running elsewhere on the
    // machine (another test run, the demo) are no copies of it.
    std::string name = "Hollowmere Setup " + std::to_string(getpid());
    std::string bundle = name + ".app";
    int count = -1;
    ASSERT_TRUE(platform.CountOtherInstances(bundle.c_str(), count));
    EXPECT_EQ(count, 0);

    std::string exe = MakeBundleProgram(tmp.Path(), name);
    std::string other = MakeBundleProgram(tmp / "elsewhere", name + " Helper");
    pid_t copy = 0, helper = 0;
    ASSERT_TRUE(Platform::Spawn(exe, {"120"}, &copy));
    ASSERT_TRUE(Platform::Spawn(other, {"120"}, &helper));
    // Once exec has replaced both children, the copy counts and the helper,
    // whose name only begins the same, does not.
    auto runs = [](pid_t pid, const std::string& program) {
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == fs::path(program);
    };
    for (auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         !(runs(copy, exe) && runs(helper, other)) && std::chrono::steady_clock::now() < end;)
        usleep(10000);
    ASSERT_TRUE(runs(copy, exe) && runs(helper, other));
    ASSERT_TRUE(platform.CountOtherInstances(bundle.c_str(), count));
    EXPECT_EQ(count, 1);
    kill(copy, SIGKILL);
    kill(helper, SIGKILL);
    ASSERT_TRUE(CountReaches(platform, bundle, 0, count));
    EXPECT_EQ(count, 0);
}

TEST(RunningInstance, ListCallbackSkipsThisProcess)
{
    int count = 0;
    Bootstrapper::ListCallback("/x/Hollowmere Setup.app", static_cast<unsigned long>(getpid()), &count);
    EXPECT_EQ(count, 0);
    Bootstrapper::ListCallback("/x/Hollowmere Setup.app", static_cast<unsigned long>(getpid()) + 1, &count);
    EXPECT_EQ(count, 1);
}

} // namespace
