/*
 * Runs threads on top of pthreads, keeping a reference-counted record for a thread in a shared
 * registry. Create allocates the record and Starter runs the function on the new thread; the
 * record is freed once both the creator and the thread have closed their references. Thread-local
 * slots, a watchdog and a housekeeper for periodic callbacks build on the same one-time setup,
 * InitThreadSystem. Records of pool runs borrow a worker's thread, so Resume, WaitForever and Kill
 * treat them separately. ShutdownThreadSystem stops both loops, closes the pool and then frees the
 * main record.
 */
#include "Corvenal/Thread.h"

#include "Corvenal/Memory.h"
#include "Corvenal/Time.h"
#include "Corvenal/Using.h"
#include "Nap.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <functional>
#include <set>

using Corvenal::Thread::ThreadRecord;
using Corvenal::Thread::TLSSlot;
namespace Lock = Corvenal::Lock;

namespace System_Thread {

bool (*s_closeSystemThreadPool)() = nullptr;

namespace {

using Registry = std::set<ThreadRecord*, std::less<ThreadRecord*>, Corvenal::Memory::AllocSTL_raw<ThreadRecord*>>;
using PeriodicList = std::vector<Periodic, Corvenal::Memory::AllocSTL_raw<Periodic>>;

Lock::DoOnceData s_initOnce;
Lock::Mutex s_mutex;         // TLS slot creation and the slot list
Lock::Mutex s_registryMutex; // the thread registry
TLSSlot s_threadRecordTLS;
ThreadRecord* s_mainThread;
Registry* s_ThreadRegistry;
TLSSlot* s_slotList[Corvenal::Thread::k_maxTLSSlots];
unsigned s_slotListUsed;
int s_DefaultStackSize;
void (*s_DeadlockCallback)(ThreadRecord*);

// Watchdog and housekeeper: started once, stopped by the thread shutdown.
int s_watchdogStarted, s_watchdogActive, s_watchdogExited;
int s_housekeeperStarted, s_housekeeperActive, s_housekeeperExited;
Lock::DoOnceData s_housekeeperOnce;
Lock::Mutex s_housekeeperMutex;
PeriodicList* s_housekeeperItems;

using Lock::Atomic::Load;
using Lock::Atomic::Store;

// A worker's own record has m_worker set too, so the test is whether the worker's physical record
// is a different one.
bool IsLogical(const ThreadRecord* rec) { return rec->m_worker && rec->m_worker->m_physical != rec; }

// The caller must hold s_mutex. False means the table is full or pthread could not make a key.
bool AllocateSlotLocked(TLSSlot* slot, void (*destructor)(void*))
{
    if (s_slotListUsed >= Corvenal::Thread::k_maxTLSSlots)
        return false;
    if (pthread_key_create(&slot->m_key, destructor) != 0)
        return false;
    slot->m_destructor = destructor;
    s_slotList[s_slotListUsed++] = slot;
    // Marked last, because RegisterLocalStorage reads this flag without the mutex and then uses
    // m_key straight away.
    Store(slot->m_allocated, uint8_t{1});
    return true;
}

// Runs once, on whichever thread first calls InitThreadSystem, and records that thread as the main
// one. The mutexes come first because NewThread locks one.
void Init(void*)
{
    Lock::MutexCreate(s_mutex);
    Lock::MutexCreate(s_registryMutex);
    Lock::MutexCreate(s_housekeeperMutex);
    {
        Lock::ScopedMutex lock(s_mutex);
        AllocateSlotLocked(&s_threadRecordTLS, nullptr);
    }
    ThreadRecord* main = NewThread(nullptr, nullptr, "");
    if (main) {
        // One reference instead of NewThread's two, as no creator holds this record.
        Store(main->m_refCount, 1);
        pthread_setspecific(s_threadRecordTLS.m_key, main);
    }
    Store(s_mainThread, main);
}

// The thread's own reference and its record pointer go together, also when it is cancelled.
struct OwnReference {
    ThreadRecord* rec;
    ~OwnReference()
    {
        pthread_setspecific(s_threadRecordTLS.m_key, nullptr);
        Corvenal::Thread::Close(rec);
    }
};

// A held thread already exists and polls here about once a millisecond until Resume moves m_state
// from 0 to 1.
void* Starter(void* p)
{
    auto* rec = static_cast<ThreadRecord*>(p);
    pthread_setspecific(s_threadRecordTLS.m_key, rec);
    OwnReference own{rec};
    while (Load(rec->m_state) == 0)
        System_Nap::SleepMs(1);
    unsigned result = rec->m_fn(rec->m_arg);
    // Stored before the state, so whoever sees -1 can read the final exit code.
    Store(rec->m_exitCode, result);
    Store(rec->m_state, -1);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(result));
}

// Times are in nanoseconds. With a threshold of 1000000000 and a last ping 1200000000 ago the
// callback fires, and fires again on later passes until a new ping arrives. A threshold of 0 turns
// the check off.
void CheckThread(ThreadRecord* rec, void* arg)
{
    long long now = *static_cast<long long*>(arg);
    long long threshold = Load(rec->m_watchdogThreshold);
    auto callback = Load(s_DeadlockCallback);
    if (threshold != 0 && callback && now - Load(rec->m_lastPing) >= threshold)
        callback(rec);
}

unsigned WatchdogLoop(void*)
{
    while (Load(s_watchdogActive)) {
        long long now = Corvenal::Time::GetTimestamp();
        Corvenal::Thread::EnumerateThreads(CheckThread, &now);
        // 250 ms between passes, in short steps so a shutdown is not held up.
        for (int i = 0; i < 25 && Load(s_watchdogActive); ++i)
            System_Nap::SleepMs(10);
    }
    Store(s_watchdogExited, 1);
    return 0;
}

// Callbacks run without the mutex, so they may add items themselves. That can move the vector's
// storage, hence the copy of the item and the access by index.
unsigned HousekeeperLoop(void*)
{
    while (Load(s_housekeeperActive)) {
        long long next = Corvenal::Time::GetTimestamp();
        for (size_t i = 0;; ++i) {
            Periodic item;
            {
                Lock::ScopedMutex lock(s_housekeeperMutex);
                if (i >= s_housekeeperItems->size())
                    break;
                item = (*s_housekeeperItems)[i];
            }
            if (item.m_due <= Corvenal::Time::GetTimestamp()) {
                // The callback returns its next due time. On 0 the old time stays, which has
                // already passed, so the item runs again on the next pass.
                long long due = item.m_fn(item.m_arg);
                if (due != 0) {
                    item.m_due = due;
                    Lock::ScopedMutex lock(s_housekeeperMutex);
                    (*s_housekeeperItems)[i].m_due = due;
                }
            }
            if (item.m_due > next)
                next = item.m_due;
        }
        long long wait = next - Corvenal::Time::GetTimestamp();
        // The cap of 100 ms lets a new item or a shutdown be noticed soon: 30000000 ns gives 30
        // ms, 5000000000 ns gives 100.
        unsigned ms = wait <= 0 ? 100u : static_cast<unsigned>(std::min<long long>(wait / 1000000, 100));
        System_Nap::SleepMs(ms);
    }
    Store(s_housekeeperExited, 1);
    return 0;
}

void InitHousekeeper(void*) { s_housekeeperItems = new (Corvenal::Memory::RawAlloc(sizeof(PeriodicList))) PeriodicList(); }

// The swap from 0 to 1 picks a single starter; later callers get true without starting a second
// thread.
bool StartService(int& started, int& active, ThreadFn loop)
{
    if (!Lock::Atomic::CompareAndSwap(0, 1, &started))
        return true;
    // Set before the thread exists, or the loop could read 0 and leave at once.
    Store(active, 1);
    if (Corvenal::Thread::Create(loop, nullptr, ""))
        return true;
    Store(active, 0);
    Store(started, 0);
    return false;
}

// Polls for the exit flag up to 2000 times, 1 ms apart, so a stuck callback delays shutdown by
// about two seconds instead of blocking it.
void StopService(int& started, int& active, int& exited)
{
    if (!Load(started))
        return;
    Store(active, 0);
    for (int i = 0; i < 2000 && !Load(exited); ++i)
        System_Nap::SleepMs(1);
}

} // namespace

