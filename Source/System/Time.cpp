/*
 * Timestamps here are signed nanosecond counts from an epoch k_unixTo2000Seconds after the Unix
 * one, and the code converts them to and from calendar fields, Unix seconds, Win32 file times and
 * HTTP dates. The current time is not read from the wall clock on each call: the first use pairs
 * one wall-clock reading with one monotonic reading, and later timestamps add the ticks elapsed
 * since. Calendar output passes through ToUnixTime and so is limited to int seconds. The counters
 * such as Milliseconds read the monotonic clock directly and have no tie to the calendar.
 */
#include "Corvenal/Time.h"

#include "Corvenal/String.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/time.h>

namespace System_Time {

namespace {

// The monotonic clock counts nanoseconds, so a tick is one nanosecond.
constexpr double k_nsPerTick = 1.0;

// absBegin and gmBegin describe the same moment on two clocks, so a later tick count becomes a
// timestamp as gmBegin plus the scaled ticks since absBegin.
struct TimeBase {
    unsigned long long absBegin;
    long long gmBegin;
    double nsPerTick, usPerTick, msPerTick, sPerTick;
    unsigned long long ticksPerSecond;
};

unsigned long long ReadTicks()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<unsigned long long>(ts.tv_sec) * 1000000000ull + static_cast<unsigned long long>(ts.tv_nsec);
}

TimeBase MakeBase()
{
    TimeBase b;
    // The two clocks are read back to back because any delay between the readings stays in the
    // results of GetTimestamp as a constant error.
    b.absBegin = ReadTicks();
    timeval tv;
    gettimeofday(&tv, nullptr);
    b.gmBegin = static_cast<long long>(tv.tv_sec) * 1000000000LL - Corvenal::Time::k_unixTo2000Seconds * 1000000000LL +
                static_cast<long long>(tv.tv_usec) * 1000LL;
    b.nsPerTick = k_nsPerTick;
    b.usPerTick = b.nsPerTick * 0.001;
    b.msPerTick = b.nsPerTick * 1e-6;
    b.sPerTick = b.nsPerTick * 1e-9;
    b.ticksPerSecond = static_cast<unsigned long long>(1e9 / b.nsPerTick);
    return b;
}

// Built once, on the first use of any clock.
const TimeBase& Base()
{
    // Initialisation of a local static is thread-safe, so threads racing on the first call all get
    // the same pair of readings.
    static const TimeBase base = MakeBase();
    return base;
}

// The product is formed in double, which holds 53 bits exactly. Tick counts above 2^53, about 104
// days in nanoseconds, are therefore rounded even when the scale is 1.0.
unsigned long long Scale(unsigned long long ticks, double scale)
{
    return static_cast<unsigned long long>(static_cast<double>(ticks) * scale);
}

} // namespace

// Takes the clock pair now, so that its cost and its moment do not depend on which clock function
// is called first.
void TimeInit() { (void)Base(); }

// The local broken-down time read back as UTC gives the offset directly, and stays
// right across a year boundary.
long long LocalOffset(long long unixSeconds)
{
    // In a zone two hours ahead, 12:00 UTC breaks down to 14:00 local. Read back as UTC that is
    // 7200 seconds more, which is returned as 7200000000000 nanoseconds.
    time_t now = static_cast<time_t>(unixSeconds);
    tm local{};
    localtime_r(&now, &local);
    return (static_cast<long long>(timegm(&local)) - unixSeconds) * 1000000000LL;
}

} // namespace System_Time

