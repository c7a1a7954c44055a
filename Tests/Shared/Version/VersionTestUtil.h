// Every test process points the preferences and users folders into its own
// temporary folder before anything looks them up.
#pragma once

#include "Platform/Folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace VersionTest {

class TempDir {
public:
    TempDir()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/cvnverXXXXXX";
        if (mkdtemp(tmpl.data()))
            m_path = tmpl;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// The process-wide folders: preferences under root/prefs, users under root/users.
inline const TempDir& Root()
{
    static TempDir root;
    return root;
}

inline std::string PrefsFolder() { return Root() / "prefs"; }
inline std::string UsersFolder() { return Root() / "users"; }

inline void PointFoldersIntoRoot()
{
    Platform::SetFolderOverride(Platform::FourCC("pref"), PrefsFolder());
    Platform::SetFolderOverride(Platform::FourCC("usrs"), UsersFolder());
    std::filesystem::create_directories(PrefsFolder());
    std::filesystem::create_directories(UsersFolder());
}

inline void WriteFile(const std::string& path, const std::string& data)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

} // namespace VersionTest
