/*
 * Checks the conversions between numbers and text against fixed tables. Integers are written with
 * and without commas and in hex, then read back. The readers also get malformed and oversized
 * input, which must give a defined value. The last test covers the forms that write into a
 * caller's buffer and return null when the text does not fit.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>

#include "Shared/Numeric/Numeric.h"

namespace {

// Expected texts were produced by Python: format(n, ",") and format(n & (2**64-1), "x").
struct IntCase {
    long long value;
    const char* commified;
    const char* hex;
};
// The values lie on both sides of each new comma, such as 999 and 1000. Negative numbers appear in
// hex as 64-bit two's complement, so -1 is sixteen f digits.
const IntCase k_intCases[] = {
    {0LL, "0", "0"},
    {1LL, "1", "1"},
    {-1LL, "-1", "ffffffffffffffff"},
    {12LL, "12", "c"},
    {123LL, "123", "7b"},
    {-123LL, "-123", "ffffffffffffff85"},
    {999LL, "999", "3e7"},
    {1000LL, "1,000", "3e8"},
    {-1000LL, "-1,000", "fffffffffffffc18"},
    {1234LL, "1,234", "4d2"},
    {-1234LL, "-1,234", "fffffffffffffb2e"},
    {123456LL, "123,456", "1e240"},
    {-123456LL, "-123,456", "fffffffffffe1dc0"},
    {1234567LL, "1,234,567", "12d687"},
    {INT64_MIN, "-9,223,372,036,854,775,808", "8000000000000000"},
    {INT64_MAX, "9,223,372,036,854,775,807", "7fffffffffffffff"},
    {100000LL, "100,000", "186a0"},
    {-999999LL, "-999,999", "fffffffffff0bdc1"},
};

TEST(Numeric, IntegerTextsMatchPython)
{
    for (const IntCase& c : k_intCases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(Numeric::Commify(c.value), c.commified);
        EXPECT_EQ(Numeric::IntToHexString(c.value), c.hex);
        // Round trips through both readers.
        EXPECT_EQ(Numeric::HexStringToInt64(Numeric::IntToHexString(c.value)), c.value);
        EXPECT_EQ(Numeric::StringToInt64(Numeric::IntToString(c.value)), c.value);
    }
    EXPECT_EQ(Numeric::IntToString(INT64_MIN), "-9223372036854775808");
}

TEST(Numeric, DecimalReading)
{
    // Leading blanks and a sign are accepted, reading stops at the first character that is no
    // digit, and a text without digits gives 0.
    struct Case {
        const char* text;
        long long value64;
        int value32;
    } cases[] = {
        {"42", 42, 42},
        {"  -17xyz", -17, -17},
        {"+8", 8, 8},
        {"abc", 0, 0},
        {"", 0, 0},
        {"2147483648", 2147483648LL, INT_MAX},       // saturates instead of wrapping
        {"-2147483649", -2147483649LL, INT_MIN},
        {"99999999999999999999", INT64_MAX, INT_MAX}, // no undefined overflow
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Numeric::StringToInt64(c.text), c.value64);
        EXPECT_EQ(Numeric::StringToInt(c.text), c.value32);
        EXPECT_EQ(Numeric::StringToInt(std::string(c.text)), c.value32);
    }
    // The cast selects the pointer overload, which must take null as 0.
    EXPECT_EQ(Numeric::StringToInt(static_cast<const char*>(nullptr)), 0);
}

TEST(Numeric, HexReading)
{
    // A character that is no hex digit counts as 0 but still takes a place: "g1" is 0 * 16 + 1 =
    // 1.
    struct Case {
        const char* text;
        long long value;
    } cases[] = {
        {"1f", 31},
        {"0x1F", 31}, // the x counts as 0
        {"", 0},
        {"ffffffffffffffff", -1},
        {"FFFFFFFFFFFFFFFF", -1},
        {"g1", 1},
        {"7fffffffffffffff", INT64_MAX},
        // Beyond 16 characters only the last 16 can contribute.
        {"123ffffffffffffffff", -1},
        {"1000000000000000000000000000000000000000", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Numeric::HexStringToInt64(c.text), c.value);
        EXPECT_EQ(Numeric::HexStringToInt64(Corvenal::string(c.text)), c.value);
    }
}

TEST(Numeric, FloatTextAlwaysHasTwoDecimals)
{
    // Python: "%0.2f" % 2.005 == "2.00", "%0.2f" % 2.675 == "2.67".
    EXPECT_EQ(Numeric::FloatToString(2.005, 5), "2.00");
    // The second argument does not change the number of decimals. 2.675 is stored slightly below
    // its written value and so rounds down.
    EXPECT_EQ(Numeric::FloatToString(2.675, 0), "2.67");
    EXPECT_EQ(Numeric::FloatToString(3, 1), "3.00");
    EXPECT_EQ(Numeric::FloatToString(-0.005, 2), "-0.01");
    // 301 digits, the point and two decimals make 304.
    EXPECT_EQ(Numeric::FloatToString(1e300, 2).size(), 304u); // longer than the 100-byte buffer
}

TEST(Numeric, BufferFormsWriteOnlyWhatFits)
{
    char buf[8];
    std::memset(buf, '#', sizeof(buf));
    // The size includes the closing NUL, so five digits need 6. Success returns the buffer itself.
    EXPECT_EQ(Numeric::IntToString(12345, buf, 6), buf);
    EXPECT_STREQ(buf, "12345");

    std::memset(buf, '#', sizeof(buf));
    EXPECT_EQ(Numeric::IntToString(12345, buf, 5), nullptr);
    // A text that does not fit leaves the buffer untouched, without even a first part.
    EXPECT_EQ(std::string(buf, sizeof(buf)), std::string(sizeof(buf), '#'));

    EXPECT_EQ(Numeric::IntToHexString(255, buf, 3), buf);
    EXPECT_STREQ(buf, "ff");
    // 256 is "100" in hex and needs 4 bytes, while "ff" just fits into 3.
    EXPECT_EQ(Numeric::IntToHexString(256, buf, 3), nullptr);
    EXPECT_EQ(Numeric::FloatToString(1.5, 2, buf, 5), buf);
    EXPECT_STREQ(buf, "1.50");
    EXPECT_EQ(Numeric::FloatToString(10.5, 2, buf, 5), nullptr);
    EXPECT_EQ(Numeric::IntToString(1, nullptr, 10), nullptr);
}

} // namespace
