// The crash handler: a fatal processor fault anywhere in the process becomes
// an error log and a launch of the error reporter, then the process ends.
//
// Faults arrive as signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE) on an alternate
// stack. The faulting thread only records what it knows and hands over to a
// serving thread of the handler's own, which suspends every other thread,
// writes the log, starts the reporter and ends the process.
#pragma once

#include "Corvenal/ErrorLog.h"

#include <cstdint>

namespace Corvenal::Debug {

using CoreProductId = int;
using CoreProductVariant = int;

// ((id % 100 + 1900) * 100 + variant % 10) * 100 + 11.
int BuildProductId(CoreProductId id, CoreProductVariant variant);

// Clears the configuration and fills project, id, build, the application
// folder and, when present, the reporter bundled with the game application.
void GetDefaultCrashHandlerConfig(CrashHandlerConfig& config, const char* projectName, int projectId, int build);
// The reporter becomes the executable of the first of the named bundles in
// folder that exists. An empty or relative folder finds nothing.
void SetErrorReporter(CrashHandlerConfig& config, const char** names, unsigned long count, const char* folder);
// Copies the configuration, installs the fault handler (unless the user
// default "DisableExceptionHandler" is set) and registers the default loggers.
// Returns 0 or the errno of the failing installation step.
int InitializeCrashHandler(const CrashHandlerConfig& config);
int DefaultCrashHandling(const char* projectName, const char* buildType, int projectId, int build);
int DefaultCrashHandling(const char* projectName, int projectId, int build);

// The machine state handed to a signal callback.
struct machineState_t {
    uint64_t m_trapNumber;
    uint64_t m_errorCode;
    uint64_t m_faultAddress;
    uint64_t m_rax, m_rbx, m_rcx, m_rdx, m_rdi, m_rsi, m_rbp, m_rsp;
    uint64_t m_r8, m_r9, m_r10, m_r11, m_r12, m_r13, m_r14, m_r15;
    uint64_t m_rip, m_rflags;
    uint8_t m_fpState[512]; // the FXSAVE image
};

// Kinds of SetExceptionHandler callbacks.
enum : unsigned {
    k_exceptionNone = 0,
    k_exceptionUnknown = 1,
    k_exceptionIllegalInstruction = 2,
    k_exceptionAccessViolation = 3,
    k_exceptionDivideByZero = 4,
    k_exceptionFloatingPoint = 5,
    k_exceptionInterrupt = 6,
};
using ExceptionCallback = void (*)(unsigned kind, unsigned signal, void* address, machineState_t* state);

// Faults (and SIGINT) delivered to a callback instead. Null restores the
// previous actions. When the callback returns from a fault, the previous
// actions are restored so that the fault is raised again under them.
// Returns 0 or an errno.
int SetExceptionHandler(ExceptionCallback handler);
// Writes the state to the class log "Exceptions.log".
void DefaultExceptionHandler(unsigned kind, unsigned code, void* address, machineState_t* state);

// The name of an exception type and its detail text ("EXC_BAD_ACCESS
// KERN_INVALID_ADDRESS 00000001 00000010"), at most size - 1 characters.
void FormatExceptionDetail(char* out, unsigned long size, int type, const uint64_t* codes, unsigned codeCount);

namespace Internal {
// The third default logger: starts the reporter with the error log's path.
void LogToServer(const ErrorInfo& info);
} // namespace Internal

} // namespace Corvenal::Debug

namespace System_Debug {
// The instruction address of the last signal taken by the signal path.
void SetSignalingFunction(void* address);
void* GetSignalingFunction();
} // namespace System_Debug
