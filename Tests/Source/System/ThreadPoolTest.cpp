/*
 * Tests hand small functions to worker pools through CreateFromPool, then either wait on the
 * returned record and close it, or ask for no record and leave the run to the pool. One kind of
 * run parks at a flag, which keeps its worker busy while the test looks at the pool; the other
 * notes the thread and record it ran under. Both get a pointer to a local of the test, so a run
 * has to end before that local does.
 */
#include "Corvenal/ThreadPool.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace Corvenal::Thread;

namespace {

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A run that blocks until the test opens the gate.
struct Gate {
    std::atomic<bool> open{false};
    std::atomic<int> entered{0};
    std::atomic<int> left{0};
};

unsigned WaitAtGate(void* p)
{
    auto* gate = static_cast<Gate*>(p);
    // Counted before the wait, so entered reaching 2 shows two runs parked at the same moment, on
    // two different workers.
    ++gate->entered;
    while (!gate->open)
        SleepMs(1);
    ++gate->left;
    return 5;
}

// self and current are plain fields, so the tests read them only after WaitForever on the run; ran
// is atomic and can be read at other times.
struct Seen {
    pthread_t self{};
    ThreadRecord* current = nullptr;
    std::atomic<bool> ran{false};
};

unsigned Note(void* p)
{
    auto* seen = static_cast<Seen*>(p);
    seen->self = pthread_self();
    seen->current = CurrentThread();
    seen->ran = true;
    return 42;
}

// Closes the pool however the test ends.
struct PoolHolder {
    ThreadPoolRecord* pool = nullptr;
    ~PoolHolder() { ClosePool(pool); }
};

} // namespace

TEST(ThreadPool, CreateChecksOptionAndMinimumZeroHandsOutNothing)
{
    // Starts non-null so that the check below shows a refused call clearing the pointer.
    ThreadPoolRecord* pool = reinterpret_cast<ThreadPoolRecord*>(1);
    EXPECT_FALSE(CreatePool(pool, 1, 1, 1, Affinity{}));
    EXPECT_EQ(pool, nullptr);

    PoolHolder zero;
    // With a minimum of 0 the pool is made, but it starts no worker even though the maximum is 4,
    // so the run is refused.
    ASSERT_TRUE(CreatePool(zero.pool, 0, 4, 0, Affinity{}));
    Seen seen;
    ThreadRecord* rec = reinterpret_cast<ThreadRecord*>(1);
    EXPECT_FALSE(CreateFromPool(zero.pool, Note, &seen, &rec, 0, 0));
    EXPECT_EQ(rec, nullptr);
    EXPECT_TRUE(zero.pool->m_all.empty());
    EXPECT_FALSE(seen.ran);
    // PoolHolder relies on this when its pool was never made.
    EXPECT_TRUE(ClosePool(nullptr));
}

TEST(ThreadPool, MaximumReachedRefusesAtOnce)
{
    PoolHolder holder;
    ASSERT_TRUE(CreatePool(holder.pool, 1, 2, 0, Affinity{}));
    Gate gate;
    ThreadRecord* runs[2] = {};
    ASSERT_TRUE(CreateFromPool(holder.pool, WaitAtGate, &gate, &runs[0], 0, 0));
    ASSERT_TRUE(CreateFromPool(holder.pool, WaitAtGate, &gate, &runs[1], 0, 0));
    while (gate.entered < 2)
        SleepMs(1);

    Seen seen;
    ThreadRecord* third = nullptr;
    // Refused, not queued: the gate opens only further down, so a call that waited for a free
    // worker here would hang the test.
    EXPECT_FALSE(CreateFromPool(holder.pool, Note, &seen, &third, 0, 0));
    EXPECT_EQ(third, nullptr);
    EXPECT_EQ(holder.pool->m_all.size(), 2u);

    gate.open = true;
    for (ThreadRecord* rec : runs) {
        EXPECT_TRUE(WaitForever(rec));
        EXPECT_FALSE(Exists(rec));
        // Read before Close, which gives up the caller's reference to the record.
        EXPECT_EQ(rec->m_exitCode, 5u);
        Close(rec);
    }
    // A run that was waited for has its worker back.
    ASSERT_TRUE(CreateFromPool(holder.pool, Note, &seen, &third, 0, 0));
    WaitForever(third);
    EXPECT_TRUE(seen.ran);
    Close(third);
    EXPECT_EQ(holder.pool->m_all.size(), 2u);
}

