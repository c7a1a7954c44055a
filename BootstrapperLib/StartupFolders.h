// What the worker does to the shared tree before the first stage: the path
// check, the folders made when missing, the links put right and the leftovers
// of an interrupted run removed.
#pragma once

#include <string>

namespace Bootstrapper {

// A folder itself, not a link to one.
bool IsRealFolder(const char* path);

// The running bundle's path is shorter than 1024 bytes; else throws the
// generic error.
void IsLaunchedFromValidPath();
// Creates the folder with its parents when missing; returns whether it is a
// folder now. With throwOnFailure: a file in its place or a failed creation
// throws (InsufficientDiskException when the volume is full).
bool MakeDirectoryIfMissing(const char* path, bool throwOnFailure);

// Our own temporary names, left by an interrupted run: ".temp" and ".trash"
// entries of an extraction and "NAME.replace-XXXXXX" files of a replacement.
bool IsLeftoverName(const std::string& name);
// Removes those among the folder's entries (one level; links themselves,
// never what they point to). A folder that is a link is left alone.
void RemoveLeftovers(const char* folder);

// The shared data folder (and a shared folder given on the command line)
// become trusted roots: nothing below them is reached through a link.
void TrustSharedDataFolder();
// A link where the agent or the client folder belongs is removed and the
// folder made afresh, before anything looks inside.
void ReplaceLinkedFolders();

} // namespace Bootstrapper
