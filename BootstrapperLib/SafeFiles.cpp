#include "BootstrapperLib/SafeFiles.h"

#include "BootstrapperLib/UtilManager.h"
#include "Platform/TempFile.h"
#include "Shared/Glint/WriteAll.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace Bootstrapper::SafeFiles {

namespace {

std::mutex s_rootsMutex;
std::vector<std::string> s_roots;
std::vector<std::string> s_shared;

std::vector<std::string> Split(const std::string& rel)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= rel.size()) {
        size_t end = rel.find('/', start);
        if (end == std::string::npos)
            end = rel.size();
        if (end > start)
            parts.push_back(rel.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string Absolute(const std::string& path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    return ec ? path : cwd + "/" + path;
}

// The path with "." and repeated separators dropped; ".." is kept for the
// caller to refuse.
std::string Normalized(const std::string& path)
{
    std::string out;
    for (const std::string& part : Split(Absolute(path)))
        if (part != ".")
            out += "/" + part;
    return out.empty() ? "/" : out;
}

bool IsProgram(const void* data, size_t size)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    return (size >= 4 && std::memcmp(p, "\x7f" "ELF", 4) == 0) || (size >= 2 && p[0] == '#' && p[1] == '!');
}

void CloseKeepingErrno(int fd)
{
    int err = errno;
    close(fd);
    errno = err;
}

bool IsAdmin() { return geteuid() == 0; }

void ClearNonBlocking(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0 && (fl & O_NONBLOCK))
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

// How a walk below an anchor goes: whether the anchor is a trusted root
// (the rule for administrator rights holds only there) and the path so far,
// for log lines.
bool IsSharedFolder(const std::string& path)
{
    std::lock_guard<std::mutex> lock(s_rootsMutex);
    return s_shared.empty() || std::find(s_shared.begin(), s_shared.end(), path) != s_shared.end();
}

struct Walk {
    bool guarded = false;
    std::string where;
};

// Puts right what may be put right on an open folder of ours and says
// whether it may be used. A shared folder of ours from before the sticky bit
// gets it; with administrator rights, a shared folder of another user's is
// taken over (the rule then holds for each entry in it).
bool UsableFolder(int fd, bool shared, const Walk& walk)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    if (!walk.guarded)
        return true;
    if (shared && IsAdmin() && st.st_uid != 0 && fchown(fd, 0, static_cast<gid_t>(-1)) == 0) {
        gUtilMgr.noteFormatReport("Took over the shared folder \"%s\" from user %u.", Shown(walk.where).c_str(),
                                 static_cast<unsigned>(st.st_uid));
        st.st_uid = 0;
        st.st_mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
        fchmod(fd, k_sharedFolderMode);
        st.st_mode = (st.st_mode & ~07777) | k_sharedFolderMode;
    }
    if (shared && st.st_uid == geteuid() && (st.st_mode & 0002) && !(st.st_mode & S_ISVTX) &&
        fchmod(fd, (st.st_mode & 07777) | S_ISVTX) == 0)
        st.st_mode |= S_ISVTX;
    return Trusted(st, shared);
}