TEST(ThreadPool, WorkerIsReusedAndCurrentThreadIsTheLogicalRecord)
{
    PoolHolder holder;
    // One worker at most, so the second run must land on the thread that served the first.
    ASSERT_TRUE(CreatePool(holder.pool, 1, 1, 0, Affinity{}));
    Seen first, second;
    ThreadRecord* rec = nullptr;
    ASSERT_TRUE(CreateFromPool(holder.pool, Note, &first, &rec, 0, 0));
    EXPECT_TRUE(WaitForever(rec));
    EXPECT_EQ(first.current, rec);
    EXPECT_EQ(rec->m_exitCode, 42u);
    EXPECT_STREQ(GetDebugName(rec), "");
    Close(rec);

    ASSERT_TRUE(CreateFromPool(holder.pool, Note, &second, &rec, 0, 0));
    EXPECT_TRUE(WaitForever(rec));
    EXPECT_EQ(second.current, rec);
    Close(rec);
    EXPECT_TRUE(pthread_equal(first.self, second.self));
    EXPECT_FALSE(pthread_equal(first.self, pthread_self()));
    EXPECT_EQ(holder.pool->m_all.size(), 1u);
}

TEST(ThreadPool, HeldRunStartsOnResume)
{
    PoolHolder holder;
    ASSERT_TRUE(CreatePool(holder.pool, 1, 0, 0, Affinity{}));
    Seen seen;
    ThreadRecord* rec = nullptr;
    ASSERT_TRUE(CreateFromPool(holder.pool, Note, &seen, &rec, k_createHeld, 0));
    SleepMs(30);
    EXPECT_FALSE(seen.ran);
    EXPECT_EQ(rec->m_state, 0);
    EXPECT_TRUE(Resume(rec));
    EXPECT_TRUE(WaitForever(rec));
    EXPECT_TRUE(seen.ran);
    EXPECT_EQ(rec->m_exitCode, 42u);
    Close(rec);
}

TEST(ThreadPool, CloseWaitsForRunsInProgress)
{
    ThreadPoolRecord* pool = nullptr;
    ASSERT_TRUE(CreatePool(pool, 2, 0, 0, Affinity{}));
    Gate gate;
    // Given-back references: nobody waits for these runs but the close.
    ASSERT_TRUE(CreateFromPool(pool, WaitAtGate, &gate, 0, 0));
    ASSERT_TRUE(CreateFromPool(pool, WaitAtGate, &gate, 0, 0));
    while (gate.entered < 2)
        SleepMs(1);
    // ClosePool blocks this thread, so another one has to open the gate. The 50 ms delay lets the
    // close begin while both runs are parked; left being 2 afterwards shows that it waited.
    std::thread opener([&] {
        SleepMs(50);
        gate.open = true;
    });
    EXPECT_TRUE(ClosePool(pool));
    EXPECT_EQ(gate.left, 2);
    opener.join();
}

TEST(ThreadPool, SystemPool)
{
    Seen seen;
    ThreadRecord* rec = nullptr;
    ASSERT_TRUE(CreateFromPool(Note, &seen, &rec, 0, 0));
    EXPECT_TRUE(WaitForever(rec));
    EXPECT_EQ(seen.current, rec);
    Close(rec);
    // True while there is a system pool to close, false once it is gone.
    EXPECT_TRUE(System_Thread::CloseSystemThreadPool());
    EXPECT_FALSE(System_Thread::CloseSystemThreadPool());

    // Made again on the next use.
    Gate gate;
    gate.open = true;
    ASSERT_TRUE(CreateFromPool(WaitAtGate, &gate, 0, 0));
    // There is no record to wait on, so the run's own count has to show that it got through.
    while (gate.left < 1)
        SleepMs(1);
    EXPECT_TRUE(System_Thread::CloseSystemThreadPool());
}

TEST(ThreadPool, AffinityChangeReachesWorkersStartedLater)
{
    // The affinity is only kept on this platform; what matters is that a
    // change reaches the workers already there and the ones the pool grows.
    PoolHolder holder;
    ASSERT_TRUE(CreatePool(holder.pool, 1, 2, 0, Affinity{0x5}));
    SetPoolDefaultAffinity(holder.pool, Affinity{0x9});
    Gate gate;
    ThreadRecord* runs[2] = {};
    ASSERT_TRUE(CreateFromPool(holder.pool, WaitAtGate, &gate, &runs[0], 0, 0));
    ASSERT_TRUE(CreateFromPool(holder.pool, WaitAtGate, &gate, &runs[1], 0, 0));
    while (gate.entered < 2)
        SleepMs(1);
    ASSERT_EQ(holder.pool->m_all.size(), 2u);
    for (System_Thread::ThreadWorker* worker : holder.pool->m_all)
        EXPECT_EQ(worker->m_savedAffinity.m_bits, 0x9u);
    gate.open = true;
    for (ThreadRecord* rec : runs) {
        EXPECT_TRUE(WaitForever(rec));
        Close(rec);
    }
}
