/*
 * Searches, splits and rewrites path text without asking the file system, taking both slash kinds
 * as separators. The searches return pointers into the caller's own text, so a result lives only
 * as long as that text. The separator conversions run through CopyMapped, which cuts at the buffer
 * size, and both JoinPath forms take their text from System_String::JoinText.
 */
#include "Corvenal/Path.h"
#include "Corvenal/String.h"

#include <cstring>

namespace {

// The answer of the writable overloads for a null path, since a string literal must not be handed
// out as char*. It is shared, so it has to stay zero.
char s_empty[1] = {0};

inline bool IsSep(char c) { return c == '/' || c == '\\'; }

// Copies src into dst (size > 0) mapping each character through fn.
template <class Fn>
char* CopyMapped(const char* src, char* dst, int size, Fn fn)
{
    if (!dst || size < 1)
        return dst;
    // Copying runs front to back and keeps one slot for the terminator: size 4 leaves three
    // characters of a longer source. A null src gives an empty string.
    int i = 0;
    if (src)
        for (; i < size - 1 && src[i]; ++i)
            dst[i] = fn(src[i]);
    dst[i] = 0;
    return dst;
}

} // namespace

namespace System_String {

const char* FindExtensionWithOffset(const char* path, int offset)
{
    if (!path)
        return "";
    // Searching only the file name keeps a dot in a folder out of it: "a.b/file" has no extension.
    const char* name = Corvenal::String::FindFilename(path);
    const char* dot = std::strrchr(name, '.');
    // For "x/b.tar.gz", offset 0 gives ".gz" and offset 1 gives "gz". Without a dot the result is
    // the terminator of path, an empty string that still points into the caller's text.
    return dot ? dot + offset : name + std::strlen(name);
}

char* FindExtensionWithOffset(char* path, int offset)
{
    // The writable callers below test for null first, because the null answer of the const form is
    // a literal.
    return const_cast<char*>(FindExtensionWithOffset(static_cast<const char*>(path), offset));
}

} // namespace System_String

namespace Corvenal::String {

const char* FindFilename(const char* path)
{
    if (!path)
        return "";
    const char* name = path;
    // A path that ends in a separator has an empty file name, so "dir/" gives its terminator.
    for (const char* p = path; *p; ++p)
        if (IsSep(*p))
            name = p + 1;
    return name;
}

char* FindFilename(char* path)
{
    return path ? const_cast<char*>(FindFilename(static_cast<const char*>(path))) : s_empty;
}

const char* FindExtension(const char* path) { return System_String::FindExtensionWithOffset(path, 1); }
char* FindExtension(char* path) { return path ? System_String::FindExtensionWithOffset(path, 1) : s_empty; }
const char* FindExtensionWithLeadingDot(const char* path) { return System_String::FindExtensionWithOffset(path, 0); }
char* FindExtensionWithLeadingDot(char* path)
{
    return path ? System_String::FindExtensionWithOffset(path, 0) : s_empty;
}

const char* FindPathSeparator(const char* s, int max)
{
    if (!s)
        return nullptr;
    // At most max characters are read, so the text needs no terminator within that range.
    for (int i = 0; i < max && s[i]; ++i)
        if (IsSep(s[i]))
            return s + i;
    return nullptr;
}

char* FindPathSeparator(char* s, int max)
{
    return const_cast<char*>(FindPathSeparator(static_cast<const char*>(s), max));
}

const char* FindPathSeparatorReverse(const char* s, int max)
{
    if (!s)
        return nullptr;
    const char* found = nullptr;
    for (int i = 0; i < max && s[i]; ++i)
        if (IsSep(s[i]))
            found = s + i;
    return found;
}

char* FindPathSeparatorReverse(char* s, int max)
{
    return const_cast<char*>(FindPathSeparatorReverse(static_cast<const char*>(s), max));
}

char SeparatorExemplar(const char* path)
{
    // The bound is the largest int, so in practice the terminator ends the search. A null path or
    // one without separators gives '/'.
    const char* sep = FindPathSeparator(path, 0x7fffffff);
    return sep ? *sep : '/';
}

bool ContainsInvalidPathCharacters(const char* s)
{
    // The set holds the forward slash but not the backslash, so this suits single names or
    // backslash paths; "a/b" is reported.
    return s && std::strpbrk(s, "*/:><|?\"") != nullptr;
}

char* MakeNativePath(const char* src, char* dst, int size)
{
    return CopyMapped(src, dst, size, [](char c) { return c == '\\' ? '/' : c; });
}

char* MakeUnivPath(const char* src, char* dst, int size) { return MakeNativePath(src, dst, size); }

char* MakeBackslashPath(const char* src, char* dst, int size)
{
    return CopyMapped(src, dst, size, [](char c) { return c == '/' ? '\\' : c; });
}

char* MakeConsistentPath(const char* src, char* dst, int size)
{
    if (!dst || size < 1)
        return nullptr;
    // The first separator met sets the kind for the rest, which relies on CopyMapped calling the
    // function in text order.
    char kind = 0;
    // dst may equal src: every character is read before its slot is written.
    return CopyMapped(src, dst, size, [&kind](char c) {
        if (!IsSep(c))
            return c;
        if (!kind) {
            kind = c;
            return c;
        }
        return kind;
    });
}

void ForceTrailingSeparator(char* path, int size, char sep)
{
    // Two slots are the least that hold a separator and its terminator.
    if (!path || size < 2)
        return;
    if (!sep)
        sep = SeparatorExemplar(path);
    int len = static_cast<int>(strnlen(path, static_cast<std::size_t>(size)));
    if (len > 0 && path[len - 1] == sep)
        return;
    // A trailing separator of the other kind is overwritten, not followed by a second one.
    int pos = (len > 0 && IsSep(path[len - 1])) ? len - 1 : len;
    // In a full buffer the last character gives way: "abc" in size 4 becomes "ab/".
    if (pos > size - 2)
        pos = size - 2;
    path[pos] = sep;
    path[pos + 1] = 0;
}

void StripTrailingSeparator(char* path)
{
    if (!path)
        return;
    std::size_t len = std::strlen(path);
    // One separator goes at most: "a//" becomes "a/", and "/" becomes empty.
    if (len && IsSep(path[len - 1]))
        path[len - 1] = 0;
}

char* JoinPath(char* dst, int size, const char* a, const char* b)
{
    if (!dst || size < 1)
        return nullptr;
    // The join is complete in a temporary before dst is written, so dst may be the same buffer as
    // a or b.
    Copy(dst, System_String::JoinText(a, b).c_str(), static_cast<unsigned long>(size));
    return dst;
}

// The string forms hold the whole join: nothing is cut.
Corvenal::string& JoinPath(Corvenal::string& out, const Corvenal::string& a, const Corvenal::string& b)
{
    out.assign(System_String::JoinText(a.c_str(), b.c_str()).c_str());
    return out;
}

void SplitPath(const char* path, char* dir, int dirSize, char* file, int fileSize)
{
    const char* name = FindFilename(path);
    if (dir && dirSize > 0) {
        // The separator stays with the folder: "a/b.txt" splits into "a/" and "b.txt". For a null
        // path, name points to an unrelated literal, so the difference must not be taken.
        int n = path ? static_cast<int>(name - path) : 0;
        if (n > dirSize - 1)
            n = dirSize - 1;
        if (n > 0)
            std::memcpy(dir, path, static_cast<std::size_t>(n));
        dir[n] = 0;
    }
    if (file && fileSize > 0)
        Copy(file, name, static_cast<unsigned long>(fileSize));
}

} // namespace Corvenal::String
