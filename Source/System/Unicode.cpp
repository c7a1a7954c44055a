/*
 * Converts text between UTF-8 and UTF-16 and wraps the converters as string conversion policies.
 * One walk per direction serves both writing and measuring, so a measured size agrees with a later
 * conversion. A walk returns 0 once the terminator is converted, a positive number when the next
 * character does not fit, and a negative one when the source is null or ends without a terminator.
 * Its counts include the terminator and stop at whole characters, which lets a caller resume from
 * them.
 */
#include "Corvenal/Unicode.h"

#include "Corvenal/String.h"

#include <cstring>

namespace Corvenal::Unicode {

namespace {

constexpr unsigned k_replacement = 0xFFFD;
// What the lead and continuation marks add up to when whole bytes are summed, indexed by length
// minus one. For two bytes it is (0xC0 << 6) + 0x80 = 0x3080, so C3 A9 sums to 0x3169 and leaves
// 0xE9. Six-byte sums wrap modulo 2^32, which the subtraction tolerates.
constexpr unsigned k_offsets[6] = {0, 0x3080, 0xE2080, 0x3C82080, 0xFA082080, 0x82082080};

// Sequence length by lead byte; a stray continuation byte stands for itself.
unsigned SequenceLength(unsigned char lead)
{
    if (lead < 0xC0)
        return 1;
    if (lead < 0xE0)
        return 2;
    if (lead < 0xF0)
        return 3;
    if (lead < 0xF8)
        return 4;
    if (lead < 0xFC)
        return 5;
    return 6;
}

// Char carries a value, possibly the replacement character. End means no input is left, and Cut
// means bounded input stopped inside a sequence.
enum class Step { Char, End, Cut };

struct Decoded {
    Step step;
    unsigned value;
    unsigned length; // bytes consumed, or the cut sequence's length
};

// One character of UTF-8 at p, with remaining bytes of input (negative: up to
// the terminator). Bytes are summed without checking continuation marks; only a
// NUL stops a sequence early, so nothing past a terminator is ever read.
Decoded DecodeUTF8(const unsigned char* p, long remaining)
{
    if (remaining == 0)
        return {Step::End, 0, 0};
    unsigned length = SequenceLength(p[0]);
    unsigned avail = remaining < 0 || static_cast<unsigned long>(remaining) >= length
                         ? length
                         : static_cast<unsigned>(remaining);
    unsigned value = p[0];
    for (unsigned k = 1; k < avail; ++k) {
        // The NUL is not counted as consumed, so the next call decodes it as the terminator. E2 82
        // 00 gives U+FFFD with length 2.
        if (p[k] == 0)
            return {Step::Char, k_replacement, k};
        value = (value << 6) + p[k];
    }
    // Tested after the loop, so a NUL among the available bytes takes precedence over a cut.
    if (avail < length)
        return {Step::Cut, 0, length};
    return {Step::Char, value - k_offsets[length - 1], length};
}

// Values above 0x7FFFFFFF have the length of U+FFFD, which EncodeUTF8 writes in their place. The
// two must agree, since callers reserve room by this length.
unsigned EncodedLength(unsigned cp)
{
    if (cp <= 0x7F)
        return 1;
    if (cp <= 0x7FF)
        return 2;
    if (cp <= 0xFFFF)
        return 3;
    if (cp <= 0x1FFFFF)
        return 4;
    if (cp <= 0x3FFFFFF)
        return 5;
    if (cp <= 0x7FFFFFFF)
        return 6;
    return 3; // U+FFFD
}

// Writes EncodedLength(cp) bytes.
void EncodeUTF8(unsigned cp, char* out)
{
    static constexpr unsigned char k_marks[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    if (cp > 0x7FFFFFFF)
        cp = k_replacement;
    unsigned length = EncodedLength(cp);
    // Fills from the last byte back, six bits at a time, and leaves the top bits for the lead
    // byte. 0xE9 puts 0xA9 in out[1], and the remaining 3 joins 0xC0 as 0xC3.
    for (unsigned i = length - 1; i > 0; --i) {
        out[i] = static_cast<char>(0x80 | (cp & 0x3F));
        cp >>= 6;
    }
    out[0] = static_cast<char>(cp | k_marks[length]);
}

// The UTF-8 to UTF-16 walk; with counting set, dst is ignored and never fills.
int UTF8to16(unsigned short* dst, unsigned dstUnits, bool counting, const char* src, int srcBytes,
             unsigned* unitsWritten, unsigned* bytesRead)
{
    unsigned written = 0;
    unsigned read = 0;
    int result = -1;
    if (!counting && !dst)
        dstUnits = 0;
    // written never exceeds dstUnits, so the subtraction cannot wrap, whereas written + need
    // could.
    auto room = [&](unsigned need) { return counting || dstUnits - written >= need; };
    if (src) {
        const auto* s = reinterpret_cast<const unsigned char*>(src);
        for (;;) {
            long remaining = srcBytes < 0 ? -1 : static_cast<long>(srcBytes) - read;
            Decoded d = DecodeUTF8(s + read, remaining);
            if (d.step == Step::End) {
                result = -1;
                break;
            }
            if (d.step == Step::Cut) {
                // The size of the result tells how long the cut sequence is: E2 82 at the end of
                // the input gives -3. Since a single byte is never cut, -1 is left to mean a plain
                // end of input. read still points at the start of the sequence.
                result = -static_cast<int>(d.length);
                break;
            }
            unsigned v = d.value > 0x10FFFF ? k_replacement : d.value;
            if (v < 0x10000) {
                if (!room(1)) {
                    result = 1;
                    break;
                }
                if (!counting)
                    dst[written] = static_cast<unsigned short>(v);
                ++written;
                read += d.length;
                // The terminator has been stored and counted by now, so a result of 0 guarantees
                // terminated output when writing.
                if (v == 0) {
                    result = 0;
                    break;
                }
            } else {
                // Both halves must fit, so a surrogate pair is never split at the end of the
                // buffer.
                if (!room(2)) {
                    result = 1;
                    break;
                }
                if (!counting) {
                    // For U+1F600 the difference is 0xF600. Its upper ten bits are 0x3D and its
                    // lower ten 0x200, which gives D83D DE00.
                    dst[written] = static_cast<unsigned short>(0xD800 + ((v - 0x10000) >> 10));
                    dst[written + 1] = static_cast<unsigned short>(0xDC00 + ((v - 0x10000) & 0x3FF));
                }
                written += 2;
                read += d.length;
            }
        }
    }
    if (unitsWritten)
        *unitsWritten = written;
    if (bytesRead)
        *bytesRead = read;
    return result;
}

int UTF16to8(char* dst, unsigned dstBytes, bool counting, const unsigned short* src, int srcUnits,
             unsigned* bytesWritten, unsigned* unitsRead)
{
    unsigned written = 0;
    unsigned read = 0;
    int result = -1;
    if (!counting && !dst)
        dstBytes = 0;
    if (src) {
        for (;;) {
            if (srcUnits >= 0 && read == static_cast<unsigned>(srcUnits)) {
                result = -1;
                break;
            }
            unsigned cp = src[read];
            unsigned consumed = 1;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                // A high surrogate at the end of bounded input is left unread, so the caller can
                // offer it again with its other half. Only unitsRead tells this from a plain end.
                if (srcUnits >= 0 && read + 1 == static_cast<unsigned>(srcUnits)) {
                    result = -1;
                    break;
                }
                // In a terminated text the next unit is at worst the terminator.
                unsigned low = src[read + 1];
                // Without a low surrogate after it, the high one is encoded alone in three bytes
                // and the next unit gets its own round. D83D DE00 combines to 0x10000 + 0xF400 +
                // 0x200 = 0x1F600.
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    consumed = 2;
                }
            }
            unsigned length = EncodedLength(cp);
            if (!counting && dstBytes - written < length) {
                // The result is the number of bytes the character that did not fit needs.
                result = static_cast<int>(length);
                break;
            }
            if (!counting)
                EncodeUTF8(cp, dst + written);
            written += length;
            read += consumed;
            if (cp == 0) {
                result = 0;
                break;
            }
        }
    }
    if (bytesWritten)
        *bytesWritten = written;
    if (unitsRead)
        *unitsRead = read;
    return result;
}

} // namespace

