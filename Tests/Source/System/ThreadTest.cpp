/*
 * Takes threads through creation, holding, waiting, closing and killing, and checks the listing,
 * watchdog, housekeeper and per-thread storage that go with them. A test that asks Create for a
 * record holds a reference to it, so the record stays readable after the thread has ended, until
 * Close; without that pointer the record goes when the thread ends. The thread bodies are lambdas
 * without captures, so they share state with the test through the argument pointer or through
 * variables with static lifetime.
 */
#include "Corvenal/Thread.h"
#include "Corvenal/Time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace Corvenal;
using namespace Corvenal::Thread;

namespace {

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Compares addresses only and never looks inside rec, so it can be asked about a record that has
// already been freed.
bool Registered(ThreadRecord* rec)
{
    std::vector<ThreadRecord*> all;
    System_Thread::GetThreads(&all);
    return std::find(all.begin(), all.end(), rec) != all.end();
}

} // namespace

TEST(Thread, MainThreadRecord)
{
    EXPECT_TRUE(IsMainThread());
    ASSERT_NE(CurrentThread(), nullptr);
    EXPECT_STREQ(GetDebugName(nullptr), "");
    // A thread not started here has no record.
    std::thread([] {
        EXPECT_EQ(CurrentThread(), nullptr);
        EXPECT_FALSE(IsMainThread());
        EXPECT_STREQ(GetDebugName(nullptr), "");
    }).join();
    // The main thread has a record, but priority and affinity calls on it are refused.
    EXPECT_FALSE(SetPriority(CurrentThread(), k_priorityHigh));
    Affinity a{};
    EXPECT_FALSE(GetAffinity(CurrentThread(), a));
    EXPECT_FALSE(SetAffinity(CurrentThread(), a));
}

TEST(Thread, CreateWaitClose)
{
    // seen and name are plain fields; waiting for the thread puts their writes before the checks
    // that read them.
    struct Arg {
        std::atomic<bool> ran{false};
        ThreadRecord* seen = nullptr;
        std::string name;
    } arg;
    ThreadRecord* rec = nullptr;
    ASSERT_TRUE(Create(
        [](void* p) -> unsigned {
            auto* a = static_cast<Arg*>(p);
            a->seen = CurrentThread();
            a->name = GetDebugName(nullptr);
            a->ran = true;
            return 77;
        },
        &arg, &rec, "worker one", 0, 256 * 1024));
    ASSERT_NE(rec, nullptr);
    EXPECT_TRUE(Registered(rec));
    EXPECT_TRUE(WaitForever(rec));
    EXPECT_TRUE(arg.ran);
    EXPECT_EQ(arg.seen, rec);
    EXPECT_EQ(arg.name, "worker one");
    EXPECT_EQ(rec->m_exitCode, 77u);
    // Exists follows the thread, not the record: it is false now, while Registered turns false
    // only after Close.
    EXPECT_FALSE(Exists(rec));
    EXPECT_TRUE(WaitForever(rec)); // finished: at once
    EXPECT_TRUE(WaitForever(nullptr));
    // The join cleared the handle, so the last Close frees without detaching.
    EXPECT_TRUE(Close(rec));
    EXPECT_FALSE(Registered(rec));
}

TEST(Thread, HeldThreadWaitsForResume)
{
    std::atomic<int> runs{0};
    ThreadRecord* rec = nullptr;
    ASSERT_TRUE(Create(
        [](void* p) -> unsigned {
            ++*static_cast<std::atomic<int>*>(p);
            return 0;
        },
        &runs, &rec, "held", k_createHeld, 0));
    SleepMs(30);
    EXPECT_EQ(runs, 0);
    // A held thread counts as existing before it has run anything.
    EXPECT_TRUE(Exists(rec));
    Resume(rec);
    WaitForever(rec);
    EXPECT_EQ(runs, 1);
    Resume(rec); // a finished thread is not revived
    EXPECT_FALSE(Exists(rec));
    Close(rec);
}

