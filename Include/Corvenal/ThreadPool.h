// Thread pools: reusable workers that run "logical" threads. A logical thread
// is a full ThreadRecord (wait, resume, close as usual) whose function runs on
// an idle worker instead of a new POSIX thread.
#pragma once

#include "Corvenal/Lock.h"
#include "Corvenal/Thread.h"

#include <cstdint>
#include <vector>

namespace Corvenal::Thread {

struct ThreadPoolRecord {
    ThreadPoolRecord(unsigned minWorkers, unsigned maxWorkers);
    ~ThreadPoolRecord();
    ThreadPoolRecord(const ThreadPoolRecord&) = delete;
    ThreadPoolRecord& operator=(const ThreadPoolRecord&) = delete;

    // An idle worker, else a new one; null when the pool is closing, at its
    // maximum or a thread cannot be started. Takes the pool mutex.
    System_Thread::ThreadWorker* GetWorker(int flags, int stackSize);

    uint32_t m_minWorkers; // doubles as the alive flag: 0 hands out no worker
    uint32_t m_maxWorkers; // 0 = no limit
    Lock::RMutex m_mutex;
    std::vector<System_Thread::ThreadWorker*> m_idle; // a stack: last in, first out
    std::vector<System_Thread::ThreadWorker*> m_all;
    Affinity m_defaultAffinity;
};

// Fails unless option is 0.
bool CreatePool(ThreadPoolRecord*& out, unsigned minWorkers, unsigned maxWorkers, long long option,
                Affinity affinity);
// Stops every worker (waiting for runs in progress) and frees the pool. True, also for null.
bool ClosePool(ThreadPoolRecord* pool);

// Runs fn(arg) on a worker of pool (null: the system pool, made on first use).
// flags & k_createHeld: the logical thread runs after Resume. The caller owns
// one reference to *out.
bool CreateFromPool(ThreadPoolRecord* pool, ThreadFn fn, void* arg, ThreadRecord** out, int flags, int stackSize);
// The same, giving the caller's reference back at once.
bool CreateFromPool(ThreadPoolRecord* pool, ThreadFn fn, void* arg, int flags, int stackSize);
// The same on the system pool.
bool CreateFromPool(ThreadFn fn, void* arg, int flags, int stackSize);
bool CreateFromPool(ThreadFn fn, void* arg, ThreadRecord** out, int flags, int stackSize);

// Stored only; affinity has no effect on this platform.
void SetPoolDefaultAffinity(ThreadPoolRecord* pool, const Affinity& affinity);

} // namespace Corvenal::Thread

namespace System_Thread {

// The system pool: minimum 1, no maximum. The thread shutdown closes it.
bool CreateSystemThreadPool();
// False when there is none.
bool CloseSystemThreadPool();

} // namespace System_Thread