int ConvertUTF8to16(unsigned short* dst, unsigned dstUnits, const char* src, int srcBytes, unsigned* unitsWritten,
                    unsigned* bytesRead)
{
    return UTF8to16(dst, dstUnits, false, src, srcBytes, unitsWritten, bytesRead);
}

int ConvertUTF16to8(char* dst, unsigned dstBytes, const unsigned short* src, int srcUnits, unsigned* bytesWritten,
                    unsigned* unitsRead)
{
    return UTF16to8(dst, dstBytes, false, src, srcUnits, bytesWritten, unitsRead);
}

// A counting walk never runs out of room, so a positive return is always a size in units,
// terminator included, and a negative one is the walk's own code.
int ConvertUTF8to16Len(const char* src, int srcBytes, unsigned* bytesRead)
{
    unsigned units = 0;
    int result = UTF8to16(nullptr, 0, true, src, srcBytes, &units, bytesRead);
    return result == 0 ? static_cast<int>(units) : result;
}

int ConvertUTF16to8Len(const unsigned short* src, int srcUnits, unsigned* unitsRead)
{
    unsigned bytes = 0;
    int result = UTF16to8(nullptr, 0, true, src, srcUnits, &bytes, unitsRead);
    return result == 0 ? static_cast<int>(bytes) : result;
}