TEST(Thread, FireAndForgetFreesItsRecord)
{
    static std::atomic<ThreadRecord*> self{nullptr};
    static std::atomic<bool> go{false};
    ASSERT_TRUE(Create(
        [](void*) -> unsigned {
            self = CurrentThread();
            while (!go)
                SleepMs(1);
            return 0;
        },
        nullptr, "forgotten"));
    while (!self)
        SleepMs(1);
    EXPECT_TRUE(Registered(self));
    go = true;
    // Nobody holds a reference to wait on, so the test polls, for about two seconds, until the
    // record leaves the list.
    for (int i = 0; i < 2000 && Registered(self); ++i)
        SleepMs(1);
    EXPECT_FALSE(Registered(self));
}

TEST(Thread, EnumerationHoldsRecordsWhileThreadsExit)
{
    // Threads end while the enumeration's callback still looks at their
    // records. A held record keeps its own name for the whole callback; a
    // record freed and reused under the callback would show another one.
    static std::atomic<bool> release{false}, stop{false};
    static std::atomic<int> seen{0}, changed{0}, passes{0};
    std::vector<std::thread> creators;
    // Three creators with 20 threads each leave up to 60 threads parked until release is set.
    for (int c = 0; c < 3; ++c)
        creators.emplace_back([c] {
            for (int i = 0; i < 20; ++i) {
                const std::string name = "short-lived " + std::to_string(c) + "." + std::to_string(i);
                Create(
                    [](void*) -> unsigned {
                        while (!release)
                            SleepMs(1);
                        return 0;
                    },
                    nullptr, name.c_str());
            }
        });
    std::thread walker([] {
        while (!stop) {
            EnumerateThreads(
                [](ThreadRecord* rec, void*) {
                    const std::string before = rec->m_name;
                    // The enumeration also lists threads this test did not make; only names built
                    // above count.
                    if (before.rfind("short-lived ", 0) != 0)
                        return;
                    ++seen;
                    (void)Exists(rec);
                    // Gives an ending thread a chance to run between the two looks at the name.
                    std::this_thread::yield();
                    if (before != rec->m_name)
                        ++changed;
                },
                nullptr);
            ++passes;
        }
    });
    const auto waitFor = [](auto done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            SleepMs(1);
        return done();
    };
    EXPECT_TRUE(waitFor([] { return seen.load() > 0; }));
    for (auto& t : creators)
        t.join();
    release = true;
    // Taken after release, so at least 51 more passes must complete while the parked threads end
    // or after they have ended.
    const int after = passes.load();
    EXPECT_TRUE(waitFor([after] { return passes.load() > after + 50; }));
    stop = true;
    walker.join();
    EXPECT_GT(seen.load(), 0);
    EXPECT_EQ(changed.load(), 0);
}

TEST(Thread, WatchdogReportsStaleThreads)
{
    static std::atomic<int> reports{0};
    static std::atomic<ThreadRecord*> watched{nullptr};
    SetWatchdogTriggeredCallback([](ThreadRecord* rec) {
        // The callback is not tied to one thread, so reports about others are left out.
        if (rec == watched)
            ++reports;
    });
    ThreadRecord* quiet = nullptr;
    static std::atomic<bool> done{false};
    ASSERT_TRUE(Create(
        [](void*) -> unsigned {
            while (!done)
                SleepMs(1);
            return 0;
        },
        nullptr, &quiet, "quiet", 0, 0));
    // Set before the threshold, so no report about this thread can arrive while the filter still
    // holds null.
    watched = quiet;
    SetWatchdogThreshold(quiet, 50'000'000); // 50 ms, never pinged again
    SleepMs(900);
    EXPECT_GE(reports, 2); // reported again on each pass
    SetWatchdogThreshold(quiet, 0);
    int seen = reports;
    SleepMs(600);
    // A pass already under way when the threshold went to 0 may still add one report.
    EXPECT_LE(reports, seen + 1);
    done = true;
    WaitForever(quiet);
    Close(quiet);
    SetWatchdogTriggeredCallback(nullptr);
}

TEST(Thread, HousekeeperRunsItems)
{
    // The item asks to be run again each time and is not removed here, so it can fire after the
    // test returns; its counter has to outlive the test.
    static std::atomic<int> ticks{0};
    AddHousekeeperItem(
        [](void*) -> long long {
            ++ticks;
            // The return value is the time of the next run as an absolute timestamp in
            // nanoseconds, not a delay.
            return Time::GetTimestamp() + 10'000'000; // again in 10 ms
        },
        nullptr);
    for (int i = 0; i < 3000 && ticks < 3; ++i)
        SleepMs(1);
    EXPECT_GE(ticks, 3);
}

