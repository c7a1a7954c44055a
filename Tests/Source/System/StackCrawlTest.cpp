/*
 * Checks the frame-pointer walker first on invented memory and then on the running process. Chain
 * lays out stack records in FakeMemory and hands its Read function to MoreBacktraceMach, so
 * damaged links, unreadable addresses and signal frames can be placed exactly. The later tests
 * crawl real stacks and compare the addresses with backtrace or with return addresses noted on the
 * way. Those need every helper to keep its own frame, hence the noinline attributes and the empty
 * asm statements. The last test covers the text form of a crawl.
 */
#include "Corvenal/StackCrawl.h"

#include "DebugTestUtil.h"

#include <gtest/gtest.h>

#include <execinfo.h>
#include <signal.h>
#include <ucontext.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace System_StackCrawl;

namespace {

// A target described by memory regions: a stack and some code.
struct FakeMemory {
    std::map<uint64_t, std::vector<uint8_t>> regions;

    // The filler isn't zero, so a slot that no test wrote can't pass for the zero link that ends a
    // chain.
    void Map(uint64_t base, std::size_t size) { regions[base].assign(size, 0xcc); }
    // Copies the lowest width bytes of value, which relies on a little-endian host. An address
    // outside the regions is a mistake in the test itself and aborts.
    void Put(uint64_t address, uint64_t value, unsigned width)
    {
        for (auto& [base, bytes] : regions)
            if (address >= base && address + width <= base + bytes.size()) {
                std::memcpy(&bytes[address - base], &value, width);
                return;
            }
        std::abort();
    }
    // The read callback for MoreBacktraceMach: 0 on success, otherwise an errno value. A read must
    // fit within one region; one that runs over its end fails as a whole and copies nothing.
    static int Read(void* self, uint64_t address, void* out, std::size_t size)
    {
        for (auto& [base, bytes] : static_cast<FakeMemory*>(self)->regions)
            if (address >= base && address + size <= base + bytes.size()) {
                std::memcpy(out, &bytes[address - base], size);
                return 0;
            }
        return EIO;
    }
};

// Doesn't fit in 32 bits, so tests for the 32-bit layout must pass a lower stack address.
constexpr uint64_t k_stack = 0x7f0000010000;
constexpr uint64_t k_code = 0x400000;

struct Chain {
    FakeMemory memory;
    const MoreBTArch* arch;
    unsigned word;

    // Frames at the given frame pointers, each returning to code + 0x10 * (i + 1).
    Chain(const MoreBTArch* a, std::vector<uint64_t> fps, uint64_t stack = k_stack) : arch(a)
    {
        word = arch->m_is64 ? 8 : 4;
        memory.Map(stack, 0x1000);
        memory.Map(k_code, 0x1000);
        for (std::size_t i = 0; i < fps.size(); ++i) {
            // Each record is two words, the caller's frame pointer and then the return address.
            // The last link is 0, which ends the chain.
            memory.Put(fps[i], i + 1 < fps.size() ? fps[i + 1] : 0, word);
            memory.Put(fps[i] + word, k_code + 0x10 * (i + 1), word);
        }
    }
    std::vector<MoreBTFrame> Crawl(uint64_t pc, uint64_t fp, unsigned capacity = 64, uint64_t bottom = 0,
                                   uint64_t top = 0, uint64_t tramp = 0, int* err = nullptr, unsigned* total = nullptr)
    {
        std::vector<MoreBTFrame> frames(capacity);
        unsigned count = 0;
        int e = MoreBacktraceMach(arch, FakeMemory::Read, &memory, pc, fp, bottom, top, tramp, frames.data(),
                                  capacity, &count);
        if (err)
            *err = e;
        if (total)
            *total = count;
        // The count reported may exceed the buffer, because frames that didn't fit are counted as
        // well. Only the part actually written is kept, while total receives the raw number.
        frames.resize(std::min(count, capacity));
        return frames;
    }
};

const MoreBTArch* Intel64()
{
    return GetTaskArch();
}
const MoreBTArch* Intel32()
{
    // Chosen by position, so reordering the table changes which layout these tests run on.
    return &kArchitectures[2];
}

} // namespace