namespace Corvenal::Time {

using System_Time::Base;

namespace {

constexpr long long k_nsPerSecond = 1000000000LL;
constexpr long long k_unixTo2000Ns = k_unixTo2000Seconds * k_nsPerSecond;

const char* const k_weekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const k_months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Built-in division truncates toward zero, which would put times just before the epoch in the
// wrong second. For a = -1 and b = 1000000000 the quotient is 0 with a remainder and differing
// signs, so the result is -1.
long long FloorDiv(long long a, long long b)
{
    long long q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

} // namespace

long long GetTimestamp()
{
    // Base() has to be called before ReadTicks(). On the very first call the base would otherwise
    // be taken after the tick reading, and the unsigned difference would wrap.
    const auto& b = Base();
    return b.gmBegin + static_cast<long long>(System_Time::Scale(System_Time::ReadTicks() - b.absBegin, b.nsPerTick));
}

// The cast keeps the low 32 bits, so this count wraps to zero about every 49.7 days.
unsigned Milliseconds() { return static_cast<unsigned>(System_Time::Scale(System_Time::ReadTicks(), Base().msPerTick)); }
unsigned Seconds() { return static_cast<unsigned>(System_Time::Scale(System_Time::ReadTicks(), Base().sPerTick)); }
unsigned long long Microseconds() { return System_Time::Scale(System_Time::ReadTicks(), Base().usPerTick); }
unsigned long long Nanoseconds() { return System_Time::Scale(System_Time::ReadTicks(), Base().nsPerTick); }
unsigned long long GetCycle() { return System_Time::ReadTicks(); }
long long GetCycleRate() { return static_cast<long long>(Base().ticksPerSecond); }
unsigned long long CyclesToNanoseconds(unsigned long long cycles) { return System_Time::Scale(cycles, Base().nsPerTick); }

unsigned GetTimeElapsed(unsigned start, unsigned end) { return start <= end ? end - start : end - start - 1; }

// Weekday and yearday take part in the comparison although MakeTime ignores them, so two records
// that yield the same timestamp can still be unequal.
bool operator==(const TimeRec& a, const TimeRec& b)
{
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
           a.second == b.second && a.nanosecond == b.nanosecond && a.weekday == b.weekday && a.yearday == b.yearday;
}

void BreakTime(long long t, TimeRec& out)
{
    time_t seconds = ToUnixTime(t);
    tm parts{};
    gmtime_r(&seconds, &parts);
    out.year = parts.tm_year + 1900;
    out.month = parts.tm_mon + 1;
    out.day = parts.tm_mday;
    out.hour = parts.tm_hour;
    out.minute = parts.tm_min;
    out.second = parts.tm_sec;
    // The epoch offset is a whole number of seconds, so the fraction can be taken from t itself.
    // For t = -1 the remainder is -1 and becomes 999999999, the last nanosecond of the second
    // before the epoch.
    long long ns = t % k_nsPerSecond;
    out.nanosecond = static_cast<int32_t>(ns < 0 ? ns + k_nsPerSecond : ns);
    out.weekday = parts.tm_wday;
    out.yearday = parts.tm_yday;
}

// Weekday and yearday are not read. timegm normalises the other fields, so day 31 of month 4 comes
// out as the first of May.
long long MakeTime(TimeRec& rec)
{
    tm parts{};
    // Signed overflow would be undefined, so the shifts to tm's base year and zero-based month are
    // checked. A year of INT_MIN ends at LLONG_MIN.
    if (__builtin_sub_overflow(rec.year, 1900, &parts.tm_year) || __builtin_sub_overflow(rec.month, 1, &parts.tm_mon))
        return rec.year < 0 || rec.month < 0 ? LLONG_MIN : LLONG_MAX;
    parts.tm_mday = rec.day;
    parts.tm_hour = rec.hour;
    parts.tm_min = rec.minute;
    parts.tm_sec = rec.second;
    long long seconds = timegm(&parts);
    // Dates far outside the timestamp's range saturate rather than wrap.
    long long ns;
    // Each step works on the result of the one before, and the first overflow ends the chain.
    // 10000000000 seconds would need 10^19 nanoseconds, above the limit of about 9.22 * 10^18, so
    // the result is LLONG_MAX.
    if (__builtin_mul_overflow(seconds, k_nsPerSecond, &ns) ||
        __builtin_sub_overflow(ns, k_unixTo2000Ns, &ns) || __builtin_add_overflow(ns, rec.nanosecond, &ns))
        return seconds < 0 ? LLONG_MIN : LLONG_MAX;
    return ns;
}

// The offset applied is the one in force now, not the one in force at t. UTCBias undoes this
// exactly as long as the offset does not change between the two calls.
long long LocalBias(long long t) { return t + System_Time::LocalOffset(time(nullptr)); }
long long UTCBias(long long t) { return t - System_Time::LocalOffset(time(nullptr)); }

long long FromUnixTime(int s) { return static_cast<long long>(s) * k_nsPerSecond - k_unixTo2000Ns; }

// Narrows to int seconds by clamping at both ends and drops the part below a second. An overflow
// in the addition counts as a time past the upper end.
int ToUnixTime(long long t)
{
    long long shifted;
    if (__builtin_add_overflow(t, k_unixTo2000Ns, &shifted))
        return INT_MAX;
    long long s = shifted / k_nsPerSecond;
    if (s < INT_MIN)
        return INT_MIN;
    if (s > INT_MAX)
        return INT_MAX;
    return static_cast<int>(s);
}

// Dividing before adding the offset keeps the sum far from overflow for every t. ToUnixTime adds
// first and has to check.
long long ToUnixTime64(long long t) { return FloorDiv(t, k_nsPerSecond) + k_unixTo2000Seconds; }

long long FromUnixTime64(long long s)
{
    long long ns;
    if (__builtin_mul_overflow(s, k_nsPerSecond, &ns))
        return s < 0 ? LLONG_MIN : LLONG_MAX;
    // The limit is moved to the other side of the comparison because ns - k_unixTo2000Ns could
    // itself overflow.
    if (ns < LLONG_MIN + k_unixTo2000Ns)
        return LLONG_MIN;
    return ns - k_unixTo2000Ns;
}

// File times count units of 100 nanoseconds. Flooring puts t = -1 in the unit before the epoch
// rather than in the epoch's own unit.
long long ToWin32FileTime(long long t) { return FloorDiv(t, 100) + k_win32To2000; }

long long FromWin32FileTime(unsigned long long ft)
{
    // The difference as a signed value; a file time far beyond 2^63 saturates.
    unsigned long long base = static_cast<unsigned long long>(k_win32To2000);
    long long diff;
    // The smaller value is taken from the larger in each branch, so the unsigned subtraction
    // cannot wrap. In the second branch the difference is at most base, which came from a signed
    // value, so the negation fits.
    if (ft >= base) {
        unsigned long long d = ft - base;
        if (d > static_cast<unsigned long long>(LLONG_MAX))
            return LLONG_MAX;
        diff = static_cast<long long>(d);
    } else {
        diff = -static_cast<long long>(base - ft);
    }
    long long ns;
    if (__builtin_mul_overflow(diff, 100LL, &ns))
        return diff < 0 ? LLONG_MIN : LLONG_MAX;
    return ns;
}

int ToHTTPDate(long long t, char* buf, int size)
{
    if (!buf || size <= 0)
        return 0;
    TimeRec r;
    BreakTime(t, r);
    // The table indexes stay in range because BreakTime fills weekday with 0 to 6 and month with 1
    // to 12. Fixed tables keep the names English whatever the locale.
    return String::Format(buf, static_cast<unsigned>(size), "%s, %02d %s %04d %02d:%02d:%02d GMT", k_weekdays[r.weekday],
                          r.day, k_months[r.month - 1], r.year, r.hour, r.minute, r.second);
}

namespace {

// Reads the fields of an HTTP date without looking past its terminator.
struct DateText {
    const char* text;
    size_t length;

