// Threads: reference-counted thread records, a registry, thread-local storage
// with per-thread objects, a watchdog and a housekeeper.
#pragma once

#include "Corvenal/Lock.h"

#include <pthread.h>

#include <cstdint>
#include <new>
#include <vector>

namespace System_Thread {
struct ThreadWorker;
} // namespace System_Thread

namespace Corvenal::Thread {

struct ThreadPoolRecord;

// Opaque; not applied on this platform.
struct Affinity {
    uint64_t m_bits;
};

enum EThreadPriority {
    k_priorityLowest,
    k_priorityLow,
    k_priorityNormal,
    k_priorityHigh,
    k_priorityHighest,
};

using ThreadFn = unsigned (*)(void*);

struct ThreadRecord {
    pthread_t m_thread;                 // 0 for a logical pool thread, and after a join
    Affinity m_affinity;
    void* m_arg;
    ThreadFn m_fn;
    int32_t m_state;                    // 0 held, 1 running or allowed to run, -1 finished or killed
    int32_t m_refCount;                 // one for the creator, one for the thread
    uint32_t m_exitCode;
    System_Thread::ThreadWorker* m_worker; // the pool worker, null for an ordinary thread
    int64_t m_lastPing;                 // timestamp
    int64_t m_watchdogThreshold;        // nanoseconds; 0 = not watched
    char m_name[1];                     // allocated to the name's length
};

// Creation flags.
constexpr int k_createHeld = 1;

bool Create(ThreadFn fn, void* arg, ThreadRecord** out, const char* name, int flags, int stackSize);
bool Create(ThreadFn fn, void* arg, const char* name); // fire and forget
void SetDefaultStackSize(int bytes);
bool Close(ThreadRecord* rec);
bool Resume(ThreadRecord* rec);
bool WaitForever(ThreadRecord* rec);
bool Kill(ThreadRecord* rec);
bool Exists(ThreadRecord* rec);
ThreadRecord* CurrentPhysicalThread();
ThreadRecord* CurrentThread();
bool IsMainThread();
const char* GetDebugName(ThreadRecord* rec);
void EnumerateThreads(void (*fn)(ThreadRecord*, void*), void* arg);

bool SetPriority(ThreadRecord* rec, EThreadPriority priority);
bool GetAffinity(ThreadRecord* rec, Affinity& out);
bool SetAffinity(ThreadRecord* rec, const Affinity& affinity);

// Watchdog.
void PingThread(ThreadRecord* rec);
void SetWatchdogThreshold(ThreadRecord* rec, long long ns);
void SetWatchdogTriggeredCallback(void (*fn)(ThreadRecord*));

// Housekeeper: fn returns the next due time (a timestamp), or 0 to run again on the next pass.
void AddHousekeeperItem(long long (*fn)(void*), void* arg);

// Thread-local storage. A slot is a zero-initialised static; its key is made on first use.
struct TLSSlot {
    pthread_key_t m_key;
    void (*m_destructor)(void*);
    uint8_t m_allocated;
};

constexpr unsigned k_maxTLSSlots = 128;

void* RegisterLocalStorage(TLSSlot* slot, void* (*newFn)(void*), void* arg, void (*deleteFn)(void*));
bool AllocateLocalStorage(TLSSlot* slot);
void* GetLocalStorage(const TLSSlot* slot);
void SetLocalStorage(const TLSSlot* slot, const void* value);
bool TLSSlotIsAllocated(const TLSSlot* slot);
bool UnregisterLocalStorage(TLSSlot* slot);
bool FreeLocalStorage(TLSSlot* slot);

// One T per thread, made on the thread's first Get and destroyed when the thread ends.
template <class T>
class LocalObject {
public:
    static void* New(void*) { return new (std::nothrow) T(); }
    static void Delete(void* p) { delete static_cast<T*>(p); }

    T* Get() { return static_cast<T*>(RegisterLocalStorage(&m_slot, New, nullptr, Delete)); }
    void DeleteOnThisThread()
    {
        if (TLSSlotIsAllocated(&m_slot))
            UnregisterLocalStorage(&m_slot);
    }

private:
    TLSSlot m_slot{};
};

} // namespace Corvenal::Thread

namespace System_Thread {

using Corvenal::Thread::ThreadFn;
using Corvenal::Thread::ThreadRecord;

// A pool worker (its pool module fills in the behaviour).
struct ThreadWorker {
    ThreadRecord* m_physical;
    Corvenal::Thread::ThreadPoolRecord* m_pool;
    Corvenal::Lock::REvent m_go;
    Corvenal::Lock::REvent m_done;
    ThreadRecord* m_logical;
    ThreadFn m_fn;
    void* m_arg;
    Corvenal::Thread::Affinity m_savedAffinity;
};

struct Periodic {
    long long m_due;
    void* m_arg;
    long long (*m_fn)(void*);
};

void InitThreadSystem();
void ShutdownThreadSystem();
void RunTLSDestructors();
void RunExternalTLSDestructors();
ThreadRecord* NewThread(ThreadFn fn, void* arg, const char* name);
void FreeThread(ThreadRecord* rec);
bool StartThread(ThreadRecord* rec, int flags, int stackSize);
void GetThreads(std::vector<ThreadRecord*>* out);
void AddHousekeeperItem(long long (*fn)(void*), void* arg, long long due);

// Set by the pool module when it makes the system pool; the thread shutdown calls it.
extern bool (*s_closeSystemThreadPool)();

} // namespace System_Thread
