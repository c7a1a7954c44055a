// gcc 12 reports std::regex internals as maybe uninitialized under the sanitizers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "Corvenal/StackTrace.h"

#include "Corvenal/Symbolizer.h"
#include "DebugTestUtil.h"
#include "Platform/ThreadControl.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <execinfo.h>
#include <sched.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace Corvenal::Debug;

namespace {

// Emits no instruction. Placed after a call, it keeps that call from being the function's last
// action, so the compiler can't replace it with a jump and lose the frame.
inline void Barrier() { __asm__ volatile("" ::: "memory"); }

struct ChainResult {
    void* glibc[64];
    int glibcCount;
    unsigned long quick[64];
    // Both the room in quick on entry and the number of addresses on return, hence the initial 64.
    unsigned quickCount = 64;
    SThreadStackTrace trace;
};

// All three walks start in this one frame. Their first addresses are different call sites, but
// from index 1 on the return addresses are shared.
__attribute__((noinline)) void ChainLevel3(ChainResult& r)
{
    r.glibcCount = backtrace(r.glibc, 64);
    QuickStackWalk(r.quick, r.quickCount, 0);
    StackTrace(r.trace, nullptr, 0, k_traceNoSymbols);
    Barrier();
}
__attribute__((noinline)) void ChainLevel2(ChainResult& r)
{
    ChainLevel3(r);
    Barrier();
}
__attribute__((noinline)) void ChainLevel1(ChainResult& r)
{
    ChainLevel2(r);
    Barrier();
}

// Each walk's first address is its own call site in ChainLevel3; from there
// on, all three must name the same return addresses.
TEST(StackTrace, WalkersAgreeWithGlibcBacktrace)
{
    ChainResult r;
    ChainLevel1(r);
    ASSERT_GE(r.glibcCount, 4);
    ASSERT_GE(r.quickCount, 4u);
    ASSERT_GE(r.trace.m_frameCount, 4u);
    EXPECT_EQ(r.trace.m_threadId, static_cast<uint32_t>(Platform::CurrentThreadId()));
    // A sanitizer may stand between the test and glibc, so find where glibc's
    // list reaches the first common frame.
    int j = 0;
    // quick[1] is the return into ChainLevel2, the innermost address the lists have in common.
    while (j < r.glibcCount && reinterpret_cast<uintptr_t>(r.glibc[j]) != r.quick[1])
        ++j;
    // Three shared frames are compared below, so at least three entries must remain from j on;
    // this also catches a search that found nothing.
    ASSERT_LE(j + 3, r.glibcCount);
    for (int i = 1; i < 4; ++i, ++j) {
        uintptr_t expected = reinterpret_cast<uintptr_t>(r.glibc[j]);
        EXPECT_EQ(r.quick[i], expected) << "frame " << i;
        EXPECT_EQ(r.trace.m_frames[i].m_address, expected) << "frame " << i;
    }
    // The first frame of the trace lies in the function that asked for it.
    unsigned offset = 0;
    char name[256];
    System_StackCrawl::GetSymbol(r.trace.m_frames[0].m_address, name, sizeof(name), &offset, nullptr, 0, nullptr);
    EXPECT_NE(std::strstr(name, "ChainLevel3"), nullptr) << name;
    // Index 0 lies in ChainLevel3 and each step goes one caller outwards, so index 2 is
    // ChainLevel1.
    System_StackCrawl::GetSymbol(r.trace.m_frames[2].m_address, name, sizeof(name), &offset, nullptr, 0, nullptr);
    EXPECT_NE(std::strstr(name, "ChainLevel1"), nullptr) << name;
}

// A synthetic stack: frame records {caller's frame pointer, return address}.
struct FakeStack {
    // Zeroed, so a record nobody wrote reads as a zero link. The alignment keeps a rejection from
    // being caused by the address of the array itself.
    alignas(16) uintptr_t words[512] = {};
    uintptr_t At(unsigned i) { return reinterpret_cast<uintptr_t>(&words[i]); }
    // i counts words, not records. Each record fills words i and i + 1, so records must start at
    // least two apart.
    void Record(unsigned i, uintptr_t next, uintptr_t ret)
    {
        words[i] = next;
        words[i + 1] = ret;
    }
    SContext Context(unsigned first)
    {
        SContext c;
        // Becomes the first address of every walk, since frame 0 comes from the context and not
        // from memory.
        c.m_instructionPointer = 0x1000;
        c.m_framePointer = At(first);
        c.m_stackPointer = At(first);
        return c;
    }
};

TEST(StackTrace, DamagedChainsEndCleanly)
{
    struct Case {
        const char* name;
        void (*build)(FakeStack&);
        std::vector<uintptr_t> expected;
    };
    // A return address is kept only if the link in the same record is usable: not zero, aligned
    // and further up the stack. In the first case 0x4000 is dropped because its link is 0; in the
    // loop to itself even 0x2000 is dropped. Requiring each link to move upwards is what makes a
    // loop end.
    const Case cases[] = {
        {"ends at a zero frame pointer",
         [](FakeStack& s) {
             s.Record(0, s.At(4), 0x2000);
             s.Record(4, s.At(8), 0x3000);
             s.Record(8, 0, 0x4000);
         },
         {0x1000, 0x2000, 0x3000}},
        {"loops back to itself", [](FakeStack& s) { s.Record(0, s.At(0), 0x2000); }, {0x1000}},
        {"loops back to an earlier frame",
         [](FakeStack& s) {
             s.Record(0, s.At(4), 0x2000);
             s.Record(4, s.At(0), 0x3000);
         },
         {0x1000, 0x2000}},
        {"misaligned frame pointer",
         [](FakeStack& s) {
             s.Record(0, s.At(4), 0x2000);
             s.Record(4, s.At(8) + 3, 0x3000);
         },
         {0x1000, 0x2000}},
    };
    for (const Case& c : cases) {
        FakeStack s;
        c.build(s);
        SContext context = s.Context(0);
        uintptr_t frames[50];
        unsigned n = StackTraceManual(frames, 50, &context, 0, 0);
        EXPECT_EQ(std::vector<uintptr_t>(frames, frames + n), c.expected) << c.name;
    }
}

TEST(StackTrace, UnreadableFrameEndsTheWalk)
{
    long page = sysconf(_SC_PAGESIZE);
    char* mem = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(mem, MAP_FAILED);
    ASSERT_EQ(mprotect(mem + page, page, PROT_NONE), 0);
    // The last 16 bytes of the readable page hold exactly one record, so anything above it is in
    // the protected page.
    uintptr_t* rec = reinterpret_cast<uintptr_t*>(mem + page - 16);
    rec[0] = reinterpret_cast<uintptr_t>(mem + page + 64); // points into the guard page
    rec[1] = 0x2000;
    SContext context;
    context.m_instructionPointer = 0x1000;
    context.m_framePointer = reinterpret_cast<uintptr_t>(rec);
    uintptr_t frames[50];
    unsigned n = StackTraceManual(frames, 50, &context, 0, 0);
    // The link is aligned and points upwards, so 0x2000 is kept. The walk then ends when the next
    // record can't be read, without the process faulting.
    EXPECT_EQ(std::vector<uintptr_t>(frames, frames + n), (std::vector<uintptr_t>{0x1000, 0x2000}));
    munmap(mem, 2 * page);
}

TEST(StackTrace, LongChainIsCutAtFiftyFrames)
{
    FakeStack s;
    // The records are four words apart, so the hundredth starts at word 396 and the closing one at
    // 400, within the 512 available.
    for (unsigned i = 0; i < 100; ++i)
        s.Record(i * 4, s.At(i * 4 + 4), 0x2000 + i);
    s.Record(400, 0, 0);
    SContext context = s.Context(0);
    SThreadStackTrace trace;
    EXPECT_EQ(StackTrace(trace, &context, 0, 0), 50u);
    EXPECT_EQ(trace.m_frames[0].m_address, 0x1000u);
    // Frame 0 is the context's pc, so frame i holds the return address of record i - 1: frame 49
    // shows 0x2000 + 48.
    EXPECT_EQ(trace.m_frames[49].m_address, 0x2000u + 48);
    // The frame pointer belongs to the function returned into, so frame 1 carries the address of
    // the second record, not of the one its return address was read from.
    EXPECT_EQ(trace.m_frames[1].m_framePointer, s.At(4));
}

using DebugTest::ParkedThread;
using DebugTest::s_parkedSpins;

TEST(StackTrace, SuspensionNests)
{
    ParkedThread parked;
    // A thread can't suspend itself, as nothing would be left running to resume it.
    ASSERT_FALSE(Platform::SuspendThread(Platform::CurrentThreadId()));
    ASSERT_TRUE(Platform::SuspendThread(parked.tid));
    // Suspensions are counted: two need two resumes, and a third resume fails.
    ASSERT_TRUE(Platform::SuspendThread(parked.tid));
    gregset_t regs;
    EXPECT_TRUE(Platform::GetThreadRegisters(parked.tid, regs));
    ASSERT_TRUE(Platform::ResumeThread(parked.tid));
    // Sampled while one suspension remains, so any change during the sleep would mean the thread
    // had run too early.
    unsigned long before = s_parkedSpins.load();
    usleep(50000);
    EXPECT_EQ(s_parkedSpins.load(), before) << "still suspended once";
    ASSERT_TRUE(Platform::ResumeThread(parked.tid));
    EXPECT_FALSE(Platform::ResumeThread(parked.tid));
    // Registers can be read only while the thread is suspended.
    EXPECT_FALSE(Platform::GetThreadRegisters(parked.tid, regs));
    // Ends once the counter moves; a thread that never resumed would hang the test here.
    while (s_parkedSpins.load() == before)
        sched_yield();

    // The scope form stops every other thread until it ends.
    {
        Platform::SuspendOtherThreads all;
        EXPECT_GE(all.Count(), 1u);
        // Has to be sampled anew, because the thread ran again after the earlier value was taken.
        before = s_parkedSpins.load();
        usleep(20000);
        EXPECT_EQ(s_parkedSpins.load(), before);
    }
    while (s_parkedSpins.load() == before)
        sched_yield();
}

TEST(StackTrace, TracesOtherThreadsWithSymbols)
{
    ParkedThread parked;
    // Static because room for k_maxTraceThreads full traces would take up much of the stack.
    static FixedArray<SThreadStackTrace, k_maxTraceThreads> traces;
    unsigned n = StackTraceThreads(traces, 0, 0);
    ASSERT_GE(n, 1u);
    const SThreadStackTrace* mine = nullptr;
    for (unsigned i = 0; i < n; ++i) {
        // The calling thread is left out, so its own trace has to be taken separately.
        EXPECT_NE(traces.m_items[i].m_threadId, static_cast<uint32_t>(Platform::CurrentThreadId()));
        if (traces.m_items[i].m_threadId == static_cast<uint32_t>(parked.tid.load()))
            mine = &traces.m_items[i];
    }
    ASSERT_NE(mine, nullptr);
    ASSERT_GE(mine->m_frameCount, 1u);

    DebugTest::LineCollector out;
    PrintStackTrace(out, *mine, 0);
    ASSERT_EQ(out.lines.size(), mine->m_frameCount);
    bool named = false;
    // Sixteen hex digits and a space are required; the padded symbol with its offset is optional,
    // because some addresses have no name.
    std::regex frame("0x[0-9a-f]{16} ( +[^ ].*\\+[0-9]+)?");
    for (const std::string& l : out.lines) {
        EXPECT_TRUE(std::regex_match(l, frame)) << l;
        // The thread may be stopped at any point of its loop, so either function's name will do.
        named = named || l.find("ParkedOuter()+") != std::string::npos || l.find("ParkedInner()+") != std::string::npos;
    }
    EXPECT_TRUE(named) << ::testing::PrintToString(out.lines);
}

TEST(StackTrace, FrameLineLayout)
{
    SFunctionInfo info{};
    info.m_frame.m_address = 0x401000;
    char buf[257];
    CString line(buf, sizeof(buf));
    FormatFunctionInfo(info, line, false);
    // Without a symbol the line ends after the address and one space.
    EXPECT_STREQ(line.c_str(), "0x0000000000401000 ");

    std::strcpy(info.m_symbol.m_symbol, "Ns::Fn(int)");
    info.m_symbol.m_offset = 17;
    // With this flag all four arguments are printed, including the two left at zero.
    info.m_frame.m_hasArguments = 1;
    info.m_frame.m_arguments[0] = 1;
    info.m_frame.m_arguments[3] = 0xffffffffffffffffULL;
    line.Clear();
    FormatFunctionInfo(info, line, false);
    // Address, a space and the (empty) module text, padded to column 32, then a space.
    EXPECT_EQ(std::string(line.c_str()), "0x0000000000401000" + std::string(15, ' ') +
                                             "Ns::Fn(int)+17 (0x0000000000000001,"
                                             "0x0000000000000000,0x0000000000000000,0xffffffffffffffff)");
}

// The lambda captures nothing, so it can convert to a plain function pointer; the vector reaches
// it through the untyped argument instead.
std::vector<ModuleInfo> ListModules()
{
    std::vector<ModuleInfo> out;
    EnumerateModules(
        [](const ModuleInfo& m, void* arg) {
            static_cast<std::vector<ModuleInfo>*>(arg)->push_back(m);
            return true;
        },
        &out);
    return out;
}

TEST(StackTrace, ModuleListNamesSelectedImagesWithTheirBuildId)
{
    // Run before the probe is loaded. An empty list passes too, since only the images that are
    // listed must match one of the words.
    for (const ModuleInfo& m : ListModules()) {
        std::string path = m.m_path;
        bool selected = false;
        for (const char* word : {"opengl", "gatherhall", "System/Library/Extensions", "agl"})
            selected = selected || path.find(word) != std::string::npos;
        EXPECT_TRUE(selected) << path;
    }

    void* lib = dlopen(CVN_AGL_PROBE, RTLD_NOW);
    ASSERT_NE(lib, nullptr) << dlerror();
    // Listed a second time because the first result was taken before dlopen. probe points into
    // this vector, which must stay unchanged while it is in use.
    std::vector<ModuleInfo> modules = ListModules();
    const ModuleInfo* probe = nullptr;
    for (const ModuleInfo& m : modules)
        if (std::string(m.m_path) == CVN_AGL_PROBE)
            probe = &m;
    ASSERT_NE(probe, nullptr);

    // The image holds its probe function, and its size is that of the executable segment.
    uintptr_t fn = reinterpret_cast<uintptr_t>(dlsym(lib, "CvnAglProbe"));
    EXPECT_GT(fn, probe->m_loadAddress);
    EXPECT_GT(probe->m_size, 0u);
    Dl_info di;
    // Asks the dynamic loader for the image's base, a source independent of the module list.
    ASSERT_TRUE(dladdr(reinterpret_cast<void*>(fn), &di));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(di.dli_fbase), probe->m_loadAddress);

