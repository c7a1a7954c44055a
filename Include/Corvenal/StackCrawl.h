// The backtrace crawler: walks the frame-pointer chain of a thread of this
// process, checking every frame against the stack limits before it is
// followed and crossing signal-handler frames into the interrupted code.
// The engine reads the target through a replaceable memory reader, so that
// it can walk stacks that are only described in memory.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace System_StackCrawl {

enum : uint32_t {
    k_frameBad = 1,      // the walk stops after this frame
    k_frameBadPC = 2,    // not a valid instruction address
    k_frameSignal = 4,   // the signal trampoline: the next frame is the interrupted code
};

struct MoreBTFrame {
    uint64_t m_pc;
    uint64_t m_fp;
    uint32_t m_flags;
};

// Copies size bytes of the target at address; 0, or EIO when the range
// cannot be read whole.
using MemoryReader = int (*)(void* context, uint64_t address, void* buffer, std::size_t size);
// This process's memory, through the kernel (no fault on unmapped memory).
int MachReadBytes(void* context, uint64_t address, void* buffer, std::size_t size);

struct MoreBTContext;

struct MoreBTArch {
    int m_cpuType;
    int m_cpuSubtype; // 0: any
    bool m_is64;
    uint64_t m_frameAlignMask;
    int (*m_handleLeaf)(MoreBTContext& context, uint64_t* pc, uint64_t* fp);
    bool (*m_validPC)(MoreBTContext& context, uint64_t pc);
    int (*m_getFrameNextPC)(MoreBTContext& context, uint64_t fp, uint64_t* nextPC);
    int (*m_crossSignalFrame)(MoreBTContext& context, uint64_t* pc, uint64_t* fp);
};

// Intel 32-bit, Intel 64-bit and the two PowerPC forms (which cannot be
// crawled here), ending with an entry of zeros.
extern const MoreBTArch kArchitectures[];
// The descriptor of the calling process.
const MoreBTArch* GetTaskArch();

struct MoreBTContext {
    const MoreBTArch* m_arch;
    MemoryReader m_reader;
    void* m_readerContext;
    uint64_t m_stackBottom;
    uint64_t m_stackTop;
    uint64_t m_sigtrampStart; // [start, start + 256); 0 when unknown
    uint64_t m_sigtrampEnd;
    uint64_t m_previousFP;    // of the frame before the current one
    MoreBTFrame* m_frames;
    unsigned m_capacity;
    unsigned m_count;         // frames found, also beyond the capacity
};

// A pointer-sized word of the target.
int ReadAddr(MoreBTContext& context, uint64_t address, uint64_t* value);

// The engine: from pc and fp, at most until a bad frame. Limits of 0 mean the
// whole address space. count gets the number of frames found (more than
// capacity when the buffer was too small). Returns 0, EINVAL for no
// descriptor, ENOSYS for a target that cannot be crawled, or a read error.
int MoreBacktraceMach(const MoreBTArch* arch, MemoryReader reader, void* readerContext, uint64_t pc, uint64_t fp,
                      uint64_t stackBottom, uint64_t stackTop, uint64_t sigtrampStart, MoreBTFrame* frames,
                      unsigned capacity, unsigned* count);
// Another thread of this process, stopped with Platform::SuspendThread.
int MoreBacktraceMachThread(pid_t thread, uint64_t stackBottom, uint64_t stackTop, MoreBTFrame* frames,
                            unsigned capacity, unsigned* count);
// The calling thread, from the return address into the caller on.
int MoreBacktraceMachSelf(uint64_t stackBottom, uint64_t stackTop, MoreBTFrame* frames, unsigned capacity,
                          unsigned* count);
// The same without kernel reads or checks beyond the plausibility of each word.
int FasterBacktraceMachSelf(MoreBTFrame* frames, unsigned capacity, unsigned* count);

// The start of the C library's signal return trampoline, 0 when unknown.
uint64_t SignalTrampoline();

// flags bit 1: the fast walk. thread 0: the calling thread, whose frames up
// to its caller's are left out, and skip more.
void StackCrawlNoSymbols(unsigned flags, uint64_t* addresses, unsigned* count, pid_t thread, int skip);
// "Thread %d %s\n", then one line per frame, then "\n\n\n"; a heap text.
char* FormatFrames(const uint64_t* addresses, unsigned count, int threadNumber, const char* threadLabel);

} // namespace System_StackCrawl

namespace Corvenal::Debug {
void StackCrawl(unsigned flags, uint64_t* addresses, unsigned* count, int skip);
// flags bit 0: every thread (the others suspended), else only the calling
// one. A heap text that the caller frees with free().
char* StackCrawlWithSymbols(unsigned flags, unsigned frameCount, int skip);
} // namespace Corvenal::Debug
