/*
 * Captures stack traces and register contexts on x86-64 Linux and prints them, along with selected
 * loaded modules, to a log writer. A walk starts at the walker's own frame or at a register
 * context and follows saved frame pointers through memory reads that may fail; templates store the
 * steps in whichever record type the caller passes. Each StackTrace wrapper adds one to the skip
 * count for its own frame, so call depth and skip count must change together. Tracing all threads
 * suspends them, walks each from its registers and resumes them. Symbols are filled in as a
 * separate step after a walk.
 */
#include "Corvenal/StackTrace.h"

#include "Corvenal/String.h"
#include "Corvenal/Symbolizer.h"
#include "Platform/ThreadControl.h"

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace Corvenal::Debug {

namespace {

constexpr uintptr_t k_word = sizeof(void*);

// Registers beyond the 128 slots are dropped silently. The width flag tells readers how many bytes
// of the 64-bit value count.
void AddRegister(SContext& c, const char* name, uint64_t value, uint8_t widthFlag)
{
    if (c.m_registerCount >= 128)
        return;
    SRegister& r = c.m_registers[c.m_registerCount++];
    r.m_flags = k_registerValid | widthFlag;
    String::Copy(r.m_name, name, sizeof(r.m_name));
    r.m_value = value;
}

void FillFromRegisters(SContext& c, const gregset_t& g)
{
    static const struct {
        const char* name;
        int index;
    } k_general[] = {
        {"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rdi", REG_RDI},
        {"rsi", REG_RSI}, {"rbp", REG_RBP}, {"rsp", REG_RSP}, {"r8", REG_R8},   {"r9", REG_R9},
        {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14},
        {"r15", REG_R15}, {"rip", REG_RIP},
    };
    // Starting from zero lets a context be filled again; each fill adds 21 registers, well inside
    // the limit.
    c.m_registerCount = 0;
    for (const auto& r : k_general)
        AddRegister(c, r.name, static_cast<uint64_t>(g[r.index]), k_register8Bytes);
    AddRegister(c, "eflags", static_cast<uint64_t>(g[REG_EFL]) & 0xffffffffu, k_register4Bytes);
    // One 64-bit slot packs the selectors in 16-bit pieces, cs lowest, then gs, then fs:
    // 0x0000000200010033 gives cs 0x33, gs 1 and fs 2.
    uint64_t segments = static_cast<uint64_t>(g[REG_CSGSFS]);
    AddRegister(c, "cs", segments & 0xffff, k_register2Bytes);
    AddRegister(c, "gs", (segments >> 16) & 0xffff, k_register2Bytes);
    AddRegister(c, "fs", (segments >> 32) & 0xffff, k_register2Bytes);
    c.m_stackPointer = static_cast<uintptr_t>(g[REG_RSP]);
    c.m_framePointer = static_cast<uintptr_t>(g[REG_RBP]);
    c.m_instructionPointer = static_cast<uintptr_t>(g[REG_RIP]);
}

// Lets one walker serve several outputs: each specialization keeps as much of a step as its record
// has room for.
template <class Frame>
void StoreFrame(Frame& f, uintptr_t ip, uintptr_t fp, uintptr_t sp);

template <>
void StoreFrame(uintptr_t& f, uintptr_t ip, uintptr_t, uintptr_t)
{
    f = ip;
}

template <>
void StoreFrame(SFunctionFrameInfo& f, uintptr_t ip, uintptr_t fp, uintptr_t sp)
{
    // The members after the three addresses are zero, so FormatFunctionInfo prints no argument
    // list for a walked frame.
    f = SFunctionFrameInfo{ip, fp, sp, 0, {}};
}

template <>
void StoreFrame(SFunctionInfo& f, uintptr_t ip, uintptr_t fp, uintptr_t sp)
{
    // Clears the symbol part too, which stays empty until GetFunctionSymbolInfo fills it.
    std::memset(&f, 0, sizeof(f));
    StoreFrame(f.m_frame, ip, fp, sp);
}

// Keeps a wrapper's own frame on the stack: without it the compiler may
// turn the last call into a jump and the skip count would be off by one.
inline void KeepFrame() { __asm__ volatile("" ::: "memory"); }

} // namespace

// The zeros carry meaning: a null instruction pointer tells StackTraceThreads that no registers
// were obtained, and a null frame pointer limits StackTraceManual to one frame.
SContext::SContext() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }

