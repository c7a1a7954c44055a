/*
 * Checks the value types that versions and components are made of. Quad holds four numbers and is
 * compared part by part, with -1 in all four as its invalid value. FourCC packs up to four
 * characters into an integer, and Component combines two such codes into the key of a Reply map.
 * The ordering rules tested here therefore decide which replies count as the same entry.
 */
#include "Shared/Version/Version.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

using Version::Component;
using Version::FourCC;
using Version::Quad;

namespace {

// glibc's sscanf with the same pattern is the oracle for texts that fit.
Quad ScanfOracle(const char* text)
{
    int p[4];
    if (!text || !*text || std::sscanf(text, "%d.%d.%d.%d", &p[0], &p[1], &p[2], &p[3]) != 4)
        return Quad();
    Quad q(p);
    // "1.2.3.-4" converts four numbers but contains a negative one, so it ends up as the invalid
    // Quad.
    return q.IsOK() ? q : Quad();
}

} // namespace

TEST(Quad, ParseAgreesWithScanf)
{
    // The spaces matter: a number may have blanks before it, so "1. 2.3.4" is read, but a dot must
    // follow its number directly, so "1 .2.3.4" is not.
    const char* texts[] = {"1.2.3.4", "1.2.3", "1.2.3.-4", "1.2.3.4.5", "1.2.3.4 beta", "", "  7.8.9.10",
                           "1. 2.3.4", "1 .2.3.4", "+1.2.3.4", "0.0.0.0", "a.b.c.d", "1..2.3", "2147483647.0.0.1",
                           "1.2.3.4x", "-0.0.0.0", "01.002.3.4"};
    for (const char* t : texts)
        EXPECT_EQ(Quad::Parse(t).String(), ScanfOracle(t).String()) << t;
    EXPECT_EQ(Quad::Parse("1.2.3.4"), Quad(1, 2, 3, 4));
    EXPECT_EQ(Quad::Parse("1.2.3.4.5"), Quad(1, 2, 3, 4));
    EXPECT_FALSE(Quad::Parse(nullptr).IsOK());
}

TEST(Quad, ParseRefusesNumbersThatOverflow)
{
    // One above the largest int. These texts are kept from the oracle because sscanf has no
    // defined result for a number that does not fit. One such number makes all four parts invalid.
    EXPECT_EQ(Quad::Parse("2147483648.0.0.0").String(), "-1.-1.-1.-1");
    EXPECT_EQ(Quad::Parse("1.2.3.99999999999999999999").String(), "-1.-1.-1.-1");
    EXPECT_EQ(Quad::Parse("1.2.3.2147483647"), Quad(1, 2, 3, 2147483647));
}

TEST(Quad, CompareAndOperators)
{
    // The third part decides, as a number: 3 is below 10, although as text "10" would sort first.
    EXPECT_EQ(Quad::Compare(Quad(1, 2, 3, 4), Quad(1, 2, 10, 0)), -1);
    EXPECT_EQ(Quad::Compare(Quad(1, 2, 10, 0), Quad(1, 2, 3, 4)), 1);
    EXPECT_EQ(Quad::Compare(Quad(), Quad()), 0);
    EXPECT_LT(Quad::k_invalid, Quad(0, 0, 0, 0));
    EXPECT_LE(Quad(1, 1, 1, 1), Quad(1, 1, 1, 1));
    EXPECT_GE(Quad(1, 1, 1, 2), Quad(1, 1, 1, 1));
    EXPECT_GT(Quad(2, 0, 0, 0), Quad(1, 9, 9, 9));
    EXPECT_NE(Quad(1, 0, 0, 0), Quad(0, 0, 0, 1));
    EXPECT_EQ(Quad::k_invalid.String(), "-1.-1.-1.-1");

    int out[4] = {9, 9, 9, 9};
    Quad(5, 6, 7, 8).ToArray(out);
    EXPECT_EQ(Quad(out), Quad(5, 6, 7, 8));
    Quad(1, 1, 1, 1).ToArray(nullptr);
    Quad q(1, 2, 3, 4);
    q.Clear(0);
    EXPECT_EQ(q, Quad(0, 0, 0, 0));
    // The index gives access to the stored part itself, and one negative part is enough to make
    // the whole Quad invalid.
    q[3] = -2;
    EXPECT_FALSE(q.IsOK());
}

