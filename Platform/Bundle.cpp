/*
 * Locates the application bundle around the running program and answers questions from its
 * Info.plist. MainBundlePath prefers the override set by SetMainBundlePath, guarded by a mutex,
 * and otherwise climbs from the executable's path to the nearest enclosing .app. MainBundle,
 * ModuleName and IsInstallMode all start from that path. Nothing is cached between calls: each
 * MainBundle call builds a new Bundle and reads the plist again.
 */
#include "Platform/Bundle.h"
#include "Platform/PathText.h"

#include <cctype>
#include <climits>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {
namespace {

std::mutex s_mainMutex;
std::string s_mainOverride;

bool EndsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

Bundle::Bundle(std::string path) : m_path(StripTrailingSlashes(std::move(path)))
{
    m_hasInfo = ReadPlistFile(m_path + "/Contents/Info.plist", m_info);
}

bool Bundle::Exists() const
{
    struct stat st {};
    return !m_path.empty() && stat(m_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Bundle::GetString(const std::string& key, const std::string& fallback) const
{
    auto it = m_info.find(key);
    return it == m_info.end() ? fallback : it->second.text;
}

long long Bundle::GetInteger(const std::string& key, long long fallback) const
{
    auto it = m_info.find(key);
    // Text is not parsed as a number here: a string value "5" gives the fallback. Booleans pass
    // because they also carry their value in integer.
    if (it == m_info.end() || (it->second.kind != PlistValue::Integer && it->second.kind != PlistValue::Boolean))
        return fallback;
    return it->second.integer;
}

bool Bundle::GetBool(const std::string& key, bool fallback) const
{
    auto it = m_info.find(key);
    if (it == m_info.end())
        return fallback;
    if (it->second.kind == PlistValue::Boolean || it->second.kind == PlistValue::Integer)
        return it->second.integer != 0;
    // Once the key exists, the fallback no longer applies: text outside this list, such as "True",
    // counts as false.
    const std::string& t = it->second.text;
    return t == "YES" || t == "yes" || t == "true" || t == "1";
}

std::string Bundle::ExecutablePath() const
{
    std::string name = GetString("CFBundleExecutable");
    // The executable name comes from a file; a name with a separator could
    // point outside the bundle.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        name = BundleStem(m_path);
    return m_path + "/Contents/MacOS/" + name;
}

std::string Bundle::ResourcesPath() const { return m_path + "/Contents/Resources/"; }

std::string Bundle::Identifier() const
{
    std::string id = GetString("CFBundleIdentifier");
    return id.empty() ? BundleStem(m_path) : id;
}

std::string FileNameOf(const std::string& path)
{
    // Without stripping first, "/A/Agent.app/" would give an empty name.
    std::string p = StripTrailingSlashes(path);
    auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string BundleStem(const std::string& bundlePath)
{
    std::string name = FileNameOf(bundlePath);
    auto dot = name.rfind('.');
    // Only the last extension goes, so "A.b.app" gives "A.b". A dot in first place belongs to the
    // name, so ".app" stays whole instead of becoming empty.
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string EnclosingBundle(const std::string& path)
{
    // Scan components from the end so the innermost bundle wins.
    std::string p = StripTrailingSlashes(path);
    while (!p.empty() && p != "/") {
        // A folder called just ".app" has no name before the extension and does not count. The
        // size test keeps the index in range.
        if (EndsWith(p, ".app") && p.size() > 4 && p[p.size() - 5] != '/')
            return p;
        auto slash = p.rfind('/');
        if (slash == std::string::npos)
            break;
        // Drops the last component: "/A/B.app/Contents" becomes "/A/B.app". When the only slash is
        // the leading one, "/" is kept, and that ends the loop.
        p.resize(slash == 0 ? 1 : slash);
    }
    return {};
}

std::string CurrentExecutablePath()
{
    char buf[PATH_MAX + 1];
    // readlink writes no terminator, so the text is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0)
        return {};
    std::string exe(buf, static_cast<std::size_t>(n));
    static const std::string deleted = " (deleted)";
    if (EndsWith(exe, deleted))
        exe.resize(exe.size() - deleted.size());
    return exe;
}

std::string MainBundlePath()
{
    {
        // The lock covers only the override. It is returned by value, so no caller holds a
        // reference to the guarded string.
        std::lock_guard<std::mutex> lock(s_mainMutex);
        if (!s_mainOverride.empty())
            return s_mainOverride;
    }
    std::string exe = CurrentExecutablePath();
    std::string bundle = EnclosingBundle(exe);
    return bundle.empty() ? exe : bundle;
}

void SetMainBundlePath(const std::string& path)
{
    std::lock_guard<std::mutex> lock(s_mainMutex);
    s_mainOverride = StripTrailingSlashes(path);
}

Bundle MainBundle() { return Bundle(MainBundlePath()); }

std::string ModuleName() { return BundleStem(MainBundlePath()); }

bool IsInstallMode()
{
    std::string name = ModuleName();
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name.find("setup") != std::string::npos;
}

} // namespace Platform
