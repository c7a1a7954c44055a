// Every test process points the preferences and users folders into its own
// temporary folder before anything looks them up.
#pragma once

#include "Support/RunProgram.h"

#include "Corvenal/Memory.h"
#include "Platform/Folders.h"
#include "Platform/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace VersionTest {

using TempDir = TestSupport::TempFolder;
using TestSupport::ReadFile;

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

// Writes a file, making its folders first.
inline void WriteFile(const std::string& path, const std::string& data)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    TestSupport::WriteFile(path, data);
}

inline std::string S(const Corvenal::string& s) { return std::string(s.data(), s.size()); }

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

} // namespace VersionTest

#include <map>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace VersionTest {

// Runs a program with an argument vector; true when it exits with 0.
inline bool RunProgram(const std::vector<std::string>& args) { return TestSupport::RunProgram(args) == 0; }

// A bundle's Contents/Info.plist of string values, written by Python's plistlib.
inline bool WriteInfoPlist(const std::string& bundle, const std::map<std::string, std::string>& values)
{
    std::filesystem::create_directories(bundle + "/Contents");
    std::vector<std::string> args{"python3", "-c",
                                  "import plistlib, sys\n"
                                  "a = sys.argv[2:]\n"
                                  "with open(sys.argv[1], 'wb') as f:\n"
                                  "    plistlib.dump(dict(zip(a[0::2], a[1::2])), f)\n",
                                  bundle + "/Contents/Info.plist"};
    for (const auto& [k, v] : values)
        args.push_back(k), args.push_back(v);
    return RunProgram(args);
}

} // namespace VersionTest
