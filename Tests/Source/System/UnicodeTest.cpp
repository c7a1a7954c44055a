/*
 * Checks conversion between UTF-8 and UTF-16, and of single code points, from three sides: random
 * valid text against iconv, tables of broken or cut-off input with exact results, and random bytes
 * in heap blocks. In the converters a source length of -1 means terminated text. They return 0
 * once the terminator is converted, a positive value when the destination is too small, and a
 * negative one when the input is null or gives out first. The Len variants return the size needed,
 * terminator included, or a negative value.
 */
#include "Corvenal/Unicode.h"

#include <gtest/gtest.h>

#include <iconv.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace U = Corvenal::Unicode;
using Units = std::vector<unsigned short>;

namespace {

// iconv as the independent reference.
std::string Iconv(const char* to, const char* from, const std::string& in)
{
    // The target encoding comes first. The LE names fix the byte order, so iconv puts no byte
    // order mark in front of the output.
    iconv_t cd = iconv_open(to, from);
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    std::string out(in.size() * 4 + 16, '\0');
    char* inp = const_cast<char*>(in.data());
    std::size_t inLeft = in.size();
    char* outp = out.data();
    std::size_t outLeft = out.size();
    std::size_t r = iconv(cd, &inp, &inLeft, &outp, &outLeft);
    EXPECT_NE(r, static_cast<std::size_t>(-1));
    iconv_close(cd);
    out.resize(out.size() - outLeft);
    return out;
}

// Joins byte pairs, low byte first: AC 20 gives 0x20AC. The casts to unsigned char keep a byte
// such as AC from being sign-extended to 0xFFAC where char is signed.
Units FromLE(const std::string& bytes)
{
    Units u(bytes.size() / 2);
    for (std::size_t i = 0; i < u.size(); ++i)
        u[i] = static_cast<unsigned short>(static_cast<unsigned char>(bytes[2 * i]) |
                                           static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
    return u;
}

// Picks one of four ranges first, one for each UTF-8 length from 1 to 4 bytes, so long forms come
// up about as often as ASCII. Zero is left out because it would end the text, and surrogates are
// redrawn because they are not valid in UTF-32.
std::string RandomCodepointsUTF32LE(std::mt19937& rng, int count)
{
    std::string out;
    for (int i = 0; i < count; ++i) {
        unsigned cp;
        switch (rng() % 4) {
        case 0: cp = 1 + rng() % 0x7F; break;
        case 1: cp = 0x80 + rng() % (0x800 - 0x80); break;
        case 2:
            do
                cp = 0x800 + rng() % (0x10000 - 0x800);
            while (cp >= 0xD800 && cp <= 0xDFFF);
            break;
        default: cp = 0x10000 + rng() % (0x110000 - 0x10000); break;
        }
        for (int b = 0; b < 4; ++b)
            out.push_back(static_cast<char>(cp >> (8 * b)));
    }
    return out;
}

// Takes numbers so that a zero byte can stand inside the text, where a string built from a literal
// would be cut off.
std::string Bytes(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes)
        s.push_back(static_cast<char>(b));
    return s;
}

} // namespace

