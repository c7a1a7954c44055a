// A worker pool: a fixed number of threads that run pending jobs and leave
// them on a completed queue for the pumping thread to collect.
#pragma once

#include "Corvenal/Thread.h"
#include "Corvenal/Util/Jobs/Job.h"
#include "Corvenal/Util/ThreadSafeQueue.h"

#include <atomic>

namespace Corvenal::Jobs {

class WorkerPool {
public:
    explicit WorkerPool(int threads);
    // Waits for running jobs, then releases every completed one.
    virtual ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs fn(arg) on one of the pool's threads.
    virtual bool RunOnThread(Thread::ThreadFn fn, void* arg);

    // Pending, or completed at once when an input came from a failed job.
    void QueueJob(const RefPtr<Job>& job);
    // Starts the job (inline or on a thread); false when aborted or no thread is free.
    bool RunJob(RefPtr<Job> job);
    // Starts pending jobs, at most one per thread; true while work remains.
    bool Pump();
    // The next completed job, or null (always null while aborted).
    RefPtr<Job> GetCompletedJob();
    // Drops pending jobs; completed ones vanish as they are collected.
    void Abort();
    void Restart();

    int GetPendingJobCount();
    // Started jobs that are still executing.
    int GetNumRunningJobs();
    int GetNumCompletedJobs();
    int GetNumThreads() const { return m_threads; }

private:
    std::atomic<int> m_running{0}; // handed to threads and not yet collected
    std::atomic<bool> m_aborted{false};
    Thread::ThreadPoolRecord* m_threadPool = nullptr;
    Util::ThreadSafeQueue<RefPtr<Job>> m_pending;
    Util::ThreadSafeQueue<Job*> m_completed; // each entry holds one reference
    int m_threads;
};

} // namespace Corvenal::Jobs
