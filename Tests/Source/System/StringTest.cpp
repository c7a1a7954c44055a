/*
 * Checks the C-string functions of Corvenal::String against fixed results, and Format also against
 * std::snprintf. Where a write could run over, the buffer lies between guard bytes that are
 * inspected afterwards. The searches take a limit on the characters examined, and the cases put
 * matches just inside and just outside it. Null pointers, zero sizes and empty strings are covered
 * as well, because their results differ from one function to the next and callers may rely on
 * them.
 */
#include "Corvenal/String.h"

#include "Corvenal/Memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace S = Corvenal::String;

namespace {

// Longer than any text used here, so a search with this limit ends at the terminator.
constexpr unsigned long k_all = 0x7fffffff;

// A buffer with guard bytes on both sides, to catch writes past the given size.
struct Guarded {
    // For size 4 the block has 20 bytes: guards at 0 to 7, data at 8 to 11, guards at 12 to 19.
    // The data starts with the guard value too, so it is no terminated string until something is
    // written.
    explicit Guarded(std::size_t size) : bytes(size + 16, '\x5a'), size(size) {}
    char* Data() { return bytes.data() + 8; }
    bool GuardsIntact() const
    {
        // One pass checks both sides: byte i in front and the byte i places after the end of the
        // data.
        for (std::size_t i = 0; i < 8; ++i)
            if (bytes[i] != '\x5a' || bytes[8 + size + i] != '\x5a')
                return false;
        return true;
    }
    std::vector<char> bytes;
    std::size_t size;
};

} // namespace

TEST(String, CopyAndAppendStayInsideTheirSize)
{
    {
        Guarded g(4);
        // The result is the length stored, not the length of the source: size 4 holds three
        // characters and the terminator.
        EXPECT_EQ(S::Copy(g.Data(), "abcdef", 4), 3u);
        EXPECT_STREQ(g.Data(), "abc");
        EXPECT_TRUE(g.GuardsIntact());
    }
    {
        Guarded g(4);
        std::strcpy(g.Data(), "ab");
        // The size is that of the whole buffer and not the room left. "ab" and the terminator take
        // three of four bytes, so only "x" fits.
        EXPECT_EQ(S::Append(g.Data(), "xyz", 4), 3u);
        EXPECT_STREQ(g.Data(), "abx");
        EXPECT_TRUE(g.GuardsIntact());
        EXPECT_EQ(S::Append(g.Data(), "more", 4), 3u); // already full
        EXPECT_STREQ(g.Data(), "abx");
    }
    char buf[8] = "ab";
    // A null source leaves the text alone and returns its present length, whereas Copy with a null
    // source empties the buffer, as the end of this test shows.
    EXPECT_EQ(S::Append(buf, nullptr, sizeof buf), 2u);
    EXPECT_EQ(S::Append(buf, "cd", sizeof buf), 4u);
    EXPECT_STREQ(buf, "abcd");

    // No terminator within size: nothing is written and size comes back.
    char full[4] = {'w', 'x', 'y', 'z'};
    EXPECT_EQ(S::Append(full, "q", sizeof full), 4u);
    EXPECT_EQ(std::memcmp(full, "wxyz", 4), 0);

    char one[1] = {'x'};
    // A size of 1 has room for the terminator alone, so the old "x" is replaced by 0.
    EXPECT_EQ(S::Copy(one, "abc", 1), 0u);
    EXPECT_EQ(one[0], 0);
    EXPECT_EQ(S::Copy(one, "abc", 0), 0u);
    EXPECT_EQ(S::Copy(nullptr, "abc", 10), 0u);
    EXPECT_EQ(S::Append(nullptr, "abc", 10), 0u);
    EXPECT_EQ(S::Append(buf, "abc", 0), 0u);
    char dst[4] = "zz";
    EXPECT_EQ(S::Copy(dst, nullptr, sizeof dst), 0u);
    EXPECT_STREQ(dst, "");
}

