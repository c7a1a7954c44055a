/*
 * Turns numbers into text and back. The parsers bring string arguments down to the C-string forms,
 * where null reads as 0. In the other direction one printf helper formats into a core string, and
 * the buffer forms build that string first and then copy it only if it fits whole.
 */
#include "Shared/Numeric/Numeric.h"

#include <cstdarg>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Corvenal/Util/Digest.h"

namespace Numeric {

// strtol rather than atoi: atoi is undefined on overflow.
int StringToInt(const char* text)
{
    if (!text)
        return 0;
    // Parsed wide and then clamped: "3000000000" gives 2147483647. strtoll itself stops at the
    // 64-bit limits, so longer numbers clamp as well.
    long long v = std::strtoll(text, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}
int StringToInt(const std::string& text) { return StringToInt(text.c_str()); }
int StringToInt(const Corvenal::string& text) { return StringToInt(text.c_str()); }

long long StringToInt64(const char* text) { return text ? std::strtoll(text, nullptr, 10) : 0; }
long long StringToInt64(const std::string& text) { return StringToInt64(text.c_str()); }
long long StringToInt64(const Corvenal::string& text) { return StringToInt64(text.c_str()); }

long long HexStringToInt64(const char* text)
{
    if (!text)
        return 0;
    std::size_t len = std::strlen(text);
    // Shifting by 64 or more is undefined; such digits could not contribute anyway.
    std::size_t first = len > 16 ? len - 16 : 0;
    // Unsigned, so that shifting into the top bit is well defined. "1F" goes 0, 1, 1 * 16 + 15 =
    // 31; sixteen F digits come back as -1.
    uint64_t value = 0;
    for (std::size_t i = first; i < len; ++i)
        value = (value << 4) | uint64_t(Corvenal::Util::xtoi(text[i]) & 0xF);
    return static_cast<long long>(value);
}
long long HexStringToInt64(const std::string& text) { return HexStringToInt64(text.c_str()); }
long long HexStringToInt64(const Corvenal::string& text) { return HexStringToInt64(text.c_str()); }

namespace {

Corvenal::string Printed(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
Corvenal::string Printed(const char* fmt, ...)
{
    char buf[100];
    va_list args;
    va_start(args, fmt);
    // The result is the full length without the terminator even when the text was cut, so 99 fits
    // and 100 does not.
    int n = std::vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    if (n < 0)
        return {};
    if (static_cast<std::size_t>(n) < sizeof(buf))
        return Corvenal::string(buf, static_cast<std::size_t>(n));
    // Only huge doubles need more than 100 bytes.
    Corvenal::string out(static_cast<std::size_t>(n), '\0');
    // The first pass used up the arguments, so they are started again.
    va_start(args, fmt);
    std::vsnprintf(out.data(), out.size() + 1, fmt, args);
    va_end(args);
    return out;
}

char* CopyIfFits(const Corvenal::string& text, char* buffer, unsigned long size)
{
    // The terminator counts: "1234" needs 5 bytes.
    if (!buffer || text.size() + 1 > size)
        return nullptr;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return buffer;
}

} // namespace

Corvenal::string IntToString(long long value) { return Printed("%lld", value); }
// Negative values print as two's complement: -1 gives sixteen f digits.
Corvenal::string IntToHexString(long long value) { return Printed("%llx", static_cast<unsigned long long>(value)); }
Corvenal::string FloatToString(double value, int) { return Printed("%0.2f", value); }

Corvenal::string Commify(long long value)
{
    Corvenal::string digits = IntToString(value);
    // The sign is set aside, or -123 would become "-,123".
    std::size_t start = (!digits.empty() && digits[0] == '-') ? 1 : 0;
    Corvenal::string out(digits, 0, start);
    std::size_t count = digits.size() - start;
    for (std::size_t i = 0; i < count; ++i) {
        // A comma goes in where a multiple of three digits remains: of 7 digits, before indexes 1
        // and 4.
        if (i > 0 && (count - i) % 3 == 0)
            out += ',';
        out += digits[start + i];
    }
    return out;
}

char* IntToString(long long value, char* buffer, unsigned long size)
{
    return CopyIfFits(IntToString(value), buffer, size);
}
char* IntToHexString(long long value, char* buffer, unsigned long size)
{
    return CopyIfFits(IntToHexString(value), buffer, size);
}
char* FloatToString(double value, int count, char* buffer, unsigned long size)
{
    return CopyIfFits(FloatToString(value, count), buffer, size);
}

} // namespace Numeric
