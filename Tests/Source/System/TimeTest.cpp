#include "Corvenal/Time.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>

using namespace Corvenal::Time;

namespace {

constexpr long long kNs = 1000000000LL;

// Sets TZ for one scope.
struct ScopedTZ {
    std::string old;
    bool had;
    explicit ScopedTZ(const char* tz)
    {
        const char* o = getenv("TZ");
        had = o != nullptr;
        if (had)
            old = o;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTZ()
    {
        if (had)
            setenv("TZ", old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

} // namespace

TEST(Time, CalendarAndConversions)
{
    TimeRec r;
    BreakTime(0, r);
    EXPECT_EQ(r, (TimeRec{2000, 1, 1, 0, 0, 0, 0, 6, 0}));
    EXPECT_EQ(MakeTime(r), 0);
    BreakTime(-1, r);
    EXPECT_EQ(r, (TimeRec{1999, 12, 31, 23, 59, 59, 999999999, 5, 364}));
    // The last day of a leap year is day 365; the weekday ignores what MakeTime is given.
    TimeRec leap{2012, 12, 31, 12, 30, 15, 7, 0, 0};
    long long t = MakeTime(leap);
    BreakTime(t, r);
    EXPECT_EQ(r, (TimeRec{2012, 12, 31, 12, 30, 15, 7, 1, 365}));

    EXPECT_EQ(ToUnixTime(0), 946684800);
    EXPECT_EQ(FromUnixTime(946684800), 0);
    EXPECT_EQ(ToUnixTime(-1), 946684799);  // truncates toward zero from 1970
    EXPECT_EQ(ToUnixTime(-946684800500000000LL), 0);
    EXPECT_EQ(ToUnixTime64(-1), 946684799); // floors
    EXPECT_EQ(ToUnixTime(LLONG_MAX), INT_MAX);
    EXPECT_EQ(ToUnixTime(LLONG_MIN), INT_MIN);
    EXPECT_EQ(FromUnixTime64(LLONG_MAX / 2), LLONG_MAX);
    EXPECT_EQ(FromUnixTime64(LLONG_MIN / 2), LLONG_MIN);
    EXPECT_EQ(FromUnixTime64(0), -946684800LL * kNs);

    // File times: 1970 is 116444736000000000 units of 100 ns after 1601.
    EXPECT_EQ(ToWin32FileTime(FromUnixTime(0)), 116444736000000000LL);
    EXPECT_EQ(ToWin32FileTime(0), 125911584000000000LL);
    EXPECT_EQ(ToWin32FileTime(-1), 125911583999999999LL);
    EXPECT_EQ(FromWin32FileTime(116444736000000000ULL), FromUnixTime(0));
    EXPECT_EQ(FromWin32FileTime(0), LLONG_MIN); // 1601 lies before the timestamp's range
    EXPECT_EQ(FromWin32FileTime(~0ULL), LLONG_MAX);

    EXPECT_EQ(GetTimeElapsed(5, 10), 5u);
    EXPECT_EQ(GetTimeElapsed(10, 5), 4294967290u);
}

TEST(Time, HttpDatesAgreeWithCurl)
{
    // Every text here parses to the same second under libcurl's parser.
    const char* dates[] = {
        "Sun, 06 Nov 1994 08:49:37 GMT",    "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
        "Thu, 01 Jan 1970 00:00:00 GMT",    "Sat, 01 Jan 2000 00:00:00 GMT",  "Fri, 31 Dec 1999 23:59:59 GMT",
        "Wed Feb 29 12:00:00 2012",         "Tue, 19 Jan 2038 03:14:07 GMT",  "Monday, 31-Dec-68 23:59:59 GMT",
        "Sun, 06 nov 1994 08:49:37 GMT",    "Thursday, 15-Aug-02 11:22:33 GMT", "Mon Dec 31 23:59:59 2012",
    };
    for (const char* d : dates) {
        SCOPED_TRACE(d);
        time_t peer = curl_getdate(d, nullptr);
        ASSERT_NE(peer, -1);
        long long t = FromHTTPDate(d);
        EXPECT_EQ(t, FromUnixTime64(peer));
        // Written back in the RFC 1123 layout, curl reads the same second
        // (up to 2038, where the broken-down time is clamped).
        if (peer > INT_MAX)
            continue;
        char text[64];
        ASSERT_EQ(ToHTTPDate(t, text, sizeof text), 29);
        EXPECT_EQ(curl_getdate(text, nullptr), peer);
    }
    char text[64];
    ToHTTPDate(FromUnixTime(784111777), text, sizeof text);
    EXPECT_STREQ(text, "Sun, 06 Nov 1994 08:49:37 GMT");
    ToHTTPDate(0, text, 8); // bounded
    EXPECT_STREQ(text, "Sat, 01");
    EXPECT_EQ(ToHTTPDate(0, nullptr, 64), 0);
}

TEST(Time, MalformedHttpDates)
{
    // Texts that fit none of the layouts give 0; curl rejects them too.
    for (const char* d : {"", "abc", "garbage", "1234567890", "x,y"}) {
        SCOPED_TRACE(d);
        EXPECT_EQ(FromHTTPDate(d), 0);
        EXPECT_EQ(curl_getdate(d, nullptr), -1);
    }
    EXPECT_EQ(FromHTTPDate(nullptr), 0);
    EXPECT_EQ(FromHTTPDate("Sunday 06-Nov-94 08:49:37 GMT"), 0); // no comma: curl is more lenient
    // One character too many or too few after the comma is not the RFC 850 layout.
    EXPECT_EQ(FromHTTPDate("Sunday, 06-Nov-94 08:49:37 GMTX"), 0);
    EXPECT_EQ(FromHTTPDate("Sunday, 06-Nov-94 08:49:37 GM"), 0);
    // Truncated and oversized fields stay inside the text and do not overflow.
    for (const char* d : {"Sun, 06 Nov", "Sun ", "Sun, 06 Nov 99999999999999999999 08:49:37 GMT",
                          "Sun, 99999999999 Nov -2147483648 99:99:99 GMT", "Sun Xyz  6 08:49:37 \t\t9999999999"})
        FromHTTPDate(d);
    // An unknown month reads as month -1 (November of the year before).
    EXPECT_EQ(FromHTTPDate("Sun, 06 Foo 1994 08:49:37 GMT"), FromHTTPDate("Sun, 06 Nov 1993 08:49:37 GMT"));
}

TEST(Time, LocalBiasAcrossTheYearEnd)
{
    ScopedTZ tz("XYZ-5");
    // 2012-12-31 23:00 UTC is already 2013 in local time; the offset is still five hours.
    EXPECT_EQ(System_Time::LocalOffset(1356994800), 5 * 3600 * kNs);
    EXPECT_EQ(System_Time::LocalOffset(0), 5 * 3600 * kNs);
    EXPECT_EQ(LocalBias(100), 100 + 5 * 3600 * kNs);
    EXPECT_EQ(UTCBias(100), 100 - 5 * 3600 * kNs);
}

TEST(Time, Clocks)
{
    unsigned long long ns1 = Nanoseconds();
    unsigned ms = Milliseconds();
    unsigned long long us = Microseconds();
    unsigned long long ns2 = Nanoseconds();
    EXPECT_LE(ns1, ns2);
    EXPECT_LE(ns1 / 1000, us);
    EXPECT_LE(us, ns2 / 1000);
    EXPECT_LE(ms - static_cast<unsigned>(ns1 / 1000000), static_cast<unsigned>(ns2 / 1000000 - ns1 / 1000000));
    EXPECT_EQ(GetCycleRate(), 1000000000LL);
    EXPECT_EQ(CyclesToNanoseconds(12345), 12345u);
    // The timestamp follows the wall clock it started from.
    long long now = static_cast<long long>(time(nullptr)) - 946684800LL;
    EXPECT_NEAR(static_cast<double>(GetTimestamp() / kNs), static_cast<double>(now), 2.0);
    EXPECT_NE(Random32(), Random32());
}
