/*
 * Makes byte ranges of storage units local in the background and tells waiters when that is done.
 * A request counts two things: references, which keep it alive, and write shares, which stand for
 * work still owed to it. The queue's worker thread looks at the front request, has its unit fetch
 * a piece, and repeats until the unit reports that nothing is left to fetch or the request is
 * dropped. Each queued disk write holds its own share, so the final state is settled by whoever
 * returns the last share, often the storage thread. The queue must be initialized before requests
 * are added, or they are not queued.
 */
#include "Corvenal/Streaming/Request.h"

#include "Corvenal/Streaming/StorageInfo.h"
#include "Corvenal/Time.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace Corvenal::Streaming {

// --- requests ---------------------------------------------------------------------------

Request::Request(Corvenal::Storage::StorageUnit* unit, long long offset, long long size)
    : m_unit(unit), m_offset(offset), m_size(size)
{
    // The unit is held for the whole life of the request, and the destructor gives this reference
    // back.
    Corvenal::Storage::Acquire(unit);
    // A range already on disk needs no work, and a null unit can't be served, so both start in a
    // final state; the rest start pending.
    if (unit && unit->IsLocal(offset, size))
        m_state = k_local;
    else
        m_state = unit ? k_pending : k_failed;
}

Request::~Request()
{
    // The completion callback is answered at the last release, not when the state changes, so one
    // leaked reference keeps it from being told. Success means that the state is k_local at that
    // moment.
    if (m_callback) {
        m_callback->SetSuccess(m_state == k_local);
        m_callback->Release();
    }
    Corvenal::Storage::Release(m_unit);
    Corvenal::Lock::EventDestroy(m_event);
}

// A pending request leaves here with one reference and one write share. Add takes a second
// reference, and the queue's closing ReleaseWrite returns the share together with one reference,
// which leaves one for the caller to Release.
Request* Request::RequestFactory(Corvenal::Storage::StorageUnit* unit, long long offset, long long size)
{
    auto* r = new Request(unit, offset, size);
    if (r->m_state == k_pending)
        r->AcquireWrite();
    else
        r->Acquire();
    return r;
}

void Request::Acquire() { m_refs.fetch_add(1); }

void Request::AcquireWrite()
{
    Acquire();
    m_writeShares.fetch_add(1);
}

void Request::Release()
{
    // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
    if (m_refs.fetch_sub(1) == 1)
        delete this;
}

void Request::ReleaseWrite(bool failed)
{
    // The failure is recorded before the share is dropped, so whoever drops the last share sees it
    // and can't turn the request local.
    if (failed)
        m_state = k_writeFailed;
    if (m_writeShares.fetch_sub(1) == 1) {
        // Any state but k_writeFailed becomes k_local if the range is on disk by now; otherwise
        // the state stays as it was, for example k_failed after the queue gave up.
        if (m_state != k_writeFailed && m_unit && m_unit->IsLocal(m_offset, m_size))
            m_state = k_local;
        Signal();
    }
    // This comes last because it may delete the request.
    Release();
}

// Waiters wake at once, while the queue drops the request when it next looks at it. The separate
// flag stays set even if the state is overwritten later.
void Request::Cancel()
{
    m_cancelled = true;
    m_state = k_cancelled;
    Signal();
}

// Returns the state found on waking, or 0 when the time runs out or there is no semaphore.
int Request::Wait(unsigned ms)
{
    // A blocking wait: a make-local may take minutes, and polling would wake
    // the waiter every millisecond all that time.
    if (m_event.m_sem == SEM_FAILED)
        return 0;
    // sem_timedwait takes an absolute time, so a retry after a signal doesn't lengthen the wait.
    // It rejects nanoseconds of a full second or more, hence the carry: 2500 ms from 10.7 s gives
    // 12 s and 1,200,000,000 ns, which becomes 13.2 s.
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += static_cast<time_t>(ms / 1000);
    until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    int rc;
    while ((rc = sem_timedwait(m_event.m_sem, &until)) != 0 && errno == EINTR) {
    }
    return rc == 0 ? m_state.load() : 0;
}