TEST(String, LengthDuplicateAndMemory)
{
    EXPECT_EQ(S::Length(nullptr), 0u);
    EXPECT_EQ(S::Length("abc"), 3u);
    EXPECT_EQ(S::Duplicate(nullptr), nullptr);
    // The copy belongs to the caller and goes back through Corvenal::Memory::Free. The file and
    // line arguments may be left out, as in the call above.
    char* d = S::Duplicate("hello", __FILE__, __LINE__);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d, "hello");
    Corvenal::Memory::Free(d);

    char buf[10] = "abcdefghi";
    // Moves "abcde" two places up, giving "ab" + "abcde" + "hi". A plain copy from front to back
    // would read bytes it had already overwritten and give "abababahi".
    S::MemCopy(buf + 2, buf, 5); // overlapping: moves
    EXPECT_STREQ(buf, "ababcdehi");
    unsigned char pattern[3] = {1, 2, 3};
    unsigned char fill[8] = {};
    // Seven is no multiple of three, so the pattern is written twice and then cut after its first
    // byte; the eighth byte must stay 0.
    S::MemFill(fill, 7, pattern, 3);
    const unsigned char expected[8] = {1, 2, 3, 1, 2, 3, 1, 0};
    EXPECT_EQ(std::memcmp(fill, expected, 8), 0);
    S::MemFill(fill, 8, 0xAB);
    EXPECT_EQ(fill[7], 0xAB);
    EXPECT_EQ(S::MemCompare("abc", "abd", 2), 0);
    EXPECT_LT(S::MemCompare("abc", "abd", 3), 0);

    char text[] = "MiXeD 1!";
    S::ToLower(text);
    EXPECT_STREQ(text, "mixed 1!");
    S::ToUpper(text);
    EXPECT_STREQ(text, "MIXED 1!");
    S::ToLower(nullptr);
}

TEST(String, CompareFamilies)
{
    EXPECT_TRUE(S::Equal("abc", "abc"));
    EXPECT_FALSE(S::Equal("abc", "ABC"));
    EXPECT_TRUE(S::EqualI("abc", "ABC"));
    EXPECT_TRUE(S::Equal("abcx", "abcy", 3));
    EXPECT_TRUE(S::EqualI("abcx", "ABCy", 3));
    // Two null pointers are not equal here, yet Compare below returns 0 for them, so Equal cannot
    // simply be swapped for Compare() == 0.
    EXPECT_FALSE(S::Equal(nullptr, nullptr));
    EXPECT_FALSE(S::EqualI("a", nullptr));

    EXPECT_EQ(S::Compare(nullptr, nullptr), 0);
    // Null sorts before everything, even before the empty string.
    EXPECT_EQ(S::Compare(nullptr, ""), -1);
    EXPECT_EQ(S::Compare("", nullptr), 1);
    EXPECT_LT(S::Compare("abc", "abd"), 0);
    EXPECT_EQ(S::Compare("abc", "abd", 2), 0);
    EXPECT_EQ(S::CompareI("abc", "ABC"), 0);
    EXPECT_GT(S::CompareI("abd", "ABC", 3), 0);
    EXPECT_EQ(S::CompareI(nullptr, "x", 3), -1);
}

TEST(String, TextCompareOrdersCaseInsensitivelyLowerFirst)
{
    struct Case {
        const char* a;
        const char* b;
        unsigned long n;
        int expected;
    };
    // Text is ordered without regard to case first: "abc" comes before "ABD" because c precedes d.
    // Only when that gives a tie does case decide, lower case first, so "apple" comes before
    // "Apple". A shorter text precedes a longer one that starts with it, null precedes text, and a
    // limit of 0 makes any two texts equal.
    const Case cases[] = {
        {"abc", "ABD", 100, -1}, {"abc", "ABC", 100, -1}, {"ABC", "abc", 100, 1}, {"abc", "abc", 2, 0},
        {"apple", "Apple", 100, -1}, {"Apple", "apple", 100, 1}, {"ab", "abc", 100, -1}, {"abc", "AB", 100, 1},
        {"aBc", "Abd", 100, -1}, // the upper-case difference decides before the tie
        {"", "", 100, 0}, {"xyz", "XYZ", 0, 0}, {nullptr, "a", 10, -1}, {"a", nullptr, 10, 1},
    };
    // The results are compared exactly, so TextCompare must return -1, 0 or 1 and not just a value
    // of the right sign.
    for (const Case& c : cases)
        EXPECT_EQ(S::TextCompare(c.a, c.b, c.n), c.expected) << (c.a ? c.a : "null") << " vs " << (c.b ? c.b : "null");
    const char* same = "x";
    EXPECT_EQ(S::TextCompare(same, same, 10), 0);
}

