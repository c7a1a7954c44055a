// Class-based log files. Every write names a log class and a file name; the
// class selects the open mode, preamble and day-header functions, whether it
// is switched off or time-stamped, how long files stay open and the folder of
// relative names. Class 0 is the general class and the master switch: with
// it disabled, nothing is written in any class.
//
// Callers pass outside text as an argument ("%s"), never as the format.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace Corvenal::Log {

// One preference value: a pointer or an integer, as the index needs.
union PrefValue {
    const char* text;
    char* (*function)();
    int integer;
    PrefValue() : text(nullptr) {}
    PrefValue(int v) : integer(v) {}
    PrefValue(const char* t) : text(t) {}
    PrefValue(char* (*f)()) : function(f) {}
};

// Preference indexes of SetPref.
enum Pref {
    k_prefMode = 0,        // fopen mode; the pointer is stored, not copied
    k_prefPreamble = 1,    // char* () returning a block of Corvenal::Memory::Allocate
    k_prefDayHeader = 2,   // the same
    k_prefDisabled = 3,
    k_prefNoTimestamp = 4,
    k_prefKeepOpen = 5,    // milliseconds
    k_prefKeepActive = 6,  // milliseconds
    k_prefLogFolder = 7,   // copied; null clears it
};

// The highest class number; a call that names a higher class does nothing
// (NewClass answers -1 once the table holds it).
constexpr int k_maxClass = 4096;

void Printf(int logClass, const char* fileName, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void VPrintf(int logClass, const char* fileName, const char* fmt, va_list args) __attribute__((format(printf, 3, 0)));
void Write(int logClass, const char* fileName, const void* data, int size);
void SetPref(int logClass, int index, PrefValue value);
int NewClass();
void Flush(int logClass);
void Service();
bool Expand(int logClass, const char* fileName, char* out, int size, bool createFolders);

} // namespace Corvenal::Log

namespace System_Log {

struct ClassPref {
    const char* mode;
    char* (*preamble)();
    char* (*dayHeader)();
    uint8_t disabled;
    uint8_t noTimestamp;
    uint32_t keepOpen;
    uint32_t keepActive;
    char* folder;
};

char* DefaultPreamble();
char* DefaultDayHeader();

bool IsEnabled(int logClass);
bool AddTimestamp(int logClass);
const char* GetMode(int logClass);
char* GetPreamble(int logClass);
char* GetDayHeader(int logClass);
uint32_t KeepOpenTime(int logClass);
uint32_t KeepActiveTime(int logClass);
const char* GetLogDir(int logClass);

bool Acquire(int logClass);
void Release(int logClass);
void ShutdownProc();

} // namespace System_Log
