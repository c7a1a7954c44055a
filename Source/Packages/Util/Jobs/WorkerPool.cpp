/*
 * Runs queued jobs on a thread pool and holds the finished ones until they are collected. Pump
 * moves jobs from m_pending to threads, each thread pushes its job to m_completed, and
 * GetCompletedJob takes it out. m_running counts a job from its start until it is collected, so it
 * includes finished jobs still waiting.
 */
#include "Corvenal/Util/Jobs/WorkerPool.h"

#include "Corvenal/ThreadPool.h"

#include <sched.h>

#include <new>

namespace Corvenal::Jobs {

namespace {

// What a thread needs to run one job; the job's reference goes on to the completed queue.
struct RunRecord {
    Job* job;
    Util::ThreadSafeQueue<Job*>* completed;
};

unsigned JobExecutionThread(void* p)
{
    auto* run = static_cast<RunRecord*>(p);
    run->job->MonitoredExecute();
    // Once pushed, the job may be collected and released at any moment, so it isn't touched
    // afterwards.
    run->completed->Push(run->job);
    sched_yield();
    delete run;
    return 0;
}

} // namespace

WorkerPool::WorkerPool(int threads) : m_threads(threads > 0 ? threads : 0)
{
    auto count = static_cast<unsigned>(m_threads);
    Thread::CreatePool(m_threadPool, count, count, 0, Thread::Affinity{});
}

WorkerPool::~WorkerPool()
{
    Thread::ClosePool(m_threadPool);
    Job* job = nullptr;
    while (m_completed.Pop(job))
        job->Release();
}

bool WorkerPool::RunOnThread(Thread::ThreadFn fn, void* arg)
{
    return m_threadPool && Thread::CreateFromPool(m_threadPool, fn, arg, 0, 0);
}

void WorkerPool::QueueJob(const RefPtr<Job>& job)
{
    if (!job)
        return;
    // No thread is needed here, but the reference and the count must still be added, because
    // GetCompletedJob takes both away.
    if (job->IsPropagatingFailure()) {
        job->MonitoredExecute(); // fails without running
        job->AddRef();
        ++m_running;
        m_completed.Push(job.Get());
        return;
    }
    m_pending.Push(job);
}

bool WorkerPool::RunJob(RefPtr<Job> job)
{
    if (m_aborted || !job)
        return false;
    auto* run = new (std::nothrow) RunRecord{job.Get(), &m_completed};
    if (!run)
        return false;
    job->AddRef();
    // Counted first, so the count never trails the completed queue.
    ++m_running;
    if (job->RunsInline()) {
        JobExecutionThread(run);
        return true;
    }
    if (!RunOnThread(JobExecutionThread, run)) {
        // Undoes the count and reference; the job stays at the front of m_pending for a later
        // Pump.
        --m_running;
        job->Release();
        delete run;
        return false;
    }
    return true;
}

bool WorkerPool::Pump()
{
    if (m_aborted)
        GetCompletedJob();
    // Starts at most m_threads jobs per call, so a pool with no threads starts none.
    for (int i = 0; i < m_threads; ++i) {
        RefPtr<Job> job;
        {
            // The lock ends before RunJob, which may execute an inline job to its end.
            Lock::ScopedMutex hold(m_pending.Mutex());
            if (m_pending.Size() == 0)
                break;
            job = m_pending.Front();
        }
        if (!RunJob(job))
            break;
        // Popped only once started; Abort may have emptied the queue meanwhile.
        Lock::ScopedMutex hold(m_pending.Mutex());
        if (m_pending.Size() != 0 && m_pending.Front() == job)
            m_pending.PopNoLock();
    }
    return m_running != 0 || m_pending.Size() != 0 || m_completed.Size() != 0;
}

RefPtr<Job> WorkerPool::GetCompletedJob()
{
    Job* popped = nullptr;
    if (!m_completed.Pop(popped))
        return nullptr;
    --m_running;
    RefPtr<Job> job(popped);
    popped->Release(); // the queue's reference, now held by job
    if (m_aborted)
        return nullptr;
    return job;
}

void WorkerPool::Abort()
{
    m_pending.Clear();
    m_aborted = true;
    GetCompletedJob();
}

void WorkerPool::Restart() { m_aborted = false; }

int WorkerPool::GetPendingJobCount() { return static_cast<int>(m_pending.Size()); }

// Jobs still executing: with three started and one finished but uncollected, 3 - 1 = 2.
int WorkerPool::GetNumRunningJobs() { return m_running - static_cast<int>(m_completed.Size()); }

int WorkerPool::GetNumCompletedJobs() { return static_cast<int>(m_completed.Size()); }

} // namespace Corvenal::Jobs