TEST(Unicode, MatchesIconvOnRandomValidText)
{
    std::mt19937 rng(1234);
    for (int round = 0; round < 300; ++round) {
        // 0 to 59 code points, so empty text takes part; the fixed seed repeats the same texts on
        // each run.
        std::string utf32 = RandomCodepointsUTF32LE(rng, static_cast<int>(rng() % 60));
        std::string utf8 = Iconv("UTF-8", "UTF-32LE", utf32);
        Units utf16 = FromLE(Iconv("UTF-16LE", "UTF-32LE", utf32));

        // UTF-8 to UTF-16, terminated input.
        Units got(utf16.size() + 1, 0xEEEE);
        unsigned written = 0, read = 0;
        ASSERT_EQ(U::ConvertUTF8to16(got.data(), static_cast<unsigned>(got.size()), utf8.c_str(), -1, &written, &read),
                  0);
        EXPECT_EQ(written, utf16.size() + 1);
        EXPECT_EQ(read, utf8.size() + 1);
        EXPECT_EQ(Units(got.begin(), got.end() - 1), utf16);
        EXPECT_EQ(got.back(), 0);
        EXPECT_EQ(U::ConvertUTF8to16Len(utf8.c_str(), -1, nullptr), static_cast<int>(utf16.size() + 1));

        // Counted input without a terminator ends with -1 after the whole text.
        std::vector<char> exact(utf8.begin(), utf8.end());
        EXPECT_EQ(U::ConvertUTF8to16(got.data(), static_cast<unsigned>(got.size()), exact.data(),
                                     static_cast<int>(exact.size()), &written, &read),
                  -1);
        EXPECT_EQ(written, utf16.size());
        EXPECT_EQ(read, utf8.size());

        // UTF-16 to UTF-8.
        Units terminated = utf16;
        terminated.push_back(0);
        std::string back(utf8.size() + 1, '\x7f');
        ASSERT_EQ(U::ConvertUTF16to8(back.data(), static_cast<unsigned>(back.size()), terminated.data(), -1, &written,
                                     &read),
                  0);
        EXPECT_EQ(written, utf8.size() + 1);
        EXPECT_EQ(read, terminated.size());
        EXPECT_EQ(std::string(back.c_str()), utf8);
        EXPECT_EQ(U::ConvertUTF16to8Len(terminated.data(), -1, nullptr), static_cast<int>(utf8.size() + 1));

        // Code point by code point.
        const char* p = utf8.c_str();
        for (std::size_t i = 0; i < utf32.size(); i += 4) {
            unsigned want = 0;
            std::memcpy(&want, utf32.data() + i, 4);
            // The call moves p on by itself, so p and i stay in step only if each sequence is
            // consumed whole.
            ASSERT_EQ(U::GetCodepointFromUTF8(&p), want);
            EXPECT_EQ(std::string(U::GetUTF8FromCodepoint(want)),
                      Iconv("UTF-8", "UTF-32LE", utf32.substr(i, 4)));
        }
        EXPECT_EQ(U::GetCodepointFromUTF8(&p), 0u);
        EXPECT_EQ(*p, 0);
    }
}