// Opens the folder name of the open folder dirFd (closed here) without
// following a link. With create, a missing folder is made with mode and a
// link in its place is removed first; a file in the way is ENOTDIR (with
// administrator rights below a trusted root it is removed, as is a folder
// that fails the rule, and the folder made afresh).
int Step(int dirFd, const std::string& name, bool create, mode_t mode, Walk& walk)
{
    if (name == "." || name == "..") {
        close(dirFd);
        errno = EINVAL;
        return -1;
    }
    std::string parent = walk.where;
    walk.where += "/" + name;
    // Only the named shared folders: a folder below them (an application
    // the program unpacked) is never world-writable nor taken over.
    bool shared = mode == k_sharedFolderMode && IsSharedFolder(walk.where);
    bool removeOthers = create && walk.guarded && IsAdmin();
    // A few rounds, for another user who keeps putting a link back.
    for (int round = 0; round < 4; ++round) {
        int next = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (next >= 0) {
            if (UsableFolder(next, shared, walk)) {
                close(dirFd);
                return next;
            }
            close(next);
            if (!removeOthers) {
                gUtilMgr.noteFormatReport("Refusing the folder \"%s\": another user could have changed it.",
                                         Shown(walk.where).c_str());
                errno = EPERM;
                break;
            }
            gUtilMgr.noteFormatReport("Removing the folder \"%s\": another user could have changed it.",
                                     Shown(walk.where).c_str());
            RemoveAt(dirFd, name.c_str());
            continue;
        }
        int err = errno;
        if (!create)
            break;
        if (err == ENOENT) {
            if (mkdirat(dirFd, name.c_str(), mode & 0777) == 0) {
                next = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                struct stat st;
                // Exact, whatever the file-creation mask.
                if (next >= 0 && fstat(next, &st) == 0 && st.st_uid == geteuid())
                    fchmod(next, mode);
                if (next >= 0 && UsableFolder(next, shared, walk)) {
                    close(dirFd);
                    return next;
                }
                if (next >= 0)
                    close(next);
            } else if (errno != EEXIST) {
                break;
            }
            continue;
        }
        if (err != ELOOP && err != ENOTDIR)
            break;
        struct stat st;
        if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // A file of ours in the way is left alone; another user's entry (or
        // what is no file) is removed with administrator rights.
        bool others = removeOthers && (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()));
        if (!S_ISLNK(st.st_mode) && !others) {
            errno = ENOTDIR;
            break;
        }
        // A link, or another user's entry, where our folder belongs: the
        // entry goes, never what a link points to.
        if (!S_ISLNK(st.st_mode))
            gUtilMgr.noteFormatReport("Removing \"%s\": it stands where a folder belongs.", Shown(walk.where).c_str());
        unlinkat(dirFd, name.c_str(), 0);
    }
    CloseKeepingErrno(dirFd);
    walk.where = parent;
    return -1;
}

