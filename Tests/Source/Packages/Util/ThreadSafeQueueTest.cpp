/*
 * Exercises a mutex-guarded FIFO queue, first on one thread for order, empty pops and the release
 * of stored items, then with four producers and three consumers sharing it.
 */
#include "Corvenal/Util/ThreadSafeQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using Corvenal::Util::ThreadSafeQueue;

TEST(ThreadSafeQueue, FifoAndEmpty)
{
    ThreadSafeQueue<int> q;
    int out = -1;
    EXPECT_FALSE(q.Pop());
    EXPECT_FALSE(q.Pop(out));
    // A failed Pop leaves the caller's variable as it was.
    EXPECT_EQ(out, -1);
    q.Push(1);
    q.Push(2);
    q.Push(3);
    EXPECT_EQ(q.Front(), 1);
    EXPECT_TRUE(q.Pop());
    EXPECT_TRUE(q.Pop(out));
    EXPECT_EQ(out, 2);
    {
        // PopNoLock leaves locking to its caller, so the queue's own mutex is held around both
        // calls.
        Corvenal::Lock::ScopedMutex hold(q.Mutex());
        EXPECT_TRUE(q.PopNoLock(out));
        EXPECT_FALSE(q.PopNoLock());
    }
    EXPECT_EQ(out, 3);
}

TEST(ThreadSafeQueue, ClearReleasesReferences)
{
    ThreadSafeQueue<std::shared_ptr<int>> q;
    auto item = std::make_shared<int>(5);
    q.Push(item);
    q.Push(item);
    // The local pointer and the two queued copies make three owners; Clear has to destroy both
    // copies to get back to one.
    EXPECT_EQ(item.use_count(), 3);
    q.Clear();
    EXPECT_EQ(item.use_count(), 1);
    EXPECT_FALSE(q.Pop());
}

TEST(ThreadSafeQueue, ConcurrentProducersAndConsumers)
{
    ThreadSafeQueue<int> q;
    constexpr int k_perProducer = 20000;
    constexpr int k_producers = 4;
    std::atomic<long long> sum{0};
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < k_producers; ++p)
        threads.emplace_back([&q, p] {
            // Producer 0 pushes 1 to 20000 and producer 3 pushes 60001 to 80000, so each number
            // from 1 to 80000 enters once.
            for (int i = 1; i <= k_perProducer; ++i)
                q.Push(p * k_perProducer + i);
        });
    for (int c = 0; c < 3; ++c)
        threads.emplace_back([&] {
            int item;
            // The count ends the loop, because the queue can be empty for a moment while producers
            // are still pushing.
            while (taken.load() < k_producers * k_perProducer) {
                if (q.Pop(item)) {
                    sum += item;
                    ++taken;
                } else {
                    std::this_thread::yield();
                }
            }
        });
    for (auto& t : threads)
        t.join();
    const long long n = static_cast<long long>(k_producers) * k_perProducer;
    // The sum is 3200040000, too large for a 32-bit int. A lost item would keep the consumers from
    // finishing, and a wrong value would change the sum.
    EXPECT_EQ(sum.load(), n * (n + 1) / 2);
    EXPECT_FALSE(q.Pop());
}
