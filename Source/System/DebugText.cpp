/*
 * Appends text, padding and formatted values to a fixed-size buffer, keeping it terminated and
 * dropping what doesn't fit. The formatting operators write to a local array first and pass it to
 * the text operator, which checks the bounds; each returns the stream, so calls can be chained.
 */
#include "Corvenal/DebugText.h"

#include "Corvenal/String.h"

namespace Corvenal::Debug {

CString& CString::operator<<(const char* text)
{
    if (!text || m_size == 0)
        return *this;
    while (*text && m_length + 1 < m_size)
        m_buffer[m_length++] = *text++;
    m_buffer[m_length] = 0;
    return *this;
}

CString& CString::operator<<(char c)
{
    if (m_length + 1 < m_size) {
        m_buffer[m_length++] = c;
        m_buffer[m_length] = 0;
    }
    return *this;
}

CString& CString::operator<<(const CFormat& f)
{
    char text[40];
    String::Format(text, sizeof(text), f.m_format, f.m_value);
    return *this << text;
}

CString& CString::operator<<(const LPad& p)
{
    // m_count is a number of spaces, not a width: the length of the text doesn't reduce it.
    for (unsigned i = 0; i < p.m_count; ++i)
        *this << ' ';
    return *this << p.m_text;
}

CString& CString::operator<<(const CPadTo& p)
{
    // Columns count from the start of the buffer: at length 5, column 8 adds three fills. The
    // second test ends the loop when the buffer is full.
    while (m_length < p.m_column && m_length + 1 < m_size)
        *this << p.m_fill;
    return *this;
}

CString& CString::operator<<(const CFormatBase16& v)
{
    char text[24];
    String::Format(text, sizeof(text), "0x%016lx", static_cast<unsigned long>(v.m_value));
    return *this << text;
}

CString& CString::operator<<(const GUID& g)
{
    char text[40];
    String::Format(text, sizeof(text), "{%08x-%04x-%04x-%02x%02x%02x%02x%02x%02x%02x%02x}", g.m_data1, g.m_data2,
                   g.m_data3, g.m_data4[0], g.m_data4[1], g.m_data4[2], g.m_data4[3], g.m_data4[4], g.m_data4[5],
                   g.m_data4[6], g.m_data4[7]);
    return *this << text;
}

} // namespace Corvenal::Debug