// The anchor of path, opened, and the components below it.
int OpenAnchor(const std::string& path, bool create, std::vector<std::string>& below, Walk& walk)
{
    std::string anchor;
    if (!SplitAtAnchor(path, anchor, below)) {
        errno = EINVAL;
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(s_rootsMutex);
        for (const std::string& r : s_roots)
            walk.guarded = walk.guarded || r == anchor;
    }
    walk.where = anchor == "/" ? std::string() : anchor;
    int fd = ::open(anchor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
        // The anchor is the system's part of the path.
        std::error_code ec;
        std::filesystem::create_directories(anchor, ec);
        fd = ::open(anchor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    return fd;
}

int OpenPathWalk(const std::string& path, bool create, mode_t mode, Walk& walk)
{
    std::vector<std::string> below;
    int fd = OpenAnchor(path, create, below, walk);
    for (size_t i = 0; fd >= 0 && i < below.size(); ++i)
        fd = Step(fd, below[i], create, mode, walk);
    return fd;
}

int OpenFolderWalk(const std::string& base, const std::string& rel, bool create, Walk& walk)
{
    int fd = OpenPathWalk(base, create, k_sharedFolderMode, walk);
    for (const std::string& part : Split(rel)) {
        if (fd < 0)
            break;
        fd = Step(fd, part, create, k_folderMode, walk);
    }
    return fd;
}

} // namespace

std::string Normalize(const std::string& path) { return Normalized(path); }

void AddTrustedRoot(const std::string& path)
{
    if (path.empty())
        return;
    std::string root = Normalized(path);
    std::lock_guard<std::mutex> lock(s_rootsMutex);
    for (const std::string& r : s_roots)
        if (r == root)
            return;
    s_roots.push_back(root);
}

void AddSharedFolder(const std::string& path)
{
    if (path.empty())
        return;
    std::string folder = Normalized(path);
    std::lock_guard<std::mutex> lock(s_rootsMutex);
    if (std::find(s_shared.begin(), s_shared.end(), folder) == s_shared.end())
        s_shared.push_back(folder);
}

void ClearTrustedRoots()
{
    std::lock_guard<std::mutex> lock(s_rootsMutex);
    s_roots.clear();
    s_shared.clear();
}

bool SplitAtAnchor(const std::string& path, std::string& anchor, std::vector<std::string>& below)
{
    below.clear();
    anchor.clear();
    if (path.empty())
        return false;
    std::string p = Normalized(path);
    {
        std::lock_guard<std::mutex> lock(s_rootsMutex);
        for (const std::string& r : s_roots) {
            bool holds = p == r || r == "/" || (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/');
            if (holds && (anchor.empty() || r.size() < anchor.size()))
                anchor = r;
        }
    }
    if (anchor.empty()) {
        size_t slash = p.rfind('/');
        anchor = slash == 0 ? "/" : p.substr(0, slash);
    }
    if (p != anchor)
        below = Split(p.substr(anchor == "/" ? 1 : anchor.size() + 1));
    for (const std::string& part : below)
        if (part == "..")
            return false;
    return true;
}

int OpenPath(const std::string& path, bool create, mode_t mode)
{
    Walk walk;
    return OpenPathWalk(path, create, mode, walk);
}

int OpenFolder(const std::string& base, const std::string& rel, bool create)
{
    Walk walk;
    return OpenFolderWalk(base, rel, create, walk);
}

int OpenFile(const std::string& base, const std::string& rel, int flags)
{
    size_t slash = rel.rfind('/');
    std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        errno = EINVAL;
        return -1;
    }
    Walk walk;
    int dirFd = OpenFolderWalk(base, slash == std::string::npos ? std::string() : rel.substr(0, slash), false, walk);
    if (dirFd < 0)
        return -1;
    // Without blocking: a FIFO in its place would hang the open for good.
    int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags);
    CloseKeepingErrno(dirFd);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    if (fd >= 0 && walk.guarded && !Trusted(st, false)) {
        gUtilMgr.noteFormatReport("Refusing the file \"%s/%s\": another user could have changed it.",
                                 Shown(walk.where).c_str(), Shown(name).c_str());
        close(fd);
        errno = EPERM;
        return -1;
    }
    if (fd >= 0 && !(flags & O_NONBLOCK))
        ClearNonBlocking(fd);
    return fd;
}

int OpenProgram(const std::string& base, const std::string& rel)
{
    int fd = OpenPath(base, false);
    std::vector<std::string> parts = Split(rel);
    for (size_t i = 0; fd >= 0 && i < parts.size(); ++i) {
        bool last = i + 1 == parts.size();
        int next = parts[i] == ".." || parts[i] == "."
                       ? -1
                       : openat(fd, parts[i].c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (last ? 0 : O_DIRECTORY));
        close(fd);
        fd = next;
        struct stat st;
        if (fd >= 0 && (fstat(fd, &st) != 0 || (st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & 022) ||
                        (last && (!S_ISREG(st.st_mode) || st.st_nlink != 1)))) {
            close(fd);
            fd = -1;
        }
    }
    if (parts.empty() && fd >= 0) {
        close(fd);
        fd = -1;
    }
    if (fd >= 0)
        ClearNonBlocking(fd);
    return fd;
}

bool IsBelowTrustedRoot(const std::string& path)
{
    std::string p = Normalized(path);
    std::lock_guard<std::mutex> lock(s_rootsMutex);
    for (const std::string& r : s_roots)
        if (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && (p[r.size()] == '/' || r == "/"))
            return true;
    return false;
}

