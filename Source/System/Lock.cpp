/*
 * Builds recursive mutexes, events and counting semaphores on pthread mutexes and POSIX named
 * semaphores. Setting an event leaves one signal at most, and a successful wait takes that signal
 * away. A semaphore counts its posts and keeps its name until it is destroyed. Timed waits poll
 * with sleeps of one millisecond, and a handle equal to SEM_FAILED makes waits return at once and
 * sets do nothing. DoOnce supplies the one-time setup that creating a mutex relies on.
 */
#include "Corvenal/Lock.h"

#include "Corvenal/Time.h"
#include "Nap.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>

namespace Corvenal::Lock {

const char* s_eventNamePattern = "com.corvenal.event-%08x";
const char* s_semaphoreNamePattern = "com.corvenal.sem-%08x";

} // namespace Corvenal::Lock

namespace System_Lock {

using namespace Corvenal::Lock;

pthread_mutexattr_t s_mutexattr;
DoOnceData s_initMutexAttrOnce;

// Serialises the take-then-post of EventSet, so concurrent setters leave one signal.
pthread_mutex_t s_eventSetMutex = PTHREAD_MUTEX_INITIALIZER;

void InitAttr(void*)
{
    pthread_mutexattr_init(&s_mutexattr);
    // The owner may enter again, and each enter then needs its own leave.
    pthread_mutexattr_settype(&s_mutexattr, PTHREAD_MUTEX_RECURSIVE);
}

Mutex* MutexTryEnter(Mutex& m) { return pthread_mutex_trylock(&m.m_mutex) == 0 ? &m : nullptr; }

// sem_open wants one leading slash; the names themselves carry none.
sem_t* OpenNamed(const char* name, int oflag, unsigned mode, unsigned value)
{
    char path[256];
    std::snprintf(path, sizeof path, "%s%s", name[0] == '/' ? "" : "/", name);
    return oflag & O_CREAT ? sem_open(path, oflag, mode, value) : sem_open(path, oflag);
}

void UnlinkNamed(const char* name)
{
    char path[256];
    std::snprintf(path, sizeof path, "%s%s", name[0] == '/' ? "" : "/", name);
    sem_unlink(path);
}

// Makes a fresh named semaphore from pattern and a time stamp, retrying on a clash.
sem_t* CreateNamed(const char* pattern, uint32_t& stamp, bool unlinkName)
{
    // Stamp 0x1a2b ends the name in "-00001a2b". O_EXCL turns a name in use into EEXIST, and the
    // loop tries again with a new time; any other error ends it. The stamp goes back to the
    // caller, who can rebuild the name from it.
    for (;;) {
        stamp = static_cast<uint32_t>(Corvenal::Time::Nanoseconds());
        char name[128];
        std::snprintf(name, sizeof name, pattern, stamp);
        sem_t* s = OpenNamed(name, O_CREAT | O_EXCL, 0600, 0);
        if (s != SEM_FAILED) {
            // The open semaphore lives on without its name, so nothing is left behind if the
            // process dies.
            if (unlinkName)
                UnlinkNamed(name);
            return s;
        }
        if (errno != EEXIST)
            return SEM_FAILED;
    }
}

bool WaitPolling(unsigned ms, sem_t* s)
{
    if (s == SEM_FAILED)
        return false;
    if (sem_trywait(s) == 0)
        return true;
    if (ms == 0)
        return false;
    unsigned start = Corvenal::Time::Milliseconds();
    for (;;) {
        System_Nap::SleepMs(1);
        if (sem_trywait(s) == 0)
            return true;
        // The unsigned difference stays right when the clock wraps: from 0xFFFFFFF0 to 0x10 is 32.
        // The test comes after the try, so a signal that arrives during the last sleep still
        // counts.
        if (Corvenal::Time::Milliseconds() - start >= ms)
            return false;
    }
}

void WaitBlocking(sem_t* s)
{
    if (s == SEM_FAILED)
        return;
    while (sem_wait(s) != 0 && errno == EINTR) {
    }
}

} // namespace System_Lock

