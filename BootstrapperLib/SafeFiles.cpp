#include "BootstrapperLib/SafeFiles.h"

#include "Shared/Glint/WriteAll.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace Bootstrapper::SafeFiles {

namespace {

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

bool IsProgram(const void* data, size_t size)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    return (size >= 4 && std::memcmp(p, "\x7f" "ELF", 4) == 0) || (size >= 2 && p[0] == '#' && p[1] == '!');
}

// Removes the entry name of the folder dirFd.
bool RemoveAt(int dirFd, const char* name)
{
    struct stat st;
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return unlinkat(dirFd, name, 0) == 0 || errno == ENOENT;
    int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return false;
    }
    bool ok = true;
    std::vector<std::string> names;
    while (dirent* e = readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    for (const std::string& n : names)
        ok = RemoveAt(fd, n.c_str()) && ok;
    closedir(dir);
    return ok && (unlinkat(dirFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT);
}

} // namespace

int OpenFolder(const std::string& base, const std::string& rel, bool create)
{
    if (create) {
        std::error_code ec;
        std::filesystem::create_directories(base, ec);
    }
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    for (const std::string& part : Split(rel)) {
        if (part == "." || part == "..") {
            close(fd);
            errno = EINVAL;
            return -1;
        }
        if (create && mkdirat(fd, part.c_str(), 0777) != 0 && errno != EEXIST) {
            int err = errno;
            close(fd);
            errno = err;
            return -1;
        }
        int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int err = errno;
        close(fd);
        if (next < 0) {
            errno = err;
            return -1;
        }
        fd = next;
    }
    return fd;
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
    mode_t mode = IsProgram(data, size) ? 0777 : 0666;
    int fd = openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    close(dirFd);
    if (fd < 0)
        return k_createFailed;
    bool ok = Glint::WriteAll(fd, data, size);
    ok = close(fd) == 0 && ok;
    return ok ? k_written : k_writeFailed;
}

bool RemoveTree(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return false;
    int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return errno == ENOENT;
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
    std::string temp = path + ".replace-XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0)
        return false;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        fchmod(fd, st.st_mode & 07777);
    bool ok = Glint::WriteAll(fd, text.data(), text.size());
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (ok && rename(name.data(), path.c_str()) == 0)
        return true;
    unlink(name.data());
    return false;
}

} // namespace Bootstrapper::SafeFiles
