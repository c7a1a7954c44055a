/*
 * Checks the permission functions on real files by setting modes, calling one function and reading
 * the modes back. Make and ModeOf do the setting and reading, and questions about the current
 * process are asked through RunUnprivileged, since root passes most mode checks. Links to an
 * outside folder show that a repair stays within its tree. Some cases give files to another owner
 * and so run only as root. The last test points the registry folders into a temporary folder.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <set>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Folders.h"
#include "Platform/TempFolder.h"
#include "Shared/Permissions/Permissions.h"
#include "Support/Unprivileged.h"

using TestSupport::TempFolder;
using TestSupport::WriteFile;
namespace fs = std::filesystem;

namespace {

// lstat reads a link's own mode and not its target's. The value for a missing path lies outside
// 07777, so it cannot equal an expected mode.
mode_t ModeOf(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000000;
}

// The chmod comes last because the umask cuts the mode of a new entry. An existing path is kept
// and just gets the new mode, even when an earlier mode stops WriteFile from opening it.
void Make(const std::string& path, mode_t mode, bool folder = false)
{
    if (folder)
        fs::create_directory(path);
    else
        WriteFile(path, "x");
    chmod(path.c_str(), mode);
}

uid_t NobodyUid()
{
    const passwd* p = getpwnam("nobody");
    // 65534 is the usual id of nobody on Linux, used when the user database has no such name.
    return p ? p->pw_uid : 65534;
}

TEST(Permissions, EveryoneHasAccessByModeBits)
{
    TempFolder tmp;
    // The access values combine bits. 0200 grants 8 and 0400 denies both 2 and 8, so these two ask
    // for writing; 0001 grants 4 and 0006 denies it, so 4 asks for execution. 15 needs them all,
    // which 0644 cannot give.
    struct Case {
        mode_t mode;
        int access;
        bool expected;
    } cases[] = {
        {0700, 15, true}, // any of owner, group or other counts
        {0644, 15, false}, {0644, 3, true},  {0644, 9, true},  {0000, 0, true}, {0000, 1, false},
        {0200, 8, true},   {0400, 8, false}, {0400, 2, false}, {0001, 4, true}, {0070, 7, true},
        {0006, 4, false},
    };
    std::string file = tmp / "f";
    for (const Case& c : cases) {
        Make(file, c.mode);
        EXPECT_EQ(Permissions::EveryoneHasAccessToPath(file.c_str(), c.access), c.expected)
            << std::oct << c.mode << " " << std::dec << c.access;
    }
    // A missing path counts as accessible here, whereas CurrentProcessHasAccessToPath gives false
    // for one.
    EXPECT_TRUE(Permissions::EveryoneHasAccessToPath((tmp / "missing").c_str(), 15));
    EXPECT_EQ(Permissions::IsCurrentProcessRunningAsAdmin(), geteuid() == 0);
    EXPECT_TRUE(Permissions::CanLaunchProcessAsAdmin());
}

TEST(Permissions, CurrentProcessAccessAsAnUnprivilegedUser)
{
    TempFolder tmp;
    // mkdtemp makes the folder with mode 0700, and the unprivileged user could not reach anything
    // below it.
    chmod(tmp.Path().c_str(), 0755);
    Make(tmp / "open", 0777, true);   // writable parent
    Make(tmp / "closed", 0755, true); // parent the user may not write
    struct Case {
        const char* path;
        mode_t mode;
        bool folder;
        int access;
        bool expected;
    } cases[] = {
        {"open/file", 0644, false, Permissions::kAccessRead, true},
        {"open/file", 0644, false, Permissions::kAccessExecute, false},
        // Not writable itself, but a sibling can be made: counts as writable.
        {"open/file", 0644, false, Permissions::kAccessWrite, true},
        {"open/ro", 0555, true, Permissions::kAccessWrite2, true},
        {"open/ro", 0555, true, Permissions::kAccessAll, true},
        {"closed/file", 0644, false, Permissions::kAccessWrite, false},
        {"closed/file", 0600, false, Permissions::kAccessRead, false},
        {"closed/file", 0666, false, Permissions::kAccessAll, false},
        {"closed/file", 0777, false, Permissions::kAccessAll, true},
        {"closed/file", 0000, false, 0, true},
    };
    for (const Case& c : cases) {
        std::string path = tmp / c.path;
        // Several cases use one path with other modes, so each starts from a new entry.
        fs::remove_all(path);
        Make(path, c.mode, c.folder);
        int rc = TestSupport::RunUnprivileged(
            [&] { return Permissions::CurrentProcessHasAccessToPath(path.c_str(), c.access) ? 1 : 0; });
        EXPECT_EQ(rc, c.expected ? 1 : 0) << c.path << " " << std::oct << c.mode << std::dec << " " << c.access;
        // The write check tries out a file of this name beside the path and must remove it again.
        EXPECT_FALSE(fs::exists(path + ".temp_827236_"));
    }
    EXPECT_FALSE(Permissions::CurrentProcessHasAccessToPath((tmp / "missing/x").c_str(), Permissions::kAccessRead));
    // A path too long for the probe's whole name is not probed under a cut name.
    std::string deep = tmp / "open";
    // Adds names of 201 characters, slash included, while they fit, then one of the exact rest.
    // From 900 characters, for example, a slash and 184 letters lead to 1085. The steps keep each
    // name below the usual limit of 255.
    while (deep.size() + 201 <= 1085)
        deep += "/" + std::string(200, 'd');
    deep += "/" + std::string(1085 - deep.size() - 1, 'e');
    fs::create_directories(deep);
    // Walks up from the deepest folder and opens each one to all, stopping at "open", which has
    // that mode already. Otherwise the folder modes could explain the refusal.
    for (std::string p = deep; p.size() > (tmp / "open").size(); p = fs::path(p).parent_path().string())
        chmod(p.c_str(), 0777);
    Make(deep + "/file", 0644);
    std::string file = deep + "/file";
    int rc = TestSupport::RunUnprivileged(
        [&] { return Permissions::CurrentProcessHasAccessToPath(file.c_str(), Permissions::kAccessWrite) ? 1 : 0; });
    // The parent is writable, so a working probe would answer yes, as for open/file above. The
    // long name has to give no.
    EXPECT_EQ(rc, 0);
    // A probe under a shortened name would have left or touched another entry here.
    for (const auto& e : fs::directory_iterator(deep))
        EXPECT_EQ(e.path().filename().string(), "file");
}

TEST(Permissions, GrantOpensFoldersAndNeverMakesFilesWritableByOthers)
{
    TempFolder tmp;
    std::string file = tmp / "f";
    Make(file, 0600);
    chmod(file.c_str(), 0200); // no read, no execute: a repair is due
    EXPECT_TRUE(Permissions::GrantAllUsersAccessToPath(file.c_str()));
    EXPECT_EQ(ModeOf(file), 0644u);
    Make(tmp / "prog", 0700);
    chmod((tmp / "prog").c_str(), 0100);
    EXPECT_TRUE(Permissions::GrantAllUsersAccessToPath((tmp / "prog").c_str()));
    // The execute bit decides the new mode: a file that had one gets 0755, the others 0644.
    EXPECT_EQ(ModeOf(tmp / "prog"), 0755u);

    Make(tmp / "ok", 0755, true);
    Make(tmp / "ok/inner", 0600);
    EXPECT_TRUE(Permissions::GrantAllUsersAccessToPath((tmp / "ok").c_str()));
    EXPECT_EQ(ModeOf(tmp / "ok"), 0755u);
    // The folder was open enough already, so nothing below it was visited.
    EXPECT_EQ(ModeOf(tmp / "ok/inner"), 0600u);

    Make(tmp / "private", 0700);
    EXPECT_TRUE(Permissions::GrantAllUsersAccessToPath((tmp / "private").c_str()));
    // The owner's bits alone count as access, so 0700 needs no repair and stays as it is.
    EXPECT_EQ(ModeOf(tmp / "private"), 0700u);

    // A tree with a link to a file and a link to a folder outside it.
    Make(tmp / "outside", 0700, true);
    Make(tmp / "outside/secret", 0600);
    // Without an execute bit the folder needs a repair, and that starts the walk through
    // everything below it.
    Make(tmp / "tree", 0600, true);
    fs::create_directories(tmp / "tree/a/b");
    Make(tmp / "tree/a/b/c", 02640);
    chmod((tmp / "tree/a").c_str(), 0500);
    fs::create_symlink(tmp / "outside/secret", tmp / "tree/a/b/link");
    fs::create_symlink(tmp / "outside", tmp / "tree/folderlink");
    // A hard link shares its mode with outside/secret, so changing it would reach outside the
    // tree. The walk passes over it and still returns true.
    fs::create_hard_link(tmp / "outside/secret", tmp / "tree/hardlink");
    EXPECT_TRUE(Permissions::GrantAllUsersAccessToPath((tmp / "tree").c_str()));
    EXPECT_EQ(ModeOf(tmp / "tree"), 0777u);
    EXPECT_EQ(ModeOf(tmp / "tree/a"), 0777u);
    // Only the read bit for others is added; the set-group-ID bit is kept.
    EXPECT_EQ(ModeOf(tmp / "tree/a/b/c"), 02644u);
    EXPECT_EQ(ModeOf(tmp / "outside"), 0700u);
    EXPECT_EQ(ModeOf(tmp / "outside/secret"), 0600u);
    EXPECT_TRUE(fs::is_symlink(tmp / "tree/a/b/link"));

    // The path itself may not be a link.
    Make(tmp / "bare", 0600, true);
    fs::create_symlink(tmp / "bare", tmp / "barelink");
    EXPECT_TRUE(Permissions::GrantAllUsersAccessToPath((tmp / "barelink").c_str())); // a link's own mode is full
    EXPECT_EQ(ModeOf(tmp / "bare"), 0600u);

    EXPECT_FALSE(Permissions::GrantAllUsersAccessToPath((tmp / "missing").c_str()));
}

// The entry repair changes the mode on the entry's own descriptor, after its
// type, owner and links were checked there.
TEST(Permissions, EntryRepairChecksTheDescriptor)
{
    TempFolder tmp;
    Make(tmp / "shared", 0777, true);
    // True opens a folder to everyone with the sticky bit, so that users cannot remove each
    // other's files. False leaves writing to the owner, as the 0755 below shows.
    EXPECT_TRUE(Permissions::GrantAllUsersAccessToEntry((tmp / "shared").c_str(), true));
    EXPECT_EQ(ModeOf(tmp / "shared"), 01777u); // the sticky bit, also for a folder open to all already
    Make(tmp / "inner", 0500, true);
    EXPECT_TRUE(Permissions::GrantAllUsersAccessToEntry((tmp / "inner").c_str(), false));
    EXPECT_EQ(ModeOf(tmp / "inner"), 0755u);

    // Opening a FIFO for reading normally waits for a writer, and there is none, so the call must
    // refuse it without blocking.
    ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0), 0);
    EXPECT_FALSE(Permissions::GrantAllUsersAccessToEntry((tmp / "fifo").c_str(), false));
    EXPECT_EQ(ModeOf(tmp / "fifo"), 0u);
    Make(tmp / "secret", 0);
    // With two names the file may also belong to a place outside the folder, so the entry is
    // refused and keeps its mode.
    fs::create_hard_link(tmp / "secret", tmp / "second");
    EXPECT_FALSE(Permissions::GrantAllUsersAccessToEntry((tmp / "second").c_str(), false));
    EXPECT_EQ(ModeOf(tmp / "secret"), 0u);
    // Giving a file to another user takes root, so the rest is left out otherwise.
    if (geteuid() != 0)
        return;
    // With administrator rights another user's entry is not changed.
    Make(tmp / "theirs", 0);
    ASSERT_EQ(chown((tmp / "theirs").c_str(), NobodyUid(), 0), 0);
    EXPECT_FALSE(Permissions::GrantAllUsersAccessToEntry((tmp / "theirs").c_str(), false));
    EXPECT_EQ(ModeOf(tmp / "theirs"), 0u);
}

TEST(Permissions, RepairOpensTheWholeTreeAndStopsAtAFailure)
{
    TempFolder tmp;
    Make(tmp / "outside", 0700, true);
    Make(tmp / "outside/secret", 0600);
    Make(tmp / "tree", 0700, true);
    fs::create_directories(tmp / "tree/a/b");
    Make(tmp / "tree/a/b/c", 0600);
    Make(tmp / "tree/d", 0400);
    Make(tmp / "tree/e", 0100);
    // Closed last, after its content was made. The repair must open this folder before it can list
    // it and reach c.
    chmod((tmp / "tree/a/b").c_str(), 0000);
    fs::create_symlink(tmp / "outside/secret", tmp / "tree/a/link");
    fs::create_symlink(tmp / "outside", tmp / "tree/folderlink");
    fs::create_hard_link(tmp / "outside/secret", tmp / "tree/hardlink");

    // This mask would take write access for group and others from a mode passed at creation.
    // Folders must still come out as 0777. umask returns the mask it replaces, so the later call
    // both checks and restores it.
    mode_t before = umask(022);
    EXPECT_TRUE(Permissions::RepairPermissionsForPath((tmp / "tree").c_str()));
    for (const char* p : {"tree", "tree/a", "tree/a/b"})
        EXPECT_EQ(ModeOf(tmp / p), 0777u) << p;
    EXPECT_EQ(ModeOf(tmp / "tree/a/b/c"), 0644u);
    EXPECT_EQ(ModeOf(tmp / "tree/d"), 0644u);
    EXPECT_EQ(ModeOf(tmp / "tree/e"), 0755u);
    EXPECT_EQ(ModeOf(tmp / "outside"), 0700u);
    EXPECT_EQ(ModeOf(tmp / "outside/secret"), 0600u);
    EXPECT_EQ(umask(before), 022u); // the process's mask is left alone

    fs::create_symlink(tmp / "outside", tmp / "treelink");
    // A link as the starting path is refused here, while GrantAllUsersAccessToPath returned true
    // for one and changed nothing.
    EXPECT_FALSE(Permissions::RepairPermissionsForPath((tmp / "treelink").c_str()));
    EXPECT_EQ(ModeOf(tmp / "outside"), 0700u);
    EXPECT_FALSE(Permissions::RepairPermissionsForPath((tmp / "missing").c_str()));
    EXPECT_FALSE(Permissions::RepairPermissionsForPath((tmp / "tree/d").c_str())); // no folder to walk

    if (geteuid() != 0)
        GTEST_SKIP() << "the denial cases need root to set up";
    // An unprivileged user owns the tree but not one file in it.
    Make(tmp / "mine", 0700, true);
    // This file stays with root, so the folder's new owner may not change its mode.
    Make(tmp / "mine/theirs", 0600);
    Make(tmp / "mine/also", 0600);
    chown((tmp / "mine").c_str(), NobodyUid(), 0);
    chown((tmp / "mine/also").c_str(), NobodyUid(), 0);
    chmod(tmp.Path().c_str(), 0755);
    std::string mine = tmp / "mine";
    EXPECT_EQ(TestSupport::RunUnprivileged([&] { return Permissions::RepairPermissionsForPath(mine.c_str()) ? 1 : 0; }),
              0);
    // The folder itself was opened before the failure and is not set back. The mode of "also" is
    // not checked, since whether the walk reaches it first depends on the listing order.
    EXPECT_EQ(ModeOf(tmp / "mine"), 0777u);
    EXPECT_EQ(ModeOf(tmp / "mine/theirs"), 0600u);
    // Back to a mode that needs repair, or the grant would return at once. With "also" gone, the
    // only entry left is the one that must fail.
    chmod(mine.c_str(), 0600);
    fs::remove(tmp / "mine/also");
    EXPECT_EQ(TestSupport::RunUnprivileged([&] { return Permissions::GrantAllUsersAccessToPath(mine.c_str()) ? 1 : 0; }),
              0);
    EXPECT_EQ(ModeOf(tmp / "mine"), 0777u);
    EXPECT_EQ(ModeOf(tmp / "mine/theirs"), 0600u);
}

TEST(Permissions, SystemFoldersAreRefused)
{
    // Doubled and trailing slashes must not hide a system folder, and an empty path counts as
    // protected.
    for (const char* p : {"/", "//", "/etc", "/etc/", "/usr", "/usr/bin", "/usr/lib/x86_64-linux-gnu", "/var",
                          "/var/lib", "/home", "/tmp", "/proc/self", "/dev/shm", "/boot", ""})
        EXPECT_TRUE(Permissions::IsProtectedFolder(p)) << p;
    TempFolder tmp;
    // The link's own name is harmless, so the check has to resolve it to see /etc.
    fs::create_symlink("/etc", tmp / "etclink");
    EXPECT_TRUE(Permissions::IsProtectedFolder((tmp / "etclink").c_str()));
    for (const char* p : {"/var/lib/Corvenal", "/home/Shared/Corvenal", "/usr/local/games/x", "/opt/corvenal"})
        EXPECT_FALSE(Permissions::IsProtectedFolder(p)) << p;
    // /tmp itself is protected, but a folder inside it is not.
    EXPECT_FALSE(Permissions::IsProtectedFolder(tmp.Path().c_str()));
}

// The caller's descriptor must stay usable for another listing: a walker
// lists a folder once per pass over the same descriptor.
TEST(Permissions, ForEachEntryListsOneDescriptorTwice)
{
    TempFolder tmp;
    Make(tmp / "a", 0644);
    Make(tmp / "b", 0644, true);
    fs::create_symlink("a", tmp / "link");
    int fd = open(tmp.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The read position belongs to the open descriptor, so without a rewind the second pass would
    // find nothing, and if the first pass closed the descriptor it would fail.
    for (int pass = 0; pass < 2; ++pass) {
        std::set<std::string> names;
        EXPECT_TRUE(Permissions::ForEachEntry(fd, [&](const char* name, const struct stat&) {
            names.insert(name);
            return true;
        }));
        // The link is missing from the expected names, as are "." and "..": none of them is passed
        // to the callback.
        EXPECT_EQ(names, (std::set<std::string>{"a", "b"})) << "pass " << pass;
    }
    close(fd);
}

TEST(Permissions, RegistryFolders)
{
    TempFolder tmp;
    // The overrides keep the test away from the real shared and preference folders.
    Platform::SetFolderOverride(Platform::FourCC("usrs"), tmp / "users");
    Platform::SetFolderOverride(Platform::FourCC("pref"), tmp / "prefs");
    EXPECT_EQ(std::string(Permissions::GetGlobalRegistryPath().c_str()), tmp / "users/Shared/Corvenal");
    EXPECT_EQ(std::string(Permissions::GetUserRegistryPath().c_str()), tmp / "prefs");
    EXPECT_EQ(Permissions::GetRegistryPath(false), Permissions::GetGlobalRegistryPath());
    EXPECT_EQ(Permissions::GetRegistryPath(true), Permissions::GetUserRegistryPath());
    // Asking for the user's path already creates its folder. The global one appears only with the
    // grant below, which is why access to it is denied first.
    EXPECT_TRUE(fs::is_directory(tmp / "prefs")); // made when missing

    EXPECT_FALSE(Permissions::CurrentProcessHasAccessToRegistry(false, "key", 15));
    EXPECT_TRUE(Permissions::GrantAllUsersAccessToRegistry(false, "key"));
    EXPECT_TRUE(fs::is_directory(tmp / "users/Shared/Corvenal"));
    EXPECT_TRUE(Permissions::CurrentProcessHasAccessToRegistry(false, "key", 15));
    chmod((tmp / "users/Shared/Corvenal").c_str(), 0700);
    EXPECT_TRUE(Permissions::GrantAllUsersAccessToRegistry(false, "key")); // 0700 already counts
    // Without an execute bit the mode no longer counts as open, so this grant changes it to 0777.
    chmod((tmp / "users/Shared/Corvenal").c_str(), 0600);
    EXPECT_TRUE(Permissions::GrantAllUsersAccessToRegistry(false, "key"));
    EXPECT_EQ(ModeOf(tmp / "users/Shared/Corvenal"), 0777u);
    // A null key is accepted, and an access of 0 asks for nothing.
    EXPECT_TRUE(Permissions::CurrentProcessHasAccessToRegistry(true, nullptr, 0));

    // The overrides apply to the whole process and would otherwise still name the temporary folder
    // after it is gone.
    Platform::SetFolderOverride(Platform::FourCC("usrs"), "");
    Platform::SetFolderOverride(Platform::FourCC("pref"), "");
}

} // namespace
