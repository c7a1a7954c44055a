// Disk operations of the extraction in folders that every user may write:
// nothing below the target folder is ever reached through a symbolic link,
// and removal takes away a link itself, never what it points to.
#pragma once

#include <cstddef>
#include <string>

namespace Bootstrapper::SafeFiles {

// Opens base/rel as a folder (rel's components separated by '/', may be
// empty), making missing folders when create is set; no component of rel may
// be a link. -1 on failure, with errno set.
int OpenFolder(const std::string& base, const std::string& rel, bool create);

enum WriteResult { k_written, k_folderFailed, k_createFailed, k_writeFailed };
// Creates (or truncates) base/rel with its parent folders and writes the
// content; a link in the way is refused. Programs (ELF or "#!") get execute
// rights, since the archive keeps no modes.
WriteResult WriteFile(const std::string& base, const std::string& rel, const void* data, size_t size);

// Removes a file, a link or a whole folder tree; links are unlinked, never
// followed. True when nothing is left.
bool RemoveTree(const std::string& path);

enum Kind { k_missing, k_file, k_folder, k_other };
// The entry itself (lstat): a link is k_other.
Kind KindOf(const std::string& path);

// Free bytes of the volume that holds path; -1 when unknown.
long long FreeSpace(const std::string& path);

// Writes the text to a temporary file beside path and renames it over path.
bool ReplaceFile(const std::string& path, const std::string& text);

} // namespace Bootstrapper::SafeFiles
