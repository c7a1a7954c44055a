/*
 * Exercises a task object that runs a caller's function on another thread, and a pool that lends
 * such objects out up to a maximum. Where a test needs a running function, it hands DoWork a Work
 * record and then steers and observes the run through it. These records live on the test's stack,
 * so the cycle has to end before the record goes out of scope.
 */
#include "Corvenal/Kalvo/DistributedTask.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Corvenal/Hardware.h"

using Corvenal::DistributedTask;
using Corvenal::DistributedTaskPool;

namespace {

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Shared between the test and the thread running DoWork. The atomic members may change during a
// cycle; sleepMs is a plain int, so it is set before PerformTask.
struct Work {
    std::atomic<int> runs{0};
    std::atomic<bool> open{true};
    std::atomic<bool> finished{false};
    int sleepMs = 0;
};

// Stores finished last, so a wait that returns too early leaves the test reading false.
void DoWork(void* p)
{
    auto* work = static_cast<Work*>(p);
    ++work->runs;
    while (!work->open)
        SleepMs(1);
    SleepMs(work->sleepMs);
    work->finished = true;
}

void Never(void*) { ADD_FAILURE() << "a replaced or cancelled function ran"; }

} // namespace

TEST(DistributedTask, RunsOneFunctionAtATime)
{
    DistributedTask task;
    EXPECT_TRUE(task.TaskCycleIsComplete());
    Work work;
    // Closed before the start, otherwise DoWork could end before the busy checks below.
    work.open = false;
    ASSERT_TRUE(task.PerformTask(DoWork, &work));
    EXPECT_FALSE(task.TaskCycleIsComplete());
    EXPECT_FALSE(task.PerformTask(Never, nullptr));
    EXPECT_FALSE(task.BlockForDurationUntilTaskCompletes(20));
    work.open = true;
    task.BlockUntilTaskCompletes();
    EXPECT_TRUE(work.finished);
    EXPECT_EQ(work.runs, 1);
    EXPECT_TRUE(task.TaskCycleIsComplete());

    // Reusable, and the timed wait sees the end.
    Work again;
    ASSERT_TRUE(task.PerformTask(DoWork, &again));
    EXPECT_TRUE(task.BlockForDurationUntilTaskCompletes(5000));
    EXPECT_EQ(again.runs, 1);
}

TEST(DistributedTask, UnwaitedCycleDoesNotEndTheNextWait)
{
    DistributedTask task;
    Work quick;
    ASSERT_TRUE(task.PerformTask(DoWork, &quick));
    while (!task.TaskCycleIsComplete())
        SleepMs(1);
    SleepMs(5); // the done signal of this cycle is now pending, unclaimed

    Work slow;
    // Long enough that a wait ended by the leftover signal would return while finished is still
    // false.
    slow.sleepMs = 100;
    ASSERT_TRUE(task.PerformTask(DoWork, &slow));
    task.BlockUntilTaskCompletes();
    EXPECT_TRUE(slow.finished);
}

TEST(DistributedTask, DestroyingAnIdleTaskRunsNothing)
{
    auto* task = new DistributedTask();
    SleepMs(5);
    delete task; // Never is not set, and the destructor returns
}

TEST(DistributedTaskPool, HandsOutWithinTheMaximum)
{
    DistributedTaskPool pool;
    pool.SetMaximumDistributedTasks(4);
    DistributedTask* first[3] = {};
    DistributedTask* more[2] = {};
    ASSERT_EQ(pool.GetTasks(3, first), 3u);
    // Three of four are out, so a request for two is met in part: one pointer is written and the
    // second slot keeps its null.
    EXPECT_EQ(pool.GetTasks(2, more), 1u);
    EXPECT_NE(more[0], nullptr);
    EXPECT_EQ(more[1], nullptr);
    DistributedTask* none[1] = {};
    EXPECT_EQ(pool.GetTasks(1, none), 0u);

    // Returned tasks come back out first, the last returned first.
    pool.ReturnTasks(3, first);
    DistributedTask* reused[2] = {};
    ASSERT_EQ(pool.GetTasks(2, reused), 2u);
    EXPECT_EQ(reused[0], first[2]);
    EXPECT_EQ(reused[1], first[1]);

    // A maximum lowered below the number out hands out nothing (no wrap-around).
    pool.SetMaximumDistributedTasks(1);
    // Three tasks are out here, more[0] and the two reused ones; in unsigned arithmetic 1 - 3
    // would be a huge count.
    EXPECT_EQ(pool.GetTasks(1, none), 0u);
    pool.ReturnTasks(2, reused);
    EXPECT_EQ(pool.GetTasks(1, none), 0u); // one is still out
    pool.SetMaximumDistributedTasks(2);
    EXPECT_EQ(pool.GetTasks(1, none), 1u);
    Work work;
    ASSERT_TRUE(none[0]->PerformTask(DoWork, &work));
    none[0]->BlockUntilTaskCompletes();
    EXPECT_EQ(work.runs, 1);
    pool.ReturnTasks(1, none);
    pool.ReturnTasks(1, more);
    pool.ReturnTasks(0, nullptr);
}

TEST(DistributedTaskPool, EngineWidePoolIsSizedByTheCores)
{
    DistributedTaskPool& pool = System_KLVGlobals::GetDistributedTaskPool();
    EXPECT_EQ(&pool, &System_KLVGlobals::GetDistributedTaskPool());
    unsigned cores = static_cast<unsigned>(Corvenal::Hardware::NumCores());
    std::vector<DistributedTask*> tasks(cores + 2);
    EXPECT_EQ(pool.GetTasks(cores + 2, tasks.data()), cores);
    // The pool outlives this test, so the borrowed tasks go back; the two extra slots were never
    // filled.
    pool.ReturnTasks(cores, tasks.data());
}
