// Small forms of path text shared from the platform layer up.
#pragma once

#include <string>

namespace Platform {

// The path without trailing '/', but "/" stays "/".
inline std::string StripTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

} // namespace Platform
