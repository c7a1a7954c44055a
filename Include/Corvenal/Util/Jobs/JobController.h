// The job controller: owns worker pools, maps job classes to them, and is
// pumped by its owner to collect finished jobs, forward their outputs and
// start pending work.
#pragma once

#include "Corvenal/Lock.h"
#include "Corvenal/Util/Jobs/Job.h"
#include "Corvenal/Util/Jobs/WorkerPool.h"

#include <map>
#include <vector>

namespace Corvenal::Jobs {

class JobController {
public:
    JobController();
    virtual ~JobController();
    JobController(const JobController&) = delete;
    JobController& operator=(const JobController&) = delete;

    virtual WorkerPool* CreateWorkerPool(int threads) const;

    // Returns the new pool's index.
    int CreateThreadPool(int threads);
    // A class without an entry uses pool 0.
    void MapJobClass(int jobClass, int poolIndex);
    // Queues a ready job on its class's pool; an unready job is not kept.
    bool SubmitJob(const RefPtr<Job>& job);
    // True while work remains; false when there is no pool.
    bool Pump();
    void Abort_Async();
    // Returns once no job is executing any more.
    bool Abort();
    void Restart();

    int GetPendingJobCount(int poolIndex);
    int GetPendingJobCount();

private:
    std::vector<WorkerPool*> m_pools;
    std::map<int, int> m_classToPool;
    Lock::RMutex m_mutex;
};

} // namespace Corvenal::Jobs