// Steps *p past one character, but leaves it in place on the terminator and returns 0, so repeated
// calls there are harmless. Unlike DecodeUTF8 it checks the continuation marks; a malformed
// sequence is still skipped at its full length.
unsigned GetCodepointFromUTF8(const char** p)
{
    if (!p || !*p)
        return 0;
    const auto* s = reinterpret_cast<const unsigned char*>(*p);
    if (s[0] == 0)
        return 0;
    unsigned length = SequenceLength(s[0]);
    unsigned value = s[0];
    bool malformed = false;
    for (unsigned k = 1; k < length; ++k) {
        if (s[k] == 0) {
            // Stop on the terminator rather than stepping over it.
            *p += k;
            return k_replacement;
        }
        if ((s[k] & 0xC0) != 0x80)
            malformed = true;
        value = (value << 6) + s[k];
    }
    *p += length;
    return malformed ? k_replacement : value - k_offsets[length - 1];
}

UTF8Char GetUTF8FromCodepoint(unsigned codepoint)
{
    UTF8Char c{};
    EncodeUTF8(codepoint, c.bytes);
    return c;
}

} // namespace Corvenal::Unicode

namespace Corvenal {

namespace {
// The converters take unsigned sizes. A plain cast would turn a 64-bit size of 2^32 into 0.
unsigned ClampSize(unsigned long size) { return size > 0xffffffffu ? 0xffffffffu : static_cast<unsigned>(size); }
} // namespace

int StringConversion_Passthrough::ConvertToApplication(char* dst, unsigned long size, const char* src)
{
    unsigned long copied = String::Copy(dst, src, size);
    if (!dst || size == 0)
        return src && *src ? 1 : 0;
    // A character left at src[copied] means the text did not fit, which is reported as 1.
    return src && src[copied] ? 1 : 0;
}

unsigned long StringConversion_Passthrough::Length(const char* s) { return String::Length(s); }

StringConversion_Passthrough::ToNative::ToNative(const char* text)
    : m_text(static_cast<unsigned>(String::Length(text) + 1))
{
    String::Copy(m_text.Ptr(), text, m_text.Count());
}

int StringConversion_UTF16ToUTF8::ConvertToApplication(char* dst, unsigned long size, const unsigned short* src)
{
    unsigned written = 0;
    int result = Unicode::ConvertUTF16to8(dst, ClampSize(size), src, -1, &written, nullptr);
    // A nonzero result means the walk stopped before writing a terminator, so one is added here.
    if (result != 0 && dst && size > 0) {
        // A full buffer gives up its last whole character to the terminator.
        if (written == ClampSize(size)) {
            // Steps back over continuation bytes to a lead byte. With size 4 and the bytes 61 62
            // C3 A9, written goes from 4 to 2 and the text ends as "ab", not in half a character.
            do
                --written;
            while (written > 0 && (static_cast<unsigned char>(dst[written]) & 0xC0) == 0x80);
        }
        dst[written] = 0;
    }
    return result;
}

unsigned long StringConversion_UTF16ToUTF8::Length(const unsigned short* s)
{
    unsigned long n = 0;
    if (s)
        while (s[n])
            ++n;
    return n;
}

namespace {
unsigned UTF16Units(const char* text)
{
    int units = Unicode::ConvertUTF8to16Len(text ? text : "", -1, nullptr);
    // At least one unit is reserved, because the constructor stores a terminator before it
    // converts.
    return units > 0 ? static_cast<unsigned>(units) : 1;
}
} // namespace

StringConversion_UTF16ToUTF8::ToNative::ToNative(const char* text) : m_text(UTF16Units(text))
{
    m_text[0] = 0;
    Unicode::ConvertUTF8to16(m_text.Ptr(), m_text.Count(), text ? text : "", -1, nullptr, nullptr);
}

} // namespace Corvenal
