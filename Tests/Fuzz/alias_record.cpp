// Alias records from stored values: a record resolves only to an absolute
// path of exactly its stated length, and that path's record is the input.
#include "Platform/Alias.h"

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string path;
    if (!Platform::ResolveAlias(data, size, path))
        return 0;
    if (path.empty() || path[0] != '/' || path.size() + 8 != size || path.find('\0') != std::string::npos)
        __builtin_trap();
    std::string again;
    if (!Platform::MakeAlias(path, again) || again.size() != size || std::memcmp(again.data(), data, size) != 0)
        __builtin_trap();
    return 0;
}