TEST(Unicode, LenientAndShortCases)
{
    struct Case {
        std::string utf8;
        int srcBytes;
        unsigned dstUnits;
        // 0 means the terminator was converted, 1 that the destination was full, -1 that counted
        // input was used up, and -3 that it was cut off inside a three-byte character.
        int result;
        Units units;
        // The terminator counts once it is reached, so F0 9F 98 80 reads 5. A cut-off character
        // does not: 61 E2 with a length of 2 reads 1.
        unsigned bytesRead;
    };
    // The first row worked out: F0 9F 98 80 is 0x1F600; less 0x10000 that leaves 0xF600, whose
    // upper ten bits 0x3D give 0xD83D and lower ten bits 0x200 give 0xDE00. In C0 AF the lead byte
    // adds nothing, and the low six bits of AF give 0x2F.
    const Case cases[] = {
        {Bytes({0xF0, 0x9F, 0x98, 0x80}), -1, 8, 0, {0xD83D, 0xDE00, 0}, 5},
        {Bytes({0x80}), -1, 8, 0, {0x0080, 0}, 2},                      // a stray continuation byte is itself
        {Bytes({0x61, 0xE2}), 2, 8, -3, {0x61}, 1},                     // cut off by the input's length
        {"abcde", -1, 3, 1, {'a', 'b', 'c'}, 3},                        // dst fills first, no terminator
        {"ab", -1, 2, 1, {'a', 'b'}, 2},                                // no room for the terminator
        {Bytes({0x61, 0xF0, 0x9F, 0x98, 0x80}), -1, 2, 1, {0x61}, 1},   // one unit left before a pair
        {Bytes({0xC0, 0xAF}), -1, 8, 0, {0x2F, 0}, 3},                  // overlong forms are accepted
        {Bytes({0xC0, 0x80, 0x61}), -1, 8, 0, {0}, 2},                  // an overlong NUL ends the text
        {Bytes({0xF4, 0x90, 0x80, 0x80}), -1, 8, 0, {0xFFFD, 0}, 5},    // above U+10FFFF
        {Bytes({0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}), -1, 8, 0, {0xFFFD, 0}, 7},
        {Bytes({0xED, 0xA0, 0x80}), -1, 8, 0, {0xD800, 0}, 4},          // a lone surrogate passes through
        {Bytes({0xE2, 0x00}), -1, 8, 0, {0xFFFD, 0}, 2},                // a NUL ends the broken sequence
        {Bytes({0xE2, 0x82, 0x00, 0x41}), 4, 8, 0, {0xFFFD, 0}, 3},
        {Bytes({0xF0, 0x00, 0x41, 0x41}), 2, 8, 0, {0xFFFD, 0}, 2},
        {"", 0, 8, -1, {}, 0},                                          // empty input
        {"xyz", 3, 8, -1, {'x', 'y', 'z'}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.utf8));
        // Counted input lives in a block of exactly its size.
        std::unique_ptr<char[]> src;
        const char* in = c.utf8.c_str();
        if (c.srcBytes >= 0) {
            src = std::make_unique<char[]>(c.srcBytes ? c.srcBytes : 1);
            std::memcpy(src.get(), c.utf8.data(), c.srcBytes);
            in = src.get();
        }
        Units dst(c.dstUnits, 0xEEEE);
        unsigned written = 99, read = 99;
        EXPECT_EQ(U::ConvertUTF8to16(dst.data(), c.dstUnits, in, c.srcBytes, &written, &read), c.result);
        EXPECT_EQ(Units(dst.begin(), dst.begin() + written), c.units);
        EXPECT_EQ(read, c.bytesRead);
        int len = U::ConvertUTF8to16Len(in, c.srcBytes, &read);
        // Len has no destination to fill, so a result of 1 has no counterpart there; only 0 and
        // the negative results can be compared.
        if (c.result == 0) {
            EXPECT_EQ(len, static_cast<int>(c.units.size()));
        } else if (c.result < 0) {
            EXPECT_EQ(len, c.result);
        }
    }
    EXPECT_EQ(U::ConvertUTF8to16Len("abc", -1, nullptr), 4);
    EXPECT_EQ(U::ConvertUTF8to16Len(nullptr, -1, nullptr), -1);
    EXPECT_EQ(U::ConvertUTF8to16(nullptr, 0, nullptr, -1, nullptr, nullptr), -1);
}

