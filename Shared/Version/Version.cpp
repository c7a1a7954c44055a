/*
 * Implements four-part version numbers and four-character codes as plain values. Text becomes a
 * Quad through ScanVersionNumbers, and Parse turns down whatever is not four non-negative numbers
 * by returning the invalid value. Codes are packed into one integer, on which equality and
 * ordering between codes rest.
 */
#include "Shared/Version/Version.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Version {

constinit const Quad Quad::k_invalid{};

void Quad::ToArray(int* out) const
{
    if (!out)
        return;
    for (int i = 0; i < 4; ++i)
        out[i] = m_parts[i];
}

int Quad::Compare(const Quad& a, const Quad& b)
{
    for (int i = 0; i < 4; ++i) {
        if (a.m_parts[i] != b.m_parts[i])
            return a.m_parts[i] < b.m_parts[i] ? -1 : 1;
    }
    return 0;
}

int ScanVersionNumbers(const char* text, int* parts)
{
    if (!text)
        return 0;
    const char* p = text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (*p != '.')
                return i;
            ++p;
        }
        // strtol skips leading blanks and takes a sign, as "%d" does.
        char* end = nullptr;
        // strtol reports overflow through errno but does not clear it, so an old ERANGE would
        // reject a good number.
        errno = 0;
        long value = std::strtol(p, &end, 10);
        if (end == p || errno == ERANGE || value < INT_MIN || value > INT_MAX)
            return i;
        parts[i] = static_cast<int>(value);
        p = end;
    }
    return 4;
}

Quad Quad::Parse(const char* text)
{
    if (!text || !*text)
        return Quad();
    Quad q;
    // "1.2.3" stops at three, and "1.-2.3.4" reads four but fails IsOK. Text after the fourth
    // number is ignored.
    if (ScanVersionNumbers(text, q.m_parts) != 4 || !q.IsOK())
        return Quad();
    return q;
}

Corvenal::string Quad::String() const
{
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%d.%d.%d.%d", m_parts[0], m_parts[1], m_parts[2], m_parts[3]);
    return Corvenal::string(buf);
}

FourCC::FourCC(const char* text) : m_code{}
{
    for (int i = 0; i < 4 && text && text[i]; ++i)
        m_code[i] = text[i];
}

uint32_t FourCC::AsInt() const
{
    // Without uint8_t a negative char would spread its sign bits over the other bytes. "Vex" gives
    // 0x56657800.
    auto u = [this](int i) { return uint32_t(uint8_t(m_code[i])); };
    return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

Corvenal::string FourCC::AsString() const
{
    Corvenal::string s;
    for (int i = 0; i < 4; ++i) {
        if (m_code[i])
            s.push_back(m_code[i]);
    }
    return s;
}

bool FourCC::operator==(const char* text) const
{
    if (!text || std::strlen(text) > 4)
        return false;
    for (int i = 0; i < 4 && m_code[i]; ++i) {
        if (m_code[i] != text[i])
            return false;
    }
    return true;
}

} // namespace Version
