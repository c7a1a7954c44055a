/*
 * Walks the saved frame pointers of the calling thread, or of another thread in this process, and
 * turns the result into bare addresses or readable text. One generic loop does the careful walk: a
 * per-CPU table tells it how a frame is laid out and a reader function fetches memory, so broken
 * links come back as flags or error codes. A second, quicker loop follows the calling thread's
 * chain directly. Both fill the same frame records, which are then trimmed, shifted past the
 * walker's own frames and copied out. The text path collects addresses into memory allocated
 * beforehand and resolves symbols once stopped threads run again.
 */
#include "Corvenal/StackCrawl.h"

#include "Corvenal/CrashHandler.h"
#include "Corvenal/Symbolizer.h"
#include "Platform/ThreadControl.h"

#include <signal.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

// The kernel's flag for a handler that names its own return trampoline;
// the C library sets it on every action it installs.
#ifndef SA_RESTORER
#define SA_RESTORER 0x04000000
#endif

namespace System_StackCrawl {

namespace {

constexpr int k_cpuTypeX86 = 7;
constexpr int k_cpuTypePowerPC = 18;
// Or'ed into a CPU type to name its 64-bit variant: 7 becomes 0x01000007 for 64-bit Intel.
constexpr int k_cpuArch64 = 0x01000000;
// Also bounds the careful walk's loop, so a chain that runs in a circle still ends.
constexpr unsigned k_maxFrames = 256;
// A pc from the restorer's address up to 255 bytes beyond it counts as inside the trampoline.
constexpr uint64_t k_sigtrampSize = 256;

int ReadWord(MoreBTContext& c, uint64_t address, uint64_t* value)
{
    return ReadAddr(c, address, value);
}

// Intel: a frame is {saved frame pointer, return address}.
int IntelHandleLeaf(MoreBTContext&, uint64_t*, uint64_t*)
{
    // The system-call stubs this recognised elsewhere have no equivalent
    // here: the first frame is the interrupted address as it stands.
    return 0;
}

// A pc is valid when one byte can be read there. The all-ones value of the target's word size is
// turned away before any read.
bool IntelValidPC(MoreBTContext& c, uint64_t pc)
{
    uint64_t invalid = c.m_arch->m_is64 ? ~uint64_t(0) : 0xffffffffu;
    if (pc == invalid)
        return false;
    uint8_t byte;
    return c.m_reader(c.m_readerContext, pc, &byte, 1) == 0;
}

// The return address sits one word above the saved frame pointer: for fp 0x1000 that is 0x1008 in
// 64-bit code and 0x1004 in 32-bit code.
int IntelGetFrameNextPC(MoreBTContext& c, uint64_t fp, uint64_t* next)
{
    return ReadWord(c, fp + (c.m_arch->m_is64 ? 8 : 4), next);
}

// The trampoline returns into the kernel's signal frame: the ucontext lies
// just above the return address that the handler's frame pointed at.
int IntelCrossSignalFrame(MoreBTContext& c, uint64_t* pc, uint64_t* fp)
{
    if (!c.m_arch->m_is64)
        return ENOSYS; // the 32-bit signal frame is not laid out here
    // The previous frame is the handler's: saved frame pointer at +0, return address into the
    // trampoline at +8, ucontext from +16. With m_previousFP 0x1000 the ucontext starts at 0x1010.
    // The register array comes first in uc_mcontext, so index times register size finds a
    // register.
    uint64_t context = c.m_previousFP + 16 + offsetof(ucontext_t, uc_mcontext);
    uint64_t ip, bp;
    int err = ReadWord(c, context + REG_RIP * sizeof(greg_t), &ip);
    if (!err)
        err = ReadWord(c, context + REG_RBP * sizeof(greg_t), &bp);
    // Both reads must succeed before either output changes, so a half-read context is not handed
    // on.
    if (err)
        return err;
    *pc = ip;
    *fp = bp;
    return 0;
}

// An error from the leaf step makes MoreBacktraceMach return before its loop, so a PowerPC walk
// gives ENOSYS and no frames.
int PowerPCHandleLeaf(MoreBTContext&, uint64_t*, uint64_t*)
{
    return ENOSYS;
}

// Instructions are four bytes long and aligned to four, so a pc such as 0x1002 fails without a
// read.
bool PowerPCValidPC(MoreBTContext& c, uint64_t pc)
{
    uint32_t word;
    return (pc & 3) == 0 && c.m_reader(c.m_readerContext, pc, &word, 4) == 0;
}

// The return address lies two words above the frame pointer here, against one word on Intel.
int PowerPCGetFrameNextPC(MoreBTContext& c, uint64_t fp, uint64_t* next)
{
    return ReadWord(c, fp + (c.m_arch->m_is64 ? 16 : 8), next);
}

int PowerPCCrossSignalFrame(MoreBTContext&, uint64_t*, uint64_t*)
{
    return ENOSYS;
}

} // namespace

// The number after the 64-bit flag masks the frame-pointer bits that must be zero: 15 asks for
// 16-byte alignment, 7 for 8-byte, 3 for 4-byte. The zero CPU type in the last row ends the search
// in GetTaskArch, so new rows go above it.
const MoreBTArch kArchitectures[] = {
    {k_cpuTypePowerPC, 0, false, 15, PowerPCHandleLeaf, PowerPCValidPC, PowerPCGetFrameNextPC, PowerPCCrossSignalFrame},
    {k_cpuTypePowerPC | k_cpuArch64, 0, true, 15, PowerPCHandleLeaf, PowerPCValidPC, PowerPCGetFrameNextPC,
     PowerPCCrossSignalFrame},
    {k_cpuTypeX86, 0, false, 3, IntelHandleLeaf, IntelValidPC, IntelGetFrameNextPC, IntelCrossSignalFrame},
    {k_cpuTypeX86 | k_cpuArch64, 0, true, 7, IntelHandleLeaf, IntelValidPC, IntelGetFrameNextPC,
     IntelCrossSignalFrame},
    {0, 0, false, 0, nullptr, nullptr, nullptr, nullptr},
};

const MoreBTArch* GetTaskArch()
{
#if defined(__x86_64__)
    const int type = k_cpuTypeX86 | k_cpuArch64;
#elif defined(__i386__)
    const int type = k_cpuTypeX86;
#else
    // Matches no row, so the result is null and the careful walkers answer EINVAL.
    const int type = -1;
#endif
    for (const MoreBTArch* a = kArchitectures; a->m_cpuType; ++a)
        if (a->m_cpuType == type)
            return a;
    return nullptr;
}

// Going through the kernel turns an unmapped address into an error return instead of a fault. A
// partial read counts as a failure too.
int MachReadBytes(void*, uint64_t address, void* buffer, std::size_t size)
{
    iovec local{buffer, size};
    iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(address)), size};
    ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    return n == static_cast<ssize_t>(size) ? 0 : EIO;
}

