// The services the error path needs, in forms that avoid the heap: they run
// while the process may be failing.
#include "Corvenal/Kernel.h"

#include "Corvenal/Process.h"
#include "Corvenal/String.h"
#include "Platform/ThreadControl.h"
#include "Platform/WriteAll.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Kernel {

namespace S = Corvenal::String;

// Each output is optional and is skipped when its pointer is null or its size is below 1. The name
// is the last component of the process path: "/opt/Tool.app/" gives "Tool.app". When the path is
// unavailable, path and name come out empty.
void GetAppName(char* path, int pathSize, char* name, int nameSize, char* folder, int folderSize)
{
    char bundle[1024];
    if (!Corvenal::Process::GetProcessPath(bundle, sizeof(bundle)))
        bundle[0] = 0;
    if (path && pathSize > 0)
        S::Copy(path, bundle, static_cast<unsigned long>(pathSize));
    if (name && nameSize > 0) {
        unsigned long n = S::Length(bundle);
        while (n > 1 && bundle[n - 1] == '/')
            --n;
        unsigned long start = n;
        while (start > 0 && bundle[start - 1] != '/')
            --start;
        unsigned long length = n - start;
        if (length >= static_cast<unsigned long>(nameSize))
            length = static_cast<unsigned long>(nameSize) - 1;
        std::memcpy(name, bundle + start, length);
        name[length] = 0;
    }
    if (folder && folderSize > 0 && !Corvenal::Process::GetProcessDirectory(folder, folderSize))
        folder[0] = 0;
}

void GetTimeString(char* out, unsigned long size)
{
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    S::Format(out, static_cast<unsigned>(size), "%04d-%02d-%02d %02d.%02d.%02d", local.tm_year + 1900, local.tm_mon + 1,
              local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

bool MakeDirectory(const char* path)
{
    if (!path || !path[0])
        return false;
    bool made = mkdir(path, 0777) == 0;
    if (!made && errno != EEXIST)
        return false;
    // EEXIST also comes back for a file or a link, so the entry itself must prove to be a
    // directory; lstat does not follow a link.
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    // In a folder that every user may write (the shared setup folder), the
    // errors folder is shared as well, whatever the file-creation mask.
    // No allocation: this may run while a crash is written.
    char parent[1024];
    S::Copy(parent, path, sizeof(parent));
    // For "/errors" the slash is the first character and must stay, giving "/"; for "a/errors" the
    // parent is "a", and with no slash it is the current folder.
    char* slash = std::strrchr(parent, '/');
    if (!slash)
        S::Copy(parent, ".", sizeof(parent));
    else
        slash[slash == parent ? 1 : 0] = 0;
    struct stat up;
    // Only a folder made by this call and owned by this user is opened up; one that was there
    // before keeps its mode.
    if (made && lstat(parent, &up) == 0 && S_ISDIR(up.st_mode) && (up.st_mode & 0777) == 0777 &&
        st.st_uid == geteuid()) {
        int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            // The mode is set through the descriptor, so it reaches the folder that was opened
            // even if the path is changed meanwhile.
            fchmod(fd, 0777);
            close(fd);
        }
    }
    return true;
}

namespace {

// Opens the name inside its folder, following a link in neither.
int OpenInFolder(const char* path, int flags)
{
    if (!path || !path[0])
        return -1;
    const char* slash = std::strrchr(path, '/');
    char folder[1024];
    const char* name = path;
    if (slash) {
        unsigned long n = static_cast<unsigned long>(slash - path);
        // A cut folder name would mean another folder, so a path that does not fit is refused.
        if (n >= sizeof(folder))
            return -1;
        std::memcpy(folder, path, n);
        folder[n] = 0;
        if (n == 0)
            S::Copy(folder, "/", sizeof(folder));
        name = slash + 1;
    } else {
        S::Copy(folder, ".", sizeof(folder));
    }
    if (!name[0])
        return -1;
    int dir = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return -1;
    // Resolving the name against the open descriptor ties the file to the folder just opened, and
    // the descriptor is not needed once the file is open.
    int fd = openat(dir, name, flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    close(dir);
    return fd;
}

} // namespace

int CreateLogFile(const char* path) { return OpenInFolder(path, O_RDWR | O_TRUNC); }

int OpenAppendFile(const char* path) { return OpenInFolder(path, O_WRONLY | O_APPEND); }

bool Write(int fd, const void* data, unsigned long length) { return Platform::WriteAll(fd, data, length); }

void Close(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

int vsnprintf(char* out, unsigned long size, const char* format, va_list args)
{
    return S::VFormat(out, static_cast<unsigned>(size), format, args);
}

int snprintf(char* out, unsigned long size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = S::VFormat(out, static_cast<unsigned>(size), format, args);
    va_end(args);
    return n;
}

// _exit skips the atexit handlers and does not flush stdio buffers.
void TerminateApp(int status) { _exit(status); }

unsigned CurrentThreadId() { return static_cast<unsigned>(Platform::CurrentThreadId()); }

bool GetUsername(char* out, unsigned long size)
{
    if (!out || !size)
        return false;
    out[0] = 0;
    passwd pw;
    passwd* found = nullptr;
    // The strings of pw lie in buf, so the name is copied out before returning.
    char buf[2048];
    if (getpwuid_r(getuid(), &pw, buf, sizeof(buf), &found) != 0 || !found || !found->pw_name)
        return false;
    S::Copy(out, found->pw_name, size);
    return out[0] != 0;
}

bool GetComputername(char* out, unsigned long size)
{
    if (!out || !size)
        return false;
    char name[256];
    if (gethostname(name, sizeof(name)) != 0)
        return false;
    // A name that was cut may come back without a terminator.
    name[sizeof(name) - 1] = 0;
    S::Copy(out, name, size);
    return out[0] != 0;
}

// Probes the range by copying it piece by piece into a local buffer: 2500 bytes are read as 1024,
// 1024 and 452. The first piece that fails ends the probe, and a length of 0 counts as readable.
bool CanReadAddress(const void* address, unsigned long length)
{
    char copy[1024];
    const char* p = static_cast<const char*>(address);
    while (length) {
        unsigned long n = length < sizeof(copy) ? length : sizeof(copy);
        if (!Platform::ReadMemory(p, copy, n))
            return false;
        p += n;
        length -= n;
    }
    return true;
}

bool RunProcess(const char* path, const char* argument)
{
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        char* argv[] = {const_cast<char*>(path), const_cast<char*>(argument), nullptr};
        execv(path, argv);
        // Reached only when execv fails; the child must not run on in the parent's code. The
        // caller cannot tell, as true only means that the fork worked.
        _exit(0);
    }
    return true;
}

} // namespace Kernel
