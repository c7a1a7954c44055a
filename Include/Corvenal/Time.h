// Clocks and calendar conversions.
// A timestamp is a signed count of nanoseconds since 2000-01-01 00:00:00 UTC;
// the counters (Milliseconds ... Nanoseconds) run from the host's boot.
#pragma once

#include <cstdint>

namespace Corvenal::Time {

// Broken-down UTC time.
struct TimeRec {
    int32_t year;       // full year, e.g. 2012
    int32_t month;      // 1-12
    int32_t day;        // 1-31
    int32_t hour;       // 0-23
    int32_t minute;
    int32_t second;
    int32_t nanosecond; // 0-999999999
    int32_t weekday;    // 0 = Sunday
    int32_t yearday;    // 0-365
};

bool operator==(const TimeRec& a, const TimeRec& b);

constexpr long long k_unixTo2000Seconds = 946684800LL;
constexpr long long k_win32To2000 = 125911584000000000LL; // 100-ns units from 1601 to 2000

long long GetTimestamp();
unsigned Milliseconds();
unsigned Seconds();
unsigned long long Microseconds();
unsigned long long Nanoseconds();
unsigned long long GetCycle();
long long GetCycleRate();
unsigned long long CyclesToNanoseconds(unsigned long long cycles);
// Wrapping difference; start > end counts as one wrap minus one.
unsigned GetTimeElapsed(unsigned start, unsigned end);

void BreakTime(long long t, TimeRec& out);
long long MakeTime(TimeRec& rec);
long long LocalBias(long long t);
long long UTCBias(long long t);

long long FromUnixTime(int s);
int ToUnixTime(long long t);
long long ToUnixTime64(long long t);
long long FromUnixTime64(long long s);
long long ToWin32FileTime(long long t);
long long FromWin32FileTime(unsigned long long ft);
int ToHTTPDate(long long t, char* buf, int size);
long long FromHTTPDate(const char* text);

unsigned Random32();

} // namespace Corvenal::Time

namespace System_Time {
void TimeInit();
// Local time minus UTC at the given Unix second, in nanoseconds.
long long LocalOffset(long long unixSeconds);
} // namespace System_Time
