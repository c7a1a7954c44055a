// Alias records: our own small record that names a file by its absolute path.
// Layout: the magic "CVNA", the path's length (32-bit little-endian) and the
// path's bytes without a terminator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Platform {

constexpr char k_aliasMagic[4] = {'C', 'V', 'N', 'A'};

// False unless path is absolute and names something that exists.
bool MakeAlias(const std::string& path, std::string& out);
// False when the record is malformed or its target no longer exists.
bool ResolveAlias(const void* data, std::size_t size, std::string& path);

} // namespace Platform