TEST(String, CharacterAndSubstringSearch)
{
    const char* s = "a/b/c";
    EXPECT_EQ(S::Find(s, '/', k_all), s + 1);
    EXPECT_EQ(S::FindReverse(s, '/', k_all), s + 3);
    EXPECT_EQ(S::FindReverse(s, '/', 3), s + 1); // only three characters examined
    EXPECT_EQ(S::Find(s, '/', 1), nullptr);
    // Unlike strchr, Find does not return the position of the terminator.
    EXPECT_EQ(S::Find(s, '\0', k_all), nullptr);
    // A bare nullptr does not say whether constant or writable text is meant, so the cast selects
    // the form.
    EXPECT_EQ(S::Find(static_cast<const char*>(nullptr), 'a', k_all), nullptr);

    const char* t = "abcABCabc";
    EXPECT_EQ(S::FindI(t, 'b', k_all), t + 1);
    EXPECT_EQ(S::FindReverseI(t, 'B', k_all), t + 7);
    EXPECT_EQ(S::Find(t, "ABC", k_all), t + 3);
    EXPECT_EQ(S::FindReverse(t, "abc", k_all), t + 6);
    // The window is "abcABCab". The last "abc" would need index 8, so the match at the start is
    // returned.
    EXPECT_EQ(S::FindReverse(t, "abc", 8), t + 0); // the last one is not wholly inside the window
    // Ignoring case, "CAB" matches "cAB" at 2 and "Cab" at 5; the forward search returns the first
    // and the reverse search below the second.
    EXPECT_EQ(S::FindI(t, "CAB", k_all), t + 2);
    EXPECT_EQ(S::FindReverseI(t, "CAB", k_all), t + 5);
    EXPECT_EQ(S::Find(t, "abcd", k_all), nullptr);
    // "ABC" takes up indexes 3 to 5, and a window of 5 ends at index 4.
    EXPECT_EQ(S::Find(t, "ABC", 5), nullptr);
    EXPECT_EQ(S::Find(t, static_cast<const char*>(nullptr), k_all), nullptr);

    char mutableText[] = "hello world";
    // Writable text gives back a writable pointer, so the hit can be changed in place.
    char* hit = S::Find(mutableText, "world", k_all);
    ASSERT_EQ(hit, mutableText + 6);
    *hit = 'W';
    EXPECT_STREQ(mutableText, "hello World");
}

TEST(String, WholeWordSearch)
{
    const char* s = "cart art";
    // The "art" at index 1 follows a "c" and so is part of a word; the search has to go on to
    // index 5.
    EXPECT_EQ(S::FindWholeWord(s, "art", k_all), s + 5);
    const char* u = "art_x";
    EXPECT_EQ(S::FindWholeWord(u, "art", k_all), u); // the underscore is no word character
    EXPECT_EQ(S::FindWholeWord("artist", "art", k_all), nullptr);
    const char* v = "xART art";
    EXPECT_EQ(S::FindWholeWordI(v, "art", k_all), v + 5);
    const char* w = "art art";
    EXPECT_EQ(S::FindWholeWord(w, "art", 5), w); // window end cuts the second
    // The whole word at 5 to 7 needs a window of 8. With 7 it is cut off, and the "art" inside
    // "cart" does not count.
    EXPECT_EQ(S::FindWholeWord("cart art", "art", 7), nullptr);
}

TEST(String, SetSearch)
{
    const char* blanks = "   ";
    // When every examined character is in the set, the start comes back and not null or the end.
    // The same pointer also means that the first character is already outside the set, so a caller
    // must tell the two cases apart itself.
    EXPECT_EQ(S::FindNotInSet(blanks, " ", 100), blanks);
    const char* s = "  x y";
    EXPECT_EQ(S::FindNotInSet(s, " ", 100), s + 2);
    EXPECT_EQ(S::FindNotInSet(s, " ", 2), s); // all examined are in the set
    EXPECT_EQ(S::FindNotInSet(s, "", 100), s);
    EXPECT_EQ(S::FindNotInSet(s, " ", 0), s);
    EXPECT_EQ(S::FindNotInSet(static_cast<const char*>(nullptr), " ", 5), nullptr);

    // The order of the set does not matter: "x" comes first in the text and wins, although "y" is
    // named first.
    EXPECT_EQ(S::FindInSet(s, "yx", 100), s + 2);
    EXPECT_EQ(S::FindInSet(s, "yx", 2), nullptr);
    EXPECT_EQ(S::FindInSet(s, "", 100), nullptr);
    // Where nothing is found or examined FindInSet returns null, while FindNotInSet returns the
    // start.
    EXPECT_EQ(S::FindInSet(s, "x", 0), nullptr);
    EXPECT_EQ(S::FindInSet(s, nullptr, 10), nullptr);
}

