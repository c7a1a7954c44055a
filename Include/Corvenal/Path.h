// Path texts in caller buffers. The slash and the backslash are equal
// separators everywhere, so texts written with either kind work here.
#pragma once

#include "Corvenal/Memory.h"

#include <string>

namespace System_String {
// The join of JoinPath at full length (the string forms of JoinPath).
std::string JoinText(const char* a, const char* b);
} // namespace System_String

namespace Corvenal::String {

// Inspecting. Null inputs give "" (or null where a pointer to a separator is asked for).
char* FindFilename(char* path);
const char* FindFilename(const char* path);
char* FindExtension(char* path);
const char* FindExtension(const char* path);
char* FindExtensionWithLeadingDot(char* path);
const char* FindExtensionWithLeadingDot(const char* path);
char* FindPathSeparator(char* s, int max);
const char* FindPathSeparator(const char* s, int max);
char* FindPathSeparatorReverse(char* s, int max);
const char* FindPathSeparatorReverse(const char* s, int max);
char SeparatorExemplar(const char* path);
// For single names: the slash is one of the refused characters.
bool ContainsInvalidPathCharacters(const char* s);

// Transforming; bounded by size (terminator included), always terminated.
char* MakeNativePath(const char* src, char* dst, int size);
char* MakeUnivPath(const char* src, char* dst, int size);
char* MakeBackslashPath(const char* src, char* dst, int size);
char* MakeConsistentPath(const char* src, char* dst, int size);
void ForceTrailingSeparator(char* path, int size, char sep);
void StripTrailingSeparator(char* path);
char* JoinPath(char* dst, int size, const char* a, const char* b);
void SplitPath(const char* path, char* dir, int dirSize, char* file, int fileSize);

Corvenal::string& JoinPath(Corvenal::string& out, const Corvenal::string& a, const Corvenal::string& b);

template <class Alloc>
std::basic_string<char, std::char_traits<char>, Alloc>& JoinPath(std::basic_string<char, std::char_traits<char>, Alloc>& out,
                                                                 const std::string& a, const std::string& b)
{
    out.assign(System_String::JoinText(a.c_str(), b.c_str()).c_str());
    return out;
}

} // namespace Corvenal::String

namespace System_String {

// The '.' of the last component's extension plus offset (0 or 1); the
// terminator when there is none.
char* FindExtensionWithOffset(char* path, int offset);
const char* FindExtensionWithOffset(const char* path, int offset);

} // namespace System_String
