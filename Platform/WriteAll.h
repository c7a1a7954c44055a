// Writes a whole buffer to a descriptor, retrying short writes and signals.
#pragma once

#include <cerrno>
#include <cstddef>
#include <unistd.h>

namespace Platform {

inline bool WriteAll(int fd, const void* data, std::size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace Platform
