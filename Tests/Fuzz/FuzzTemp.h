// A private folder for fuzz targets that must read their input from a file:
// made once per process under $TMPDIR (or /tmp) and removed at exit.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace FuzzTemp {

inline const std::string& Folder()
{
    static const std::string folder = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/cvn-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            std::abort();
        static struct Remover {
            std::string path;
            ~Remover()
            {
                std::error_code ec;
                std::filesystem::remove_all(path, ec);
            }
        } remover{pattern};
        return pattern;
    }();
    return folder;
}

inline std::string Path(const std::string& name) { return Folder() + "/" + name; }

inline void Write(const std::string& path, const void* data, std::size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out)
        std::abort();
}

// Empties a folder below Folder() and makes it when missing.
inline void Reset(const std::string& path)
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    std::filesystem::create_directories(path, ec);
}

} // namespace FuzzTemp
