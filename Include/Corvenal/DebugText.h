// Text building for crash reports: bounded texts over fixed buffers and an
// abstract line writer. Nothing here touches the heap, so it can run in a
// damaged process.
#pragma once

#include <cstdint>
#include <cstdio>

namespace Corvenal::Debug {

// Writes one line; the implementation adds the line end.
class ILogWriter {
public:
    virtual ~ILogWriter() = default;
    virtual void WriteLine(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
};

// A value appended with a printf format (at most 39 characters).
struct CFormat {
    const char* m_format;
    unsigned long long m_value;
    CFormat(const char* format, unsigned long long value) : m_format(format), m_value(value) {}
};

// count spaces, then the text.
struct LPad {
    const char* m_text;
    unsigned m_count;
};

// Pads with the fill character up to the column.
struct CPadTo {
    unsigned m_column;
    char m_fill = ' ';
};

// A short text of at most N characters.
template <unsigned N>
struct Str {
    char m_text[N + 1] = {};
    Str() = default;
    explicit Str(const char* text)
    {
        unsigned i = 0;
        for (; text && text[i] && i < N; ++i)
            m_text[i] = text[i];
        m_text[i] = 0;
    }
    const char* c_str() const { return m_text; }
};

// An address in hexadecimal, pointer-sized and never cut ("0x" and 16 digits).
struct CFormatBase16 {
    uintptr_t m_value;
    explicit CFormatBase16(uintptr_t value) : m_value(value) {}
    explicit CFormatBase16(const void* value) : m_value(reinterpret_cast<uintptr_t>(value)) {}
};

// A 16-byte identifier in the usual grouped form.
struct GUID {
    uint32_t m_data1;
    uint16_t m_data2;
    uint16_t m_data3;
    uint8_t m_data4[8];
};

// A bounded text over a caller's buffer; appending beyond the end is cut.
class CString {
public:
    CString(char* buffer, unsigned size) : m_buffer(buffer), m_size(size)
    {
        if (m_size)
            m_buffer[0] = 0;
    }

    const char* c_str() const { return m_buffer; }
    unsigned Length() const { return m_length; }
    void Clear()
    {
        m_length = 0;
        if (m_size)
            m_buffer[0] = 0;
    }

    CString& operator<<(const char* text);
    CString& operator<<(char c);
    CString& operator<<(const CFormat& f);
    CString& operator<<(const LPad& p);
    CString& operator<<(const CPadTo& p);
    CString& operator<<(const CFormatBase16& v);
    CString& operator<<(const GUID& g);
    template <unsigned N>
    CString& operator<<(const Str<N>& s)
    {
        return *this << s.m_text;
    }

private:
    char* m_buffer;
    unsigned m_size;
    unsigned m_length = 0;
};

} // namespace Corvenal::Debug
