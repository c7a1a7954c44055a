/*
 * Reshapes paths as whole strings and copies the result into a fixed buffer only at the end. Fold
 * and ResolveLinks look for forward slashes alone, so backslashes have to be converted by
 * NativePath first. ResolveLinks is the one step here that asks the file system; the others work
 * on text, and FitPath reports a path that is too long through the last error.
 */
#include "PathShape.h"

#include "Corvenal/File.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {
bool IsSep(char c) { return c == '/' || c == '\\'; }
} // namespace

namespace System_Path {

std::string NativePath(const char* path)
{
    std::string out = path ? path : "";
    for (char& c : out)
        if (c == '\\')
            c = '/';
    return out;
}

} // namespace System_Path

namespace System_String {

// a, one separator, then b without its leading separators, every separator of
// the kind of the first one; an empty a gives b alone.
std::string JoinText(const char* a, const char* b)
{
    std::string out = a ? a : "";
    if (!out.empty()) {
        // The first separator of a sets the kind; a trailing one of the other
        // kind is replaced.
        char sep = '/';
        for (char c : out)
            if (IsSep(c)) {
                sep = c;
                break;
            }
        if (IsSep(out.back()))
            out.back() = sep;
        else
            out += sep;
    }
    if (b) {
        // The terminator is no separator, so this stops even when b holds nothing else.
        while (IsSep(*b))
            ++b;
        out += b;
    }
    // This pass brings the separators of b into line: "a" and "x\y" give "a/x/y". With an empty a,
    // the first separator left in b decides.
    char kind = 0;
    for (char& c : out)
        if (IsSep(c))
            c = kind ? kind : (kind = c);
    return out;
}

} // namespace System_String

namespace System_Path {

void Fold(std::string& b)
{
    // comp is where the current component starts, and sepPos is the slash before it. Starting at 1
    // takes the path to begin with a slash.
    std::size_t sepPos = 0, comp = 1;
    while (comp <= b.size()) {
        std::size_t slash = b.find('/', comp);
        if (slash == std::string::npos)
            break;
        if (b.compare(slash + 1, 2, "./") == 0) {
            b.erase(slash + 1, 2);
            // Neither index moves after an erase, so the text that slid up behind the same slash
            // is tested again.
            continue;
        }
        if (b.compare(slash + 1, 3, "../") == 0) {
            // In "/a/b/../c", with comp 3 and slash 4, five characters go and "/a/c" remains.
            b.erase(comp, slash + 4 - comp);
            continue;
        }
        // An empty component is dropped, except right after the first character: sepPos is still 0
        // there, so a leading "//" survives.
        if (slash == comp && sepPos != 0) {
            b.erase(slash, 1);
            continue;
        }
        sepPos = slash;
        comp = slash + 1;
    }
}

std::string ResolveLinks(const std::string& b)
{
    std::string r;
    std::size_t start = 0;
    while (start < b.size()) {
        // Positions refer to b, which does not change, so a link target of another length in r
        // cannot upset the walk.
        std::size_t slash = b.find('/', start);
        std::size_t end = slash == std::string::npos ? b.size() : slash + 1;
        r.append(b, start, end - start);
        char resolved[PATH_MAX];
        if (r.size() < PATH_MAX && realpath(r.c_str(), resolved)) {
            r = resolved;
            // realpath drops the trailing slash, and without it the next component would run into
            // this one. The root already ends in a slash and gets no second.
            if (b[end - 1] == '/' && r.back() != '/')
                r += '/';
        }
        start = end;
    }
    return r;
}

bool FitPath(const std::string& path, char* out, int size)
{
    if (!out || size < 1)
        return false;
    // The terminator needs a slot too: size 1024 takes at most 1023 characters.
    if (path.size() >= static_cast<std::size_t>(size)) {
        out[0] = 0;
        Corvenal::File::SetLastError(Corvenal::File::k_errBadParameter);
        return false;
    }
    std::memcpy(out, path.c_str(), path.size() + 1);
    return true;
}

} // namespace System_Path
