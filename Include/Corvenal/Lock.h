// Synchronisation primitives: recursive mutexes, auto-reset events and counting
// semaphores on named POSIX semaphores, run-once, lazily built globals,
// an intrusive reference count and atomic words.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <cstdint>
#include <new>

namespace Corvenal::Lock {

// A recursive POSIX mutex. Created and destroyed explicitly.
struct Mutex {
    pthread_mutex_t m_mutex;
};

void MutexCreate(Mutex& m);
void MutexEnter(Mutex& m);
void MutexLeave(Mutex& m);
void MutexDestroy(Mutex& m);
// ms = 0: one attempt; otherwise polls every millisecond until ms have passed.
Mutex* MutexEnter(unsigned ms, Mutex& m);

// A Mutex that creates itself. No destructor: the owner destroys it or it lives until exit.
struct RMutex : Mutex {
    RMutex() { MutexCreate(*this); }
};

// Holds a mutex for a scope.
class ScopedMutex {
public:
    explicit ScopedMutex(Mutex& m) : m_mutex(m) { MutexEnter(m_mutex); }
    ~ScopedMutex() { MutexLeave(m_mutex); }
    ScopedMutex(const ScopedMutex&) = delete;
    ScopedMutex& operator=(const ScopedMutex&) = delete;

private:
    Mutex& m_mutex;
};

// Auto-reset event: at most one pending signal.
struct Event {
    sem_t* m_sem = SEM_FAILED;
    uint32_t m_stamp = 0;
};

// Name patterns of the semaphores, formatted with a "%08x" stamp.
extern const char* s_eventNamePattern;
extern const char* s_semaphoreNamePattern;

void EventCreate(Event& e, const char* namePattern);
void EventCreate(Event& e);
void EventSet(Event& e);
bool EventWait(unsigned ms, Event& e);
void EventWaitForever(Event& e);
void EventDestroy(Event& e);
void EventGet(Event& e, const char* name);

struct REvent : Event {
    REvent() { EventCreate(*this); }
};

// Counting semaphore; its name stays until it is destroyed.
struct Semaphore {
    sem_t* m_sem = SEM_FAILED;
    uint32_t m_stamp = 0;
};

void SemaphoreCreate(Semaphore& s);
void SemaphoreSet(Semaphore& s);
bool SemaphoreWait(unsigned ms, Semaphore& s);
void SemaphoreWaitForever(Semaphore& s);
void SemaphoreDestroy(Semaphore& s);

// Run-once. Zero-initialised.
struct DoOnceData {
    uint8_t m_done;
    int32_t m_counter;
};

void DoOnce(DoOnceData& once, void (*fn)(void*), void* arg);

// A T built on first use: DoOnce(obj, ConstructOnce<T>::Construct, &obj), then use Get().
template <class T>
struct ConstructOnce : DoOnceData {
    alignas(T) unsigned char m_storage[sizeof(T)];

    static void Construct(void* self) { new (static_cast<ConstructOnce*>(self)->m_storage) T(); }
    T* Get()
    {
        DoOnce(*this, Construct, this);
        return reinterpret_cast<T*>(m_storage);
    }
};

namespace Atomic {
// Full barriers. Increment and Decrement return the new value.
inline int Increment(int volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline int Decrement(int volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline bool CompareAndSwap(int oldValue, int newValue, int volatile* p)
{
    return __atomic_compare_exchange_n(p, &oldValue, newValue, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
// Acquire and release access to a plain field that several threads share.
template <class T>
T Load(const T& v)
{
    return __atomic_load_n(&v, __ATOMIC_ACQUIRE);
}
template <class T>
void Store(T& v, T value)
{
    __atomic_store_n(&v, value, __ATOMIC_RELEASE);
}
} // namespace Atomic

// Intrusive reference count; a new object holds no reference (count 0).
class RefCounted {
public:
    virtual ~RefCounted() = default;
    void AddRef() { Atomic::Increment(&m_refCount); }
    int Release()
    {
        int n = Atomic::Decrement(&m_refCount);
        if (n == 0)
            delete this;
        return n;
    }

protected:
    int m_refCount = 0;
};

} // namespace Corvenal::Lock

namespace System_Lock {
Corvenal::Lock::Mutex* MutexTryEnter(Corvenal::Lock::Mutex& m);
} // namespace System_Lock