// Works the state out afresh from what is on disk and overwrites whatever was there, a cancelled
// or failed state included.
void Request::CheckStatus()
{
    if (!m_unit)
        m_state = k_failed;
    else
        m_state = m_unit->IsLocal(m_offset, m_size) ? k_local : k_pending;
}

// A callback that is being replaced is answered with failure, so its owner isn't left waiting.
// Null just removes the current one.
void Request::SetCompletionCallback(CompletionCallback* callback)
{
    if (m_callback) {
        m_callback->SetSuccess(false);
        m_callback->Release();
    }
    m_callback = callback;
    if (callback)
        callback->Acquire();
}

// --- the queue --------------------------------------------------------------------------

class BasicQueue::Implementation {
public:
    ~Implementation() { Shutdown(); }

    // May be called again: a running worker is kept, and one that has ended is closed and
    // replaced. m_stop has to be cleared before the thread starts, or its loop would end at once.
    bool Initialize()
    {
        if (m_thread && Corvenal::Thread::Exists(m_thread))
            return true;
        if (m_thread) {
            Corvenal::Thread::Close(m_thread);
            m_thread = nullptr;
        }
        m_stop = false;
        return Corvenal::Thread::Create(ProcessThreadFunc, this, &m_thread, "StreamingProcessThread", 0, 0);
    }

    // The stop flag is set before the wake-up so the woken worker sees it. The queue is emptied
    // after the worker has ended, and the requests are released outside the lock because a last
    // release runs a completion callback.
    void Shutdown()
    {
        m_stop = true;
        if (m_thread) {
            Corvenal::Lock::EventSet(m_wake);
            Corvenal::Thread::WaitForever(m_thread);
            Corvenal::Thread::Close(m_thread);
            m_thread = nullptr;
        }
        std::deque<Request*> left;
        {
            Corvenal::Lock::ScopedMutex lock(m_mutex);
            left.swap(m_queue);
        }
        for (Request* r : left)
            r->Release();
    }

    void Add(Request& r)
    {
        // The queue's own reference, taken before the worker can see the request, so the caller
        // may release its own at any time.
        r.Acquire();
        Corvenal::Lock::ScopedMutex lock(m_mutex);
        m_queue.push_back(&r);
        if (!m_paused)
            Corvenal::Lock::EventSet(m_wake);
    }

    // The request stays at the front while it is worked on, since one request can take many
    // passes.
    Request* NextRequest()
    {
        Corvenal::Lock::ScopedMutex lock(m_mutex);
        return m_queue.empty() ? nullptr : m_queue.front();
    }

    void PopQueue()
    {
        Corvenal::Lock::ScopedMutex lock(m_mutex);
        if (!m_queue.empty())
            m_queue.pop_front();
    }

    bool IsQueueEmpty()
    {
        Corvenal::Lock::ScopedMutex lock(m_mutex);
        return m_queue.empty();
    }

    void SignalThread()
    {
        if (!m_paused)
            Corvenal::Lock::EventSet(m_wake);
    }

    // False means stopping or an empty queue after a wake-up; the process loop simply comes round
    // again in both cases.
    bool WaitForWork()
    {
        if (m_stop)
            return false;
        if (!IsQueueEmpty() && !m_paused)
            return true;
        for (;;) {
            // The timeout bounds how long a resumed queue with waiting requests goes unnoticed, as
            // Resume sets no event.
            bool taken = Corvenal::Lock::EventWait(100, m_wake);
            if (m_stop)
                return false;
            if (taken && !m_paused)
                break;
            // A paused queue takes its wake-up when it is resumed.
            if (!m_paused && !IsQueueEmpty())
                break;
        }
        return !IsQueueEmpty();
    }