// Reads one target word, 4 or 8 bytes, and widens it to 64 bits. The output keeps its old value
// when the read fails.
int ReadAddr(MoreBTContext& c, uint64_t address, uint64_t* value)
{
    if (c.m_arch->m_is64) {
        uint64_t word;
        int err = c.m_reader(c.m_readerContext, address, &word, 8);
        if (!err)
            *value = word;
        return err;
    }
    uint32_t word;
    int err = c.m_reader(c.m_readerContext, address, &word, 4);
    if (!err)
        *value = word;
    return err;
}

uint64_t SignalTrampoline()
{
    // Every handler installed through the C library returns through the
    // same restorer; any installed one tells where it is.
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction action;
        if (sigaction(signal, nullptr, &action) == 0 && (action.sa_flags & SA_RESTORER) && action.sa_restorer)
            return reinterpret_cast<uintptr_t>(action.sa_restorer);
    }
    // Zero switches off the crossing of signal frames in MoreBacktraceMach.
    return 0;
}

// Records one frame per pc and fp pair, innermost first, then loads the next pair from the stack.
// The frame that ends the chain is recorded as well, flagged k_frameBad. Frames past capacity are
// counted but not stored, so *count can exceed capacity and callers must clamp it. Ending on a
// null or out-of-range fp still returns 0; a failed read returns the reader's error.
int MoreBacktraceMach(const MoreBTArch* arch, MemoryReader reader, void* readerContext, uint64_t pc, uint64_t fp,
                      uint64_t stackBottom, uint64_t stackTop, uint64_t sigtrampStart, MoreBTFrame* frames,
                      unsigned capacity, unsigned* count)
{
    *count = 0;
    if (!arch || !arch->m_cpuType)
        return EINVAL;
    MoreBTContext c{};
    c.m_arch = arch;
    c.m_reader = reader;
    c.m_readerContext = readerContext;
    c.m_stackBottom = stackBottom;
    // A stackTop of zero means no real limit: the highest 64-bit address, or 4 GiB for a 32-bit
    // target.
    c.m_stackTop = stackTop ? stackTop : (arch->m_is64 ? ~uint64_t(0) : uint64_t(1) << 32);
    c.m_sigtrampStart = sigtrampStart;
    c.m_sigtrampEnd = sigtrampStart ? sigtrampStart + k_sigtrampSize : 0;
    c.m_frames = frames;
    c.m_capacity = capacity;

    int err = arch->m_handleLeaf(c, &pc, &fp);
    if (err)
        return err;
    bool bad = false;
    while (!bad && c.m_count < k_maxFrames) {
        MoreBTFrame frame{pc, fp, 0};
        // A bad pc is only flagged and does not end the walk: the frame chain can be intact even
        // after a jump to a wild address.
        if (!arch->m_validPC(c, pc))
            frame.m_flags |= k_frameBadPC;
        if (fp == 0 || (fp & arch->m_frameAlignMask) || fp < c.m_stackBottom || fp >= c.m_stackTop)
            frame.m_flags |= k_frameBad;
        uint64_t nextPC = 0, nextFP = 0;
        // The interrupted pc and fp are taken from the saved context rather than from the ordinary
        // links. The very first frame has no previous fp and so takes the ordinary path.
        if (c.m_sigtrampStart && pc >= c.m_sigtrampStart && pc < c.m_sigtrampEnd && c.m_previousFP) {
            frame.m_flags |= k_frameSignal;
            // The crossing needs only the previous frame, not this one's.
            frame.m_flags &= ~k_frameBad;
            err = arch->m_crossSignalFrame(c, &nextPC, &nextFP);
        } else if (!(frame.m_flags & k_frameBad)) {
            err = ReadWord(c, fp, &nextFP);
            if (!err)
                err = arch->m_getFrameNextPC(c, fp, &nextPC);
        }
        if (err)
            frame.m_flags |= k_frameBad;
        bad = (frame.m_flags & k_frameBad) != 0;
        if (c.m_count < c.m_capacity)
            c.m_frames[c.m_count] = frame;
        ++c.m_count;
        // If the next pc lies in the trampoline, this is what locates the signal frame.
        c.m_previousFP = fp;
        pc = nextPC;
        fp = nextFP;
    }
    *count = c.m_count;
    return err;
}

