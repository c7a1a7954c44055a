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

// The folder that holds the path's last component, with its trailing '/';
// empty when the path names no folder.
inline std::string FolderOf(const std::string& path)
{
    std::string p = StripTrailingSlashes(path);
    std::size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

} // namespace Platform
