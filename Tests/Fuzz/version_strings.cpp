// Version texts from component files, bundles and the patch service: the
// four-part parse agrees with the C library's sscanf, prints back to itself,
// and orders consistently; codes made from text keep their prefix rules.
#include "Shared/Version/Version.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* t = text.c_str();
    Version::Quad q = Version::Quad::Parse(t);

    long parts[4] = {0, 0, 0, 0};
    int read = *t ? std::sscanf(t, "%ld.%ld.%ld.%ld", &parts[0], &parts[1], &parts[2], &parts[3]) : 0;
    bool valid = read == 4;
    for (long p : parts)
        valid = valid && p >= 0 && p <= INT_MAX;
    if (q.IsOK() != valid)
        __builtin_trap();
    if (valid) {
        for (int i = 0; i < 4; ++i)
            if (q[i] != parts[i])
                __builtin_trap();
        if (Version::Quad::Compare(Version::Quad::Parse(q.String().c_str()), q) != 0)
            __builtin_trap();
    } else if (Version::Quad::Compare(q, Version::Quad::k_invalid) != 0) {
        __builtin_trap();
    }

    // Against a second version from the same text's second half.
    Version::Quad other = Version::Quad::Parse(t + text.size() / 2);
    int ab = Version::Quad::Compare(q, other), ba = Version::Quad::Compare(other, q);
    if (ab != -ba || (ab == 0) != (q == other) || (q < other) != (ab == -1))
        __builtin_trap();

    Version::FourCC code(t);
    std::size_t n = std::strlen(t);
    Corvenal::string s = code.AsString();
    if (s.size() != (n < 4 ? n : 4) || std::memcmp(s.c_str(), t, s.size()) != 0)
        __builtin_trap();
    if ((code == t) != (n <= 4))
        __builtin_trap();
    Version::FourCC again(s);
    if (!(again == code) || again.AsInt() != code.AsInt())
        __builtin_trap();
    return 0;
}
