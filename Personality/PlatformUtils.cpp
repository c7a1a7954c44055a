/*
 * Gives callers fixed platform names, the process's administrator state, bundle resource paths and
 * special folder paths, mostly through thin calls into Platform. A special folder goes from its
 * enum value to a four-character code in SpecialFolderToFindFolderInfo, and Platform::FindFolder
 * turns that code into a path. IsUserAnAdmin and NeedsToElevate both rest on
 * IsProcessRunningAsAdmin, so each call to them also writes a line to the system log.
 */
#include "Personality/PlatformUtils.h"

#include <cstdlib>
#include <syslog.h>
#include <unistd.h>

#include "Corvenal/Memory.h"
#include "Corvenal/Path.h"
#include "Corvenal/String.h"
#include "Platform/Bundle.h"
#include "Platform/Folders.h"
#include "Platform/Launch.h"

namespace PlatformUtils {

const char* GetPlatformComponentName() { return "Mac"; }
const char* GetCode() { return "PPC-OSX"; }
const char* OS() { return "OSX"; }
const char* Extension() { return "app"; }
const char* Platform() { return "PPC"; }

bool CanElevate() { return true; }

bool IsProcessRunningAsAdmin()
{
    System_Autorelease::ScopedPool pool;
    int euid = static_cast<int>(geteuid());
    if (Platform::HasAdministratorRights()) {
        syslog(LOG_NOTICE, "Current process is running as Admin: %d", euid);
        return true;
    }
    syslog(LOG_NOTICE, "Current process is NOT running as Admin: %d", euid);
    return false;
}

bool IsUserAnAdmin() { return IsProcessRunningAsAdmin(); }
bool NeedsToElevate() { return !IsProcessRunningAsAdmin(); }

char* GetEmbeddedKLVPath(char* buf, unsigned long size, const char* name)
{
    // With no room to write, buf goes back untouched, so the result is null when buf is null.
    if (!buf || size == 0)
        return buf;
    std::string resources = Platform::MainBundle().ResourcesPath();
    char joined[2048];
    Corvenal::String::JoinPath(joined, sizeof(joined), resources.c_str(), name ? name : "");
    Corvenal::String::Copy(buf, joined, size);
    return buf;
}

void SpecialFolderToFindFolderInfo(SpecialFolder folder, short& domain, OSType& type, bool& create)
{
    switch (folder) {
    case kSpecialFolderDesktop:
        domain = k_domainSystem, type = Platform::FourCC("desk"), create = false;
        break;
    case kSpecialFolderDocuments:
        domain = k_domainUser, type = Platform::FourCC("docs"), create = true;
        break;
    case kSpecialFolderPreferences:
        domain = k_domainUser, type = Platform::FourCC("pref"), create = true;
        break;
    case kSpecialFolderSharedUserData:
        domain = k_domainUser, type = Platform::FourCC("sdat"), create = true;
        break;
    case kSpecialFolderTemporary:
        domain = k_domainSystem, type = Platform::FourCC("flnt"), create = true;
        break;
    default:
        break;
    }
}

void GetSpecialFolderPath(SpecialFolder folder, std::string& out)
{
    out.clear();
    if (folder == kSpecialFolderApplications) {
        const char* env = std::getenv("CVN_APPLICATIONS_DIR");
        // An empty variable counts as unset. This path is returned without checking that the
        // folder exists.
        out = env && *env ? env : "/Applications/";
        return;
    }
    // Only folders 2 to 6 get past here, and each has a case in the table, so type never stays 0
    // for the lookup.
    if (folder < kSpecialFolderDesktop || folder > kSpecialFolderTemporary)
        return;
    short domain = 0;
    OSType type = 0;
    bool create = false;
    SpecialFolderToFindFolderInfo(folder, domain, type, create);
    std::string path;
    // A path of 1024 bytes or more is treated like a failed lookup: out keeps the empty text set
    // at the top.
    if (Platform::FindFolder(type, create, path) && path.size() < 1024)
        out = path;
}

} // namespace PlatformUtils