// The thread must stay stopped during the call, or its stack changes under the walk. Threads share
// one address space, so MachReadBytes can read its stack under our own process id.
int MoreBacktraceMachThread(pid_t thread, uint64_t stackBottom, uint64_t stackTop, MoreBTFrame* frames,
                            unsigned capacity, unsigned* count)
{
    *count = 0;
    const MoreBTArch* arch = GetTaskArch();
    if (!arch)
        return EINVAL;
    gregset_t regs;
    if (!Platform::GetThreadRegisters(thread, regs))
        return ESRCH;
#if defined(__x86_64__)
    uint64_t pc = static_cast<uint64_t>(regs[REG_RIP]);
    uint64_t fp = static_cast<uint64_t>(regs[REG_RBP]);
#else
    uint64_t pc = 0, fp = 0;
#endif
    return MoreBacktraceMach(arch, MachReadBytes, nullptr, pc, fp, stackBottom, stackTop, SignalTrampoline(), frames,
                             capacity, count);
}

__attribute__((noinline)) int MoreBacktraceMachSelf(uint64_t stackBottom, uint64_t stackTop, MoreBTFrame* frames,
                                                    unsigned capacity, unsigned* count)
{
    // Our own frame holds the caller's frame pointer and the return address.
    const uintptr_t* own = static_cast<const uintptr_t*>(__builtin_frame_address(0));
    uint64_t pc = own[1];
    uint64_t fp = own[0];
    return MoreBacktraceMach(GetTaskArch(), MachReadBytes, nullptr, pc, fp, stackBottom, stackTop,
                             SignalTrampoline(), frames, capacity, count);
}