int OpenParent(const std::string& path, std::string& name, bool create)
{
    std::string p = Normalized(path);
    size_t slash = p.rfind('/');
    name = p.substr(slash + 1);
    if (name.empty() || name == "..") {
        errno = EINVAL;
        return -1;
    }
    return OpenPath(slash == 0 ? "/" : p.substr(0, slash), create);
}

WriteResult WriteFile(const std::string& base, const std::string& rel, const void* data, size_t size)
{
    size_t slash = rel.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return k_createFailed;
    int dirFd = OpenFolder(base, folder, true);
    if (dirFd < 0)
        return k_folderFailed;
    // What stands there may be another user's file or link: it is replaced,
    // never written through.
    struct stat st;
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
        unlinkat(dirFd, name.c_str(), 0);
    mode_t mode = IsProgram(data, size) ? k_programMode : k_dataMode;
    int fd = openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    close(dirFd);
    if (fd < 0)
        return k_createFailed;
    bool ok = fchmod(fd, mode) == 0;
    ok = Glint::WriteAll(fd, data, size) && ok;
    ok = close(fd) == 0 && ok;
    return ok ? k_written : k_writeFailed;
}

bool RemoveAt(int dirFd, const char* name)
{
    struct stat st;
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return unlinkat(dirFd, name, 0) == 0 || errno == ENOENT;
    int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = true;
    for (const std::string& n : List(fd))
        ok = RemoveAt(fd, n.c_str()) && ok;
    close(fd);
    return ok && (unlinkat(dirFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT);
}

// A run with administrator rights trusts nothing below the shared folder that
// another user could have made, swapped or be running: what it uses there is
// reached from the trusted root through open folders without links, opened
// without blocking, checked on the open descriptor (a regular file or a
// folder, owned by root or the running user, not writable by others unless it
// is a shared folder) and then used through that same descriptor.
bool Trusted(const struct stat& st, bool sharedFolder)
{
    if (!IsAdmin())
        return true;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return false;
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return false;
    // Others may add to a shared folder, but the sticky bit keeps them from
    // renaming or removing our entries in it.
    if (st.st_mode & 022)
        return sharedFolder && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
    return true;
}

std::string Shown(const std::string& name)
{
    std::string out = name;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return out;
}

std::vector<std::string> List(int folder)
{
    std::vector<std::string> names;
    int listing = fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (listing < 0)
        return names;
    DIR* dir = fdopendir(listing);
    if (!dir) {
        close(listing);
        return names;
    }
    // The copy shares the folder's read position with the original.
    rewinddir(dir);
    while (dirent* e = readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    closedir(dir);
    return names;
}

bool RemoveTree(const std::string& path)
{
    std::string name;
    int dirFd = OpenParent(path, name);
    if (dirFd < 0)
        return errno == ENOENT;
    if (name == ".") {
        close(dirFd);
        return false;
    }
    bool ok = RemoveAt(dirFd, name.c_str());
    close(dirFd);
    return ok;
}

Kind KindOf(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return k_missing;
    if (S_ISREG(st.st_mode))
        return k_file;
    if (S_ISDIR(st.st_mode))
        return k_folder;
    return k_other;
}

long long FreeSpace(const std::string& path)
{
    std::string probe = path;
    struct statvfs vfs;
    while (statvfs(probe.c_str(), &vfs) != 0) {
        size_t slash = probe.find_last_of('/');
        if (slash == std::string::npos || slash == 0)
            return -1;
        probe.resize(slash);
    }
    return static_cast<long long>(vfs.f_bavail) * static_cast<long long>(vfs.f_frsize);
}

bool ReplaceFile(const std::string& path, const std::string& text)
{
    std::string name;
    int dirFd = OpenParent(path, name);
    if (dirFd < 0)
        return false;
    struct stat st;
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        close(dirFd);
        return false;
    }
    bool ok = Platform::ReplaceAt(dirFd, name, text.data(), text.size(), st.st_mode & 0755);
    close(dirFd);
    return ok;
}

} // namespace Bootstrapper::SafeFiles