    // False when a request's fetch step failed.
    bool ProcessNextRequest()
    {
        Request* r = NextRequest();
        if (!r)
            return true;
        if (r->IsCancelled()) {
            PopQueue();
            r->Release();
            return true;
        }
        if (r->State() == Request::k_writeFailed) {
            // Its data cannot be stored (a full disk, say): fetching on would
            // download the same bytes again and again.
            PopQueue();
            r->ReleaseWrite(true);
            return true;
        }
        // The unit answers 0 when nothing is left to fetch, 1 when another pass is needed and 2 on
        // failure. Answer 1 leaves the request at the front.
        int result = r->Unit() ? r->Unit()->FetchDeferData(r) : 2;
        if (result == 0) {
            // The request leaves the queue before its share is returned, since ReleaseWrite may
            // delete it. Writes still queued hold their own shares, so it turns local when the
            // last of them is on disk.
            PopQueue();
            r->ReleaseWrite(false);
        } else if (result == 2) {
            // Waiters hear of each failed pass, although the request stays at the front for
            // another try.
            r->SetState(Request::k_failed);
            r->Signal();
            // Kept outside the request because the release below may delete it before the loop
            // works out its pause.
            m_lastFailures = ++r->failures;
            if (r->failures >= k_maxFailedPasses) {
                // Given up: the queue's share goes back and the request ends failed.
                PopQueue();
                r->ReleaseWrite(false);
            }
            return false;
        }
        return true;
    }

    void RunProcessLoop()
    {
        while (!m_stop) {
            if (!WaitForWork() || ProcessNextRequest())
                continue;
            // A failing request: a pause that doubles with its failures, in
            // slices that notice a stop.
            unsigned pause = k_firstRetryPauseMs;
            // The third failure runs this twice, for four times the first pause. The last doubling
            // can overshoot the maximum, so the result is capped below.
            for (int i = 1; i < m_lastFailures && pause < k_maxRetryPauseMs; ++i)
                pause *= 2;
            pause = std::min(pause, k_maxRetryPauseMs);
            // Measured on the clock: a wake-up (a request added meanwhile)
            // ends a slice early and must not shorten the pause.
            unsigned start = Corvenal::Time::Milliseconds();
            // Unsigned subtraction gives the right elapsed time even when the millisecond counter
            // wraps between the two readings.
            for (unsigned waited = 0; waited < pause && !m_stop; waited = Corvenal::Time::Milliseconds() - start)
                Corvenal::Lock::EventWait(std::min(100u, pause - waited), m_wake);
        }
    }

    static unsigned ProcessThreadFunc(void* self)
    {
        static_cast<Implementation*>(self)->RunProcessLoop();
        return 0;
    }

    std::deque<Request*> m_queue;
    // Needs no lock, as the worker thread alone uses it.
    int m_lastFailures = 0;
    std::atomic<bool> m_paused{false};
    std::atomic<bool> m_stop{false};
    Corvenal::Lock::REvent m_wake;
    Corvenal::Thread::ThreadRecord* m_thread = nullptr;
    // Guards m_queue. It is separate from the outer class's mutex, which guards the pointer to
    // this object.
    Corvenal::Lock::RMutex m_mutex;
};

BasicQueue::BasicQueue() = default;

BasicQueue::~BasicQueue()
{
    Shutdown();
    delete m_impl;
    Corvenal::Lock::MutexDestroy(m_mutex);
}

void BasicQueue::AddToQueue(Request& request)
{
    Implementation* impl;
    {
        Corvenal::Lock::ScopedMutex lock(m_mutex);
        impl = m_impl;
    }
    if (impl)
        impl->Add(request);
}

// On a repeated call the running worker is kept and the pause flag is set anew. If the thread
// can't be started, m_impl goes back to null and the queue takes no requests.
bool BasicQueue::Initialize(bool startPaused)
{
    Corvenal::Lock::ScopedMutex lock(m_mutex);
    if (!m_impl)
        m_impl = new Implementation();
    if (!m_impl->Initialize()) {
        delete m_impl;
        m_impl = nullptr;
        return false;
    }
    m_impl->m_paused = startPaused;
    if (!startPaused)
        Corvenal::Lock::EventSet(m_impl->m_wake);
    return true;
}

// The implementation is kept after its thread has ended, so Initialize can start a new worker on
// it.
void BasicQueue::Shutdown()
{
    Corvenal::Lock::ScopedMutex lock(m_mutex);
    if (m_impl)
        m_impl->Shutdown();
}

void BasicQueue::Pause()
{
    Corvenal::Lock::ScopedMutex lock(m_mutex);
    if (m_impl)
        m_impl->m_paused = true;
}

void BasicQueue::Resume()
{
    Corvenal::Lock::ScopedMutex lock(m_mutex);
    if (m_impl)
        m_impl->m_paused = false;
}

} // namespace Corvenal::Streaming