TEST(StackCrawl, SyntheticChainsEndAtTheFirstBadFrame)
{
    for (const MoreBTArch* arch : {Intel64(), Intel32()}) {
        // Saved pointers are 4 bytes wide in the 32-bit case; k_stack would lose its upper half
        // there and no longer match the mapped region.
        uint64_t base = arch->m_is64 ? k_stack : 0x10000;
        Chain chain(arch, {base + 0x10, base + 0x40, base + 0x80}, base);
        int err = -1;
        auto frames = chain.Crawl(k_code, base + 0x10, 64, 0, 0, 0, &err);
        EXPECT_EQ(err, 0);
        // Three records give four frames: the starting pc and one for each return address. The
        // last has frame pointer 0 and carries k_frameBad, yet the error is 0, because this is how
        // an ordinary chain ends.
        ASSERT_EQ(frames.size(), 4u);
        const uint64_t pcs[] = {k_code, k_code + 0x10, k_code + 0x20, k_code + 0x30};
        const uint64_t fps[] = {base + 0x10, base + 0x40, base + 0x80, 0};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(frames[i].m_pc, pcs[i]);
            EXPECT_EQ(frames[i].m_fp, fps[i]);
            EXPECT_EQ(frames[i].m_flags, i == 3 ? k_frameBad : 0u);
        }
    }
}

TEST(StackCrawl, MisalignedOutOfRangeAndUnreadableFrames)
{
    struct Case {
        const char* what;
        uint64_t secondFP;
        uint64_t top;
        int error;
    };
    // The top is exclusive, so a frame pointer equal to it is already out of range. Offset 0x4000
    // lies past the 0x1000 bytes mapped, and there the reader's EIO becomes the result; the other
    // two cases end the walk without an error.
    const Case cases[] = {
        {"misaligned", k_stack + 0x43, 0, 0},
        {"at the stack top", k_stack + 0x40, k_stack + 0x40, 0},
        {"unreadable", k_stack + 0x4000, 0, EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Chain chain(Intel64(), {k_stack + 0x10});
        // Replaces the zero link of the single record, so the walk takes its first step to the
        // damaged pointer.
        chain.memory.Put(k_stack + 0x10, c.secondFP, 8);
        int err = -1;
        auto frames = chain.Crawl(k_code, k_stack + 0x10, 64, k_stack, c.top, 0, &err);
        EXPECT_EQ(err, c.error);
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].m_flags, 0u);
        // The frame with the bad pointer is still reported, pointer included, and only then does
        // the walk stop.
        EXPECT_EQ(frames[1].m_fp, c.secondFP);
        EXPECT_EQ(frames[1].m_flags & k_frameBad, k_frameBad);
    }
    // Below the stack bottom from the start.
    Chain chain(Intel64(), {k_stack + 0x10});
    // The starting pointer at offset 0x10 is below the bottom at 0x20, so the first frame is
    // flagged and no record is read.
    auto frames = chain.Crawl(k_code, k_stack + 0x10, 64, k_stack + 0x20);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].m_flags, k_frameBad);
}

TEST(StackCrawl, InvalidAddressesCapacityAndUnsupportedTargets)
{
    Chain chain(Intel64(), {k_stack + 0x10, k_stack + 0x40});
    // An unreadable pc marks its frame but doesn't stop the walk, which depends on the frame
    // pointers alone.
    auto frames = chain.Crawl(~uint64_t(0), k_stack + 0x10);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].m_flags, k_frameBadPC);
    // Offset 0x18 is the return slot of the record at 0x10; the link before it stays intact, so
    // only the pc is bad.
    chain.memory.Put(k_stack + 0x18, 0x900000, 8); // a return into unmapped code
    frames = chain.Crawl(k_code, k_stack + 0x10);
    EXPECT_EQ(frames[1].m_flags, k_frameBadPC);

    unsigned total = 0;
    frames = chain.Crawl(k_code, k_stack + 0x10, 2, 0, 0, 0, nullptr, &total);
    EXPECT_EQ(frames.size(), 2u);
    EXPECT_EQ(total, 3u) << "frames beyond the capacity are counted";

    MoreBTFrame buffer[4];
    // Starts at a value no call here could produce, so the 0 checked at the end must have been
    // written by a refused call.
    unsigned count = 9;
    EXPECT_EQ(MoreBacktraceMach(nullptr, FakeMemory::Read, &chain.memory, k_code, k_stack + 0x10, 0, 0, 0, buffer,
                                4, &count),
              EINVAL);
    EXPECT_EQ(MoreBacktraceMach(&kArchitectures[0], FakeMemory::Read, &chain.memory, k_code, k_stack + 0x10, 0, 0,
                                0, buffer, 4, &count),
              ENOSYS);
    EXPECT_EQ(count, 0u);
}