// Reads frames directly, with no kernel call per word. A link is followed only if it lies above
// the first page, is word-aligned and points higher up the stack. No flags are set on these
// frames.
__attribute__((noinline)) int FasterBacktraceMachSelf(MoreBTFrame* frames, unsigned capacity, unsigned* count)
{
    *count = 0;
    const uintptr_t* fp = static_cast<const uintptr_t*>(__builtin_frame_address(0));
    while (*count < capacity) {
        uintptr_t address = reinterpret_cast<uintptr_t>(fp);
        if (address <= 4095 || (address & (sizeof(uintptr_t) - 1)))
            break;
        uintptr_t ret = fp[1];
        if (ret <= 4095)
            break;
        // Stored before the link is judged, so the last return address is kept even when the saved
        // frame pointer is zero.
        frames[*count] = {ret, fp[0], 0};
        ++*count;
        const uintptr_t* next = reinterpret_cast<const uintptr_t*>(fp[0]);
        if (next <= fp)
            break; // a chain that does not climb the stack is broken
        fp = next;
    }
    return 0;
}

// On entry *count is the room in addresses, on return the number stored. Walker errors are not
// passed on; they show as few or no addresses. The value 2 in flags picks the quick walk, for the
// calling thread only. skip has no effect on another thread, whose stack holds none of our frames.
__attribute__((noinline)) void StackCrawlNoSymbols(unsigned flags, uint64_t* addresses, unsigned* count,
                                                   pid_t thread, int skip)
{
    unsigned wanted = *count;
    MoreBTFrame frames[k_maxFrames];
    // The eight spare frames make up for those dropped at the front: with wanted 10 and skip 1, up
    // to 18 are walked, 3 passed over and 10 still filled. From skip 7 on, a deep stack can yield
    // fewer than wanted.
    unsigned capacity = std::min(wanted + 8, k_maxFrames);
    unsigned found = 0;
    bool self = thread == 0 || thread == Platform::CurrentThreadId();
    if (!self)
        MoreBacktraceMachThread(thread, 0, 0, frames, capacity, &found);
    else if (flags & 2)
        FasterBacktraceMachSelf(frames, capacity, &found);
    else
        MoreBacktraceMachSelf(0, 0, frames, capacity, &found);
    found = std::min(found, capacity);
    // A walk that reached the end of its chain leaves a flagged frame last, which is not reported.
    while (found > 0 && (frames[found - 1].m_flags & k_frameBad))
        --found;
    if (!(flags & 2)) {
        for (unsigned i = 1; i < found; ++i) {
            // The first signal frame whose inner neighbour has an unreadable pc gets the address
            // from GetSignalingFunction in place of the trampoline's.
            if ((frames[i].m_flags & k_frameSignal) && (frames[i - 1].m_flags & k_frameBadPC)) {
                frames[i].m_pc = reinterpret_cast<uintptr_t>(System_Debug::GetSignalingFunction());
                frames[i].m_flags &= ~k_frameBadPC;
                break;
            }
        }
    }
    // The self walks start at the return address into this function; that
    // and the one into our caller are passed over, then skip more.
    unsigned first = self ? 2 + static_cast<unsigned>(std::max(skip, 0)) : 0;
    unsigned n = 0;
    for (unsigned i = first; i < found && n < wanted; ++i)
        addresses[n++] = frames[i].m_pc;
    *count = n;
}

