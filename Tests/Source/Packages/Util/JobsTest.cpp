/*
 * Checks how jobs are connected, queued, run and aborted, using small adders whose sums show which
 * path the data took. A WorkOrder links jobs by index and submits those that can start; a
 * JobController holds them in pools and moves work along when the test calls Pump. A finished
 * job's output becomes an input of the next job, and a missing output travels on as a failure. The
 * jobs of one test share a Log, which records their order and can hold them in mid-execution.
 */
#include "Corvenal/Util/Jobs/Job.h"
#include "Corvenal/Util/Jobs/JobController.h"
#include "Corvenal/Util/Jobs/WorkOrder.h"
#include "Corvenal/Util/Jobs/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace Corvenal::Jobs;

namespace {

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

struct Number : JobData {
    explicit Number(int v) : value(v) {}
    int value;
};

// Shared by the jobs of one test: the order they ran in, and a gate they can wait at.
struct Log {
    // Guards order, since jobs on several pool threads append to it. The tests read order without
    // the lock, so they do it after PumpUntilIdle has returned true.
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<bool> open{true};
    std::atomic<int> entered{0};
    std::atomic<int> concurrent{0};
    std::atomic<int> maxConcurrent{0};
};

// Adds its inputs to a constant; can fail, wait at the log's gate or run inline.
class SumJob : public Job {
public:
    SumJob(Log& log, int id, int inputs, int add, bool fail = false, int jobClass = 0)
        : Job(inputs), m_log(log), m_id(id), m_add(add), m_fail(fail), m_class(jobClass)
    {
    }
    void SetInline() { m_runInline = true; }

    bool Execute() override
    {
        ++m_runs;
        m_thread = std::this_thread::get_id();
        int now = ++m_log.concurrent;
        // Raises maxConcurrent to now without a lock. A failed exchange reloads seen with the
        // current maximum, so the loop ends when the exchange succeeds or another job has already
        // stored as much: with now = 2 and seen = 3 nothing is written.
        for (int seen = m_log.maxConcurrent; now > seen && !m_log.maxConcurrent.compare_exchange_weak(seen, now);) {
        }
        ++m_log.entered;
        while (!m_log.open)
            SleepMs(1);
        {
            std::lock_guard<std::mutex> hold(m_log.mutex);
            m_log.order.push_back(m_id);
        }
        int sum = m_add;
        // Relies on every input being set by now; SubmitJob refuses a job that is not ready.
        for (int k = 0; k < GetNumInputs(); ++k)
            sum += static_cast<Number*>(GetInputData(k))->value;
        --m_log.concurrent;
        // Set before the failure return, so Finished means that the body ran to its end and says
        // nothing about success.
        m_finished = true;
        if (m_fail)
            return false;
        SetOutputData(new Number(sum));
        return true;
    }
    int GetJobClass() const override { return m_class; }

    int Runs() const { return m_runs; }
    bool Finished() const { return m_finished; }
    std::thread::id RanOn() const { return m_thread; }

private:
    Log& m_log;
    int m_id, m_add;
    bool m_fail;
    int m_class;
    std::atomic<int> m_runs{0};
    std::atomic<bool> m_finished{false};
    std::thread::id m_thread;
};

// Pumps until no work remains; false after five seconds.
bool PumpUntilIdle(JobController& controller)
{
    // Pump has to be called repeatedly: a thread that has finished gets its next job there, and
    // inline jobs run on this calling thread. The pause lets the pool threads make progress
    // between rounds.
    for (int i = 0; i < 5000; ++i) {
        if (!controller.Pump())
            return true;
        SleepMs(1);
    }
    return false;
}

// Gives -1 for missing data, which no sum in these tests can equal, since the addends are zero or
// more.
int Value(JobData* data) { return data ? static_cast<Number*>(data)->value : -1; }

// Three linked jobs adding 1, 10 and 100, so each digit of the final 111 shows that one job
// contributed. log is declared first because the jobs refer to it: it is built before them and
// destroyed after them.
struct Chain {
    Log log;
    RefPtr<SumJob> a, b, c;
    WorkOrder order;
    Chain(bool firstFails)
        : a(new SumJob(log, 1, 0, 1, firstFails)), b(new SumJob(log, 2, 1, 10)), c(new SumJob(log, 3, 1, 100))
    {
        EXPECT_EQ(order.AddJob(a.Get()), 0);
        EXPECT_EQ(order.AddJob(b.Get()), 1);
        EXPECT_EQ(order.AddJob(c.Get()), 2);
        EXPECT_TRUE(order.Connect(0, 1, 0));
        EXPECT_TRUE(order.Connect(1, 2, 0));
    }
};

} // namespace

