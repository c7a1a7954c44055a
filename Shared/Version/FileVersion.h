// Version numbers of an application bundle, from its Info.plist: the four
// numbers of "CorvenalFileVersion", else those that "CFBundleVersion" gives.
// Numbers travel in the order major, minor, revision, build.
#pragma once

#include "Shared/Version/Version.h"

// Sets the four numbers to 0, then reads them; false without an Info.plist
// or without a readable version key.
bool GetVersionDataMacOS(const char* path, int* numbers);
bool ProductVersion(const char* path, int* numbers);

// The four numbers into numbers (when not null); false when they cannot be read.
bool FileVersion(const char* path, int* numbers);
// "%d.%d.%d.%d"; size at least 23.
bool FileVersionString(const char* path, char* buffer, int size);
// The build number (the fourth) as "%d"; size at least 6.
bool FileBuildNumberString(const char* path, char* buffer, int size);
// "%d.%d.%d.%d" of what GetVersionDataMacOS left (zeros on failure); size at least 24.
bool ProductVersionString(const char* path, char* buffer, int size);

namespace Version {

// On success the quad takes the four numbers; otherwise it is left unchanged.
bool FileVersion(const char* path, Quad* out);
bool FileVersion(const Corvenal::string& path, Quad* out);

} // namespace Version
