// Lenient conversion between UTF-8 (the application's text) and UTF-16.
//
// A negative input length means "up to the terminator"; input counts are in
// units of the input (bytes or 16-bit units). Decoding never reads past the
// given length or past a NUL byte: a NUL inside a multi-byte sequence ends that
// sequence as U+FFFD and is then the terminator.
#pragma once

#include "Corvenal/Util/Buffer.h"

namespace Corvenal::Unicode {

// 0: the terminator was converted and stored.
// 1: dst filled up first (nothing terminates dst then).
// -1: the input ended without a terminator.
// -n: a sequence of n bytes was cut off by the end of the input.
int ConvertUTF8to16(unsigned short* dst, unsigned dstUnits, const char* src, int srcBytes, unsigned* unitsWritten,
                    unsigned* bytesRead);

// 0: the terminator was stored. -1: the input ended (also inside a surrogate
// pair). n > 0: a character of n bytes did not fit; 1 therefore means dst is
// full, whether the next character or the terminator did not fit.
int ConvertUTF16to8(char* dst, unsigned dstBytes, const unsigned short* src, int srcUnits, unsigned* bytesWritten,
                    unsigned* unitsRead);

// Output units the conversion needs, terminator included; -1 when the input
// ends without a terminator (or is null or empty), -n for a cut-off sequence.
int ConvertUTF8to16Len(const char* src, int srcBytes, unsigned* bytesRead);
int ConvertUTF16to8Len(const unsigned short* src, int srcUnits, unsigned* unitsRead);

// Decodes the character at *p and advances *p past it. 0 at the terminator (no
// advance); U+FFFD when a following byte is not a continuation byte.
unsigned GetCodepointFromUTF8(const char** p);

// One character's UTF-8 bytes followed by a terminator.
struct UTF8Char {
    char bytes[8];
    operator const char*() const { return bytes; }
};
UTF8Char GetUTF8FromCodepoint(unsigned codepoint);

} // namespace Corvenal::Unicode

namespace Corvenal {

// Native names are the application's UTF-8 text, copied unchanged.
class StringConversion_Passthrough {
public:
    using NativeChar = char;

    // 0 when the whole text fit, 1 when it was cut; dst is always terminated.
    static int ConvertToApplication(char* dst, unsigned long size, const char* src);
    static unsigned long Length(const char* s);

    class ToNative {
    public:
        explicit ToNative(const char* text);
        ToNative(const ToNative&) = delete;
        ToNative& operator=(const ToNative&) = delete;
        operator const char*() const { return m_text.Ptr(); }
        const char* Ptr() const { return m_text.Ptr(); }

    private:
        Util::Buffer<300, char> m_text;
    };
};

// Native names are UTF-16.
class StringConversion_UTF16ToUTF8 {
public:
    using NativeChar = unsigned short;

    // The code of ConvertUTF16to8; dst is always terminated, a cut text ending
    // on a whole character.
    static int ConvertToApplication(char* dst, unsigned long size, const unsigned short* src);
    static unsigned long Length(const unsigned short* s);

    class ToNative {
    public:
        explicit ToNative(const char* text);
        ToNative(const ToNative&) = delete;
        ToNative& operator=(const ToNative&) = delete;
        operator const unsigned short*() const { return m_text.Ptr(); }
        const unsigned short* Ptr() const { return m_text.Ptr(); }

    private:
        Util::Buffer<300, unsigned short> m_text;
    };
};

} // namespace Corvenal