    // The GUID is the start of the build-id that readelf reports.
    std::string notes = DebugTest::RunTool({"readelf", "-n", CVN_AGL_PROBE});
    std::smatch m;
    // Takes the first 32 hex digits, or 16 bytes; a longer build-id, such as a 40-digit SHA-1, is
    // cut there.
    ASSERT_TRUE(std::regex_search(notes, m, std::regex("Build ID: ([0-9a-f]{32})")));
    std::string id = m[1];
    // The groups are 8, 4, 4 and 16 digits, with no dash inside the last:
    // 0123456789abcdef0123456789abcdef becomes {01234567-89ab-cdef-0123456789abcdef}.
    std::string guid = "{" + id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16) + "}";

    char buf[512];
    CString line(buf, sizeof(buf));
    FormatModuleDebugInfo(*probe, line);
    char expected[600];
    std::snprintf(expected, sizeof(expected), "DBG-MODULE<0x%016lx %08x \"%s\" \"\" 0 %s 0 0>",
                  static_cast<unsigned long>(probe->m_loadAddress), probe->m_size, CVN_AGL_PROBE, guid.c_str());
    EXPECT_STREQ(line.c_str(), expected);
    // Unloaded last, because the addresses compared above belong to the mapped image.
    dlclose(lib);
}

} // namespace