TEST(Jobs, ChainRunsInOrderAndPassesOutputs)
{
    Chain chain(false);
    // An inline job runs on the thread that calls Pump, here the test's own, as the RanOn checks
    // below confirm.
    chain.b->SetInline();
    JobController controller;
    EXPECT_EQ(controller.CreateThreadPool(2), 0);
    ASSERT_TRUE(chain.order.SubmitTo(controller));
    ASSERT_TRUE(PumpUntilIdle(controller));

    EXPECT_EQ(chain.log.order, (std::vector<int>{1, 2, 3}));
    for (SumJob* job : {chain.a.Get(), chain.b.Get(), chain.c.Get()}) {
        EXPECT_EQ(job->Runs(), 1);
        EXPECT_FALSE(job->DidFail());
    }
    // Each output moved on to the next job's input.
    EXPECT_EQ(chain.a->GetOutputData(), nullptr);
    EXPECT_EQ(Value(chain.b->GetInputData(0)), 1);
    EXPECT_EQ(Value(chain.c->GetInputData(0)), 11);
    EXPECT_EQ(Value(chain.c->GetOutputData()), 111);
    EXPECT_EQ(chain.b->RanOn(), std::this_thread::get_id());
    EXPECT_NE(chain.a->RanOn(), std::this_thread::get_id());
}

TEST(Jobs, FailureTravelsDownTheChainWithoutRunning)
{
    Chain chain(true);
    JobController controller;
    controller.CreateThreadPool(1);
    ASSERT_TRUE(chain.order.SubmitTo(controller));
    ASSERT_TRUE(PumpUntilIdle(controller));

    // Only a executes. Its failure is handed to b and then to c, which end as failed without
    // Execute being called, so pumping still comes to an end.
    EXPECT_EQ(chain.log.order, (std::vector<int>{1}));
    EXPECT_TRUE(chain.a->DidFail());
    for (SumJob* job : {chain.b.Get(), chain.c.Get()}) {
        EXPECT_EQ(job->Runs(), 0);
        EXPECT_TRUE(job->DidFail());
        EXPECT_TRUE(job->IsPropagatingFailure());
    }
    EXPECT_EQ(chain.c->GetOutputData(), nullptr);

    // A job carrying a failure completes as soon as it is queued, without a thread.
    Log log;
    WorkerPool pool(1);
    RefPtr<SumJob> job(new SumJob(log, 9, 1, 0));
    RefPtr<SumJob> source(new SumJob(log, 8, 0, 0));
    source->ConnectTo(job.Get(), 0);
    ASSERT_TRUE(source->ForwardOutput() == job.Get()); // never ran: no output, so a failure
    pool.QueueJob(job.Get());
    // QueueJob alone has completed the job: nothing is pending or running although Pump has not
    // been called yet.
    EXPECT_EQ(pool.GetPendingJobCount(), 0);
    EXPECT_EQ(pool.GetNumCompletedJobs(), 1);
    EXPECT_EQ(pool.GetNumRunningJobs(), 0);
    EXPECT_TRUE(pool.GetCompletedJob() == job.Get());
    EXPECT_EQ(job->Runs(), 0);
    EXPECT_FALSE(pool.Pump());
}