TEST(String, Translate)
{
    const char* src = "a.b.c";
    char dst[32];
    // The returned pointer tells whether something was replaced: dst if so, src if not. The text
    // is written to dst in both cases.
    EXPECT_EQ(S::Translate(src, dst, sizeof dst, ".", "::"), dst);
    EXPECT_STREQ(dst, "a::b::c");
    EXPECT_EQ(S::Translate(src, dst, sizeof dst, "#", "::"), src);
    EXPECT_STREQ(dst, "a.b.c");

    // Empty or missing search text: a plain copy, no endless loop.
    EXPECT_EQ(S::Translate(src, dst, sizeof dst, "", "x"), src);
    EXPECT_STREQ(dst, "a.b.c");
    EXPECT_EQ(S::Translate(src, dst, sizeof dst, nullptr, "x"), src);
    EXPECT_STREQ(dst, "a.b.c");

    // A null replacement removes; replaced text is never rescanned.
    EXPECT_EQ(S::Translate("aXbXc", dst, sizeof dst, "X", nullptr), dst);
    EXPECT_STREQ(dst, "abc");
    // Each "a" of the source is replaced once. Scanning the output again would find new matches
    // without end.
    EXPECT_EQ(S::Translate("aa", dst, sizeof dst, "a", "aa"), dst);
    EXPECT_STREQ(dst, "aaaa");

    // With 0, 0 the search ignores case.
    EXPECT_EQ(S::TranslateEx("Cat cat CAT", dst, sizeof dst, "cat", "dog", 0, 0), dst);
    EXPECT_STREQ(dst, "dog dog dog");
    // With 1, 1 a match must be a whole word: "concat" and "cats" stay, while "cat_" changes
    // because the underscore is no word character.
    EXPECT_EQ(S::TranslateEx("cat concat cats cat_", dst, sizeof dst, "cat", "dog", 1, 1), dst);
    EXPECT_STREQ(dst, "dog concat cats dog_");

    // Truncation: the output stays inside size and is terminated.
    struct Case {
        unsigned size;
        const char* expected;
    };
    // The full result "a::b::c" needs eight bytes with its terminator. Each size keeps one
    // character less than its number, even where that splits a replacement, as "a:" for 3 does.
    for (Case c : {Case{1, ""}, Case{2, "a"}, Case{3, "a:"}, Case{4, "a::"}, Case{5, "a::b"}, Case{6, "a::b:"}}) {
        Guarded g(c.size);
        S::Translate(src, g.Data(), c.size, ".", "::");
        EXPECT_STREQ(g.Data(), c.expected) << c.size;
        EXPECT_TRUE(g.GuardsIntact()) << c.size;
    }
    EXPECT_EQ(S::Translate(nullptr, dst, sizeof dst, ".", ":"), nullptr);
    EXPECT_EQ(S::Translate(src, nullptr, 10, ".", ":"), src);
}

TEST(String, FormatMatchesSnprintf)
{
    const std::string longText(5000, 'q');
    const std::string longFormat = std::string(3000, 'f') + "%d|%s";
    char expected[8192];
    char got[8192];

    // Size 1 holds only the terminator and 8192 holds the whole text; the sizes between cut it.
    // The result must stay 5000 throughout, because snprintf returns the full length even when it
    // truncates.
    for (unsigned size : {1u, 2u, 8u, 100u, 2047u, 2048u, 2049u, 4096u, 8192u}) {
        Guarded g(size);
        int want = std::snprintf(expected, size, "%s", longText.c_str());
        EXPECT_EQ(S::Format(g.Data(), size, "%s", longText.c_str()), want);
        EXPECT_STREQ(g.Data(), expected);
        EXPECT_TRUE(g.GuardsIntact());

        // A long format without "%I64" is not cut at any scratch buffer.
        Guarded h(size);
        // The complete output is 3006 characters: 3000 from the format itself, then "42|end".
        want = std::snprintf(expected, size, longFormat.c_str(), 42, "end");
        EXPECT_EQ(S::Format(h.Data(), size, longFormat.c_str(), 42, "end"), want);
        EXPECT_STREQ(h.Data(), expected);
        EXPECT_TRUE(h.GuardsIntact());
    }

    // A long format that uses "%I64" is rewritten whole.
    const std::string longI64 = std::string(3000, 'g') + "%I64d|%I64u|%I64x";
    const std::string longLL = std::string(3000, 'g') + "%lld|%llu|%llx";
    // The expected text uses the standard "ll" spelling of the same conversions. 1ULL << 63 does
    // not fit a signed 64-bit integer, so a signed conversion would show up as a minus sign.
    int want = std::snprintf(expected, sizeof expected, longLL.c_str(), -5LL, 1ULL << 63, 0xdeadbeefcafeULL);
    EXPECT_EQ(S::Format(got, sizeof got, longI64.c_str(), -5LL, 1ULL << 63, 0xdeadbeefcafeULL), want);
    EXPECT_STREQ(got, expected);

    // The fixed seed makes each run use the same values, so a failure can be repeated.
    std::mt19937_64 rng(7);
    const char* formats[] = {"%d %u %x", "%5d|%-5d|%05d", "%s=%c", "%%literal %d%%", "%.3f %e", "%p"};
    for (int i = 0; i < 200; ++i) {
        // Sizes from 1 to 40 make many of the outputs too long, so truncation is tested along with
        // the conversions.
        unsigned size = static_cast<unsigned>(rng() % 40) + 1;
        int a = static_cast<int>(rng());
        unsigned b = static_cast<unsigned>(rng());
        double d = static_cast<double>(rng() % 100000) / 7.0;
        for (const char* f : formats) {
            Guarded g(size);
            int r1, r2;
            // The arguments must fit the conversions, so a letter in the format picks the branch.
            // A new format with s, f or p in it, even as plain text, would land in a branch that
            // prints its own fixed format instead of f.
            if (std::strchr(f, 's')) {
                r1 = std::snprintf(expected, size, "%s=%c", "name", 'v');
                r2 = S::Format(g.Data(), size, "%s=%c", "name", 'v');
            } else if (std::strchr(f, 'f')) {
                r1 = std::snprintf(expected, size, "%.3f %e", d, d);
                r2 = S::Format(g.Data(), size, "%.3f %e", d, d);
            } else if (std::strchr(f, 'p')) {
                r1 = std::snprintf(expected, size, "%p", static_cast<void*>(&d));
                r2 = S::Format(g.Data(), size, "%p", static_cast<void*>(&d));
            } else {
                r1 = std::snprintf(expected, size, f, a, b, a);
                r2 = S::Format(g.Data(), size, f, a, b, a);
            }
            EXPECT_EQ(r1, r2) << f;
            EXPECT_STREQ(g.Data(), expected) << f;
            EXPECT_TRUE(g.GuardsIntact()) << f;
        }
    }
}

