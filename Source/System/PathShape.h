// Path shaping shared by the path strings, the POSIX layer and the inode
// cache. Paths are shaped at their full length; FitPath is the one place where
// a shaped path meets a fixed buffer, so a path that does not fit fails the
// same way everywhere instead of being cut.
#pragma once

#include "Corvenal/Path.h" // System_String::JoinText, the join of JoinPath, lives here too

#include <string>

namespace System_Path {

// The size of the native path buffers of the file layers, terminator included.
constexpr int k_nativePathSize = 1024;

// Backslashes become slashes; a null path gives "".
std::string NativePath(const char* path);

// Folds "./" and "../" components and doubled separators after the first
// character (the rules of making a path absolute).
void Fold(std::string& path);

// Resolves symbolic links component by component; components that do not
// resolve stay as written.
std::string ResolveLinks(const std::string& path);

// Copies path with its terminator into out. When it does not fit, out is
// emptied, the last error becomes 8 and the answer is false.
bool FitPath(const std::string& path, char* out, int size);

} // namespace System_Path