void ConvertContext(SContext& context, pid_t thread)
{
    context.m_threadId = static_cast<uint32_t>(thread);
    gregset_t g;
    // On failure only the thread id has changed, so a fresh context keeps its zero registers.
    if (Platform::GetThreadRegisters(thread, g))
        FillFromRegisters(context, g);
}

void ConvertContext(SContext& context, const ucontext_t& machine, pid_t thread)
{
    context.m_threadId = static_cast<uint32_t>(thread);
    FillFromRegisters(context, machine.uc_mcontext.gregs);
}

// Each step stores the current ip, fp and sp, then reads the record at fp to find the caller's.
// The walk ends at max frames, after k_maxWalkSteps, on a failed read, or on a link that is
// misaligned or does not climb. Null frames or a max of 0 give 0. With a context, skip is ignored.
template <class Frame>
__attribute__((noinline)) unsigned StackTraceManual(Frame* frames, unsigned max, const SContext* context, int skip,
                                                    TraceFlags)
{
    if (!frames || max == 0)
        return 0;
    uintptr_t ip, fp, sp;
    int passOver; // steps 0..passOver are left out
    if (context && context->m_framePointer) {
        ip = context->m_instructionPointer;
        fp = context->m_framePointer;
        sp = context->m_stackPointer;
        passOver = -1; // a context starts at the instruction it was taken at
    } else if (context) {
        // No chain to follow from here: only the instruction itself.
        StoreFrame(frames[0], context->m_instructionPointer, 0, context->m_stackPointer);
        return 1;
    } else {
        // Step 0 is this walker's own frame; each wrapper adds one for its own.
        fp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
        sp = fp;
        ip = reinterpret_cast<uintptr_t>(&StackTraceManual<Frame>);
        // With skip 0 only step 0 is left out and the first stored frame is the direct caller. The
        // SThreadStackTrace overload called with skip 0 arrives here with 2, so storing starts at
        // step 3, in the code that called the overload.
        passOver = skip;
    }
    unsigned count = 0;
    for (int step = 0; step < static_cast<int>(k_maxWalkSteps); ++step) {
        if (step > passOver) {
            StoreFrame(frames[count], ip, fp, sp);
            if (++count >= max)
                break;
        }
        uintptr_t record[2]; // the caller's frame pointer, then the return address
        if (!Platform::ReadMemory(reinterpret_cast<const void*>(fp), record, sizeof(record)))
            break;
        uintptr_t next = record[0];
        // Requiring each link to lie above the last rules out endless loops. A zero link, the
        // usual end of the chain, fails this test as well, and the return address beside it is not
        // stored.
        if (next % k_word != 0 || next <= fp)
            break;
        ip = record[1];
        sp = fp + k_word;
        fp = next;
    }
    return count;
}

// The template bodies live in this source file, so other code can link only to the versions
// instantiated here. A new record type needs a StoreFrame specialization and a line here, and
// another below for StackTrace.
template unsigned StackTraceManual<uintptr_t>(uintptr_t*, unsigned, const SContext*, int, TraceFlags);
template unsigned StackTraceManual<SFunctionFrameInfo>(SFunctionFrameInfo*, unsigned, const SContext*, int,
                                                       TraceFlags);
template unsigned StackTraceManual<SFunctionInfo>(SFunctionInfo*, unsigned, const SContext*, int, TraceFlags);

// Stack bounds are reported as zero. The thread id comes from the context when there is one,
// otherwise from the calling thread.
template <class Frame>
__attribute__((noinline)) unsigned StackTrace(SStackTraceThreadInfo& thread, Frame* frames, unsigned max,
                                              const SContext* context, int skip, TraceFlags flags)
{
    thread.m_threadId = context ? context->m_threadId : static_cast<uint32_t>(Platform::CurrentThreadId());
    thread.m_stackStart = 0;
    thread.m_stackEnd = 0;
    unsigned n = StackTraceManual(frames, max, context, skip + 1, flags);
    KeepFrame();
    return n;
}

template unsigned StackTrace<uintptr_t>(SStackTraceThreadInfo&, uintptr_t*, unsigned, const SContext*, int,
                                        TraceFlags);
template unsigned StackTrace<SFunctionFrameInfo>(SStackTraceThreadInfo&, SFunctionFrameInfo*, unsigned,
                                                 const SContext*, int, TraceFlags);
template unsigned StackTrace<SFunctionInfo>(SStackTraceThreadInfo&, SFunctionInfo*, unsigned, const SContext*, int,
                                            TraceFlags);

