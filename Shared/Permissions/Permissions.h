// Whether a file or folder can be read, written and entered, by everybody or
// by this process, and repairs that let every user read, write and enter a
// folder tree.
//
// Checks and repairs never follow a symbolic link: a link is neither changed
// nor descended into, and nor is a file with more than one hard link, since
// repairs run with administrator rights over folders every user may write.
// Repairs refuse "/" and the system's own folders.
#pragma once

#include "Corvenal/Memory.h"

#include <sys/stat.h>

#include <functional>

namespace Permissions {

enum Access {
    kAccessRead = 1,
    kAccessWrite = 2,
    kAccessExecute = 4,
    kAccessWrite2 = 8, // a second write right, treated as kAccessWrite
    kAccessAll = 15,
};

bool IsCurrentProcessRunningAsAdmin(); // effective user id 0
bool CanLaunchProcessAsAdmin();        // always true here

// False when an asked right has none of its owner, group or other bits set;
// true otherwise, also for a path that cannot be examined.
bool EveryoneHasAccessToPath(const char* path, int access);
// Read and execute as access() reports them for the real user; write also
// counts when a sibling folder "<path>.temp_827236_" can be made (and it is
// removed again).
bool CurrentProcessHasAccessToPath(const char* path, int access);

// Opens the tree up: folders become 0777, files readable by everyone (and
// runnable by everyone when runnable at all), never writable by others;
// stops at the first entry whose mode cannot be changed.
bool RepairPermissionsForPath(const char* path);
// When the path lacks a read, a write or an execute bit, opens it and every
// entry below it up the same way; the result is that of the last change.
bool GrantAllUsersAccessToPath(const char* path);

// The entry alone, when it lacks a read, a write or an execute bit: a folder
// gets r-x for everyone (rwx when it is a shared folder that other users'
// runs must write), a file the rights of the repair above. Links, files with
// more than one link and system folders are refused.
bool GrantAllUsersAccessToEntry(const char* path, bool sharedFolder);

// The current user's preferences folder, and the users folder followed by
// "/Shared/Corvenal"; empty when the folder cannot be found.
Corvenal::string GetUserRegistryPath();
Corvenal::string GetGlobalRegistryPath();
Corvenal::string GetRegistryPath(bool user);
// The registry folder exists and is readable (key and access are not used).
bool CurrentProcessHasAccessToRegistry(bool user, const char* key, int access);
// Grants access to the registry folder, or makes it with its parents.
bool GrantAllUsersAccessToRegistry(bool user, const char* key);

// "/" and the system's own folders, which no repair may touch.
bool IsProtectedFolder(const char* path);

// Calls visit(name, status) for every entry of the open folder but "." and
// "..", examined without following links; links themselves are skipped. A
// false answer ends the listing, and so does a folder that cannot be listed:
// both answer false.
bool ForEachEntry(int folder, const std::function<bool(const char* name, const struct stat& status)>& visit);

} // namespace Permissions