void InitThreadSystem() { Lock::DoOnce(s_initOnce, Init, nullptr); }

ThreadRecord* NewThread(ThreadFn fn, void* arg, const char* name)
{
    if (!name)
        name = "";
    size_t length = std::strlen(name);
    // The name lives in the same block, from m_name on. "Loader" needs 6 characters and a
    // terminator, so 7 bytes past the offset.
    void* block = Corvenal::Memory::RawAlloc(offsetof(ThreadRecord, m_name) + length + 1);
    if (!block)
        return nullptr;
    std::memset(block, 0, offsetof(ThreadRecord, m_name));
    auto* rec = static_cast<ThreadRecord*>(block);
    rec->m_arg = arg;
    rec->m_fn = fn;
    rec->m_state = 1;
    // One for the creator and one for the thread itself, closed by OwnReference or, for a pool
    // run, by the worker's loop.
    rec->m_refCount = 2;
    std::memcpy(rec->m_name, name, length + 1);

    Lock::ScopedMutex lock(s_registryMutex);
    if (!s_ThreadRegistry)
        s_ThreadRegistry = new (Corvenal::Memory::RawAlloc(sizeof(Registry))) Registry();
    s_ThreadRegistry->insert(rec);
    return rec;
}

void FreeThread(ThreadRecord* rec)
{
    if (!rec)
        return;
    {
        Lock::ScopedMutex lock(s_registryMutex);
        if (s_ThreadRegistry) {
            s_ThreadRegistry->erase(rec);
            if (s_ThreadRegistry->empty()) {
                s_ThreadRegistry->~Registry();
                Corvenal::Memory::RawFree(s_ThreadRegistry);
                s_ThreadRegistry = nullptr;
            }
        }
    }
    Corvenal::Memory::RawFree(rec);
}

