// Conversions between numbers and text. Every text result is a core string;
// each function with a text argument takes a terminated text, a standard
// string or a core string.
#pragma once

#include <string>

#include "Corvenal/Memory.h"

namespace Numeric {

// Decimal: leading blanks and a sign accepted, reading stops at the first
// non-digit, 0 when nothing can be read. Values out of range saturate.
int StringToInt(const char* text);
int StringToInt(const std::string& text);
int StringToInt(const Corvenal::string& text);
long long StringToInt64(const char* text);
long long StringToInt64(const std::string& text);
long long StringToInt64(const Corvenal::string& text);

// Hexadecimal read from the last character backwards: the character at
// distance i from the end adds its digit value times 16^i; characters that
// are no hex digit count as 0 (so "0x1F" is 31). Only the last 16 characters
// can contribute to a 64-bit value; earlier ones are ignored.
long long HexStringToInt64(const char* text);
long long HexStringToInt64(const std::string& text);
long long HexStringToInt64(const Corvenal::string& text);

Corvenal::string IntToString(long long value);                 // "%lld"
Corvenal::string IntToHexString(long long value);              // "%llx"
Corvenal::string FloatToString(double value, int count = 2);   // always "%0.2f"
Corvenal::string Commify(long long value);                     // 1234567 -> "1,234,567"

// Buffer forms: the text is copied whole when it and its terminator fit into
// size bytes and the buffer is returned; otherwise nothing is written and the
// result is null.
char* IntToString(long long value, char* buffer, unsigned long size);
char* IntToHexString(long long value, char* buffer, unsigned long size);
char* FloatToString(double value, int count, char* buffer, unsigned long size);

} // namespace Numeric