TEST(Jobs, ConnectAndValidateRefuseBadGraphs)
{
    Log log;
    WorkOrder order;
    order.AddJob(new SumJob(log, 0, 0, 0));
    order.AddJob(new SumJob(log, 1, 2, 0));
    order.AddJob(new SumJob(log, 2, 1, 0));
    order.GetJob(2)->SetInputData(0, new Number(5));
    EXPECT_TRUE(order.GetJob(3) == nullptr);
    EXPECT_TRUE(order.GetJob(-1) == nullptr);

    struct Case {
        int source, target, input;
    };
    for (Case c : {Case{0, 1, 2},    // the target's number of inputs
                   Case{0, 1, -1},   // no such input
                   Case{0, 2, 0},    // already has data
                   Case{3, 1, 0},    // no such source
                   Case{0, 5, 0}}) { // no such target
        // Refused attempts must leave nothing behind: job 0 and input 0 of job 1 are still free
        // for the valid connection that follows.
        EXPECT_FALSE(order.Connect(c.source, c.target, c.input)) << c.source << "->" << c.target << ":" << c.input;
    }
    EXPECT_TRUE(order.Connect(0, 1, 0));
    EXPECT_FALSE(order.Connect(0, 1, 1)); // a second outgoing connection
    EXPECT_FALSE(order.Connect(2, 1, 0)); // an input already connected
    EXPECT_EQ(order.GetNextJob(0), 1);
    EXPECT_EQ(order.GetNextJob(1), -1);
    EXPECT_TRUE(order.IsInputConnected(1, 0));
    EXPECT_FALSE(order.IsInputConnected(1, 1));
    // Input 1 of job 1 is neither set nor connected.
    EXPECT_FALSE(order.Validate());
    EXPECT_TRUE(order.Connect(2, 1, 1));
    EXPECT_TRUE(order.Validate());

    // A loop: nothing is submitted.
    WorkOrder loop;
    loop.AddJob(new SumJob(log, 0, 1, 0));
    loop.AddJob(new SumJob(log, 1, 1, 0));
    // Both inputs are connected, so it is the loop itself that makes Validate fail, not an input
    // left without a supplier.
    ASSERT_TRUE(loop.Connect(0, 1, 0));
    ASSERT_TRUE(loop.Connect(1, 0, 0));
    EXPECT_TRUE(loop.CheckForCycle(0));
    EXPECT_FALSE(loop.Validate());
    JobController controller;
    controller.CreateThreadPool(1);
    EXPECT_FALSE(loop.SubmitTo(controller));
    EXPECT_EQ(controller.GetPendingJobCount(), 0);
    EXPECT_FALSE(order.CheckForCycle(0));
}

TEST(Jobs, JobsFeedingNoOtherJobAreSubmittedAfterTheSources)
{
    Log log;
    log.open = false; // keeps the first job running while the rest queue up
    WorkOrder order;
    order.AddJob(new SumJob(log, 7, 0, 0)); // feeds nobody
    order.AddJob(new SumJob(log, 1, 0, 0));
    order.AddJob(new SumJob(log, 2, 1, 0));
    ASSERT_TRUE(order.Connect(1, 2, 0));
    JobController controller;
    controller.CreateThreadPool(1);
    ASSERT_TRUE(order.SubmitTo(controller));
    // Submitting alone starts nothing, so the two jobs without inputs, ids 1 and 7, are both
    // pending. Id 2 is not queued until id 1 has delivered its input, which puts it last in the
    // order checked below.
    EXPECT_EQ(controller.GetPendingJobCount(), 2);
    log.open = true;
    ASSERT_TRUE(PumpUntilIdle(controller));
    EXPECT_EQ(log.order, (std::vector<int>{1, 7, 2}));

    // A work order of one job.
    WorkOrder single;
    RefPtr<SumJob> lone(new SumJob(log, 9, 0, 3));
    single.AddJob(lone.Get());
    ASSERT_TRUE(single.SubmitTo(controller));
    ASSERT_TRUE(PumpUntilIdle(controller));
    EXPECT_EQ(lone->Runs(), 1);
    EXPECT_EQ(Value(lone->GetOutputData()), 3);
}

TEST(Jobs, PumpStartsOneJobPerThread)
{
    Log log;
    log.open = false;
    JobController controller;
    controller.CreateThreadPool(2);
    std::vector<RefPtr<SumJob>> jobs;
    for (int i = 0; i < 5; ++i) {
        jobs.emplace_back(new SumJob(log, i, 0, i));
        ASSERT_TRUE(controller.SubmitJob(jobs.back().Get()));
    }
    EXPECT_EQ(controller.GetPendingJobCount(0), 5);
    EXPECT_TRUE(controller.Pump());
    EXPECT_EQ(controller.GetPendingJobCount(), 3);
    while (log.entered < 2)
        SleepMs(1);
    // Both threads are now held at the gate; the extra wait gives a third job time to enter if one
    // could.
    SleepMs(20);
    EXPECT_EQ(log.entered, 2);

    log.open = true;
    ASSERT_TRUE(PumpUntilIdle(controller));
    for (const RefPtr<SumJob>& job : jobs)
        EXPECT_EQ(job->Runs(), 1);
    EXPECT_LE(log.maxConcurrent, 2);
}