// The creator's reference must still be held, since the new thread may finish before m_thread is
// stored. A stackSize of 0 takes the set default; if that is 0 too, the pthread default applies.
bool StartThread(ThreadRecord* rec, int, int stackSize)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stackSize == 0)
        stackSize = Load(s_DefaultStackSize);
    if (stackSize > 0)
        pthread_attr_setstacksize(&attr, static_cast<size_t>(stackSize));
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, Starter, rec);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return false;
    __atomic_store_n(&rec->m_thread, thread, __ATOMIC_RELEASE);
    return true;
}

void GetThreads(std::vector<ThreadRecord*>* out)
{
    InitThreadSystem();
    Lock::ScopedMutex lock(s_registryMutex);
    if (s_ThreadRegistry)
        out->assign(s_ThreadRegistry->begin(), s_ThreadRegistry->end());
    else
        out->clear();
}

void RunTLSDestructors()
{
    InitThreadSystem();
    Lock::ScopedMutex lock(s_mutex);
    for (unsigned i = 0; i < s_slotListUsed; ++i) {
        TLSSlot* slot = s_slotList[i];
        if (!slot->m_destructor)
            continue;
        if (void* value = pthread_getspecific(slot->m_key)) {
            // Cleared, so a late user makes a fresh object instead of reaching a freed one.
            pthread_setspecific(slot->m_key, nullptr);
            slot->m_destructor(value);
        }
    }
}

void RunExternalTLSDestructors() { RunTLSDestructors(); }

// The loops stop first because a watchdog pass walks the registry and hands its records to the
// callback.
void ShutdownThreadSystem()
{
    StopService(s_watchdogStarted, s_watchdogActive, s_watchdogExited);
    StopService(s_housekeeperStarted, s_housekeeperActive, s_housekeeperExited);
    if (auto closePool = s_closeSystemThreadPool)
        closePool();
    ThreadRecord* main = Load(s_mainThread);
    if (main) {
        Store(s_mainThread, static_cast<ThreadRecord*>(nullptr));
        if (pthread_getspecific(s_threadRecordTLS.m_key) == main)
            pthread_setspecific(s_threadRecordTLS.m_key, nullptr);
        FreeThread(main);
    }
}

void AddHousekeeperItem(long long (*fn)(void*), void* arg, long long due)
{
    InitThreadSystem();
    Lock::DoOnce(s_housekeeperOnce, InitHousekeeper, nullptr);
    {
        Lock::ScopedMutex lock(s_housekeeperMutex);
        s_housekeeperItems->push_back(Periodic{due, arg, fn});
    }
    StartService(s_housekeeperStarted, s_housekeeperActive, HousekeeperLoop);
}

namespace {

// The registry's block of core modules is linked wherever this file is.
[[maybe_unused]] const bool s_modules = System_Using::LinkCoreModules();

} // namespace

} // namespace System_Thread

