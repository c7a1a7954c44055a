/*
 * Maps four-character folder codes to paths, makes or checks those folders, and keeps an
 * application's settings in a text file. FolderPath looks in the override map first and then in
 * DefaultFolder, which reads the environment; FindFolder adds the work on disk. UserDefaults loads
 * its file once in the constructor, and Set and Remove change only memory until Save writes the
 * pairs back. The override map is guarded by a mutex, while a UserDefaults object has no lock of
 * its own.
 */
#include "Platform/Folders.h"
#include "Platform/PathText.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Bundle.h"

namespace Platform {
namespace {

std::mutex s_overrideMutex;
std::map<uint32_t, std::string> s_overrides;

std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Env gives an empty text for both an unset and an empty variable, so either leads to the default.
// The result is empty for an unknown code, or when a path under the home folder is needed and no
// home is known.
std::string DefaultFolder(uint32_t type)
{
    std::string home = HomeFolder();
    // Without a home, joining would give "/Desktop" at the root of the disk, so the result stays
    // empty and the lookup fails instead.
    auto underHome = [&](const char* rel) { return home.empty() ? std::string() : home + rel; };
    switch (type) {
    case FourCC("sdat"): {
        std::string v = Env("CVN_SHARED_DATA_DIR");
        return v.empty() ? "/var/lib/Corvenal" : v;
    }
    case FourCC("pref"): {
        std::string v = Env("XDG_CONFIG_HOME");
        return v.empty() ? underHome("/.config") : v;
    }
    case FourCC("asup"): {
        std::string v = Env("XDG_DATA_HOME");
        return v.empty() ? underHome("/.local/share") : v;
    }
    case FourCC("dlib"): {
        std::string v = Env("CVN_LIBRARY_DIR");
        // Falls back to the default of 'asup', so XDG_DATA_HOME moves this folder too. An override
        // set for 'asup' does not, because this call bypasses FolderPath.
        return v.empty() ? DefaultFolder(FourCC("asup")) : v;
    }
    case FourCC("flnt"):
    case FourCC("temp"): {
        std::string v = Env("CVN_TEMP_DIR");
        if (!v.empty())
            return v;
        std::string base = Env("TMPDIR");
        if (base.empty())
            base = "/tmp";
        // The user id keeps users who share one base folder apart: with TMPDIR "/tmp/" and id 501
        // the result is "/tmp/corvenal-501".
        return StripTrailingSlashes(base) + "/corvenal-" + std::to_string(getuid());
    }
    case FourCC("desk"): return underHome("/Desktop");
    case FourCC("docs"): return underHome("/Documents");
    case FourCC("usrs"): {
        std::string v = Env("CVN_USERS_DIR");
        return v.empty() ? "/home" : v;
    }
    default: return {};
    }
}

} // namespace

std::string HomeFolder()
{
    std::string home = Env("HOME");
    if (!home.empty())
        return StripTrailingSlashes(home);
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    // getpwuid_r also returns 0 when the user has no entry, leaving found null. pw_dir points into
    // buf, so it has to be copied before returning.
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir)
        return StripTrailingSlashes(found->pw_dir);
    return {};
}

bool MakeFolders(const std::string& path, unsigned mode)
{
    if (path.empty())
        return false;
    std::string p;
    std::size_t pos = 0;
    // Each round takes a longer prefix: "/a/b" gives an empty text, which is skipped, then "/a",
    // then "/a/b". Parents therefore exist before their children.
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string::npos)
            slash = path.size();
        p = path.substr(0, slash);
        pos = slash + 1;
        if (p.empty())
            continue;
        if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST)
            return false;
    }
    // mkdir reports EEXIST for a plain file as well, so only this check proves that the path ended
    // up as a folder.
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool EnsurePrivateFolder(const std::string& path)
{
    if (path.empty())
        return false;
    // Parents get the ordinary mode 0755; only the last component is made private.
    auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !MakeFolders(path.substr(0, slash), 0755))
        return false;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st {};
    // lstat does not follow links, so a link placed under this name fails the folder test even if
    // it leads to a real folder.
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return false;
    // The mask picks the group and other bits: 0755 leaves 055 and is narrowed, 0700 leaves 0 and
    // is kept. The owner has been checked by now.
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)
        return false;
    return true;
}

// The folder's path without any check.
std::string FolderPath(uint32_t type)
{
    std::string path;
    {
        std::lock_guard<std::mutex> lock(s_overrideMutex);
        // 'temp' and 'flnt' share one entry. SetFolderOverride stores under 'flnt' too, and the
        // two must agree or an override would be missed.
        auto it = s_overrides.find(type == FourCC("temp") ? FourCC("flnt") : type);
        if (it != s_overrides.end())
            path = it->second;
    }
    if (path.empty())
        path = DefaultFolder(type);
    return path.empty() ? path : StripTrailingSlashes(path);
}

