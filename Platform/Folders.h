// Special folders and user defaults.
//
// Folders are named by the four-character codes their callers use:
//   'sdat' shared user data  $CVN_SHARED_DATA_DIR, default /var/lib/Corvenal
//                            (one folder for every user and for root,
//                            made with mode 0777 within the umask)
//   'pref' preferences       $XDG_CONFIG_HOME, default ~/.config
//   'asup' application data  $XDG_DATA_HOME, default ~/.local/share
//   'dlib' the user library  $CVN_LIBRARY_DIR, default the application data folder
//   'flnt', 'temp' temporary $CVN_TEMP_DIR, default ${TMPDIR:-/tmp}/corvenal-<uid>;
//                            private to the user (mode 0700, owner checked)
//   'desk' desktop           ~/Desktop
//   'docs' documents         ~/Documents
//   'usrs' users             $CVN_USERS_DIR, default /home
// ~ is $HOME, else the password database's home folder. Tests point all of
// these into a temporary folder through the environment or SetFolderOverride.
#pragma once

#include <cstdint>
#include <string>

#include "Platform/PropertyList.h"

namespace Platform {

constexpr uint32_t FourCC(const char* c)
{
    return (uint32_t(uint8_t(c[0])) << 24) | (uint32_t(uint8_t(c[1])) << 16) | (uint32_t(uint8_t(c[2])) << 8) |
           uint32_t(uint8_t(c[3]));
}

// The folder of the type, without a trailing '/'; created (with its missing
// parents) when create is set. False for an unknown type or a folder that is
// missing or cannot be made; the temporary folder is also refused when it is
// not a real folder owned by the user, and then made private when it is not.
bool FindFolder(uint32_t type, bool create, std::string& out);

// Replaces a folder for this process (an empty text removes the override).
void SetFolderOverride(uint32_t type, const std::string& path);

// The user's home folder.
std::string HomeFolder();

// Makes path and its missing parents with the given mode.
bool MakeFolders(const std::string& path, unsigned mode = 0755);

// A folder that only the current user may use: made with mode 0700 when
// missing; refused when it is a link, not a folder, or owned by someone
// else; its mode is narrowed to 0700 when wider.
bool EnsurePrivateFolder(const std::string& path);

// An application's user defaults: a key=value file "<id>.defaults" in the
// preferences folder. Lines without '=' and lines starting with '#' are
// ignored; values run to the line end.
class UserDefaults {
public:
    explicit UserDefaults(std::string applicationId);
    // The main bundle's defaults (its identifier).
    static UserDefaults Standard();

    const std::string& FilePath() const { return m_file; }
    bool Has(const std::string& key) const;
    std::string GetString(const std::string& key, const std::string& fallback = {}) const;
    bool GetBool(const std::string& key, bool fallback = false) const;
    long long GetInteger(const std::string& key, long long fallback = 0) const;

    // Keys and values may not hold line ends; keys may not hold '='.
    bool Set(const std::string& key, const std::string& value);
    void Remove(const std::string& key);
    bool Save() const; // atomic replacement of the file

private:
    std::string m_file;
    StringDict m_values;
};

} // namespace Platform
