/*
 * Provides null-tolerant text and memory helpers for bounded copying, comparing, searching,
 * replacing and formatting. The searches are templates over constness and case folding, and the
 * public overloads merely choose an instance, so a change to a template reaches all its forms.
 * Search windows end at max characters or at the terminator, whichever comes first. TranslateEx
 * builds on these searches, and VFormat uses it to adapt format strings before handing them to
 * vsnprintf.
 */
#include "Corvenal/String.h"

#include "Corvenal/Memory.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

// The search templates, shared by the modifiable and the constant forms.
namespace System_String {

namespace {

// The cast matters: toupper is undefined for negative values other than EOF, and a plain char
// above 0x7F may be negative.
inline int Upper(char c) { return std::toupper(static_cast<unsigned char>(c)); }
inline bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Characters of s inside a window of max, without reading past the terminator.
inline unsigned long WindowLength(const char* s, unsigned long max) { return strnlen(s, max); }

} // namespace

template <class C, bool I>
C* FindChar(C* s, char c, unsigned long max)
{
    if (!s || c == 0)
        return nullptr;
    for (unsigned long i = 0; i < max && s[i]; ++i) {
        if (I ? Upper(s[i]) == Upper(c) : s[i] == c)
            return s + i;
    }
    return nullptr;
}

template <class C, bool I>
C* FindCharReverse(C* s, char c, unsigned long max)
{
    if (!s || c == 0)
        return nullptr;
    C* found = nullptr;
    // Runs forward and remembers the last hit, since the end of the text is not known in advance.
    for (unsigned long i = 0; i < max && s[i]; ++i) {
        if (I ? Upper(s[i]) == Upper(c) : s[i] == c)
            found = s + i;
    }
    return found;
}

// Both forms rely on the caller having checked that m characters are left in the window, as memcmp
// does not stop at a terminator.
template <bool I>
inline bool MatchesAt(const char* p, const char* sub, unsigned long m)
{
    return I ? strncasecmp(p, sub, m) == 0 : std::memcmp(p, sub, m) == 0;
}

template <class C, bool I>
C* FindSub(C* s, const char* sub, unsigned long max)
{
    if (!s || !sub)
        return nullptr;
    unsigned long len = WindowLength(s, max);
    unsigned long m = std::strlen(sub);
    // Without this test len - m would wrap to a huge number and the loop would run off the text.
    // With len 5 and m 2 the positions tried are 0 to 3. An empty sub matches at once at s.
    if (m > len)
        return nullptr;
    for (unsigned long pos = 0; pos <= len - m; ++pos) {
        if (MatchesAt<I>(s + pos, sub, m))
            return s + pos;
    }
    return nullptr;
}

template <class C, bool I>
C* FindSubReverse(C* s, const char* sub, unsigned long max)
{
    if (!s || !sub)
        return nullptr;
    unsigned long len = WindowLength(s, max);
    unsigned long m = std::strlen(sub);
    if (m > len)
        return nullptr;
    // The decrement sits in the condition so that position 0 is still tried while pos stays
    // unsigned: with len 5 and m 2 it starts at 4 and the body sees 3, 2, 1, 0. An empty sub
    // matches at the end of the window.
    for (unsigned long pos = len - m + 1; pos-- > 0;) {
        if (MatchesAt<I>(s + pos, sub, m))
            return s + pos;
    }
    return nullptr;
}

// Accepts a hit only if no letter or digit touches it on either side. In "concat cat" the "cat" at
// 3 follows an 'n' and is rejected, the search resumes at 4, and the one at 7 is returned. An
// underscore counts as a boundary.
template <class C, bool I>
C* FindWord(C* s, const char* sub, unsigned long max)
{
    if (!s || !sub)
        return nullptr;
    unsigned long len = WindowLength(s, max);
    unsigned long m = std::strlen(sub);
    unsigned long pos = 0;
    // A rejected occurrence resumes one character on; the window's end stays.
    while (pos <= len && m <= len - pos) {
        C* hit = FindSub<C, I>(s + pos, sub, len - pos);
        if (!hit)
            return nullptr;
        bool startOk = hit == s || !IsWordChar(hit[-1]);
        // This looks at the character after the hit even where the window ends, so a word cut off
        // by max does not pass as whole.
        bool endOk = hit[m] == 0 || !IsWordChar(hit[m]);
        if (startOk && endOk)
            return hit;
        pos = static_cast<unsigned long>(hit - s) + 1;
    }
    return nullptr;
}

template <class C>
C* FindInSet(C* s, const char* set, int max)
{
    if (!s || !set || !*set || max < 1)
        return nullptr;
    // Stopping at the terminator also keeps it away from strchr, which would report a match for it
    // in any set.
    for (int i = 0; i < max && s[i]; ++i) {
        if (std::strchr(set, s[i]))
            return s + i;
    }
    return nullptr;
}

// Unlike FindInSet it gives back s instead of null, both for unusable arguments and when every
// character is in the set. A result equal to s therefore does not prove that the first character
// is outside the set.
template <class C>
C* FindNotInSet(C* s, const char* set, int max)
{
    if (!s || !set || !*s || !*set || max < 1)
        return s;
    for (int i = 0; i < max && s[i]; ++i) {
        if (!std::strchr(set, s[i]))
            return s + i;
    }
    return s;
}

} // namespace System_String