namespace Corvenal::Thread {

using namespace System_Thread;

bool Create(ThreadFn fn, void* arg, ThreadRecord** out, const char* name, int flags, int stackSize)
{
    InitThreadSystem();
    if (out)
        *out = nullptr;
    ThreadRecord* rec = NewThread(fn, arg, name);
    if (!rec)
        return false;
    Store(rec->m_state, (flags & k_createHeld) ? 0 : 1);
    if (!StartThread(rec, flags, stackSize)) {
        // No thread took over its reference, so a single Close would leave the count at 1 and keep
        // the record.
        FreeThread(rec);
        return false;
    }
    if (out)
        *out = rec;
    else
        Close(rec);
    return true;
}

bool Create(ThreadFn fn, void* arg, const char* name) { return Create(fn, arg, nullptr, name, 0, 0); }

void SetDefaultStackSize(int bytes) { Store(s_DefaultStackSize, bytes); }

// The last reference may be dropped by the thread itself on its way out. Detaching lets pthread
// reclaim a thread that nobody joined.
bool Close(ThreadRecord* rec)
{
    if (!rec)
        return true;
    if (Lock::Atomic::Decrement(&rec->m_refCount) == 0) {
        // A joined thread has its handle cleared and must not be detached.
        pthread_t thread = __atomic_load_n(&rec->m_thread, __ATOMIC_ACQUIRE);
        if (thread)
            pthread_detach(thread);
        FreeThread(rec);
    }
    return true;
}

bool Resume(ThreadRecord* rec)
{
    if (!rec)
        return true;
    if (IsLogical(rec)) {
        ThreadWorker* worker = rec->m_worker;
        // Checking m_logical keeps a record of an ended run from waking the worker, and the swap
        // lets one Resume send the go.
        if (Load(worker->m_logical) == rec && Lock::Atomic::CompareAndSwap(0, 1, &rec->m_state))
            Lock::EventSet(worker->m_go);
        return true;
    }
    Lock::Atomic::CompareAndSwap(0, 1, &rec->m_state); // a finished thread stays finished
    return true;
}

// A record already marked finished is not joined here; Close detaches its thread later.
bool WaitForever(ThreadRecord* rec)
{
    if (!rec || Load(rec->m_state) < 0)
        return true;
    if (IsLogical(rec)) {
        ThreadWorker* worker = rec->m_worker;
        if (Load(worker->m_logical) != rec)
            return true;
        // Waiting uses up the done signal, so it is raised again for the next waiter, such as
        // CreateFromPool.
        Lock::EventWaitForever(worker->m_done);
        Lock::EventSet(worker->m_done);
        return true;
    }
    pthread_t thread = __atomic_load_n(&rec->m_thread, __ATOMIC_ACQUIRE);
    if (!thread)
        return true;
    if (pthread_join(thread, nullptr) != 0)
        return false;
    __atomic_store_n(&rec->m_thread, pthread_t{}, __ATOMIC_RELEASE);
    return true;
}

// True means the cancel request was accepted, not that the thread has ended. A logical record has
// no pthread handle, so the worker's own thread is cancelled.
bool Kill(ThreadRecord* rec)
{
    if (!rec)
        return false;
    if (IsLogical(rec))
        rec = rec->m_worker->m_physical;
    Store(rec->m_state, -1);
    pthread_t thread = __atomic_load_n(&rec->m_thread, __ATOMIC_ACQUIRE);
    return thread && pthread_cancel(thread) == 0;
}

bool Exists(ThreadRecord* rec) { return rec && Load(rec->m_state) >= 0; }

ThreadRecord* CurrentPhysicalThread()
{
    InitThreadSystem();
    return static_cast<ThreadRecord*>(pthread_getspecific(s_threadRecordTLS.m_key));
}

// Inside a pool run this gives the run's logical record, so a ping without a record counts for the
// run, not the worker.
ThreadRecord* CurrentThread()
{
    ThreadRecord* rec = CurrentPhysicalThread();
    if (rec && rec->m_worker)
        if (ThreadRecord* logical = Load(rec->m_worker->m_logical))
            return logical;
    return rec;
}

bool IsMainThread()
{
    ThreadRecord* current = CurrentThread();
    return current && current == Load(s_mainThread);
}

const char* GetDebugName(ThreadRecord* rec)
{
    if (!rec)
        rec = CurrentThread();
    return rec ? rec->m_name : "";
}

// The registry mutex is released before the calls, because the final Close can reach FreeThread,
// which locks it.
void EnumerateThreads(void (*fn)(ThreadRecord*, void*), void* arg)
{
    InitThreadSystem();
    std::vector<ThreadRecord*, Memory::AllocSTL_raw<ThreadRecord*>> held;
    {
        Lock::ScopedMutex lock(s_registryMutex);
        if (s_ThreadRegistry) {
            held.reserve(s_ThreadRegistry->size());
            // Each record is held while fn runs; one already on its way out is skipped.
            for (ThreadRecord* rec : *s_ThreadRegistry) {
                // A count of 0 must not be raised, as its last owner is already heading for
                // FreeThread. A count of 2 becomes 3; if another thread changed it first, it is
                // read again.
                int count = Load(rec->m_refCount);
                while (count > 0 && !Lock::Atomic::CompareAndSwap(count, count + 1, &rec->m_refCount))
                    count = Load(rec->m_refCount);
                if (count > 0)
                    held.push_back(rec);
            }
        }
    }
    for (ThreadRecord* rec : held)
        fn(rec, arg);
    for (ThreadRecord* rec : held)
        Close(rec);
}

bool SetPriority(ThreadRecord*, EThreadPriority) { return false; }
bool GetAffinity(ThreadRecord*, Affinity&) { return false; }
bool SetAffinity(ThreadRecord*, const Affinity&) { return false; }

void PingThread(ThreadRecord* rec)
{
    if (!rec)
        rec = CurrentThread();
    if (rec)
        Store(rec->m_lastPing, static_cast<int64_t>(Time::GetTimestamp()));
}

void SetWatchdogThreshold(ThreadRecord* rec, long long ns)
{
    if (!rec)
        rec = CurrentThread();
    if (!rec)
        return;
    Store(rec->m_watchdogThreshold, static_cast<int64_t>(ns));
    if (ns != 0) {
        // A new record has m_lastPing 0, which would look long overdue, so the time starts from
        // now.
        PingThread(rec);
        StartService(s_watchdogStarted, s_watchdogActive, WatchdogLoop);
    }
}

void SetWatchdogTriggeredCallback(void (*fn)(ThreadRecord*)) { Store(s_DeadlockCallback, fn); }

void AddHousekeeperItem(long long (*fn)(void*), void* arg)
{
    System_Thread::AddHousekeeperItem(fn, arg, Time::GetTimestamp());
}

// Makes the calling thread's value on first use. deleteFn matters just for the call that allocates
// the slot. If newFn returns null nothing is stored, and the next call tries again.
void* RegisterLocalStorage(TLSSlot* slot, void* (*newFn)(void*), void* arg, void (*deleteFn)(void*))
{
    if (!Load(slot->m_allocated)) {
        InitThreadSystem();
        Lock::ScopedMutex lock(s_mutex);
        if (!slot->m_allocated && !AllocateSlotLocked(slot, deleteFn))
            return nullptr;
    }
    void* value = pthread_getspecific(slot->m_key);
    if (!value) {
        value = newFn(arg);
        if (value)
            pthread_setspecific(slot->m_key, value);
    }
    return value;
}

bool AllocateLocalStorage(TLSSlot* slot)
{
    InitThreadSystem();
    Lock::ScopedMutex lock(s_mutex);
    return AllocateSlotLocked(slot, nullptr);
}

void* GetLocalStorage(const TLSSlot* slot) { return pthread_getspecific(slot->m_key); }
void SetLocalStorage(const TLSSlot* slot, const void* value) { pthread_setspecific(slot->m_key, value); }
bool TLSSlotIsAllocated(const TLSSlot* slot) { return Load(slot->m_allocated) != 0; }

bool UnregisterLocalStorage(TLSSlot* slot)
{
    if (void* value = pthread_getspecific(slot->m_key)) {
        pthread_setspecific(slot->m_key, nullptr);
        if (slot->m_destructor)
            slot->m_destructor(value);
    }
    return true;
}

// pthread_key_delete runs no destructors, so values still stored must be released beforehand.
bool FreeLocalStorage(TLSSlot* slot)
{
    InitThreadSystem();
    Lock::ScopedMutex lock(s_mutex);
    if (!slot->m_allocated)
        return false;
    pthread_key_delete(slot->m_key);
    Store(slot->m_allocated, uint8_t{0});
    for (unsigned i = 0; i < s_slotListUsed; ++i) {
        if (s_slotList[i] == slot) {
            // The last entry fills the gap: A, B, C without A becomes C, B.
            s_slotList[i] = s_slotList[--s_slotListUsed];
            s_slotList[s_slotListUsed] = nullptr;
            break;
        }
    }
    return true;
}

} // namespace Corvenal::Thread
