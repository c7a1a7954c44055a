// The folder-permission walks of the shared tree: a check that logs what not
// everybody may use, and a repair that opens it up. Both walk through open
// folders and never through a symbolic link.
#pragma once

#include <string>
#include <vector>

namespace Bootstrapper {

// Walks the folder itself and its entries (and, when recursive, everything
// below), logging each entry that not everybody may read, write and enter.
// True when every visited entry passed, or the path is no folder.
// Symbolic links are neither examined through nor descended into.
bool CheckFolderPermissions(const char* path, bool recursive);
// Grants every user access to the folder and its entries, logging each
// outcome; true when every repair succeeded. Refuses "/" and the system's
// folders. Symbolic links are left as they are and never descended into.
bool FixFolderPermissions(const char* path, bool recursive);
// The folders of the shared tree that every user's runs write into.
std::vector<std::string> SharedFolders();

} // namespace Bootstrapper
