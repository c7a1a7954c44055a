/*
 * Packs an absolute path into a small byte record and unpacks it again. Both directions look at
 * the disk, so a record that was valid when made stops resolving once its target is gone.
 */
#include "Platform/Alias.h"

#include <cstring>
#include <sys/stat.h>

namespace Platform {

namespace {

bool Exists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

} // namespace

bool MakeAlias(const std::string& path, std::string& out)
{
    if (path.empty() || path[0] != '/' || path.size() > UINT32_MAX || !Exists(path))
        return false;
    uint32_t n = static_cast<uint32_t>(path.size());
    out.assign(k_aliasMagic, 4);
    // Shifting writes the low byte first on any machine: a length of 300 becomes 2C 01 00 00.
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    out += path;
    return true;
}

bool ResolveAlias(const void* data, std::size_t size, std::string& path)
{
    const auto* p = static_cast<const unsigned char*>(data);
    if (!p || size < 8 || std::memcmp(p, k_aliasMagic, 4) != 0)
        return false;
    uint32_t n = uint32_t(p[4]) | uint32_t(p[5]) << 8 | uint32_t(p[6]) << 16 | uint32_t(p[7]) << 24;
    // The length must account for every byte after the 8-byte header, so a 13-byte record has to
    // state 5. Refusing 0 also keeps target[0] below meaningful.
    if (n == 0 || n != size - 8)
        return false;
    std::string target(reinterpret_cast<const char*>(p + 8), n);
    // stat stops at a zero byte, so a path holding one would be checked as a shorter path than the
    // one returned.
    if (target[0] != '/' || target.find('\0') != std::string::npos || !Exists(target))
        return false;
    path = std::move(target);
    return true;
}

} // namespace Platform
