// Numbers written as text in settings, manifests and options: the decimal
// readers agree with the C library's strtoll (clamped where they clamp), the
// hexadecimal reader with strtoull on the digits it reads, and the writers'
// texts read back to the same number; buffer forms write only what fits.
#include "Corvenal/Streaming/FileManifest.h"
#include "Shared/Numeric/Numeric.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

void CheckBufferForm(const Corvenal::string& whole, char* (*form)(long long, char*, unsigned long), long long v)
{
    for (unsigned long size : {whole.size() + 1, whole.size()}) {
        std::unique_ptr<char[]> buffer(new char[size ? size : 1]);
        std::memset(buffer.get(), '?', size ? size : 1);
        char* r = form(v, buffer.get(), size);
        if (size > whole.size() ? (r != buffer.get() || whole != buffer.get()) : (r != nullptr || (size && buffer[0] != '?')))
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* t = text.c_str();

    errno = 0;
    long long peer = std::strtoll(t, nullptr, 10);
    if (Corvenal::Streaming::Manifests::ParseDecimal(t) != peer || Numeric::StringToInt64(t) != peer)
        __builtin_trap();
    int clamped = peer > INT_MAX ? INT_MAX : peer < INT_MIN ? INT_MIN : static_cast<int>(peer);
    if (Numeric::StringToInt(t) != clamped)
        __builtin_trap();

    // The hex reader takes the last 16 characters; where all are digits the
    // C library reads the same number.
    std::size_t n = std::strlen(t);
    const char* tail = t + (n > 16 ? n - 16 : 0);
    long long hex = Numeric::HexStringToInt64(t);
    if (*tail && std::strspn(tail, "0123456789abcdefABCDEF") == std::strlen(tail) &&
        static_cast<unsigned long long>(hex) != std::strtoull(tail, nullptr, 16))
        __builtin_trap();

    // Writers and readers agree for the number read and for the input's bytes.
    long long raw = 0;
    if (size > 0)
        std::memcpy(&raw, data, size < sizeof raw ? size : sizeof raw);
    for (long long v : {peer, raw}) {
        Corvenal::string dec = Numeric::IntToString(v);
        if (Numeric::StringToInt64(dec) != v || Corvenal::Streaming::Manifests::ParseDecimal(dec.c_str()) != v)
            __builtin_trap();
        Corvenal::string hexText = Numeric::IntToHexString(v);
        if (Numeric::HexStringToInt64(hexText) != v)
            __builtin_trap();
        Corvenal::string commas = Numeric::Commify(v), plain;
        for (char c : commas)
            if (c != ',')
                plain.push_back(c);
        if (plain != dec || (commas.size() > 1 && (commas[0] == ',' || commas.back() == ',' || commas.compare(0, 2, "-,") == 0)))
            __builtin_trap();
        CheckBufferForm(dec, [](long long x, char* b, unsigned long s) { return Numeric::IntToString(x, b, s); }, v);
        CheckBufferForm(hexText, [](long long x, char* b, unsigned long s) { return Numeric::IntToHexString(x, b, s); },
                        v);
    }
    Corvenal::Streaming::Manifests::ParseTimeOfDay(t);
    return 0;
}