TEST(Jobs, AbortWaitsForExecutingJobsAndDropsPendingOnes)
{
    Log log;
    log.open = false;
    JobController controller;
    controller.CreateThreadPool(1);
    RefPtr<SumJob> blocked(new SumJob(log, 1, 0, 0));
    RefPtr<SumJob> waiting(new SumJob(log, 2, 0, 0));
    ASSERT_TRUE(controller.SubmitJob(blocked.Get()));
    ASSERT_TRUE(controller.SubmitJob(waiting.Get()));
    controller.Pump();
    while (log.entered < 1)
        SleepMs(1);

    // Abort blocks the test's thread until the executing job returns, so the gate must be opened
    // from another thread or both would wait forever.
    std::thread opener([&] {
        SleepMs(50);
        log.open = true;
    });
    EXPECT_TRUE(controller.Abort());
    EXPECT_TRUE(blocked->Finished());
    EXPECT_EQ(controller.GetPendingJobCount(), 0);
    opener.join();
    EXPECT_TRUE(PumpUntilIdle(controller));
    EXPECT_EQ(waiting->Runs(), 0);

    // Not started while aborted; started after a restart.
    RefPtr<SumJob> later(new SumJob(log, 3, 0, 0));
    ASSERT_TRUE(controller.SubmitJob(later.Get()));
    // Returns true because a job is still pending, even though nothing may start; PumpUntilIdle
    // would use up its rounds here.
    EXPECT_TRUE(controller.Pump()); // stays pending
    SleepMs(10);
    EXPECT_EQ(later->Runs(), 0);
    EXPECT_EQ(controller.GetPendingJobCount(), 1);
    controller.Restart();
    ASSERT_TRUE(PumpUntilIdle(controller));
    EXPECT_EQ(later->Runs(), 1);
}

TEST(Jobs, SubmitChoosesThePoolOfTheJobClass)
{
    Log log;
    JobController controller;
    RefPtr<SumJob> job(new SumJob(log, 1, 0, 0, false, 7));
    EXPECT_FALSE(controller.SubmitJob(job.Get())); // no pool yet
    controller.CreateThreadPool(1);
    controller.CreateThreadPool(1);
    controller.MapJobClass(7, 1);
    // Class 7 is mapped to the pool with index 1, so pool 0 stays empty. Index 2 names no pool and
    // counts as 0.
    EXPECT_TRUE(controller.SubmitJob(job.Get()));
    EXPECT_EQ(controller.GetPendingJobCount(0), 0);
    EXPECT_EQ(controller.GetPendingJobCount(1), 1);
    EXPECT_EQ(controller.GetPendingJobCount(2), 0);

    RefPtr<SumJob> unready(new SumJob(log, 2, 1, 0));
    EXPECT_FALSE(controller.SubmitJob(unready.Get()));
    EXPECT_EQ(controller.GetPendingJobCount(), 1);
    ASSERT_TRUE(PumpUntilIdle(controller));
    EXPECT_EQ(job->Runs(), 1);
}

TEST(Jobs, InputsAndForwarding)
{
    Log log;
    // Nine inputs are asked for and four are granted, so valid indexes run from 0 to 3.
    RefPtr<SumJob> job(new SumJob(log, 1, 9, 0));
    EXPECT_EQ(job->GetNumInputs(), 4);
    EXPECT_FALSE(job->IsReady());
    for (int k = 0; k < 4; ++k)
        job->SetInputData(k, new Number(k));
    EXPECT_TRUE(job->IsReady());
    EXPECT_FALSE(job->IsInputSet(4));
    EXPECT_FALSE(job->IsInputSet(-1));
    job->SetInputData(2, job->GetInputData(2)); // the same object again stays alive
    EXPECT_EQ(Value(job->GetInputData(2)), 2);

    EXPECT_TRUE(job->ForwardOutput() == nullptr); // no next job
    RefPtr<SumJob> next(new SumJob(log, 2, 1, 0));
    job->ConnectTo(next.Get(), 4);
    // Input 4 does not exist on next, which has one input; the connection delivers nothing and
    // leaves input 0 unset.
    EXPECT_TRUE(job->ForwardOutput() == nullptr);
    EXPECT_FALSE(next->IsInputSet(0));

    // A job that succeeded without output hands on a failure.
    RefPtr<SumJob> silent(new SumJob(log, 3, 0, 0));
    silent->ConnectTo(next.Get(), 0);
    // silent is not executed here; having no output is enough for the next job to be marked as
    // failed.
    silent->ForwardOutput();
    EXPECT_TRUE(next->IsPropagatingFailure());
}