namespace Corvenal::String {

using namespace System_String;

// Returns the number of characters stored, not the source length: "abcdef" into a size of 4 gives
// "abc" and 3. A null source leaves an empty string, and any usable buffer ends up terminated.
unsigned long Copy(char* dst, const char* src, unsigned long size)
{
    if (!dst || size == 0)
        return 0;
    unsigned long n = src ? strnlen(src, size - 1) : 0;
    std::memcpy(dst, src ? src : "", n);
    dst[n] = 0;
    return n;
}

// size is that of the whole buffer, not of the free part. With "abc" in 8 bytes, 8 - 1 - 3 leaves
// room for 4, so appending "defghij" gives "abcdefg" and returns 7.
unsigned long Append(char* dst, const char* src, unsigned long size)
{
    if (!dst || size == 0)
        return 0;
    unsigned long end = strnlen(dst, size);
    if (end == size)
        return size; // no terminator inside the buffer: leave it alone
    if (!src)
        return end;
    unsigned long n = strnlen(src, size - 1 - end);
    std::memcpy(dst + end, src, n);
    dst[end + n] = 0;
    return end + n;
}

unsigned long Length(const char* s) { return s ? std::strlen(s) : 0; }

char* Duplicate(const char* s, const char* file, unsigned line)
{
    if (!s)
        return nullptr;
    // The count includes the terminator and must fit the unsigned size that Allocate takes; longer
    // texts give null instead of a shortened size.
    std::size_t n = std::strlen(s) + 1;
    if (n > 0xffffffffu)
        return nullptr;
    auto* copy = static_cast<char*>(
        Memory::Allocate(static_cast<unsigned>(n), 0, file ? file : "", line, "String::Duplicate"));
    if (copy)
        std::memcpy(copy, s, n);
    return copy;
}

char* Duplicate(const char* s) { return Duplicate(s, "", 0); }

void* MemCopy(void* dst, const void* src, int n)
{
    if (n <= 0)
        return dst;
    auto* d = static_cast<unsigned char*>(dst);
    auto* s = static_cast<const unsigned char*>(src);
    // True when the two ranges share a byte, as for dst = src + 2 with n = 4. memcpy is undefined
    // for such ranges, so they go to memmove.
    if (d < s + n && s < d + n)
        std::memmove(d, s, static_cast<std::size_t>(n));
    else
        std::memcpy(d, s, static_cast<std::size_t>(n));
    return dst;
}

void MemFill(void* dst, unsigned n, unsigned char value) { std::memset(dst, value, n); }

void MemFill(void* dst, unsigned n, unsigned char* pattern, unsigned patternLength)
{
    if (!pattern || patternLength == 0)
        return;
    auto* d = static_cast<unsigned char*>(dst);
    // The pattern starts over as often as needed and may be cut at the end: 5 bytes of the pattern
    // AB become ABABA.
    for (unsigned i = 0; i < n; ++i)
        d[i] = pattern[i % patternLength];
}

int MemCompare(const void* a, const void* b, unsigned long n) { return std::memcmp(a, b, n); }

void ToLower(char* s)
{
    if (!s)
        return;
    for (; *s; ++s)
        *s = static_cast<char>(std::tolower(static_cast<unsigned char>(*s)));
}

void ToUpper(char* s)
{
    if (!s)
        return;
    for (; *s; ++s)
        *s = static_cast<char>(std::toupper(static_cast<unsigned char>(*s)));
}

// A null pointer equals nothing, not even another null, whereas the Compare forms treat two nulls
// as equal.
bool Equal(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }
bool Equal(const char* a, const char* b, unsigned long n) { return a && b && std::strncmp(a, b, n) == 0; }
bool EqualI(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }
bool EqualI(const char* a, const char* b, unsigned long n) { return a && b && strncasecmp(a, b, n) == 0; }

namespace {
// The order of null pointers shared by the Compare forms; 2 means "both texts present".
inline int CompareNulls(const char* a, const char* b)
{
    // Also catches one and the same text passed twice, which needs no comparing.
    if (a == b)
        return 0;
    if (!a)
        return -1;
    if (!b)
        return 1;
    return 2;
}
} // namespace

int Compare(const char* a, const char* b)
{
    int r = CompareNulls(a, b);
    return r != 2 ? r : std::strcmp(a, b);
}
int Compare(const char* a, const char* b, unsigned long n)
{
    int r = CompareNulls(a, b);
    return r != 2 ? r : std::strncmp(a, b, n);
}
int CompareI(const char* a, const char* b)
{
    int r = CompareNulls(a, b);
    return r != 2 ? r : strcasecmp(a, b);
}
int CompareI(const char* a, const char* b, unsigned long n)
{
    int r = CompareNulls(a, b);
    return r != 2 ? r : strncasecmp(a, b, n);
}

// Orders by upper-cased characters and falls back on case only if those all agree. The first
// difference in case then decides, lower case first: "apple" comes before "Apple". For "ab" and
// "Aa" the tie is -1 after the first character, but B after A returns 1. Bytes compare as signed,
// so those from 0x80 up sort below ASCII.
int TextCompare(const char* a, const char* b, unsigned long n)
{
    int r = CompareNulls(a, b);
    if (r != 2)
        return r;
    int tie = 0;
    for (unsigned long i = 0; i < n; ++i) {
        auto ca = static_cast<signed char>(a[i]);
        auto cb = static_cast<signed char>(b[i]);
        if (ca == 0 && cb == 0)
            break;
        auto ua = static_cast<signed char>(std::toupper(static_cast<unsigned char>(ca)));
        auto ub = static_cast<signed char>(std::toupper(static_cast<unsigned char>(cb)));
        // This also ends the loop when one text is shorter, since its terminator differs from any
        // upper-cased character, so neither text is read past its end.
        if (ua != ub)
            return ua < ub ? -1 : 1;
        if (tie == 0 && ca != cb)
            tie = ca > cb ? -1 : 1;
    }
    return tie;
}

// The char and const char overloads come in pairs so that a search in constant text cannot yield a
// writable pointer.
char* Find(char* s, char c, unsigned long max) { return FindChar<char, false>(s, c, max); }
const char* Find(const char* s, char c, unsigned long max) { return FindChar<const char, false>(s, c, max); }
char* FindReverse(char* s, char c, unsigned long max) { return FindCharReverse<char, false>(s, c, max); }
const char* FindReverse(const char* s, char c, unsigned long max)
{
    return FindCharReverse<const char, false>(s, c, max);
}
char* FindI(char* s, char c, unsigned long max) { return FindChar<char, true>(s, c, max); }
const char* FindI(const char* s, char c, unsigned long max) { return FindChar<const char, true>(s, c, max); }
char* FindReverseI(char* s, char c, unsigned long max) { return FindCharReverse<char, true>(s, c, max); }
const char* FindReverseI(const char* s, char c, unsigned long max)
{
    return FindCharReverse<const char, true>(s, c, max);
}

char* Find(char* s, const char* sub, unsigned long max) { return FindSub<char, false>(s, sub, max); }
const char* Find(const char* s, const char* sub, unsigned long max)
{
    return FindSub<const char, false>(s, sub, max);
}
char* FindReverse(char* s, const char* sub, unsigned long max) { return FindSubReverse<char, false>(s, sub, max); }
const char* FindReverse(const char* s, const char* sub, unsigned long max)
{
    return FindSubReverse<const char, false>(s, sub, max);
}
char* FindI(char* s, const char* sub, unsigned long max) { return FindSub<char, true>(s, sub, max); }
const char* FindI(const char* s, const char* sub, unsigned long max)
{
    return FindSub<const char, true>(s, sub, max);
}
char* FindReverseI(char* s, const char* sub, unsigned long max) { return FindSubReverse<char, true>(s, sub, max); }
const char* FindReverseI(const char* s, const char* sub, unsigned long max)
{
    return FindSubReverse<const char, true>(s, sub, max);
}

char* FindWholeWord(char* s, const char* sub, unsigned long max) { return FindWord<char, false>(s, sub, max); }
const char* FindWholeWord(const char* s, const char* sub, unsigned long max)
{
    return FindWord<const char, false>(s, sub, max);
}
char* FindWholeWordI(char* s, const char* sub, unsigned long max) { return FindWord<char, true>(s, sub, max); }
const char* FindWholeWordI(const char* s, const char* sub, unsigned long max)
{
    return FindWord<const char, true>(s, sub, max);
}

// The qualified name is needed: the plain one would find the overloads of this namespace, which
// hide the template.
char* FindInSet(char* s, const char* set, int max) { return System_String::FindInSet<char>(s, set, max); }
const char* FindInSet(const char* s, const char* set, int max)
{
    return System_String::FindInSet<const char>(s, set, max);
}
char* FindNotInSet(char* s, const char* set, int max) { return System_String::FindNotInSet<char>(s, set, max); }
const char* FindNotInSet(const char* s, const char* set, int max)
{
    return System_String::FindNotInSet<const char>(s, set, max);
}

// Returns dst only if something was replaced and otherwise src, although dst then holds a copy
// too, possibly shortened. Callers have to use the returned pointer to get the full text. src and
// dst must not overlap.
const char* TranslateEx(const char* src, char* dst, unsigned size, const char* find, const char* replace,
                        int caseSensitive, int wholeWord)
{
    if (!src || !dst || size == 0)
        return src;
    if (!find)
        find = "";
    if (!replace)
        replace = "";
    const unsigned long findLen = std::strlen(find);
    const unsigned long replaceLen = std::strlen(replace);
    const unsigned long whole = 0x7fffffff;

    char* out = dst;
    unsigned long room = size - 1; // characters that still fit before the terminator
    bool replaced = false;
    const char* cur = src;
    for (;;) {
        // An empty search text matches nothing, so the scan cannot stall.
        const char* hit = nullptr;
        if (findLen) {
            if (wholeWord)
                hit = caseSensitive ? FindWholeWord(cur, find, whole) : FindWholeWordI(cur, find, whole);
            else
                hit = caseSensitive ? Find(cur, find, whole) : FindI(cur, find, whole);
        }
        if (!hit) {
            unsigned long n = strnlen(cur, room);
            std::memcpy(out, cur, n);
            out += n;
            break;
        }
        replaced = true;
        auto before = static_cast<unsigned long>(hit - cur);
        // The rest does not fit, so as much as possible is written and the scan ends. Turning "-"
        // into "++" in "a-b-c" with size 6 uses 3 of 5 characters first; then 'b' and one '+' fill
        // the remaining 2, giving "a++b+".
        if (before + replaceLen > room) {
            unsigned long n = before < room ? before : room;
            std::memcpy(out, cur, n);
            out += n;
            room -= n;
            n = replaceLen < room ? replaceLen : room;
            std::memcpy(out, replace, n);
            out += n;
            break;
        }
        std::memcpy(out, cur, before);
        out += before;
        std::memcpy(out, replace, replaceLen);
        out += replaceLen;
        room -= before + replaceLen;
        // Continuing behind the hit in the source means inserted text is never searched, so a
        // replacement containing find cannot loop.
        cur = hit + findLen;
    }
    *out = 0;
    return replaced ? dst : src;
}

const char* Translate(const char* src, char* dst, unsigned size, const char* find, const char* replace)
{
    return TranslateEx(src, dst, size, find, replace, 1, 0);
}

// Returns what vsnprintf returns, the full length even if the output was cut, so a result of size
// or more signals truncation. A null dst only measures. If memory for a rewritten format is
// lacking, the output is empty and the result is -1.
int VFormat(char* dst, unsigned size, const char* fmt, va_list args)
{
    if (!dst)
        size = 0;
    if (!fmt) {
        if (size)
            dst[0] = 0;
        return 0;
    }

    // Only a format that uses "%I64" is rewritten; any other goes to vsnprintf
    // as it stands, so its length is not limited by the scratch buffer.
    const char* use = fmt;
    char scratch[2048];
    char* heap = nullptr;
    if (std::strstr(fmt, "%I64")) {
        // The rewrite only shrinks the text ("%I64" becomes "%ll").
        std::size_t need = std::strlen(fmt) + 1;
        char* buf = scratch;
        if (need > sizeof scratch) {
            heap = need <= 0xffffffffu ? static_cast<char*>(Memory::Allocate(static_cast<unsigned>(need))) : nullptr;
            if (!heap) {
                if (size)
                    dst[0] = 0;
                return -1;
            }
            buf = heap;
        }
        use = TranslateEx(fmt, buf, static_cast<unsigned>(need), "%I64", "%ll", 1, 0);
    }

    int result = std::vsnprintf(dst, size, use, args);
    if (size)
        dst[size - 1] = 0;
    if (heap)
        Memory::Free(heap);
    return result;
}

// Without a buffer this returns 0, so only VFormat can be used for measuring.
int Format(char* dst, unsigned size, const char* fmt, ...)
{
    if (!dst || size == 0)
        return 0;
    va_list args;
    va_start(args, fmt);
    int result = VFormat(dst, size, fmt, args);
    va_end(args);
    return result;
}

} // namespace Corvenal::String