TEST(StackCrawl, SyntheticSignalFrameIsCrossed)
{
    // The handler's frame returns into the trampoline; the saved context
    // above that return address holds the interrupted instruction and frame.
    const uint64_t tramp = k_code + 0x800;
    const uint64_t handlerFP = k_stack + 0x100;
    const uint64_t interruptedFP = k_stack + 0x600;
    // Only the interrupted function has a proper record; the handler's is written by hand below.
    Chain chain(Intel64(), {interruptedFP});
    chain.memory.Put(handlerFP, k_stack + 0x5f0, 8); // the rbp the handler saw: meaningless
    chain.memory.Put(handlerFP + 8, tramp + 4, 8);
    // The handler's record takes 16 bytes, and the saved ucontext starts right above its return
    // address. The registers stand at the front of uc_mcontext, 8 bytes each.
    uint64_t gregs = handlerFP + 16 + offsetof(ucontext_t, uc_mcontext);
    chain.memory.Put(gregs + REG_RIP * 8, k_code + 0x321, 8);
    chain.memory.Put(gregs + REG_RBP * 8, interruptedFP, 8);
    auto frames = chain.Crawl(k_code + 0x700, handlerFP, 64, 0, 0, tramp);
    // The frames are the handler, the trampoline, the interrupted instruction and that function's
    // caller. The third takes its frame pointer from the saved context; following the handler's
    // saved rbp would lead to 0x5f0, where no record exists.
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[1].m_pc, tramp + 4);
    EXPECT_EQ(frames[1].m_flags, k_frameSignal);
    EXPECT_EQ(frames[2].m_pc, k_code + 0x321);
    EXPECT_EQ(frames[2].m_fp, interruptedFP);
    EXPECT_EQ(frames[3].m_pc, k_code + 0x10);
}

namespace {

// Takes both walks in one function, so that everything above this frame is common to them and only
// the first address can differ.
__attribute__((noinline)) void CompareWithBacktrace(std::vector<uint64_t>& ours, std::vector<uint64_t>& theirs)
{
    void* buffer[16];
    int n = backtrace(buffer, 16);
    MoreBTFrame frames[16];
    unsigned count = 0;
    MoreBacktraceMachSelf(0, 0, frames, 16, &count);
    // count may be larger than the buffer, so the loop stops at 16.
    for (unsigned i = 0; i < std::min(count, 16u); ++i)
        ours.push_back(frames[i].m_pc);
    for (int i = 0; i < n; ++i)
        theirs.push_back(reinterpret_cast<uintptr_t>(buffer[i]));
    __asm__ volatile("" ::: "memory");
}
__attribute__((noinline)) void Middle(std::vector<uint64_t>& ours, std::vector<uint64_t>& theirs)
{
    CompareWithBacktrace(ours, theirs);
    // Work after the call keeps the compiler from turning it into a jump, which would drop this
    // function's frame from the stack.
    __asm__ volatile("" ::: "memory");
}
__attribute__((noinline)) void Outer(std::vector<uint64_t>& ours, std::vector<uint64_t>& theirs)
{
    Middle(ours, theirs);
    __asm__ volatile("" ::: "memory");
}

} // namespace

TEST(StackCrawl, SelfCrawlAgreesWithBacktrace)
{
    std::vector<uint64_t> ours, theirs;
    Outer(ours, theirs);
    // Index 0 differs by nature (two call sites in the same function), and a
    // sanitizer's interceptor may add a frame of its own in front of theirs:
    // line up on the return address into Middle, then Outer and this test match.
    ASSERT_GE(ours.size(), 4u);
    auto at = std::find(theirs.begin(), theirs.end(), ours[1]);
    ASSERT_NE(at, theirs.end());
    // From the match on, theirs must still hold the returns into Middle, Outer and this test.
    ASSERT_GE(theirs.end() - at, 3);
    EXPECT_EQ(at[1], ours[2]);
    EXPECT_EQ(at[2], ours[3]);
    ASSERT_NE(at, theirs.begin());
    // The unsigned sum accepts differences from -256 to 255 in one comparison: -16 gives 240 and
    // passes, while -300 wraps to a huge number and fails.
    EXPECT_LT(ours[0] - at[-1] + 256, 512u) << "both inside CompareWithBacktrace";
}

