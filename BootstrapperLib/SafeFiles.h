// Disk operations in folders that every user may write: nothing below the
// shared data folder is ever reached through a symbolic link, and removal
// takes away a link itself, never what it points to.
//
// A path is opened from its anchor: the shortest trusted root that holds it
// (the shared data folder, which is the system's and opened as found), else
// the folder that holds the path's last component. Every component below the
// anchor is opened with O_NOFOLLOW. Where one of our folders should be and a
// link is found, creating callers remove the link and make the folder afresh.
//
// Modes do not depend on the process's file-creation mask: the shared folders
// that other users' runs must update are 1777 (everyone may add entries, only
// an entry's owner may rename or remove it), folders inside what we unpack
// 0755, programs 0755 and every other file 0644.
//
// With administrator rights, everything below a trusted root is checked on
// the open descriptor as well (see Trusted in SafeFiles.cpp).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace Bootstrapper::SafeFiles {

constexpr mode_t k_sharedFolderMode = 01777;
constexpr mode_t k_folderMode = 0755;
constexpr mode_t k_programMode = 0755;
constexpr mode_t k_dataMode = 0644;

// An absolute path without "." components and repeated or trailing
// separators (".." is kept, and refused where paths are opened).
std::string Normalize(const std::string& path);

// Adds a folder below which nothing is followed; empty texts are ignored.
void AddTrustedRoot(const std::string& path);
// Names a folder that every user's runs add to (made 01777 and, with
// administrator rights, taken over from another user). Without any named,
// every folder reached as a shared one counts (tests).
void AddSharedFolder(const std::string& path);
// Forgets every root and shared folder (tests).
void ClearTrustedRoots();
// The anchor of path and the components below it; false for an empty path
// or a component "." or "..".
bool SplitAtAnchor(const std::string& path, std::string& anchor, std::vector<std::string>& below);

// Opens path as a folder through its anchor. create: missing folders are made
// with mode, and a link in the way is removed and replaced by a folder.
// -1 on failure, with errno set (ENOTDIR where a file stands in the way).
int OpenPath(const std::string& path, bool create, mode_t mode = k_sharedFolderMode);

// Opens base/rel as a folder (rel's components separated by '/', may be
// empty): base through OpenPath (made as a shared folder), rel's components
// made with k_folderMode, a link among them replaced by a folder. -1 on
// failure, with errno set.
int OpenFolder(const std::string& base, const std::string& rel, bool create);

// Opens the existing file base/rel for reading (O_RDONLY plus flags), every
// folder on the way and the file itself without following links and without
// blocking; -1 when it is no plain file there (or, with administrator rights,
// one another user could have written).
int OpenFile(const std::string& base, const std::string& rel, int flags = 0);

// Opens the program base/rel to be started with administrator rights: no
// link on the way, and the file and every folder of rel owned by root or by
// this user, writable by no one else, the file with no second name. -1 when
// another user could have changed what would run.
int OpenProgram(const std::string& base, const std::string& rel);

// Whether path lies below a trusted root (the shared data folder).
bool IsBelowTrustedRoot(const std::string& path);

// Opens the folder that holds path and sets name to its last component; -1
// when the folder cannot be opened without links or the name is empty.
int OpenParent(const std::string& path, std::string& name, bool create = false);

enum WriteResult { k_written, k_folderFailed, k_createFailed, k_writeFailed };
// Creates base/rel afresh with its parent folders and writes the content:
// whatever stood at that name (a file or a link, never followed) is removed
// first. Programs (ELF or "#!") get k_programMode, since the archive keeps
// no modes; other files k_dataMode.
WriteResult WriteFile(const std::string& base, const std::string& rel, const void* data, size_t size);

// Removes a file, a link or a whole folder tree; links are unlinked, never
// followed. True when nothing is left.
bool RemoveTree(const std::string& path);
// The same for the entry name of an open folder.
bool RemoveAt(int folder, const char* name);

// The entry status on an open descriptor passes the rule for a run with
// administrator rights (always true for other runs); sharedFolder: a folder
// others may write into with the sticky bit is allowed.
bool Trusted(const struct stat& st, bool sharedFolder);

// An entry name as a log line shows it: control characters become '?'.
std::string Shown(const std::string& name);

// The names in an open folder, "." and ".." left out.
std::vector<std::string> List(int folder);

enum Kind { k_missing, k_file, k_folder, k_other };
// The entry itself (lstat): a link is k_other.
Kind KindOf(const std::string& path);

// Free bytes of the volume that holds path; -1 when unknown.
long long FreeSpace(const std::string& path);

// Writes the text to a temporary name beside path and renames it over path,
// all within the folder opened without links. The new file keeps the old
// one's mode less the write bits of group and others.
bool ReplaceFile(const std::string& path, const std::string& text);

} // namespace Bootstrapper::SafeFiles