// The result comes from strdup, so the caller releases it with free. A resolved frame reads like "
// 0 0x00401000 main+16"; without a symbol the line ends after the address.
char* FormatFrames(const uint64_t* addresses, unsigned count, int threadNumber, const char* threadLabel)
{
    std::string text;
    char line[1200];
    std::snprintf(line, sizeof(line), "Thread %d %s\n", threadNumber, threadLabel ? threadLabel : "");
    text += line;
    for (unsigned i = 0; i < count; ++i) {
        char name[1024];
        unsigned offset = 0;
        bool found = GetSymbol(static_cast<uintptr_t>(addresses[i]), name, sizeof(name), &offset, nullptr, 0,
                               nullptr) &&
                     name[0];
        if (found)
            std::snprintf(line, sizeof(line), "%3d 0x%08llx %s+%u\n", static_cast<int>(i),
                          static_cast<unsigned long long>(addresses[i]), name, offset);
        else
            std::snprintf(line, sizeof(line), "%3d 0x%08llx\n", static_cast<int>(i),
                          static_cast<unsigned long long>(addresses[i]));
        text += line;
    }
    text += "\n\n\n";
    return strdup(text.c_str());
}

} // namespace System_StackCrawl

namespace Corvenal::Debug {

__attribute__((noinline)) void StackCrawl(unsigned flags, uint64_t* addresses, unsigned* count, int skip)
{
    // One more for this function's own frame.
    System_StackCrawl::StackCrawlNoSymbols(flags, addresses, count, 0, skip + 1);
    __asm__ volatile("" ::: "memory"); // keeps this frame: no tail call
}

// The value 1 in flags asks for all threads, otherwise only the caller's is crawled. The caller
// frees the returned string; null means memory ran out.
char* StackCrawlWithSymbols(unsigned flags, unsigned frameCount, int skip)
{
    using namespace System_StackCrawl;
    // A frameCount of 0 asks for the maximum, and larger requests are cut to 256.
    unsigned limit = std::min(frameCount ? frameCount : k_maxFrames, k_maxFrames);
    pid_t self = Platform::CurrentThreadId();
    constexpr unsigned k_threads = Platform::SuspendOtherThreads::k_maxThreads;
    struct Crawled {
        pid_t thread;
        unsigned count;
        uint64_t addresses[k_maxFrames];
    };
    // Allocated before any thread stops: a stopped thread may hold the heap lock.
    Crawled* crawled = static_cast<Crawled*>(std::calloc((flags & 1) ? k_threads : 1, sizeof(Crawled)));
    if (!crawled)
        return nullptr;
    unsigned threadCount = 1;
    crawled[0].thread = self;
    {
        pid_t ids[k_threads];
        std::optional<Platform::SuspendOtherThreads> suspended;
        if (flags & 1) {
            // Stopping comes before listing, so the list is taken while the others stand still.
            // They stay stopped until the optional is destroyed at the end of this block; nothing
            // before that may allocate.
            suspended.emplace();
            threadCount = Platform::ListThreads(ids, k_threads);
            for (unsigned t = 0; t < threadCount; ++t)
                crawled[t].thread = ids[t];
        }
        for (unsigned t = 0; t < threadCount; ++t) {
            crawled[t].count = limit;
            if (crawled[t].thread == self)
                StackCrawlNoSymbols(0, crawled[t].addresses, &crawled[t].count, 0, skip); // from our caller on
            else
                StackCrawlNoSymbols(0, crawled[t].addresses, &crawled[t].count, crawled[t].thread, 0);
        }
    }
    // Symbols are looked up once every thread runs again.
    std::string text;
    for (unsigned t = 0; t < threadCount; ++t) {
        char label[64];
        std::snprintf(label, sizeof(label), "0x%08x%s", static_cast<unsigned>(crawled[t].thread),
                      crawled[t].thread == self ? " (Current)" : "");
        char* part = FormatFrames(crawled[t].addresses, crawled[t].count, static_cast<int>(t), label);
        text += part;
        std::free(part);
    }
    std::free(crawled);
    return strdup(text.c_str());
}

} // namespace Corvenal::Debug