bool FindFolder(uint32_t type, bool create, std::string& out)
{
    out.clear();
    std::string path = FolderPath(type);
    if (path.empty())
        return false;
    if (type == FourCC("flnt") || type == FourCC("temp")) {
        // Others could plant files in a shared temporary folder: only a folder
        // of our own will do, and it is always made when missing.
        if (!EnsurePrivateFolder(path))
            return false;
    } else if (create) {
        // The shared folder serves every user (within the umask).
        if (!MakeFolders(path, type == FourCC("sdat") ? 0777 : 0755))
            return false;
    } else {
        // stat follows links here, so a link to a folder is accepted, unlike for the temporary
        // folder.
        struct stat st {};
        if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return false;
    }
    out = path;
    return true;
}

void SetFolderOverride(uint32_t type, const std::string& path)
{
    std::lock_guard<std::mutex> lock(s_overrideMutex);
    if (type == FourCC("temp"))
        type = FourCC("flnt");
    if (path.empty())
        s_overrides.erase(type);
    else
        s_overrides[type] = path;
}

UserDefaults::UserDefaults(std::string applicationId)
{
    std::string prefs = FolderPath(FourCC("pref"));
    // The id becomes part of a file name, so a separator or a leading dot is refused. m_file then
    // stays empty: Set and the getters still work in memory, but Save returns false.
    if (applicationId.empty() || applicationId.find('/') != std::string::npos || applicationId[0] == '.' ||
        prefs.empty())
        return;
    m_file = prefs + "/" + applicationId + ".defaults";
    std::string content;
    // A failed read leaves no values but keeps m_file, so Save can still create the file.
    if (!ReadWholeFile(m_file, content, 1u << 20))
        return;
    std::size_t pos = 0;
    while (pos < content.size()) {
        std::size_t end = content.find('\n', pos);
        // The last line counts even without a line end.
        if (end == std::string::npos)
            end = content.size();
        std::string line = content.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        auto eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos || eq == 0)
            continue;
        // Splits at the first '=', so "url=a=b" gives the key "url" and the value "a=b". When a
        // key repeats, the later line wins.
        m_values[line.substr(0, eq)] = line.substr(eq + 1);
    }
}

UserDefaults UserDefaults::Standard() { return UserDefaults(MainBundle().Identifier()); }

bool UserDefaults::Has(const std::string& key) const { return m_values.count(key) != 0; }

std::string UserDefaults::GetString(const std::string& key, const std::string& fallback) const
{
    auto it = m_values.find(key);
    return it == m_values.end() ? fallback : it->second;
}

bool UserDefaults::GetBool(const std::string& key, bool fallback) const
{
    auto it = m_values.find(key);
    if (it == m_values.end())
        return fallback;
    const std::string& v = it->second;
    if (v == "1" || v == "true" || v == "TRUE" || v == "YES" || v == "yes" || v == "True" || v == "Yes")
        return true;
    if (v == "0" || v == "false" || v == "FALSE" || v == "NO" || v == "no" || v == "False" || v == "No")
        return false;
    // Unknown text gives the fallback here, whereas Bundle::GetBool treats it as false.
    return fallback;
}

long long UserDefaults::GetInteger(const std::string& key, long long fallback) const
{
    auto it = m_values.find(key);
    if (it == m_values.end() || it->second.empty())
        return fallback;
    // strtoll reports overflow through errno, which must be cleared first because success does not
    // reset it. Trailing text such as "12x" leaves end on the 'x' and gives the fallback.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(it->second.c_str(), &end, 10);
    return errno != 0 || *end != '\0' ? fallback : v;
}

bool UserDefaults::Set(const std::string& key, const std::string& value)
{
    // Refuses what would not load back as the same pair: a leading '#' would turn the line into a
    // comment, '=' in a key would move the split, and a line end would start another entry.
    if (key.empty() || key[0] == '#' || key.find_first_of("=\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos)
        return false;
    m_values[key] = value;
    return true;
}

void UserDefaults::Remove(const std::string& key) { m_values.erase(key); }

bool UserDefaults::Save() const
{
    if (m_file.empty())
        return false;
    // A slash is certain here, since the constructor builds m_file as folder, "/" and file name.
    auto slash = m_file.rfind('/');
    if (!MakeFolders(m_file.substr(0, slash)))
        return false;
    std::string content;
    // Only the pairs are written, so comment lines from the loaded file do not survive a Save.
    for (const auto& [k, v] : m_values)
        content += k + "=" + v + "\n";
    return WriteFileAtomic(m_file, content, 0600);
}

} // namespace Platform
