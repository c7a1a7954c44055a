// Bounded operations on NUL-terminated 8-bit texts, and printf-style formatting.
//
// A size argument is the capacity of the destination in bytes, terminator
// included; every operation that writes stays inside it and terminates its
// output. A maximum count of a search is a number of characters to examine
// (0x7fffffff for the whole text).
#pragma once

#include <cstdarg>

namespace Corvenal::String {

// Copying and appending.
unsigned long Copy(char* dst, const char* src, unsigned long size);
unsigned long Append(char* dst, const char* src, unsigned long size);
unsigned long Length(const char* s);
char* Duplicate(const char* s, const char* file, unsigned line);
char* Duplicate(const char* s);

void* MemCopy(void* dst, const void* src, int n);
void MemFill(void* dst, unsigned n, unsigned char value);
void MemFill(void* dst, unsigned n, unsigned char* pattern, unsigned patternLength);
int MemCompare(const void* a, const void* b, unsigned long n);

void ToLower(char* s);
void ToUpper(char* s);

// Comparing. Equal forms are false when either side is null; Compare forms
// order null before everything else.
bool Equal(const char* a, const char* b);
bool Equal(const char* a, const char* b, unsigned long n);
bool EqualI(const char* a, const char* b);
bool EqualI(const char* a, const char* b, unsigned long n);
int Compare(const char* a, const char* b);
int Compare(const char* a, const char* b, unsigned long n);
int CompareI(const char* a, const char* b);
int CompareI(const char* a, const char* b, unsigned long n);

// The order of sorted lists shown to people: case-insensitive, with lower case
// before upper case on a tie ("apple" < "Apple").
int TextCompare(const char* a, const char* b, unsigned long n);

// Searching. Each returns a pointer into s, or null.
char* Find(char* s, char c, unsigned long max);
const char* Find(const char* s, char c, unsigned long max);
char* FindReverse(char* s, char c, unsigned long max);
const char* FindReverse(const char* s, char c, unsigned long max);
char* FindI(char* s, char c, unsigned long max);
const char* FindI(const char* s, char c, unsigned long max);
char* FindReverseI(char* s, char c, unsigned long max);
const char* FindReverseI(const char* s, char c, unsigned long max);

char* Find(char* s, const char* sub, unsigned long max);
const char* Find(const char* s, const char* sub, unsigned long max);
char* FindReverse(char* s, const char* sub, unsigned long max);
const char* FindReverse(const char* s, const char* sub, unsigned long max);
char* FindI(char* s, const char* sub, unsigned long max);
const char* FindI(const char* s, const char* sub, unsigned long max);
char* FindReverseI(char* s, const char* sub, unsigned long max);
const char* FindReverseI(const char* s, const char* sub, unsigned long max);

char* FindWholeWord(char* s, const char* sub, unsigned long max);
const char* FindWholeWord(const char* s, const char* sub, unsigned long max);
char* FindWholeWordI(char* s, const char* sub, unsigned long max);
const char* FindWholeWordI(const char* s, const char* sub, unsigned long max);

char* FindInSet(char* s, const char* set, int max);
const char* FindInSet(const char* s, const char* set, int max);
// Returns s itself (not null) when every examined character is in the set.
char* FindNotInSet(char* s, const char* set, int max);
const char* FindNotInSet(const char* s, const char* set, int max);

// Copies src into dst replacing every occurrence of find by replace, left to
// right, never rescanning replaced text. Returns dst when something was
// replaced, else src (dst then holds a plain copy).
const char* TranslateEx(const char* src, char* dst, unsigned size, const char* find, const char* replace,
                        int caseSensitive, int wholeWord);
const char* Translate(const char* src, char* dst, unsigned size, const char* find, const char* replace);

// printf-style formatting that also accepts "%I64" for 64-bit arguments.
// Returns the length the whole text needs, which may exceed size - 1.
int VFormat(char* dst, unsigned size, const char* fmt, va_list args);
int Format(char* dst, unsigned size, const char* fmt, ...);

// Formats into its own N bytes, for messages built without the heap.
template <unsigned N>
class QuickFormat {
    static_assert(N > 0, "QuickFormat needs room for the terminator");

public:
    explicit QuickFormat(const char* fmt, ...)
    {
        va_list args;
        va_start(args, fmt);
        VFormat(m_text, N, fmt, args);
        va_end(args);
    }
    operator const char*() const { return m_text; }
    const char* Text() const { return m_text; }

private:
    char m_text[N];
};

} // namespace Corvenal::String
