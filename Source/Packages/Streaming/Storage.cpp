/*
 * Keeps the process-wide map from keys to storage units and runs the thread that writes their
 * queued data to disk. Initialize comes before any lookup by key. Units are shared through
 * reference counts, and the last release takes a unit out of the map and deletes it. The storage
 * mutex guards the map and the write queues, while a small spin lock keeps Initialize and Shutdown
 * apart. Shutdown stops the thread, flushes the units in the map and then removes the map, leaving
 * units that are still referenced to their holders.
 */
#include "Corvenal/ErrorStack.h"
#include "Corvenal/Streaming/FileManifest.h"
#include "Corvenal/Streaming/Request.h"
#include "Corvenal/Streaming/StorageInfo.h"
#include "Corvenal/Streaming/Transport.h"
#include "Corvenal/Thread.h"
#include "StoragePriv.h"
#include "StreamingPriv.h"

#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

namespace Corvenal::Storage {

namespace Shared {

StorageMap* s_StorageMap = nullptr;
Corvenal::Lock::RMutex s_storageMutex;
Corvenal::Lock::Event s_cmdEvent;
std::atomic<bool> s_initialized{false};

} // namespace Shared

using namespace Shared;

using Corvenal::Streaming::Request;
using BufferHandle = StorageSystem::BufferHandle;

namespace {

struct StorageState {
    bool initialized = false;
    int lock = 0;
};
StorageState s_storageState;

// Not reentrant: a thread that calls Initialize or Shutdown from inside either one would wait here
// forever.
void EnterLock()
{
    while (!Corvenal::Lock::Atomic::CompareAndSwap(0, 1, &s_storageState.lock))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
void LeaveLock() { __atomic_store_n(&s_storageState.lock, 0, __ATOMIC_SEQ_CST); }

std::atomic<bool> s_threadShutdown{false};
// Stands in for a join, as no handle to the thread is kept. Shutdown polls it.
std::atomic<bool> s_threadExited{false};
// The unit whose queue the storage thread is writing, while it holds a reference.
std::atomic<StorageUnit*> s_writingUnit{nullptr};

unsigned StorageThread(void*)
{
    while (!s_threadShutdown) {
        Corvenal::Lock::EventWaitForever(s_cmdEvent);
        // One wake-up can stand for many queued writes, so units are searched until none has any
        // left.
        while (!s_threadShutdown) {
            StorageUnit* unit = nullptr;
            {
                Corvenal::Lock::ScopedMutex lock(s_storageMutex);
                if (s_StorageMap)
                    for (auto& [key, u] : *s_StorageMap)
                        if (u->HasQueuedWrites()) {
                            // The reference is taken under the lock that found the unit, so it
                            // can't be deleted once the lock is let go.
                            unit = Acquire(u);
                            s_writingUnit = unit;
                            break;
                        }
            }
            if (!unit)
                break;
            // Stops once more than 1 MiB is written, after which the map is searched again from
            // its first key.
            unit->ProcessCacheEntries(1048576);
            // The release comes before the marker is cleared, so FinishWrites returns only after
            // this thread has dropped its reference.
            Release(unit);
            s_writingUnit = nullptr;
        }
    }
    s_threadExited = true;
    return 0;
}

} // namespace

Corvenal::Lock::Mutex& StorageMutex() { return s_storageMutex; }

// Adds to the values passed in and does not reset them, so the caller must set both first. A unit
// without a backing store counts towards the total alone.
void GetTotalIsLocalAmount(long long& local, long long& total)
{
    Corvenal::Lock::ScopedMutex lock(s_storageMutex);
    if (!s_StorageMap)
        return;
    for (auto& [key, unit] : *s_StorageMap) {
        total += unit->Size();
        if (BackingStore* store = unit->GetBackingStore())
            local += store->AmountAvailable(0, unit->Size());
    }
}

// The caller must hold its own reference, since the unit is used throughout the wait.
void FinishWrites(StorageUnit* unit)
{
    if (!unit)
        return;
    // What a caller was told is local must be found local after a restart, so
    // this waits for the disk, however slow it is.
    unit->Flush();
    while (s_writingUnit.load() == unit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// --- the map ----------------------------------------------------------------------------

bool Initialize()
{
    EnterLock();
    if (!s_storageState.initialized) {
        s_StorageMap = new StorageMap();
        Corvenal::Lock::EventCreate(s_cmdEvent);
        // Both flags are reset before the thread starts, so storage can be initialized again after
        // a shutdown.
        s_threadShutdown = false;
        s_threadExited = false;
        s_initialized = true;
        // Without a thread the flag is set here, or Shutdown would wait forever. Queued writes
        // then reach the disk through Flush or the unit's destructor.
        if (!Corvenal::Thread::Create(StorageThread, nullptr, "Streaming Storage Thread"))
            s_threadExited = true;
        s_storageState.initialized = true;
    }
    LeaveLock();
    return true;
}

bool Shutdown()
{
    EnterLock();
    if (s_storageState.initialized) {
        if (s_StorageMap) {
            // Set before the event, so the thread sees it on waking. The event may be destroyed
            // only after the thread has left, as the thread waits on it.
            s_threadShutdown = true;
            Corvenal::Lock::EventSet(s_cmdEvent);
            while (!s_threadExited)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            Corvenal::Lock::EventDestroy(s_cmdEvent);
            // The thread may have left writes queued: every unit's data and
            // bitfield reach the disk before storage stops, even those of
            // units that live on elsewhere.
            std::vector<StorageUnit*> units;
            {
                // References are gathered under the lock and the flushing is done outside it, so
                // slow disk writes don't block others that need the storage mutex.
                Corvenal::Lock::ScopedMutex lock(s_storageMutex);
                for (auto& [key, unit] : *s_StorageMap)
                    units.push_back(Acquire(unit));
            }
            for (StorageUnit* u : units) {
                u->Flush();
                Release(u);
            }
        }
        PartialBlock::Shutdown();
        std::vector<StorageUnit*> orphans;
        {
            Corvenal::Lock::ScopedMutex lock(s_storageMutex);
            // Units still referenced elsewhere live on until their last release.
            if (s_StorageMap) {
                for (auto& [key, unit] : *s_StorageMap)
                    if (unit->references == 0)
                        orphans.push_back(unit);
                delete s_StorageMap;
                s_StorageMap = nullptr;
            }
        }
        // Deleted outside the storage mutex: the destructor takes the writer mutex first and the
        // storage mutex second, and deleting under the storage mutex would reverse that order.
        for (StorageUnit* u : orphans)
            delete u;
        s_initialized = false;
        s_storageState.initialized = false;
    }
    LeaveLock();
    return true;
}

bool IsInitialized() { return s_initialized; }

// An unknown key gets a new unit, without a backing store or sources, unless mustExist is set.
// Null comes back before Initialize and after Shutdown. The caller owes one Release for a unit it
// gets.
StorageUnit* Acquire(const Corvenal::string& key, bool mustExist)
{
    if (!s_initialized)
        return nullptr;
    Corvenal::Lock::ScopedMutex lock(s_storageMutex);
    if (!s_StorageMap)
        return nullptr;
    auto it = s_StorageMap->find(key);
    if (it == s_StorageMap->end()) {
        if (mustExist)
            return nullptr;
        it = s_StorageMap->emplace(key, new StorageUnit()).first;
    }
    it->second->references.fetch_add(1);
    return it->second;
}

StorageUnit* Acquire(Corvenal::File::StreamRecord* rec)
{
    if (!rec || !rec->streaming || !rec->streaming->unit)
        return nullptr;
    return Acquire(rec->streaming->unit);
}

// The count rises without a lock, so the caller must already hold a reference or the storage
// mutex; otherwise the unit could be deleted first.
StorageUnit* Acquire(StorageUnit* unit)
{
    if (unit)
        unit->references.fetch_add(1);
    return unit;
}

void Release(StorageUnit* unit)
{
    if (!unit)
        return;
    // The count drops under the storage lock, so a unit found in the map, or
    // released by two threads at once, is never deleted twice or revived.
    bool last;
    {
        Corvenal::Lock::ScopedMutex lock(s_storageMutex);
        // Close runs under the same lock and takes the unit out of the map, so no later lookup can
        // find it. Its answer decides who deletes.
        last = unit->references.fetch_sub(1) == 1 && unit->Close();
    }
    if (last)
        delete unit;
}

bool HasStorageInfo(Corvenal::File::StreamRecord* const& rec)
{
    return rec && rec->streaming && rec->streaming->unit;
}

bool HasStorageInfo(const Corvenal::string& key)
{
    if (!s_initialized)
        return false;
    Corvenal::Lock::ScopedMutex lock(s_storageMutex);
    return s_StorageMap && s_StorageMap->count(key) != 0;
}

bool CheckFileIsLocal(StorageUnit* unit)
{
    return unit && unit->GetBackingStore() && unit->GetBackingStore()->IsAvailable(0, unit->Size());
}

int GetChunkSize() { return s_Chunk_Size; }
// Zero and negative sizes are ignored. Units copy the size when they are created and the pool when
// it is first allocated, so a change reaches neither afterwards.
void SetChunkSize(int size)
{
    if (size > 0)
        s_Chunk_Size = size;
}

} // namespace Corvenal::Storage