TEST(FourCC, FromTexts)
{
    struct Case {
        const char* text;
        const char chars[5];
    } cases[] = {
        {"VexT", {'V', 'e', 'x', 'T', 0}}, {"Vex", {'V', 'e', 'x', 0, 0}},
        {"", {0, 0, 0, 0, 0}},             {"Resources", {'R', 'e', 's', 'o', 0}},
    };
    // Five bytes are compared, so the zero padding of short texts and the terminator after the
    // fourth character are checked too.
    for (const Case& c : cases)
        EXPECT_EQ(std::string(FourCC(c.text).Chars(), 5), std::string(c.chars, 5)) << c.text;
    // The first character is the highest byte, so comparing the integers sorts codes in text
    // order.
    EXPECT_EQ(FourCC("Game").AsInt(), 0x47616D65u);
    EXPECT_EQ(FourCC('a', 0, 'b', 0).AsString(), "ab");
    EXPECT_EQ(FourCC("enUS").AsString(), "enUS");
}

TEST(FourCC, HighBytesInEveryPositionCompareUnsigned)
{
    for (int pos = 0; pos < 4; ++pos) {
        char c[4] = {'A', 'A', 'A', 'A'};
        c[pos] = static_cast<char>(0x80);
        FourCC high(c[0], c[1], c[2], c[3]);
        // For position 0 this is 0x41414141 + 0x3F000000 = 0x80414141. With signed characters the
        // high byte would count as negative and disturb the bytes above it.
        EXPECT_EQ(high.AsInt(), 0x41414141u + ((0x80u - 0x41u) << (8 * (3 - pos)))) << pos;
        FourCC low("AAAA");
        EXPECT_LT(low, high) << pos;
        EXPECT_FALSE(high < low) << pos;
    }
    // Sign extension would make these two equal.
    FourCC ff(static_cast<char>(0xFF), static_cast<char>(0xFF), static_cast<char>(0xFF), static_cast<char>(0x80));
    // As a signed char, 0x80 widens to 0xFFFFFF80, which is exactly the value of ff.
    EXPECT_NE(FourCC(0, 0, 0, static_cast<char>(0x80)), ff);
    EXPECT_LT(FourCC(0, 0, 0, static_cast<char>(0x80)), ff);
    EXPECT_EQ(FourCC(0, 0, 0, static_cast<char>(0x80)).AsInt(), 0x80u);
}

// The code on the left may be shorter than the text but not longer, so the comparison is not
// symmetric. A text of more than four characters does not match, even when its first four agree.
TEST(FourCC, TextEqualityIsAPrefixRule)
{
    EXPECT_TRUE(FourCC("Vex") == "VexT");
    EXPECT_FALSE(FourCC("VexT") == "Vex");
    EXPECT_TRUE(FourCC("VexT") == "VexT");
    EXPECT_TRUE(FourCC("") == "Game");
    EXPECT_FALSE(FourCC("") == "Games");
    EXPECT_FALSE(FourCC("Reso") == "Resources");
    EXPECT_FALSE(FourCC("Game") == "Gamf");
}

TEST(Component, OrderIgnoresPathAndVersion)
{
    Component a(FourCC("Vex"), FourCC("Game"), "/a", "1");
    Component b(FourCC("Vex"), FourCC("Game"), "/b", "2");
    Component c(FourCC("Vex"), FourCC("enUS"), "/a", "1");
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    // Upper-case letters come before lower-case ones: 'G' is 0x47 and 'e' is 0x65.
    EXPECT_TRUE(a < c);
    Version::Reply reply;
    reply[a] = "first";
    // Finds the entry made for a, since the two keys are equal. The text is replaced, but the map
    // keeps its first key, so the path stays "/a".
    reply[b] = "second";
    reply[c] = "locale";
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply.begin()->second, "second");
    EXPECT_EQ(reply.begin()->first.m_path, "/a");
}