    // An offset past the end yields the terminator, so a short text reads as an empty field:
    // Number gives 0 and Month gives -1.
    const char* At(size_t offset) const { return offset < length ? text + offset : text + length; }
    // Like atoi, but an out-of-range number clamps instead of being undefined.
    int Number(size_t offset) const
    {
        long v = std::strtol(At(offset), nullptr, 10);
        return v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : static_cast<int>(v);
    }
    int Month(size_t offset) const
    {
        const char* p = At(offset);
        if (std::strlen(p) < 3)
            return -1;
        for (int m = 0; m < 12; ++m)
            if (strncasecmp(p, k_months[m], 3) == 0)
                return m + 1;
        return -1;
    }
    int Year(size_t offset) const
    {
        int year = Number(offset);
        const char* p = At(offset);
        // A third character that is not a digit marks a two-digit year: "94 " becomes 1994, 68
        // becomes 2068 and 69 becomes 1969. Leading spaces can hide a long number from this test,
        // so the sum is guarded against overflow.
        if (std::strlen(p) < 3 || !std::isdigit(static_cast<unsigned char>(p[2])))
            year = year > INT_MAX - 2000 ? INT_MAX : year + (year < 69 ? 2000 : 1900);
        return year;
    }
};

} // namespace

// Null, text under four characters and an unrecognised layout all return 0, which is also the
// timestamp of the epoch itself. The weekday name and the zone are not checked.
long long FromHTTPDate(const char* text)
{
    if (!text)
        return 0;
    DateText d{text, std::strlen(text)};
    if (d.length < 4)
        return 0;
    size_t day, month, year, time;
    if (text[3] == ',') { // RFC 1123: "Sun, 06 Nov 1994 08:49:37 GMT"
        day = 5, month = 8, year = 12, time = 17;
    } else if (text[3] == ' ') { // asctime: "Sun Nov  6 08:49:37 1994"
        month = 4, day = 8, time = 11, year = 20;
    } else { // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; 24 characters from the comma on
        const char* comma = std::strchr(text, ',');
        if (!comma || std::strlen(comma) != 24)
            return 0;
        // The fixed tail length is what makes these offsets valid for a weekday name of any
        // length. "Sunday," has its comma at 6, so the day is at 8, the month at 11, the year at
        // 15 and the time at 18.
        size_t c = static_cast<size_t>(comma - text);
        day = c + 2, month = c + 5, year = c + 9, time = c + 12;
    }
    TimeRec r{};
    r.day = d.Number(day);
    r.month = d.Month(month);
    r.year = d.Year(year);
    r.hour = d.Number(time);
    r.minute = d.Number(time + 3);
    r.second = d.Number(time + 6);
    return MakeTime(r);
}

unsigned Random32()
{
    // One unguarded state; racing callers may see the same number, which is harmless.
    static unsigned s_state;
    static bool s_seeded;
    // Relaxed atomics make the racing accesses well defined but give no ordering between the state
    // and the seeded flag.
    unsigned state = __atomic_load_n(&s_state, __ATOMIC_RELAXED);
    if (!__atomic_load_n(&s_seeded, __ATOMIC_RELAXED)) {
        state = Milliseconds();
        __atomic_store_n(&s_seeded, true, __ATOMIC_RELAXED);
    }
    // Each call advances a linear congruential generator twice and joins the upper halves of both
    // results, because the low bits of such a generator repeat after short periods. The arithmetic
    // wraps modulo 2^32 by design.
    unsigned first = state * 1103515245u + 12345u;
    unsigned second = first * 1103515245u + 12345u;
    __atomic_store_n(&s_state, second, __ATOMIC_RELAXED);
    return (first & 0xffff0000u) | (second >> 16);
}

} // namespace Corvenal::Time
