/*
 * Runs functions on reusable worker threads, giving a run its own logical record beside the
 * worker's lasting physical one. CreateFromPool takes a worker from GetWorker, waits for its done
 * event, fills in the function, argument and record, and raises go. Executive then runs the
 * function, puts the worker back on the idle list, clears the fields and raises done again. The
 * pool's mutex guards the worker lists, while the two events guard the run fields. Calls without a
 * pool use a system pool that is created on demand.
 */
#include "Corvenal/ThreadPool.h"

#include <atomic>
#include <new>

using Corvenal::Thread::ThreadFn;
using Corvenal::Thread::ThreadPoolRecord;
using Corvenal::Thread::ThreadRecord;
using System_Thread::ThreadWorker;
namespace Lock = Corvenal::Lock;

namespace {

using Lock::Atomic::Load;
using Lock::Atomic::Store;

void DestroyWorker(ThreadWorker* worker)
{
    Lock::EventDestroy(worker->m_go);
    Lock::EventDestroy(worker->m_done);
    delete worker;
}

// The worker's own thread: ready (done), then one run per go; a go without a
// function ends it.
unsigned Executive(void* p)
{
    auto* worker = static_cast<ThreadWorker*>(p);
    for (;;) {
        // Also raised before the first run, because CreateFromPool waits for done on a brand-new
        // worker as well.
        Lock::EventSet(worker->m_done);
        Lock::EventWaitForever(worker->m_go);
        ThreadFn fn = Load(worker->m_fn);
        if (!fn) {
            Lock::EventSet(worker->m_done);
            return 0;
        }
        ThreadRecord* logical = Load(worker->m_logical);
        Store(logical->m_state, int32_t{1});
        unsigned result = fn(worker->m_arg);
        Store(logical->m_exitCode, static_cast<uint32_t>(result));
        // Back on the idle list before the run shows as finished, so a caller
        // that waited for it can have the worker at once. Whoever takes it
        // waits for done, which comes only after the fields below are cleared.
        ThreadPoolRecord* pool = worker->m_pool;
        {
            Lock::ScopedMutex lock(pool->m_mutex);
            pool->m_idle.push_back(worker);
        }
        Store(logical->m_state, int32_t{-1});
        Store(worker->m_logical, static_cast<ThreadRecord*>(nullptr));
        Store(worker->m_fn, static_cast<ThreadFn>(nullptr));
        worker->m_arg = nullptr;
        Corvenal::Thread::Close(logical); // the logical thread's own reference
    }
}

// Called with the pool's mutex held. The pool keeps the creator's reference in m_physical until
// its destructor closes it. Null means that an event, the memory or the thread could not be had.
ThreadWorker* StartWorker(ThreadPoolRecord* pool, int stackSize)
{
    auto* worker = new (std::nothrow) ThreadWorker();
    if (!worker)
        return nullptr;
    worker->m_pool = pool;
    worker->m_savedAffinity = pool->m_defaultAffinity;
    if (worker->m_go.m_sem == SEM_FAILED || worker->m_done.m_sem == SEM_FAILED ||
        !Corvenal::Thread::Create(Executive, worker, &worker->m_physical, "Corvenal Thread Pool Worker", 0,
                                  stackSize)) {
        DestroyWorker(worker);
        return nullptr;
    }
    worker->m_physical->m_worker = worker;
    return worker;
}

std::atomic<ThreadPoolRecord*> s_systemPool{nullptr};

Lock::Mutex& SystemPoolMutex()
{
    static Lock::RMutex s_mutex;
    return s_mutex;
}

ThreadPoolRecord* SystemPool()
{
    ThreadPoolRecord* pool = s_systemPool.load(std::memory_order_acquire);
    if (!pool && System_Thread::CreateSystemThreadPool())
        pool = s_systemPool.load(std::memory_order_acquire);
    return pool;
}

} // namespace

