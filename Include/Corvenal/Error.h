// Fatal errors and assertions. A fatal error is described by the process's
// single ErrorInfo record, shown once (debugger console, registered loggers)
// and ends the process. Assertions go through a replaceable handler; the
// default one appends to "Assert.log" and aborts.
//
// Everything here must work in a damaged process: fixed buffers, the record
// claimed with an atomic swap, no heap on the error path.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace Corvenal::Debug {

struct SContext;

constexpr uint32_t k_errorFatalException = 0x13370001;
constexpr uint32_t k_errorAssertion = 0x13370002;

// The texts of an error, in one process-wide block.
struct ErrorMessages {
    char m_shortMessage[128];
    char m_title[128];
    char m_fullMessage[2048];
    char m_programPath[1024];
    char m_appFolder[1024];
    char m_appName[64];
    char m_timeText[64];
    char m_errorsFolder[1024];
};

struct ErrorInfo {
    const char* m_text;      // the location or kind: an assertion's file, "short exception" for a crash
    int32_t m_nameFlag;      // 1: the text is a mangled name
    int32_t m_line;          // -1 for a crash
    uint32_t m_code;
    uint8_t m_flag;          // cleared for crashes; no other meaning here
    int32_t m_exitCode;
    const char* m_detail;    // exception details, or an assertion's expression
    SContext* m_context;     // null when there is none
    ErrorMessages* m_messages;
};

// "Fatal Exception", "Assertion Failure" or "Unknown Error".
const char* ErrorKindText(uint32_t code);

struct DebugHooks {
    bool (*m_ignore)(const ErrorInfo&); // true suppresses the display
    void (*m_begin)(const ErrorInfo&);
    void (*m_beforeFormat)(const ErrorInfo&);
    void (*m_afterOutput)(const ErrorInfo&);
    void (*m_reserved)(const ErrorInfo&); // not called by the display
};
extern DebugHooks Hooks;

// Null when the record is already claimed. For a fatal exception the exit
// code is 1 and the line -1.
ErrorInfo* AcquireErrorBuffer(int code);
void ReleaseErrorBuffer(ErrorInfo* info);

// Does not return, except with false when a display is already running and
// with true when the ignore hook suppresses it.
bool DisplayError(ErrorInfo& info);
// Claims the record and displays it; false when the record is taken.
bool DisplayError(int code, const char* text, int line, const char* detail, bool unused, int unused2, int exitCode);

using Logger = void (*)(const ErrorInfo&);
using LoggerFilter = bool (*)(const ErrorInfo&);
constexpr unsigned k_maxLoggers = 16;
bool AddLogger(Logger logger, LoggerFilter filter);
bool AddLogger(Logger logger);

// Set to let the same site report again and again.
extern bool s_showRepeatedErrors;

namespace Internal {
void FormatErrorMessage(ErrorInfo& info);
void FormatFullErrorMessage(ErrorInfo& info);
// The same site (text pointer and line) as the previous call.
bool ShouldIgnore(const ErrorInfo& info);
void ResolveExecutableName(ErrorInfo& info);
// The first default logger: writes the error log with the machine state.
void LogToFile(const ErrorInfo& info);
// Crash dumps do not exist on this platform.
void LogToCrashdump(const ErrorInfo& info);
} // namespace Internal

// Assertions.
using AssertHandler = void (*)(const char* expression, const char* message, const char* file, int line);
void Assert(const char* expression, const char* file, int line);
void VAssert(const char* expression, const char* message, const char* file, int line);
void SetAssertHandler(AssertHandler handler);
AssertHandler GetAssertHandler();
void DefaultCallback(const char* expression, const char* message, const char* file, int line);

// Source paths shown relative to registered bases.
void AddCanonicalBase(const char* suffix, const char* path);
char* CanonicalStr(const char* path, char* out, unsigned size);

// Debug output.
void DiagOut(const char* text);
void DebugOut(const char* text);
void VOut(void (*fn)(const char*), const char* format, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void Fatal(const char* text);
// Breaks into the debugger only when a tracer is attached.
void BreakToDebugger();
bool AmIBeingDebugged();

} // namespace Corvenal::Debug

namespace System_Debug {
// Lets the default assertion handler return instead of aborting.
extern bool s_AssertContinues;
// A tracer is attached to the process (from /proc/self/status).
bool TracerAttached();
} // namespace System_Debug