namespace {

// The crawl through the public call, both walks: the first address is the
// caller's own return address.
__attribute__((noinline)) void CrawlFromHere(unsigned flags, int skip, uint64_t* addresses, unsigned* count,
                                             uint64_t* ownReturn)
{
    *ownReturn = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    Corvenal::Debug::StackCrawl(flags, addresses, count, skip);
    __asm__ volatile("" ::: "memory");
}
// Adds one frame between the test and the crawl. With a skip of 1, the return address of
// CrawlFromHere is passed over and the first address reported is this function's own.
__attribute__((noinline)) void CrawlOneDown(unsigned flags, uint64_t* addresses, unsigned* count, uint64_t* inner,
                                            uint64_t* outer)
{
    *outer = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    CrawlFromHere(flags, 1, addresses, count, inner);
    __asm__ volatile("" ::: "memory");
}

} // namespace

TEST(StackCrawl, CallingThreadStartsAtTheCallersReturnAddress)
{
    for (unsigned flags : {0u, 2u}) {
        SCOPED_TRACE(flags);
        uint64_t addresses[8], own = 0, outer = 0;
        unsigned count = 8;
        CrawlFromHere(flags, 0, addresses, &count, &own);
        ASSERT_GE(count, 1u);
        EXPECT_EQ(addresses[0], own);
        // count is the room on entry and the number stored on return, so it must be set again
        // before each call.
        count = 1;
        CrawlOneDown(flags, addresses, &count, &own, &outer);
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(addresses[0], outer) << "skip passes over one more";
    }
}

namespace {

// The handler receives nothing but the signal number, so its results go into static storage that
// exists beforehand and needs no allocation.
MoreBTFrame s_handlerFrames[32];
unsigned s_handlerCount;
uint64_t s_raiserReturn;

void CrawlInHandler(int)
{
    MoreBacktraceMachSelf(0, 0, s_handlerFrames, 32, &s_handlerCount);
    __asm__ volatile("" ::: "memory"); // the handler keeps its frame
}

__attribute__((noinline)) void RaiseHere()
{
    // An address in the test body. The crawl can reach it only by passing through the signal
    // frame, raise and this function.
    s_raiserReturn = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    // raise returns only after the handler has run in this thread, so the frames are complete when
    // RaiseHere returns.
    raise(SIGUSR1);
    __asm__ volatile("" ::: "memory");
}

} // namespace

TEST(StackCrawl, RealSignalFrameContinuesInTheInterruptedCode)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer delivers signals from its own frames";
#endif
    struct sigaction action{}, previous{};
    action.sa_handler = CrawlInHandler;
    sigaction(SIGUSR1, &action, &previous);
    RaiseHere();
    sigaction(SIGUSR1, &previous, nullptr);
    ASSERT_NE(SignalTrampoline(), 0u);
    bool crossed = false, reachedRaiser = false;
    for (unsigned i = 0; i < std::min(s_handlerCount, 32u); ++i) {
        const MoreBTFrame& f = s_handlerFrames[i];
        // The order matters: the raiser's address counts only once a signal frame has been seen
        // further in.
        crossed = crossed || (f.m_flags & k_frameSignal);
        reachedRaiser = reachedRaiser || (crossed && f.m_pc == s_raiserReturn);
    }
    EXPECT_TRUE(crossed);
    EXPECT_TRUE(reachedRaiser);
}

TEST(StackCrawl, FormattedFrames)
{
    // The first address has no symbol and prints as a bare number; the second must resolve to the
    // function's name plus 4.
    uint64_t addresses[] = {0x10, reinterpret_cast<uintptr_t>(&RaiseHere) + 4};
    char* text = FormatFrames(addresses, 2, 3, "0x00001234 (Current)");
    std::string s = text;
    std::free(text);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(s.rfind("Thread 3 0x00001234 (Current)\n  0 0x00000010\n  1 0x", 0), 0u) << s;
    EXPECT_NE(s.find("RaiseHere()+4\n\n\n\n"), std::string::npos) << s;

    // Must be alive before the report is made, since the report is expected to contain a stopped
    // thread's frames next to those of the current one.
    DebugTest::ParkedThread parked;
    char* report = Corvenal::Debug::StackCrawlWithSymbols(1, 10, 0);
    std::string r = report;
    std::free(report);
    EXPECT_NE(r.find(" (Current)\n"), std::string::npos) << r;
    EXPECT_NE(r.find("StackCrawl_FormattedFrames"), std::string::npos) << r;
    EXPECT_NE(r.find("DebugTest::ParkedOuter()+"), std::string::npos) << "the stopped thread's frames: " << r;
    EXPECT_GT(DebugTest::s_parkedSpins.load(), 0u);
}