namespace Corvenal::Lock {

using namespace System_Lock;

void MutexCreate(Mutex& m)
{
    DoOnce(s_initMutexAttrOnce, InitAttr, nullptr);
    pthread_mutex_init(&m.m_mutex, &s_mutexattr);
}

void MutexEnter(Mutex& m) { pthread_mutex_lock(&m.m_mutex); }
void MutexLeave(Mutex& m) { pthread_mutex_unlock(&m.m_mutex); }
void MutexDestroy(Mutex& m) { pthread_mutex_destroy(&m.m_mutex); }

Mutex* MutexEnter(unsigned ms, Mutex& m)
{
    if (MutexTryEnter(m))
        return &m;
    if (ms == 0)
        return nullptr;
    unsigned start = Time::Milliseconds();
    for (;;) {
        System_Nap::SleepMs(1);
        if (MutexTryEnter(m))
            return &m;
        if (Time::Milliseconds() - start >= ms)
            return nullptr;
    }
}

void EventCreate(Event& e, const char* namePattern) { e.m_sem = CreateNamed(namePattern, e.m_stamp, true); }
void EventCreate(Event& e) { EventCreate(e, s_eventNamePattern); }

void EventSet(Event& e)
{
    if (e.m_sem == SEM_FAILED)
        return;
    pthread_mutex_lock(&s_eventSetMutex);
    // Takes a signal nobody has consumed yet, so two sets in a row leave a count of 1, not 2.
    sem_trywait(e.m_sem);
    sem_post(e.m_sem);
    pthread_mutex_unlock(&s_eventSetMutex);
}

bool EventWait(unsigned ms, Event& e) { return WaitPolling(ms, e.m_sem); }
void EventWaitForever(Event& e) { WaitBlocking(e.m_sem); }

void EventDestroy(Event& e)
{
    if (e.m_sem != SEM_FAILED)
        sem_close(e.m_sem);
    e.m_sem = SEM_FAILED;
}

void EventGet(Event& e, const char* name) { e.m_sem = name ? OpenNamed(name, O_RDWR, 0, 0) : SEM_FAILED; }

void SemaphoreCreate(Semaphore& s) { s.m_sem = CreateNamed(s_semaphoreNamePattern, s.m_stamp, false); }

void SemaphoreSet(Semaphore& s)
{
    if (s.m_sem != SEM_FAILED)
        sem_post(s.m_sem);
}

bool SemaphoreWait(unsigned ms, Semaphore& s) { return WaitPolling(ms, s.m_sem); }
void SemaphoreWaitForever(Semaphore& s) { WaitBlocking(s.m_sem); }

void SemaphoreDestroy(Semaphore& s)
{
    if (s.m_sem == SEM_FAILED)
        return;
    sem_close(s.m_sem);
    s.m_sem = SEM_FAILED;
    char name[128];
    std::snprintf(name, sizeof name, s_semaphoreNamePattern, s.m_stamp);
    UnlinkNamed(name);
}

void DoOnce(DoOnceData& once, void (*fn)(void*), void* arg)
{
    if (__atomic_load_n(&once.m_done, __ATOMIC_ACQUIRE))
        return;
    // Only the caller that finds 0 runs fn; the others wait below until m_done is set. fn must not
    // call DoOnce on the same record, as it would wait for itself.
    if (__atomic_fetch_add(&once.m_counter, 1, __ATOMIC_SEQ_CST) == 0) {
        fn(arg);
        // The release store pairs with the acquire loads, so a caller that sees m_done also sees
        // what fn wrote.
        __atomic_store_n(&once.m_done, 1, __ATOMIC_RELEASE);
        return;
    }
    while (!__atomic_load_n(&once.m_done, __ATOMIC_ACQUIRE))
        System_Nap::SleepMs(1);
}

} // namespace Corvenal::Lock