TEST(String, FormatEdgeCases)
{
    char buf[8];
    // Returns the full length of 10 although only seven characters and the terminator fit.
    EXPECT_EQ(S::Format(buf, sizeof buf, "%s", "0123456789"), 10);
    EXPECT_STREQ(buf, "0123456");

    char big[64];
    EXPECT_EQ(S::Format(big, sizeof big, "%I64d", static_cast<long long>(1) << 40), 13);
    EXPECT_STREQ(big, "1099511627776");
    S::Format(big, sizeof big, "%I64u/%I64X", 18446744073709551615ULL, 0xABCDEF0123ULL);
    EXPECT_STREQ(big, "18446744073709551615/ABCDEF0123");

    std::strcpy(buf, "keep");
    // With size 0 Format returns 0 and not the length, which differs from VFormat below.
    EXPECT_EQ(S::Format(buf, 0, "%s", "x"), 0);
    EXPECT_STREQ(buf, "keep");
    EXPECT_EQ(S::Format(nullptr, 10, "%s", "x"), 0);
    // A null format still leaves a valid, empty string in the buffer.
    EXPECT_EQ(S::Format(buf, sizeof buf, nullptr), 0);
    EXPECT_STREQ(buf, "");

    // VFormat with size 0 writes nothing and still reports the length.
    struct V {
        // VFormat takes a va_list, which has to be started in a variadic function; the local
        // struct allows one to be defined inside the test.
        static int Call(char* d, unsigned n, const char* f, ...)
        {
            va_list a;
            va_start(a, f);
            int r = S::VFormat(d, n, f, a);
            va_end(a);
            return r;
        }
    };
    std::strcpy(buf, "keep");
    EXPECT_EQ(V::Call(buf, 0, "%d", 12345), 5);
    EXPECT_STREQ(buf, "keep");
    EXPECT_EQ(V::Call(nullptr, 0, "%I64d", 1LL), 1);
}

TEST(String, QuickFormatIsItsBuffer)
{
    // The object must hold its text and nothing more, so that the template argument is its exact
    // size in bytes.
    static_assert(sizeof(S::QuickFormat<64>) == 64);
    static_assert(sizeof(S::QuickFormat<1088>) == 1088);
    static_assert(sizeof(S::QuickFormat<8192>) == 8192);
    S::QuickFormat<64> q("%s-%I64d", "id", -(1LL << 40));
    EXPECT_STREQ(q, "id--1099511627776");
    // The 8 includes the terminator, so seven characters of the text remain.
    S::QuickFormat<8> small("%s", "0123456789");
    EXPECT_STREQ(small.Text(), "0123456");
}