namespace Corvenal::Thread {

ThreadPoolRecord::ThreadPoolRecord(unsigned minWorkers, unsigned maxWorkers)
    : m_minWorkers(minWorkers), m_maxWorkers(maxWorkers), m_defaultAffinity{}
{
    Lock::ScopedMutex lock(m_mutex);
    for (unsigned i = 0; i < minWorkers; ++i) {
        ThreadWorker* worker = StartWorker(this, 0);
        if (!worker)
            break;
        m_all.push_back(worker);
        m_idle.push_back(worker);
    }
}

// The mutex is released before the waiting starts, because a worker that ends a run needs it to
// get back on the idle list before it raises done. Holding it here would block both sides.
ThreadPoolRecord::~ThreadPoolRecord()
{
    {
        Lock::ScopedMutex lock(m_mutex);
        m_idle.clear();
        m_minWorkers = 0;
    }
    // Nothing adds to the all list once the alive flag is 0.
    for (ThreadWorker* worker : m_all) {
        // A worker in the middle of a run sees this go after the run.
        Lock::EventSet(worker->m_go);
        Lock::EventWaitForever(worker->m_done);
        if (ThreadRecord* physical = worker->m_physical) {
            // The first go may have been spent on starting a held run. Once done shows that run is
            // over, this second go meets a null function and ends the thread.
            Lock::EventSet(worker->m_go);
            WaitForever(physical); // clears the handle it joined, so Close does not detach it
            Close(physical);
        }
        DestroyWorker(worker);
    }
    {
        // Workers that were busy during the first clear have put themselves back on the idle list
        // since.
        Lock::ScopedMutex lock(m_mutex);
        m_all.clear();
        m_idle.clear();
    }
    Lock::MutexDestroy(m_mutex);
}

ThreadWorker* ThreadPoolRecord::GetWorker(int, int stackSize)
{
    Lock::ScopedMutex lock(m_mutex);
    // m_minWorkers doubles as the alive flag: the destructor sets it to 0, and from then on no
    // worker is handed out.
    if (m_minWorkers == 0)
        return nullptr;
    if (!m_idle.empty()) {
        ThreadWorker* worker = m_idle.back();
        m_idle.pop_back();
        return worker;
    }
    // A maximum of 0 means no limit. With a maximum of 4 and four busy workers the caller gets
    // null at once instead of waiting.
    if (m_maxWorkers != 0 && m_all.size() >= m_maxWorkers)
        return nullptr;
    ThreadWorker* worker = StartWorker(this, stackSize);
    if (worker)
        m_all.push_back(worker); // handed out at once, so not idle
    return worker;
}

bool CreatePool(ThreadPoolRecord*& out, unsigned minWorkers, unsigned maxWorkers, long long option,
                Affinity affinity)
{
    out = nullptr;
    if (option != 0)
        return false;
    out = new (std::nothrow) ThreadPoolRecord(minWorkers, maxWorkers);
    if (!out)
        return false;
    SetPoolDefaultAffinity(out, affinity);
    return true;
}

bool ClosePool(ThreadPoolRecord* pool)
{
    delete pool;
    return true;
}

// The caller owns one reference to the record in *out and must Close it; the worker closes the
// other after the run. A null pool selects the system pool.
bool CreateFromPool(ThreadPoolRecord* pool, ThreadFn fn, void* arg, ThreadRecord** out, int flags, int stackSize)
{
    if (out)
        *out = nullptr;
    if (!pool)
        pool = SystemPool();
    if (!pool)
        return false;
    ThreadWorker* worker = pool->GetWorker(flags, stackSize);
    if (!worker)
        return false;
    Lock::EventWaitForever(worker->m_done); // the worker has finished its last run

    ThreadRecord* rec = System_Thread::NewThread(fn, arg, nullptr);
    if (!rec) {
        // The wait above used up done, so it is raised again before the worker is idle, or its
        // next user would hang.
        Lock::EventSet(worker->m_done);
        Lock::ScopedMutex lock(pool->m_mutex);
        pool->m_idle.push_back(worker);
        return false;
    }
    bool held = (flags & k_createHeld) != 0;
    Store(rec->m_state, held ? int32_t{0} : int32_t{1});
    rec->m_worker = worker;
    worker->m_physical->m_worker = worker;
    worker->m_arg = arg;
    Store(worker->m_fn, fn);
    Store(worker->m_logical, rec);
    if (out)
        *out = rec;
    // The run fields and *out are filled in before this, since the function may start at once. A
    // held run gets its go from Resume.
    if (!held)
        Lock::EventSet(worker->m_go);
    return true;
}

bool CreateFromPool(ThreadPoolRecord* pool, ThreadFn fn, void* arg, int flags, int stackSize)
{
    ThreadRecord* rec = nullptr;
    if (!CreateFromPool(pool, fn, arg, &rec, flags, stackSize))
        return false;
    Close(rec);
    return true;
}

bool CreateFromPool(ThreadFn fn, void* arg, int flags, int stackSize)
{
    return CreateFromPool(nullptr, fn, arg, flags, stackSize);
}

bool CreateFromPool(ThreadFn fn, void* arg, ThreadRecord** out, int flags, int stackSize)
{
    return CreateFromPool(nullptr, fn, arg, out, flags, stackSize);
}

// Busy workers get just their saved affinity changed; idle ones have their physical record updated
// too. Workers started later copy the pool's default.
void SetPoolDefaultAffinity(ThreadPoolRecord* pool, const Affinity& affinity)
{
    if (!pool)
        return;
    Lock::ScopedMutex lock(pool->m_mutex);
    pool->m_defaultAffinity = affinity;
    for (ThreadWorker* worker : pool->m_all)
        worker->m_savedAffinity = affinity;
    for (ThreadWorker* worker : pool->m_idle)
        worker->m_physical->m_affinity = affinity;
}

} // namespace Corvenal::Thread

namespace System_Thread {

bool CreateSystemThreadPool()
{
    Lock::ScopedMutex lock(SystemPoolMutex());
    if (s_systemPool.load(std::memory_order_relaxed))
        return true;
    ThreadPoolRecord* pool = nullptr;
    if (!Corvenal::Thread::CreatePool(pool, 1, 0, 0, Corvenal::Thread::Affinity{}))
        return false;
    // The hook is in place before the pool becomes visible, so ShutdownThreadSystem can close a
    // pool that others already use.
    __atomic_store_n(&s_closeSystemThreadPool, &CloseSystemThreadPool, __ATOMIC_RELEASE);
    s_systemPool.store(pool, std::memory_order_release);
    return true;
}

// The pointer is taken out first, so a second call finds null and returns false instead of
// deleting the pool twice.
bool CloseSystemThreadPool()
{
    Lock::ScopedMutex lock(SystemPoolMutex());
    ThreadPoolRecord* pool = s_systemPool.exchange(nullptr);
    if (!pool)
        return false;
    return Corvenal::Thread::ClosePool(pool);
}

} // namespace System_Thread
