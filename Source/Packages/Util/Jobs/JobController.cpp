/*
 * Routes ready jobs to worker pools by job class and carries finished output to the next job in a
 * chain. Chains advance only when Pump is called. One mutex guards the pools and the class map;
 * Pump and Abort call other locking methods while holding it, so it has to be recursive.
 */
#include "Corvenal/Util/Jobs/JobController.h"

#include <ctime>

namespace Corvenal::Jobs {

JobController::JobController() = default;

JobController::~JobController()
{
    for (WorkerPool* pool : m_pools)
        delete pool;
    Lock::MutexDestroy(m_mutex);
}

WorkerPool* JobController::CreateWorkerPool(int threads) const { return new WorkerPool(threads); }

int JobController::CreateThreadPool(int threads)
{
    Lock::ScopedMutex hold(m_mutex);
    m_pools.push_back(CreateWorkerPool(threads));
    // Pools are only appended, so an index stays good for the controller's lifetime.
    return static_cast<int>(m_pools.size()) - 1;
}

void JobController::MapJobClass(int jobClass, int poolIndex)
{
    Lock::ScopedMutex hold(m_mutex);
    m_classToPool[jobClass] = poolIndex;
}

bool JobController::SubmitJob(const RefPtr<Job>& job)
{
    Lock::ScopedMutex hold(m_mutex);
    if (!job || !job->IsReady())
        return false;
    auto entry = m_classToPool.find(job->GetJobClass());
    // A class without a mapping goes to pool 0.
    int index = entry == m_classToPool.end() ? 0 : entry->second;
    // A ready job with nowhere to go is refused rather than lost.
    if (index < 0 || index >= static_cast<int>(m_pools.size()))
        return false;
    m_pools[static_cast<size_t>(index)]->QueueJob(job);
    return true;
}

bool JobController::Pump()
{
    Lock::ScopedMutex hold(m_mutex);
    if (m_pools.empty())
        return false;
    for (WorkerPool* pool : m_pools) {
        // Draining comes before the pools are pumped, so a job made ready here can start in the
        // same call. A job carrying a failure goes straight to its pool's completed queue.
        while (RefPtr<Job> done = pool->GetCompletedJob()) {
            RefPtr<Job> next = done->ForwardOutput();
            if (next && next->IsReady())
                SubmitJob(next);
        }
    }
    // pool->Pump() stands left of the || so that it runs for every pool, even once more is true.
    bool more = false;
    for (WorkerPool* pool : m_pools)
        more = pool->Pump() || more;
    return more;
}

void JobController::Abort_Async()
{
    Lock::ScopedMutex hold(m_mutex);
    for (WorkerPool* pool : m_pools)
        pool->Abort();
}

bool JobController::Abort()
{
    Lock::ScopedMutex hold(m_mutex);
    Abort_Async();
    for (;;) {
        bool executing = false;
        for (WorkerPool* pool : m_pools) {
            if (pool->GetNumRunningJobs() != 0)
                executing = true;
            // On an aborted pool this starts nothing and discards one finished job per pass.
            pool->Pump();
        }
        if (!executing)
            return true;
        timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

void JobController::Restart()
{
    Lock::ScopedMutex hold(m_mutex);
    for (WorkerPool* pool : m_pools)
        pool->Restart();
}

int JobController::GetPendingJobCount(int poolIndex)
{
    Lock::ScopedMutex hold(m_mutex);
    if (poolIndex < 0 || poolIndex >= static_cast<int>(m_pools.size()))
        return 0;
    return m_pools[static_cast<size_t>(poolIndex)]->GetPendingJobCount();
}

int JobController::GetPendingJobCount()
{
    Lock::ScopedMutex hold(m_mutex);
    int total = 0;
    for (WorkerPool* pool : m_pools)
        total += pool->GetPendingJobCount();
    return total;
}

} // namespace Corvenal::Jobs