namespace {

struct Counted {
    static std::atomic<int> made, destroyed;
    int value = 0;
    Counted() { ++made; }
    ~Counted() { ++destroyed; }
};
std::atomic<int> Counted::made{0}, Counted::destroyed{0};

LocalObject<Counted> g_local;

} // namespace

TEST(Thread, LocalObjectsPerThread)
{
    // Baselines, since both counters run on across the whole process.
    int made = Counted::made, destroyed = Counted::destroyed;
    std::vector<ThreadRecord*> recs(4);
    for (auto& rec : recs)
        ASSERT_TRUE(Create(
            [](void*) -> unsigned {
                Counted* a = g_local.Get();
                Counted* b = g_local.Get();
                // Exit code 1 means both calls gave the same non-null object.
                return a == b && a ? 1 : 0;
            },
            nullptr, &rec, "tls", 0, 0));
    for (auto* rec : recs) {
        WaitForever(rec);
        EXPECT_EQ(rec->m_exitCode, 1u);
        Close(rec);
    }
    EXPECT_EQ(Counted::made, made + 4);
    // The four threads never delete their objects themselves; each one is destroyed as part of its
    // thread's end.
    EXPECT_EQ(Counted::destroyed, destroyed + 4);

    // The main thread's object lives until it is deleted on this thread.
    g_local.Get()->value = 5;
    EXPECT_EQ(g_local.Get()->value, 5);
    g_local.DeleteOnThisThread();
    EXPECT_EQ(Counted::destroyed, destroyed + 5);
    // Get builds a new object after the delete, so value is 0 again and not 5.
    EXPECT_EQ(g_local.Get()->value, 0);
    g_local.DeleteOnThisThread();
}

TEST(Thread, SlotListIsBounded)
{
    // One more than the limit, so the loop meets a refusal even if no slot was taken beforehand.
    static TLSSlot slots[k_maxTLSSlots + 1];
    std::vector<TLSSlot*> taken;
    for (auto& s : slots) {
        if (!AllocateLocalStorage(&s))
            break;
        taken.push_back(&s);
    }
    EXPECT_LT(taken.size(), k_maxTLSSlots); // others already hold some
    TLSSlot extra{};
    EXPECT_FALSE(AllocateLocalStorage(&extra));
    EXPECT_EQ(RegisterLocalStorage(&extra, [](void*) -> void* { return nullptr; }, nullptr, nullptr), nullptr);
    EXPECT_FALSE(TLSSlotIsAllocated(&extra));

    // Freeing one makes room again; values are per slot.
    ASSERT_TRUE(FreeLocalStorage(taken.front()));
    EXPECT_FALSE(TLSSlotIsAllocated(taken.front()));
    ASSERT_TRUE(AllocateLocalStorage(&extra));
    int x = 1;
    SetLocalStorage(&extra, &x);
    EXPECT_EQ(GetLocalStorage(&extra), &x);
    EXPECT_EQ(GetLocalStorage(taken.back()), nullptr);
    FreeLocalStorage(&extra);
    // Starts at 1 because the first slot was already freed above.
    for (size_t i = 1; i < taken.size(); ++i)
        FreeLocalStorage(taken[i]);
}

TEST(Thread, KillEndsAThread)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers do not follow a cancelled thread's unwinding";
#endif
    ThreadRecord* rec = nullptr;
    ASSERT_TRUE(Create(
        [](void*) -> unsigned {
            // A deferred cancellation takes effect at a cancellation point, and the sleep is one;
            // a loop without any might never end.
            for (;;)
                SleepMs(1);
        },
        nullptr, &rec, "endless", 0, 0));
    SleepMs(10);
    EXPECT_TRUE(Kill(rec));
    EXPECT_FALSE(Exists(rec));
    EXPECT_TRUE(WaitForever(rec));
    Close(rec); // the cancelled thread gives back its own reference as it unwinds
    EXPECT_FALSE(Kill(nullptr));
}
