// Names and codes of the platform, administrator rights, special folders and
// bundle resources.
#pragma once

#include <cstdint>
#include <string>

namespace PlatformUtils {

using OSType = uint32_t;

enum SpecialFolder {
    kSpecialFolderNone = 0,
    kSpecialFolderApplications = 1,
    kSpecialFolderDesktop = 2,
    kSpecialFolderDocuments = 3,
    kSpecialFolderPreferences = 4,
    kSpecialFolderSharedUserData = 5,
    kSpecialFolderTemporary = 6,
};

// Folder lookup domains.
constexpr short k_domainSystem = -32767;
constexpr short k_domainUser = -32763;

// The component and platform names the patch service and version service know.
const char* GetPlatformComponentName(); // "Mac"
const char* GetCode();                  // "PPC-OSX"
const char* OS();                       // "OSX"
const char* Extension();                // "app", the bundle extension without its dot
const char* Platform();                 // "PPC"

bool CanElevate();
// An effective user id of 0; the answer is written to the system log.
bool IsProcessRunningAsAdmin();
bool IsUserAnAdmin();
bool NeedsToElevate();

// The main bundle's resource folder joined with name, copied bounded into buf.
char* GetEmbeddedKLVPath(char* buf, unsigned long size, const char* name);

// Applications: the setting $CVN_APPLICATIONS_DIR, default "/Applications/".
// The others come from the platform's folder lookup (created when the table
// says so); out is cleared when the folder cannot be found.
void GetSpecialFolderPath(SpecialFolder folder, std::string& out);
// Fills the lookup parameters of folders 2 to 6; leaves them untouched otherwise.
void SpecialFolderToFindFolderInfo(SpecialFolder folder, short& domain, OSType& type, bool& create);

} // namespace PlatformUtils