__attribute__((noinline)) unsigned StackTrace(SThreadStackTrace& trace, const SContext* context, int skip,
                                              TraceFlags flags)
{
    // The trace itself is passed as the thread info, so the call fills in its id and bounds along
    // with the frames.
    trace.m_frameCount = StackTrace(trace, trace.m_frames, k_maxTraceFrames, context, skip + 1, flags);
    KeepFrame();
    return trace.m_frameCount;
}

__attribute__((noinline)) unsigned StackTrace(SFunctionInfo* frames, unsigned max, const SContext* context, int skip,
                                              TraceFlags flags)
{
    SStackTraceThreadInfo thread;
    unsigned n = StackTrace(thread, frames, max, context, skip + 1, flags);
    KeepFrame();
    // Symbols are looked up after the walk, one frame at a time, so the lookup's own calls cannot
    // disturb the skip count.
    for (unsigned i = 0; i < n; ++i)
        GetFunctionSymbolInfo(frames[i].m_symbol, frames[i].m_frame.m_address, flags);
    return n;
}

// Fills one trace per thread except the caller and skipThread, and returns how many were filled. A
// thread that could not be suspended or read still gets an entry, with its id and no frames. The
// result is also 0 when another call is in progress.
unsigned StackTraceThreads(SThreadStackTrace* traces, unsigned maxThreads, pid_t skipThread, TraceFlags flags)
{
    constexpr unsigned k_max = Platform::SuspendOtherThreads::k_maxThreads;
    static pid_t ids[k_max];
    static bool suspended[k_max];
    static int busy;
    // One trace of all threads at a time; the buffers are static so that a
    // damaged process needs no stack space for them.
    if (__atomic_exchange_n(&busy, 1, __ATOMIC_ACQUIRE))
        return 0;
    unsigned n = Platform::ListThreads(ids, k_max);
    pid_t self = Platform::CurrentThreadId();
    // Listed threads are suspended even if they are skipped or exceed maxThreads. The flags
    // remember which calls succeeded, so that only those threads are resumed.
    for (unsigned i = 0; i < n; ++i)
        suspended[i] = ids[i] != self && Platform::SuspendThread(ids[i]);

    unsigned filled = 0;
    for (unsigned i = 0; i < n && filled < maxThreads; ++i) {
        if (ids[i] == self || ids[i] == skipThread)
            continue;
        SThreadStackTrace& t = traces[filled++];
        t.m_threadId = static_cast<uint32_t>(ids[i]);
        t.m_stackStart = t.m_stackEnd = 0;
        t.m_frameCount = 0;
        if (!suspended[i])
            continue;
        SContext context;
        ConvertContext(context, ids[i]);
        if (context.m_instructionPointer)
            StackTrace(t, &context, 0, flags);
    }

    // Threads are resumed before busy is released, because the next call overwrites ids and
    // suspended.
    for (unsigned i = n; i-- > 0;)
        if (suspended[i])
            Platform::ResumeThread(ids[i]);
    __atomic_store_n(&busy, 0, __ATOMIC_RELEASE);
    return filled;
}

unsigned StackTraceThreads(FixedArray<SThreadStackTrace, k_maxTraceThreads>& traces, pid_t skipThread,
                           TraceFlags flags)
{
    traces.m_count = StackTraceThreads(traces.m_items, k_maxTraceThreads, skipThread, flags);
    return traces.m_count;
}

void GetFunctionSymbolInfo(SFunctionSymbolInfo& info, uintptr_t address, TraceFlags flags)
{
    // Clearing first means that with k_traceNoSymbols, or when the lookup finds nothing, the
    // strings are empty and the numbers zero.
    std::memset(&info, 0, sizeof(info));
    if (flags & k_traceNoSymbols)
        return;
    unsigned offset = 0, line = 0;
    GetSymbol(address, info.m_symbol, sizeof(info.m_symbol), &offset, info.m_file, sizeof(info.m_file), &line);
    info.m_offset = offset;
    info.m_line = line;
}

// Writes the address and module, then symbol+offset, arguments and file with line. The last three
// appear only when there is something to show, so an unresolved frame stays short.
void FormatFunctionInfo(const SFunctionInfo& info, CString& out, bool)
{
    const SFunctionFrameInfo& f = info.m_frame;
    const SFunctionSymbolInfo& s = info.m_symbol;
    out << CFormatBase16(f.m_address) << ' ' << s.m_module;
    if (s.m_symbol[0] || s.m_offset)
        out << CPadTo{32} << ' ' << s.m_symbol << '+' << CFormat("%llu", s.m_offset);
    if (f.m_hasArguments) {
        out << " (";
        for (unsigned i = 0; i < 4; ++i)
            out << (i ? "," : "") << CFormatBase16(f.m_arguments[i]);
        out << ')';
    }
    if (s.m_file[0] || s.m_line)
        out << CPadTo{32} << " (" << s.m_file << ',' << CFormat("%llu", s.m_line) << ')';
}