TEST(Unicode, UTF16ToUTF8AgreesWithSurrogatepass)
{
    // Expected bytes from Python's codecs with the "surrogatepass" handler.
    struct Case {
        Units units;
        int srcUnits;
        unsigned dstBytes;
        // A positive result is the number of bytes needed by the item that did not fit: 1 for the
        // terminator, 3 for 0x20AC, 4 for a surrogate pair.
        int result;
        std::string utf8;
        unsigned unitsRead;
    };
    // A lone surrogate is encoded like any other three-byte value: 0xD83D splits into 0xD, 0x20
    // and 0x3D, giving ED A0 BD. When the unit after a high surrogate is not a low one, as with
    // 0x7A, it stays a character of its own.
    const Case cases[] = {
        {{0xD800, 0}, -1, 8, 0, Bytes({0xED, 0xA0, 0x80, 0}), 2},
        {{0xDC00, 0}, -1, 8, 0, Bytes({0xED, 0xB0, 0x80, 0}), 2},
        {{0x61, 0xD83D, 0x7A, 0}, -1, 8, 0, Bytes({0x61, 0xED, 0xA0, 0xBD, 0x7A, 0}), 4},
        {{0xD83D, 0xDE00, 0}, -1, 8, 0, Bytes({0xF0, 0x9F, 0x98, 0x80, 0}), 3},
        {{0x61, 0xD83D}, 2, 8, -1, "a", 1},      // a high surrogate as the last unit
        {{0x61, 0x62}, 2, 8, -1, "ab", 2},
        {{0x20AC, 0}, -1, 3, 1, Bytes({0xE2, 0x82, 0xAC}), 1},   // no room for the terminator
        {{0x61, 0x20AC, 0}, -1, 3, 3, "a", 1},                   // a 3-byte character did not fit
        {{0x61, 0xD83D, 0xDE00, 0}, -1, 4, 4, "a", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.units));
        auto src = std::make_unique<unsigned short[]>(c.units.size());
        std::memcpy(src.get(), c.units.data(), c.units.size() * 2);
        std::string dst(c.dstBytes, '\x7f');
        unsigned written = 99, read = 99;
        EXPECT_EQ(U::ConvertUTF16to8(dst.data(), c.dstBytes, src.get(), c.srcUnits, &written, &read), c.result);
        EXPECT_EQ(dst.substr(0, written), c.utf8);
        EXPECT_EQ(read, c.unitsRead);
        if (c.result == 0) {
            EXPECT_EQ(U::ConvertUTF16to8Len(src.get(), c.srcUnits, nullptr), static_cast<int>(c.utf8.size()));
        }
    }
    EXPECT_EQ(U::ConvertUTF16to8Len(nullptr, -1, nullptr), -1);
    const unsigned short one[1] = {0x41};
    // Without a terminator there is no size to report, so a length of 0 and a length that ends
    // before any zero both give -1.
    EXPECT_EQ(U::ConvertUTF16to8Len(one, 0, nullptr), -1);
    EXPECT_EQ(U::ConvertUTF16to8Len(one, 1, nullptr), -1);
}

TEST(Unicode, SingleCodepoints)
{
    struct Case {
        std::string utf8;
        unsigned codepoint;
        // How far the pointer moves. A wrong byte is swallowed with its sequence, so E2 41 42
        // moves it by 3, but a terminator is not, so E2 alone moves it by 1. That lets a loop over
        // terminated text find its end.
        std::ptrdiff_t advance;
    };
    const Case cases[] = {
        {Bytes({0xE2, 0x82, 0xAC}), 0x20AC, 3},
        {Bytes({0x80}), 0x80, 1},
        {Bytes({0xE2, 0x41, 0x42}), 0xFFFD, 3},   // not a continuation: full length still consumed
        {Bytes({0xE2}), 0xFFFD, 1},               // stops at the terminator, never steps over it
        {Bytes({0xE2, 0x82}), 0xFFFD, 2},
        {Bytes({0xF0, 0x41}), 0xFFFD, 2},
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.utf8));
        auto block = std::make_unique<char[]>(c.utf8.size() + 1);
        std::memcpy(block.get(), c.utf8.c_str(), c.utf8.size() + 1);
        const char* p = block.get();
        EXPECT_EQ(U::GetCodepointFromUTF8(&p), c.codepoint);
        EXPECT_EQ(p - block.get(), c.advance);
    }
    EXPECT_EQ(std::string(U::GetUTF8FromCodepoint(0x20AC)), Bytes({0xE2, 0x82, 0xAC}));
    // 31 bits are the most the six-byte form holds: one bit in FD and six in each of the five
    // bytes after it. The next value up no longer fits and becomes U+FFFD, which is EF BF BD.
    EXPECT_EQ(std::string(U::GetUTF8FromCodepoint(0x7FFFFFFF)), Bytes({0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}));
    EXPECT_EQ(std::string(U::GetUTF8FromCodepoint(0x80000000)), Bytes({0xEF, 0xBF, 0xBD}));
    const char* p = nullptr;
    EXPECT_EQ(U::GetCodepointFromUTF8(&p), 0u);
}

