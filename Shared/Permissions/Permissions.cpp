#include "Shared/Permissions/Permissions.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "Corvenal/File.h"
#include "Corvenal/String.h"
#include "Platform/Folders.h"

namespace Permissions {

namespace {

constexpr mode_t k_readBits = 0444;
constexpr mode_t k_writeBits = 0222;
constexpr mode_t k_executeBits = 0111;
constexpr mode_t k_fullBits = 0777;
// A shared folder: everyone may add entries, only an entry's owner may
// rename or remove it.
constexpr mode_t k_sharedBits = 01777;

bool AsksWrite(int access) { return access & (kAccessWrite | kAccessWrite2); }

// A hard-linked file may be another folder's file planted here.
bool MayChange(const struct stat& st) { return S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink == 1); }

// Visits every entry below the open folder, depth first, each before its
// contents. Links are skipped; folders are opened without following links, so
// an entry swapped for a link during the walk is never entered.
// visit(folder, name, stat) returns false to end the walk.
template <class Visit>
bool WalkFolder(int folder, Visit& visit)
{
    return ForEachEntry(folder, [&](const char* name, const struct stat& st) {
        if (!visit(folder, name, st))
            return false;
        if (!S_ISDIR(st.st_mode))
            return true;
        int sub = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0)
            return true;
        bool subOk = WalkFolder(sub, visit);
        close(sub);
        return subOk;
    });
}

// What a repair gives: every user may read and enter folders and run what
// was runnable already; files never become writable by others.
mode_t Opened(const struct stat& st, mode_t folderBits)
{
    mode_t mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode))
        return mode | folderBits;
    return mode | k_readBits | 0200 | ((mode & k_executeBits) ? k_executeBits : 0);
}

// What a repair gives the entry, from its status (see Opened).
using ModeFor = mode_t (*)(const struct stat&, mode_t);

// Changes the mode of the entry name of the open folder (AT_FDCWD: a path) on
// a descriptor of the entry itself, after its type, owner and link count were
// checked on that descriptor: a name swapped after the check changes nothing
// but what the check saw. Links, other users' entries (with administrator
// rights), hard-linked files and anything but files and folders are refused.
bool SetMode(int folder, const char* name, ModeFor modeFor, mode_t folderBits)
{
    int fd = openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && MayChange(st) && (geteuid() != 0 || st.st_uid == 0);
    if (ok) {
        mode_t mode = modeFor(st, folderBits);
        std::string self = "/proc/self/fd/" + std::to_string(fd);
        // The entry reopened through the descriptor, never by its name; a
        // file this user may not read is changed through the descriptor's
        // own link.
        int real = open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (real >= 0) {
            struct stat again;
            ok = fstat(real, &again) == 0 && again.st_ino == st.st_ino && again.st_dev == st.st_dev &&
                 fchmod(real, mode) == 0;
            close(real);
        } else {
            ok = chmod(self.c_str(), mode) == 0;
        }
    }
    close(fd);
    return ok;
}

} // namespace

bool IsCurrentProcessRunningAsAdmin() { return geteuid() == 0; }
bool CanLaunchProcessAsAdmin() { return true; }

bool EveryoneHasAccessToPath(const char* path, int access)
{
    System_Autorelease::ScopedPool pool;
    struct stat st;
    if (!path || lstat(path, &st) != 0)
        return true;
    mode_t mode = st.st_mode;
    if ((access & kAccessRead) && !(mode & k_readBits))
        return false;
    if (AsksWrite(access) && !(mode & k_writeBits))
        return false;
    if ((access & kAccessExecute) && !(mode & k_executeBits))
        return false;
    return true;
}