void PrintStackTrace(ILogWriter& writer, const SThreadStackTrace& trace, TraceFlags flags)
{
    // The count is clamped to the array size as well as the line limit, so an overlarge
    // m_frameCount cannot lead past m_frames.
    unsigned n = std::min({trace.m_frameCount, k_maxTraceFrames, k_maxTraceLines});
    for (unsigned i = 0; i < n; ++i) {
        // Shared by all calls, so two threads must not print at the same time.
        static SFunctionInfo info;
        info.m_frame = trace.m_frames[i];
        GetFunctionSymbolInfo(info.m_symbol, info.m_frame.m_address, flags);
        char line[257];
        CString text(line, sizeof(line));
        FormatFunctionInfo(info, text, false);
        // The text goes in as an argument because a percent sign in a symbol or path would
        // otherwise be taken as a format.
        writer.WriteLine("%s", text.c_str());
    }
}

// On entry count is the room in addresses, on return the number stored. With skip 0 the first one
// is the return address into the caller; skip 1 passes over that one. Each round either stores or
// skips an address, so even a circular chain comes to an end.
__attribute__((noinline)) void QuickStackWalk(unsigned long* addresses, unsigned& count, int skip)
{
    unsigned stored = 0;
    int passed = 0;
    uintptr_t fp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    while (stored < count) {
        if (fp <= 4095 || fp % k_word != 0)
            break;
        uintptr_t record[2];
        if (!Platform::ReadMemory(reinterpret_cast<const void*>(fp), record, sizeof(record)))
            break;
        if (record[1] <= 4095)
            break;
        // The address is taken before the next link is checked, so the return address beside a
        // zero link is kept, unlike in StackTraceManual.
        if (passed >= skip)
            addresses[stored++] = record[1];
        else
            ++passed;
        fp = record[0];
    }
    count = stored;
}

namespace {

const char* const k_modulesOfInterest[] = {"opengl", "gatherhall", "System/Library/Extensions", "agl"};

bool IsModuleOfInterest(const char* path)
{
    // A word may match anywhere in the path, directory names included, and case matters.
    for (const char* word : k_modulesOfInterest)
        if (std::strstr(path, word))
            return true;
    return false;
}

// The first 16 bytes of the image's GNU build-id, in file order.
bool ReadBuildId(const dl_phdr_info* info, uint8_t out[16])
{
    for (unsigned i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_NOTE)
            continue;
        const unsigned char* p = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
        std::size_t left = ph.p_memsz;
        // A note is a header, a name and a descriptor, the last two padded to multiples of four. A
        // 4-byte name with a 20-byte id takes 12 + 4 + 20 = 36 bytes.
        while (left >= sizeof(ElfW(Nhdr))) {
            ElfW(Nhdr) n;
            std::memcpy(&n, p, sizeof(n));
            std::size_t nameSize = (n.n_namesz + 3u) & ~3u;
            std::size_t descSize = (n.n_descsz + 3u) & ~3u;
            std::size_t total = sizeof(n) + nameSize + descSize;
            // Sizes come from the image, so a note that claims more than the segment has left ends
            // the search in that segment.
            if (total > left)
                break;
            const unsigned char* name = p + sizeof(n);
            // The name length of 4 includes the terminating zero. Ids shorter than 16 bytes are
            // passed over, since 16 are copied.
            if (n.n_type == NT_GNU_BUILD_ID && n.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0 &&
                n.n_descsz >= 16) {
                std::memcpy(out, name + nameSize, 16);
                return true;
            }
            p += total;
            left -= total;
        }
    }
    return false;
}

// Carries the caller's callback and argument through the single pointer that dl_iterate_phdr
// passes along.
struct ModuleWalk {
    bool (*m_callback)(const ModuleInfo&, void*);
    void* m_arg;
};