TEST(Unicode, NeverReadsPastTheInputOnRandomBytes)
{
    // Exact-size blocks: the sanitizer build catches any read past them.
    std::mt19937 rng(99);
    for (int round = 0; round < 3000; ++round) {
        int n = static_cast<int>(rng() % 12);
        auto bytes = std::make_unique<char[]>(n + 1);
        // About one byte in six is zero and half of the rest lie in C0 to FF, where lead bytes
        // are, so broken sequences are common.
        for (int i = 0; i < n; ++i)
            bytes[i] = static_cast<char>(rng() % 6 == 0 ? 0 : rng() % 2 ? 0xC0 + rng() % 0x40 : rng());
        // 32 units are more than 11 input bytes can produce, so the destination never fills and r
        // cannot be positive.
        unsigned short units[32];
        unsigned written = 0, read = 0;
        int r = U::ConvertUTF8to16(units, 32, bytes.get(), n, &written, &read);
        EXPECT_LE(read, static_cast<unsigned>(n));
        EXPECT_TRUE(r <= 0);
        bytes[n] = 0;
        U::ConvertUTF8to16(units, 32, bytes.get(), -1, &written, &read);
        U::ConvertUTF8to16Len(bytes.get(), -1, &read);
        EXPECT_LE(read, static_cast<unsigned>(n) + 1);
        const char* p = bytes.get();
        while (U::GetCodepointFromUTF8(&p) != 0)
            ASSERT_LE(p - bytes.get(), n);

        auto wide = std::make_unique<unsigned short[]>(n + 1);
        // About two in three units are surrogates, D800 to DFFF, so lone ones, wrong orders and a
        // high one at the end come up often.
        for (int i = 0; i < n; ++i)
            wide[i] = static_cast<unsigned short>(rng() % 3 ? 0xD800 + rng() % 0x800 : rng());
        char out[64];
        U::ConvertUTF16to8(out, sizeof out, wide.get(), n, &written, &read);
        EXPECT_LE(read, static_cast<unsigned>(n));
        wide[n] = 0;
        U::ConvertUTF16to8Len(wide.get(), -1, &read);
        EXPECT_LE(read, static_cast<unsigned>(n) + 1);
    }
}

TEST(Unicode, NativeConversionClasses)
{
    using Pass = Corvenal::StringConversion_Passthrough;
    using Wide = Corvenal::StringConversion_UTF16ToUTF8;

    Pass::ToNative p("na\xC3\xAFve");
    EXPECT_STREQ(p, "na\xC3\xAFve");
    Pass::ToNative empty(nullptr);
    EXPECT_STREQ(empty, "");
    char buf[4];
    EXPECT_EQ(Pass::ConvertToApplication(buf, sizeof buf, "abcdef"), 1);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(Pass::ConvertToApplication(buf, sizeof buf, "ab"), 0);
    EXPECT_EQ(Pass::Length("abc"), 3u);

    const std::string longText(1000, 'x');
    Wide::ToNative w(("\xE2\x82\xAC" + longText).c_str()); // beyond the inline storage
    ASSERT_EQ(Wide::Length(w), 1001u);
    EXPECT_EQ(w.Ptr()[0], 0x20AC);
    EXPECT_EQ(w.Ptr()[1000], 'x');
    Wide::ToNative none(nullptr);
    EXPECT_EQ(Wide::Length(none), 0u);

    const unsigned short euro[] = {'a', 0x20AC, 'b', 0};
    char out[16];
    EXPECT_EQ(Wide::ConvertToApplication(out, sizeof out, euro), 0);
    // The literal is split because b is a hex digit and would otherwise be taken into the \xAC
    // escape.
    EXPECT_STREQ(out, "a\xE2\x82\xAC" "b");
    // A short buffer is still terminated, and on a whole character.
    char four[4];
    // The letter a and the three bytes of 0x20AC fill all four bytes, so the terminator finds no
    // room and the result is 1. Ending the text in the last byte would leave a broken E2 82, so
    // the cut goes back to a.
    EXPECT_EQ(Wide::ConvertToApplication(four, sizeof four, euro), 1);
    EXPECT_STREQ(four, "a");
    char three[3];
    // Here 0x20AC itself does not fit after a, so the result is 3, its length in bytes.
    EXPECT_EQ(Wide::ConvertToApplication(three, sizeof three, euro), 3);
    EXPECT_STREQ(three, "a");
}