bool CurrentProcessHasAccessToPath(const char* path, int access)
{
    System_Autorelease::ScopedPool pool;
    if (!path)
        return false;
    if ((access & kAccessRead) && faccessat(AT_FDCWD, path, R_OK, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (AsksWrite(access) && faccessat(AT_FDCWD, path, W_OK, AT_SYMLINK_NOFOLLOW) != 0) {
        char probe[1100];
        // A cut name would probe some other folder.
        int length = Corvenal::String::Format(probe, sizeof(probe), "%s.temp_827236_", path);
        if (length < 0 || length >= static_cast<int>(sizeof(probe)) || mkdir(probe, 0777) != 0)
            return false;
        rmdir(probe);
    }
    if (access & kAccessExecute)
        return faccessat(AT_FDCWD, path, X_OK, AT_SYMLINK_NOFOLLOW) == 0;
    return true;
}

bool IsProtectedFolder(const char* path)
{
    if (!path || !*path)
        return true;
    char resolved[PATH_MAX];
    std::string real = realpath(path, resolved) ? resolved : path;
    while (real.size() > 1 && real.back() == '/')
        real.pop_back();
    static const char* const exact[] = {"/",     "/bin",     "/boot", "/dev",      "/etc",      "/home",
                                        "/lib",  "/lib32",   "/lib64", "/libx32",  "/media",    "/mnt",
                                        "/opt",  "/proc",    "/root", "/run",      "/sbin",     "/srv",
                                        "/sys",  "/tmp",     "/usr",  "/var",      "/var/lib",  "/var/tmp",
                                        "/snap", "/var/log", "/var/cache", "/var/spool", "/usr/local"};
    for (const char* e : exact)
        if (real == e)
            return true;
    static const char* const trees[] = {"/bin/",   "/boot/", "/dev/",  "/etc/", "/lib/", "/lib32/", "/lib64/",
                                        "/libx32/", "/proc/", "/sbin/", "/sys/", "/usr/", "/run/"};
    for (const char* t : trees)
        if (real.compare(0, std::strlen(t), t) == 0 && real.compare(0, 11, "/usr/local/") != 0)
            return true;
    return false;
}

bool RepairPermissionsForPath(const char* path)
{
    System_Autorelease::ScopedPool pool;
    if (!path || IsProtectedFolder(path))
        return false;
    struct stat st;
    if (lstat(path, &st) != 0 || !MayChange(st) || !SetMode(AT_FDCWD, path, Opened, k_fullBits))
        return false;
    int folder = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return false;
    auto repair = [](int dir, const char* name, const struct stat& entry) {
        return !MayChange(entry) || SetMode(dir, name, Opened, k_fullBits);
    };
    bool ok = WalkFolder(folder, repair);
    close(folder);
    return ok;
}

// Whether a grant has work to do on path (st is then its lstat); otherwise
// done holds the answer: true when everyone has access already, false when the
// entry is missing, protected or not ours to change.
static bool NeedsGrant(const char* path, struct stat& st, bool& done)
{
    done = false;
    if (!path || lstat(path, &st) != 0)
        return false;
    if ((st.st_mode & k_readBits) && (st.st_mode & k_writeBits) && (st.st_mode & k_executeBits)) {
        done = true;
        return false;
    }
    return !IsProtectedFolder(path) && MayChange(st);
}

bool GrantAllUsersAccessToPath(const char* path)
{
    System_Autorelease::ScopedPool pool;
    struct stat st;
    if (bool done; !NeedsGrant(path, st, done))
        return done;
    bool last = SetMode(AT_FDCWD, path, Opened, k_fullBits);
    if (!S_ISDIR(st.st_mode))
        return last;
    int folder = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return last;
    auto grant = [&last](int dir, const char* name, const struct stat& entry) {
        if (MayChange(entry))
            last = SetMode(dir, name, Opened, k_fullBits);
        return true;
    };
    WalkFolder(folder, grant);
    close(folder);
    return last;
}

bool GrantAllUsersAccessToEntry(const char* path, bool sharedFolder)
{
    struct stat st;
    bool done = false;
    // A shared folder from before the sticky bit gets it as well.
    if (!NeedsGrant(path, st, done) &&
        !(done && sharedFolder && S_ISDIR(st.st_mode) && !(st.st_mode & S_ISVTX) && !IsProtectedFolder(path)))
        return done;
    return SetMode(AT_FDCWD, path, Opened, sharedFolder ? k_sharedBits : 0755);
}

Corvenal::string GetUserRegistryPath()
{
    System_Autorelease::ScopedPool pool;
    std::string folder;
    if (!Platform::FindFolder(Platform::FourCC("pref"), true, folder) || folder.size() >= 1024)
        return {};
    return Corvenal::string(folder.c_str());
}

Corvenal::string GetGlobalRegistryPath()
{
    System_Autorelease::ScopedPool pool;
    std::string folder;
    if (!Platform::FindFolder(Platform::FourCC("usrs"), true, folder))
        return {};
    char path[1025];
    Corvenal::String::Format(path, sizeof(path), "%s/Shared/Corvenal", folder.c_str());
    return Corvenal::string(path);
}

Corvenal::string GetRegistryPath(bool user) { return user ? GetUserRegistryPath() : GetGlobalRegistryPath(); }

bool CurrentProcessHasAccessToRegistry(bool user, const char*, int)
{
    Corvenal::string path = GetRegistryPath(user);
    if (path.empty() || !Corvenal::File::IsDirectory(path.c_str()))
        return false;
    return CurrentProcessHasAccessToPath(path.c_str(), kAccessRead);
}

bool GrantAllUsersAccessToRegistry(bool user, const char*)
{
    Corvenal::string path = GetRegistryPath(user);
    if (path.empty())
        return false;
    if (Corvenal::File::Exists(path.c_str()) != Corvenal::File::k_kindMissing)
        return GrantAllUsersAccessToPath(path.c_str());
    return Corvenal::File::CreateDirectory(path.c_str(), true);
}

bool ForEachEntry(int folder, const std::function<bool(const char* name, const struct stat& status)>& visit)
{
    // A descriptor of its own: a dup() would share the caller's read offset,
    // and a second listing of the same folder would then see nothing.
    int listing = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (listing < 0)
        return false;
    DIR* dir = fdopendir(listing);
    if (!dir) {
        close(listing);
        return false;
    }
    bool ok = true;
    while (dirent* ent = readdir(dir)) {
        const char* name = ent->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        struct stat st;
        if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode))
            continue;
        if (!visit(name, st)) {
            ok = false;
            break;
        }
    }
    closedir(dir);
    return ok;
}

} // namespace Permissions