int ModuleCallback(dl_phdr_info* info, size_t, void* arg)
{
    ModuleWalk* walk = static_cast<ModuleWalk*>(arg);
    static char selfPath[256];
    const char* path = info->dlpi_name;
    // The loader reports the main program with an empty name, so its path is read from /proc once
    // and kept.
    if (!path || !path[0]) {
        if (!selfPath[0]) {
            ssize_t n = readlink("/proc/self/exe", selfPath, sizeof(selfPath) - 1);
            // readlink adds no terminator, hence the byte held back above. A failure gives -1 and
            // leaves an empty path, and the next call tries again.
            selfPath[n > 0 ? n : 0] = 0;
        }
        path = selfPath;
    }
    if (!IsModuleOfInterest(path))
        return 0;
    // Reused for every module, so a callback that wants to keep the data must copy it, as
    // CollectModule does.
    static ModuleInfo m;
    std::memset(&m, 0, sizeof(m));
    String::Copy(m.m_path, path, sizeof(m.m_path));
    if (info->dlpi_phdr) {
        bool haveHeader = false;
        for (unsigned i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& ph = info->dlpi_phdr[i];
            if (ph.p_type != PT_LOAD)
                continue;
            if (!haveHeader) {
                // The address at which file offset 0 is or would be mapped: base 0x7f0000000000
                // with p_vaddr and p_offset both 0x1000 gives the base itself.
                m.m_loadAddress = info->dlpi_addr + ph.p_vaddr - ph.p_offset;
                haveHeader = true;
            }
            if (ph.p_flags & PF_X) {
                // The size covers the first executable segment only, not the whole image.
                m.m_size = static_cast<uint32_t>(ph.p_memsz);
                break;
            }
        }
        uint8_t id[16];
        if (ReadBuildId(info, id)) {
            // Bytes are combined highest first, so the id reads in file order on a little-endian
            // machine: 00 11 22 33 becomes 0x00112233.
            m.m_uuid.m_data1 = (uint32_t(id[0]) << 24) | (uint32_t(id[1]) << 16) | (uint32_t(id[2]) << 8) | id[3];
            m.m_uuid.m_data2 = static_cast<uint16_t>((id[4] << 8) | id[5]);
            m.m_uuid.m_data3 = static_cast<uint16_t>((id[6] << 8) | id[7]);
            std::memcpy(m.m_uuid.m_data4, id + 8, 8);
        }
    }
    // The two conventions are opposite: a callback returns true to go on, while dl_iterate_phdr
    // stops at a nonzero result.
    return walk->m_callback(m, walk->m_arg) ? 0 : 1;
}

struct ModuleList {
    ModuleInfo m_items[k_maxModules];
    unsigned m_count;
};

bool CollectModule(const ModuleInfo& info, void* arg)
{
    ModuleList* list = static_cast<ModuleList*>(arg);
    // A full list ends the enumeration; later modules are left out.
    if (list->m_count >= k_maxModules)
        return false;
    list->m_items[list->m_count++] = info;
    return true;
}

} // namespace

void EnumerateModules(bool (*callback)(const ModuleInfo&, void*), void* arg)
{
    // The walk can live on the stack because dl_iterate_phdr makes its calls before it returns.
    ModuleWalk walk{callback, arg};
    dl_iterate_phdr(ModuleCallback, &walk);
}

void FormatModuleDebugInfo(const ModuleInfo& info, CString& out)
{
    out << "DBG-MODULE<" << CFormatBase16(info.m_loadAddress) << ' ' << CFormat("%08llx", info.m_size) << " \""
        << info.m_path << "\" \"" << info.m_name2 << "\" " << CFormat("%llu", info.m_number) << ' ' << info.m_uuid
        << ' ' << CFormat("%llu", info.m_number2) << ' ' << CFormat("%llu", info.m_number3);
    // The extra field appears only when nonzero. ModuleCallback sets just the path, load address,
    // size and id, so for its modules the other fields print as empty or zero.
    if (info.m_extra)
        out << ' ' << CFormat("%8llx", info.m_extra);
    out << '>';
}

void PrintModules(ILogWriter& writer)
{
    static ModuleList list;
    // The list is static and keeps the last call's entries, so the count must be reset before
    // collecting.
    list.m_count = 0;
    EnumerateModules(CollectModule, &list);
    std::sort(list.m_items, list.m_items + list.m_count,
              [](const ModuleInfo& a, const ModuleInfo& b) { return a.m_loadAddress < b.m_loadAddress; });
    for (unsigned i = 0; i < list.m_count; ++i) {
        char line[512];
        CString text(line, sizeof(line));
        FormatModuleDebugInfo(list.m_items[i], text);
        writer.WriteLine("%s", text.c_str());
    }
}

// The thread id is not used: the name handed back is an empty string. A null buffer or a size of 0
// is accepted.
bool OsGetThreadDebugName(pid_t, char* buffer, unsigned size)
{
    if (buffer && size)
        buffer[0] = 0;
    return true;
}

} // namespace Corvenal::Debug
