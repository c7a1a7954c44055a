// Stack traces and module lists for crash reports: capturing a thread's
// registers, walking its chain of frame pointers, tracing every thread of the
// process, and naming frames and loaded images in text lines.
//
// Every memory read of a walk is tested first, so a damaged stack ends a
// trace instead of faulting.
#pragma once

#include "Corvenal/DebugText.h"

#include <sys/types.h>
#include <sys/ucontext.h>

#include <cstdint>

namespace Corvenal::Debug {

// Register flags.
constexpr uint8_t k_registerValid = 0x01;
constexpr uint8_t k_register1Byte = 0x08;
constexpr uint8_t k_register2Bytes = 0x10;
constexpr uint8_t k_register4Bytes = 0x20;
constexpr uint8_t k_register8Bytes = 0x40;

struct SRegister {
    uint8_t m_flags;
    char m_name[8]; // up to 7 characters
    uint64_t m_value;
};

struct SContext {
    uintptr_t m_stackPointer;
    uintptr_t m_framePointer;
    uintptr_t m_instructionPointer;
    uint32_t m_registerCount;
    SRegister m_registers[128];
    uint32_t m_threadId;
    uint32_t m_exception; // non-zero when taken for an exception

    SContext();
};

struct SFunctionFrameInfo {
    uintptr_t m_address;
    uintptr_t m_framePointer;
    uintptr_t m_stackPointer;
    uint8_t m_hasArguments;
    uintptr_t m_arguments[4];
};

struct SStackTraceThreadInfo {
    uint32_t m_threadId;
    uintptr_t m_stackStart;
    uintptr_t m_stackEnd;
};

constexpr unsigned k_maxTraceFrames = 50;
constexpr unsigned k_maxTraceThreads = 100;
constexpr unsigned k_maxWalkSteps = 256;
constexpr unsigned k_maxTraceLines = 128;
constexpr unsigned k_maxModules = 256;

struct SThreadStackTrace : SStackTraceThreadInfo {
    uint32_t m_frameCount;
    SFunctionFrameInfo m_frames[k_maxTraceFrames];
};

struct SFunctionSymbolInfo {
    char m_module[80];
    char m_symbol[256];
    uint32_t m_offset;
    char m_file[80];
    uint32_t m_line;
};

struct SFunctionInfo {
    SFunctionFrameInfo m_frame;
    SFunctionSymbolInfo m_symbol;
};

struct ModuleInfo {
    uintptr_t m_loadAddress; // where the image's header is mapped
    uint32_t m_size;         // the first executable load segment
    char m_path[256];
    char m_name2[64];        // empty on this platform
    uint32_t m_number;       // 0 here
    GUID m_uuid;             // the first 16 bytes of the GNU build-id, in file order
    uint32_t m_number2;      // 0 here
    uint32_t m_number3;      // 0 here
    uint32_t m_extra;
};

// A fixed number of records and how many are filled.
template <class T, unsigned N>
struct FixedArray {
    T m_items[N];
    unsigned m_count = 0;
    static constexpr unsigned k_capacity = N;
};

using TraceFlags = unsigned;
constexpr TraceFlags k_traceNoSymbols = 1;

// The registers of a thread that Platform::SuspendThread has stopped; only
// the thread id is set when they cannot be read.
void ConvertContext(SContext& context, pid_t thread);
// The registers of a signal's machine context, for a crash path.
void ConvertContext(SContext& context, const ucontext_t& machine, pid_t thread);

// The frame walker. Instances exist for uintptr_t, SFunctionFrameInfo and SFunctionInfo.
template <class Frame>
unsigned StackTraceManual(Frame* frames, unsigned max, const SContext* context, int skip, TraceFlags flags);

template <class Frame>
unsigned StackTrace(SStackTraceThreadInfo& thread, Frame* frames, unsigned max, const SContext* context, int skip,
                    TraceFlags flags);
unsigned StackTrace(SThreadStackTrace& trace, const SContext* context, int skip, TraceFlags flags);
// The calling thread (or the context's), with each frame's symbol unless
// flags has k_traceNoSymbols.
unsigned StackTrace(SFunctionInfo* frames, unsigned max, const SContext* context, int skip, TraceFlags flags);

// Traces every thread but the calling one and skipThread (0: none), with all
// of them suspended meanwhile. Returns the number of records filled.
unsigned StackTraceThreads(SThreadStackTrace* traces, unsigned maxThreads, pid_t skipThread, TraceFlags flags);
unsigned StackTraceThreads(FixedArray<SThreadStackTrace, k_maxTraceThreads>& traces, pid_t skipThread,
                           TraceFlags flags);

void PrintStackTrace(ILogWriter& writer, const SThreadStackTrace& trace, TraceFlags flags);
void GetFunctionSymbolInfo(SFunctionSymbolInfo& info, uintptr_t address, TraceFlags flags);
// The frame line; at most 256 characters.
void FormatFunctionInfo(const SFunctionInfo& info, CString& out, bool unused);

// The calling thread's return addresses, its caller's first; count is the
// capacity on entry and the number stored on return.
void QuickStackWalk(unsigned long* addresses, unsigned& count, int skip);

// Calls back for each loaded image whose path names one of the modules of
// interest, in load order; a callback returning false ends the walk.
void EnumerateModules(bool (*callback)(const ModuleInfo&, void*), void* arg);
void PrintModules(ILogWriter& writer);
void FormatModuleDebugInfo(const ModuleInfo& info, CString& out);

bool OsGetThreadDebugName(pid_t thread, char* buffer, unsigned size);

// Nothing to do on this platform.
inline unsigned StackAddresses(uintptr_t*, uintptr_t*) { return 0; }
inline unsigned ThreadsStackAddresses(pid_t, uintptr_t*, uintptr_t*) { return 0; }
inline unsigned StackProbe(unsigned) { return 0; }
inline unsigned StackShrink() { return 0; }
inline unsigned StackTraceInitialize() { return 0; }
inline unsigned StackTraceTerminate() { return 0; }
inline unsigned FormatFunctionInfoJSON(const SFunctionInfo&, CString&) { return 0; }
inline unsigned FormatModuleDebugInfoJSON(const ModuleInfo&, CString&) { return 0; }
inline int UndecorateObjectName(char*, unsigned) { return 1; }

} // namespace Corvenal::Debug
