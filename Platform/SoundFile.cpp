/*
 * Opens a file by walking to it one path component at a time, each openat relative to the folder
 * opened before it. The walk starts at the shared folder when the path lies under it, else at the
 * path's own folder. The last component is opened as the file itself, and its descriptor is
 * returned once NoOtherUserCouldWrite accepts it.
 */
#include "Platform/SoundFile.h"

#include "Platform/Folders.h"

#include <fcntl.h>

#include <cerrno>

namespace Platform {

int OpenSoundFile(const std::string& path)
{
    std::string anchor;
    std::string shared;
    if (FindFolder(FourCC("sdat"), false, shared) && !shared.empty()) {
        while (shared.size() > 1 && shared.back() == '/')
            shared.pop_back();
        // With the slash appended, "/s/data" matches "/s/data/x" but not "/s/data2/x".
        if (path.compare(0, shared.size() + 1, shared + "/") == 0)
            anchor = shared;
    }
    size_t last = path.rfind('/');
    if (anchor.empty())
        anchor = last == std::string::npos ? "." : last == 0 ? "/" : path.substr(0, last);
    std::string rest = path.substr(anchor == "." ? 0 : anchor.size() + (anchor == "/" ? 0 : 1));
    int fd = open(anchor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd >= 0 && !rest.empty()) {
        size_t slash = rest.find('/');
        std::string part = rest.substr(0, slash);
        rest = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
        if (part.empty() || part == ".")
            continue;
        bool final = rest.empty();
        int next = -1;
        // Stays EINVAL for "..", which is refused rather than opened.
        int err = EINVAL;
        if (part != "..") {
            next = openat(fd, part.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (final ? O_NONBLOCK : O_DIRECTORY));
            err = errno;
        }
        close(fd);
        fd = next;
        // close may change errno, so the value openat left is put back.
        errno = err;
        if (final && fd >= 0) {
            if (!NoOtherUserCouldWrite(fd)) {
                close(fd);
                errno = EPERM;
                return -1;
            }
            int flags = fcntl(fd, F_GETFL);
            if (flags >= 0)
                fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
            return fd;
        }
    }
    // A path that ends in a folder is no file.
    if (fd >= 0) {
        close(fd);
        errno = EISDIR;
    }
    return -1;
}

} // namespace Platform
