// Application bundles: a folder NAME.app holding Contents/Info.plist, the
// executable in Contents/MacOS/ and resources in Contents/Resources/.
#pragma once

#include <string>

#include "Platform/PropertyList.h"

namespace Platform {

class Bundle {
public:
    Bundle() = default;
    // Reads Contents/Info.plist when there is one; a bundle without it still
    // works, its executable being named after the bundle.
    explicit Bundle(std::string path);

    const std::string& Path() const { return m_path; }
    bool Exists() const;
    bool HasInfo() const { return m_hasInfo; }

    // The value of a key of Info.plist; the fallback when absent.
    std::string GetString(const std::string& key, const std::string& fallback = {}) const;
    long long GetInteger(const std::string& key, long long fallback = 0) const;
    bool GetBool(const std::string& key, bool fallback = false) const;

    // Contents/MacOS/ followed by CFBundleExecutable, else the bundle's name
    // without its extension.
    std::string ExecutablePath() const;
    std::string ResourcesPath() const; // with a trailing '/'
    std::string Identifier() const;    // CFBundleIdentifier, else the bundle name

private:
    std::string m_path;
    PlistDict m_info;
    bool m_hasInfo = false;
};

// The bundle's file name without its extension: "/A/Agent.app" gives "Agent".
std::string BundleStem(const std::string& bundlePath);
// The last component of a path, ignoring trailing slashes.
std::string FileNameOf(const std::string& path);

// The ".app" folder that encloses path (the innermost one), or an empty text.
std::string EnclosingBundle(const std::string& path);

// The running executable (from /proc/self/exe, a trailing " (deleted)" cut,
// since a self-update may have replaced the file).
std::string CurrentExecutablePath();

// The main bundle's path: the .app around the running executable, or the
// executable itself when it is not in a bundle. A test may set it; an empty
// text returns to the real value.
std::string MainBundlePath();
void SetMainBundlePath(const std::string& path);
Bundle MainBundle();

// The module name: the main bundle's name without its extension.
std::string ModuleName();
// Install mode: the module name contains "setup" in any case.
bool IsInstallMode();

} // namespace Platform
