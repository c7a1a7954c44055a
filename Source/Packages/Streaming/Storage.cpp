#include "Corvenal/ErrorStack.h"
#include "Corvenal/Streaming/FileManifest.h"
#include "Corvenal/Streaming/Request.h"
#include "Corvenal/Streaming/StorageInfo.h"
#include "Corvenal/Streaming/Transport.h"
#include "Corvenal/Thread.h"
#include "StreamingPriv.h"

#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

namespace Corvenal::Storage {

using Corvenal::Streaming::Request;
using BufferHandle = StorageSystem::BufferHandle;

namespace {

struct StorageState {
    bool initialized = false;
    int lock = 0;
};
StorageState s_storageState;

void EnterLock()
{
    while (!Corvenal::Lock::Atomic::CompareAndSwap(0, 1, &s_storageState.lock))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
void LeaveLock() { __atomic_store_n(&s_storageState.lock, 0, __ATOMIC_SEQ_CST); }

using StorageMap = std::map<Corvenal::string, StorageUnit*>;
StorageMap* s_StorageMap = nullptr;
Corvenal::Lock::RMutex s_storageMutex;
Corvenal::Lock::Event s_cmdEvent;
std::atomic<bool> s_threadShutdown{false};
std::atomic<bool> s_threadExited{false};
std::atomic<bool> s_initialized{false};
// The unit whose queue the storage thread is writing, while it holds a reference.
std::atomic<StorageUnit*> s_writingUnit{nullptr};

unsigned StorageThread(void*)
{
    while (!s_threadShutdown) {
        Corvenal::Lock::EventWaitForever(s_cmdEvent);
        while (!s_threadShutdown) {
            StorageUnit* unit = nullptr;
            {
                Corvenal::Lock::ScopedMutex lock(s_storageMutex);
                if (s_StorageMap)
                    for (auto& [key, u] : *s_StorageMap)
                        if (u->HasQueuedWrites()) {
                            unit = Acquire(u);
                            s_writingUnit = unit;
                            break;
                        }
            }
            if (!unit)
                break;
            unit->ProcessCacheEntries(1048576);
            Release(unit);
            s_writingUnit = nullptr;
        }
    }
    s_threadExited = true;
    return 0;
}

} // namespace

Corvenal::Lock::Mutex& StorageMutex() { return s_storageMutex; }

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

// --- the pool ---------------------------------------------------------------------------

StorageSystem g_StorageSystem;

bool StorageSystem::EnsurePool()
{
    if (m_pool)
        return true;
    m_bufferSize = s_Chunk_Size > 0 ? s_Chunk_Size : 16384;
    m_pool = static_cast<unsigned char*>(Corvenal::Memory::RawAlloc(static_cast<std::size_t>(m_bufferSize) * k_bufferCount));
    return m_pool != nullptr;
}

int StorageSystem::BufferSize()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    EnsurePool();
    return m_bufferSize;
}

BufferHandle StorageSystem::FindOpenSequence(int wanted, int start)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    int i = start;
    while (i < k_bufferCount && m_counts[i] != 0)
        ++i;
    if (i >= k_bufferCount)
        return 0;
    int n = 0;
    while (i + n < k_bufferCount && n < wanted && n < 127 && m_counts[i + n] == 0)
        ++n;
    return Make(static_cast<unsigned>(i), static_cast<unsigned>(n));
}

BufferHandle StorageSystem::Take(unsigned first, unsigned count)
{
    for (unsigned i = first; i < first + count; ++i)
        m_counts[i] = 1;
    int end = static_cast<int>(first + count);
    if (end > m_highestEnd)
        m_highestEnd = end;
    if (static_cast<int>(count) > m_largestRun)
        m_largestRun = static_cast<int>(count);
    m_total += static_cast<int>(count);
    m_inUse += static_cast<int>(count);
    if (m_inUse > m_peak)
        m_peak = m_inUse;
    return Make(first, count);
}

BufferHandle StorageSystem::AllocateChunks(unsigned n)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!EnsurePool() || n == 0 || n > 127)
        return 0;
    int start = 0;
    while (start + static_cast<int>(n) < k_bufferCount) {
        BufferHandle h = FindOpenSequence(static_cast<int>(n), start);
        if (!h)
            return 0;
        if (Count(h) == n)
            return Take(Index(h), n);
        start = static_cast<int>(Index(h) + Count(h)) + 1;
    }
    return 0;
}

BufferHandle StorageSystem::AllocateLargestAvailableChunk(unsigned n)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!EnsurePool() || n == 0)
        return 0;
    if (n > 127)
        n = 127;
    BufferHandle best = 0;
    int start = 0;
    while (start + static_cast<int>(Count(best)) < k_bufferCount) {
        BufferHandle h = FindOpenSequence(static_cast<int>(n), start);
        if (!h)
            break;
        if (Count(h) > Count(best))
            best = h;
        if (Count(h) == n)
            break;
        start = static_cast<int>(Index(h) + Count(h)) + 1;
    }
    return best ? Take(Index(best), Count(best)) : 0;
}

BufferHandle StorageSystem::AllocateSubChunks(BufferHandle h, int offset, int size)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!h || size <= 0 || !EnsurePool())
        return 0;
    unsigned first = Index(h) + static_cast<unsigned>(offset / m_bufferSize);
    unsigned count = static_cast<unsigned>((size + m_bufferSize - 1) / m_bufferSize);
    if (first + count > Index(h) + Count(h))
        return 0;
    for (unsigned i = first; i < first + count; ++i)
        ++m_counts[i];
    return Make(first, count);
}

void StorageSystem::ReleaseChunks(BufferHandle h)
{
    if (!h)
        return;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        for (unsigned i = Index(h); i < Index(h) + Count(h) && i < k_bufferCount; ++i) {
            if (m_counts[i] && --m_counts[i] == 0)
                --m_inUse;
        }
    }
    m_freed.notify_all();
}

bool StorageSystem::WaitForFreeBuffer(unsigned ms)
{
    std::unique_lock<std::recursive_mutex> lock(m_mutex);
    return m_freed.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_inUse < k_bufferCount; });
}

unsigned char* StorageSystem::GetBufferPtr(BufferHandle h)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!h || !EnsurePool())
        return nullptr;
    return m_pool + static_cast<std::size_t>(Index(h)) * static_cast<std::size_t>(m_bufferSize);
}

void StorageSystem::EnableWriteback(bool enable)
{
    Corvenal::Lock::ScopedMutex lock(s_storageMutex);
    int n = enable ? m_writebackDisable.fetch_sub(1) - 1 : m_writebackDisable.fetch_add(1) + 1;
    if (n == 0 && s_cmdEvent.m_sem != SEM_FAILED)
        Corvenal::Lock::EventSet(s_cmdEvent);
}

bool StorageSystem::IsWritebackAllowed() { return m_writebackDisable == 0; }

int StorageSystem::InUse()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_inUse;
}

void StorageSystem::SetCount(int index, unsigned char count)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    EnsurePool();
    if (index < 0 || index >= k_bufferCount)
        return;
    if (m_counts[index] == 0 && count != 0)
        ++m_inUse;
    else if (m_counts[index] != 0 && count == 0)
        --m_inUse;
    m_counts[index] = count;
    if (count == 0)
        m_freed.notify_all();
}

// --- the download source ----------------------------------------------------------------

bool HttpSource::Read(void* buffer, long long offset, long long size)
{
    using Corvenal::Streaming::ManifestInfo;
    ManifestInfo* manifest = ManifestInfo::Peek();
    if (!manifest || size < 0 || size > INT32_MAX)
        return false;
    Corvenal::Streaming::Manifests::TransportInfo info;
    info.address = manifest->GetRemotePath(m_key, &info.allowFileLocation);
    info.transport = manifest->GetTransportItem(m_key);
    info.maxTries = manifest->GetServerItemMaxRetry(info.address.c_str(), m_key);
    bool ok = Corvenal::Streaming::Transport::Read(info, buffer, m_size, offset, static_cast<int>(size));
    if (!ok)
        manifest->DeactivateServer(info.address.c_str(), m_key);
    return ok;
}

// --- units ------------------------------------------------------------------------------

void FetchChunk::Determine(long long position, long long remaining, const RangeInfo& range)
{
    kind = 0;
    offset = position;
    size = remaining;
    if (range.offset > position) {
        kind = 1;
        long long gap = range.offset - position;
        size = remaining < gap ? remaining : gap;
        return;
    }
    if (range.offset == position && range.size == 0) {
        kind = 1;
        return;
    }
    long long toEnd = range.offset + range.size - position;
    size = remaining < toEnd ? remaining : toEnd;
    if (chunkSize <= 0)
        return;
    if (position % chunkSize == 0 && size >= chunkSize) {
        kind = 2;
        size = size / chunkSize * chunkSize;
    } else {
        kind = 3;
        long long boundary = (position / chunkSize + 1) * chunkSize - position;
        if (size > boundary)
            size = boundary;
    }
}

StorageUnit::StorageUnit() : m_chunkSize(s_Chunk_Size), m_queue(new std::deque<STORAGE_CMD>()) {}

StorageUnit::~StorageUnit()
{
    // Downloaded bytes still queued reach the disk before the unit goes.
    if (m_queue)
        ProcessCacheEntries(INT64_MAX);
    DropQueuedWrites();
    delete m_queue;
    delete m_backingStore;
    delete m_cacheSource;
    delete m_httpSource;
}

void StorageUnit::DropQueuedWrites()
{
    std::lock_guard<std::mutex> writer(m_writerMutex);
    Corvenal::Lock::ScopedMutex lock(s_storageMutex);
    while (m_queue && !m_queue->empty()) {
        STORAGE_CMD cmd = m_queue->front();
        m_queue->pop_front();
        g_StorageSystem.ReleaseChunks(cmd.handle);
        // The request's share goes back, so its waiter and callback are answered.
        if (cmd.request)
            cmd.request->ReleaseWrite(true);
    }
}

int StorageUnit::ChunkSize() const { return m_backingStore ? m_backingStore->GetChunkSize() : m_chunkSize; }

bool StorageUnit::Close()
{
    if (!s_initialized)
        return true;
    Corvenal::Lock::ScopedMutex lock(s_storageMutex);
    if (references != 0)
        return false;
    if (s_StorageMap)
        for (auto it = s_StorageMap->begin(); it != s_StorageMap->end(); ++it)
            if (it->second == this) {
                s_StorageMap->erase(it);
                return true;
            }
    // Not in the map: another release already took it out.
    return false;
}

void StorageUnit::SetBackingStore(BackingStore* store, long long size)
{
    if (store != m_backingStore)
        delete m_backingStore;
    m_backingStore = store;
    m_size = size;
}

bool StorageUnit::ValidateBackingStore(const char* path, long long size, int version) const
{
    return m_backingStore && m_backingStore->IsMatch(path, size, version);
}

void StorageUnit::SetCacheSource()
{
    delete m_cacheSource;
    m_cacheSource = new CacheSource();
}

void StorageUnit::SetHttpSource(const Corvenal::string& key, long long size)
{
    delete m_httpSource;
    m_httpSource = new HttpSource(key, size);
}

bool StorageUnit::Read(void* buffer, long long offset, long long size)
{
    return m_backingStore && m_backingStore->Read(buffer, offset, size);
}

bool StorageUnit::IsLocal(long long offset, long long size) const
{
    return m_backingStore && m_backingStore->IsAvailable(offset, size);
}

long long StorageUnit::AmountLocal(long long offset, long long size) const
{
    return m_backingStore ? m_backingStore->AmountAvailable(offset, size) : 0;
}

bool StorageUnit::InvalidateData(long long offset, long long size)
{
    return m_backingStore && m_backingStore->Invalidate(offset, size);
}

bool StorageUnit::WriteToDisk(const void* data, long long offset, int size)
{
    return m_backingStore && m_backingStore->Write(data, offset, size);
}

bool StorageUnit::HasQueuedWrites()
{
    Corvenal::Lock::ScopedMutex lock(s_storageMutex);
    return m_queue && !m_queue->empty();
}

bool StorageUnit::FindNextUnavailableRange(long long offset, long long size, RangeInfo& range)
{
    range.last = false;
    if (!m_backingStore)
        return false;
    range.offset = offset;
    range.size = size;
    range.chunkCount = 0;
    StorageSource* sources[2] = {m_backingStore, m_cacheSource};
    for (int i = 0; i < 2; ++i) {
        if (sources[i] && sources[i]->FindFirstUnavailable(range) && i == 1)
            sources[0]->FindFirstUnavailable(range);
    }
    for (StorageSource* s : sources)
        if (s)
            s->FindLastUnavailable(range);
    m_backingStore->AdjustRange(range);
    range.last = range.offset + range.size >= offset + size;
    return range.last;
}

bool StorageUnit::SkipQueued(RangeInfo& range, long long end, Request* request)
{
    bool foreign = false;
    Corvenal::Lock::ScopedMutex lock(s_storageMutex);
    bool moved = true;
    while (moved && range.size > 0) {
        moved = false;
        for (const STORAGE_CMD& cmd : *m_queue) {
            long long cmdEnd = cmd.offset + cmd.size;
            if (cmdEnd <= range.offset || cmd.offset >= range.offset + range.size)
                continue;
            foreign = foreign || cmd.request != request;
            if (cmd.offset <= range.offset) {
                // The start is on its way to disk: search again after it.
                FindNextUnavailableRange(cmdEnd, end > cmdEnd ? end - cmdEnd : 0, range);
                moved = true;
                break;
            }
            range.size = cmd.offset - range.offset;
            range.last = false;
        }
    }
    if (m_backingStore)
        m_backingStore->AdjustRange(range);
    return foreign;
}

bool StorageUnit::FetchData(long long offset, long long size, unsigned char* buffer)
{
    if (!buffer || offset < 0 || size < 0)
        return false;
    if (offset + size > m_size)
        size = m_size > offset ? m_size - offset : 0;
    if (!m_backingStore)
        return m_httpSource && m_httpSource->Read(buffer, offset, size);
    RangeInfo range;
    range.offset = -1;
    range.size = 0;
    long long pos = offset, end = offset + size;
    while (pos < end) {
        if (pos >= range.offset + range.size)
            FindNextUnavailableRange(pos, end - pos, range);
        FetchChunk step;
        step.chunkSize = ChunkSize();
        step.Determine(pos, end - pos, range);
        if (step.size <= 0)
            return false;
        unsigned char* at = buffer + (pos - offset);
        bool ok = false;
        switch (step.kind) {
        case 1: ok = m_backingStore->Read(at, pos, step.size); break;
        case 2: ok = step.size <= INT32_MAX && FetchAlignedData(at, pos, static_cast<int>(step.size)); break;
        case 3: ok = FetchUnalignedData(at, pos, static_cast<int>(step.size)); break;
        default: ok = false; break;
        }
        if (!ok)
            return false;
        pos += step.size;
    }
    return true;
}

bool StorageUnit::FetchAlignedData(void* buffer, long long offset, int size)
{
    if (!m_httpSource || !m_httpSource->Read(buffer, offset, size))
        return false;
    int chunk = ChunkSize();
    BufferHandle h = 0;
    if (chunk <= g_StorageSystem.BufferSize())
        h = g_StorageSystem.AllocateChunks(static_cast<unsigned>((size + chunk - 1) / chunk));
    if (h) {
        // Runs of buffers are contiguous, so the bytes go in one copy.
        std::memcpy(g_StorageSystem.GetBufferPtr(h), buffer, static_cast<std::size_t>(size));
        QueueWrite(nullptr, offset, size, h);
        g_StorageSystem.ReleaseChunks(h);
    } else {
        Corvenal::Lock::ScopedMutex lock(s_storageMutex);
        if (m_backingStore)
            m_backingStore->Write(buffer, offset, size);
    }
    return true;
}

bool StorageUnit::FetchUnalignedData(void* buffer, long long offset, int size)
{
    if (!m_httpSource || !m_backingStore)
        return false;
    RangeInfo wide;
    wide.offset = offset;
    wide.size = size;
    m_backingStore->AdjustRange(wide);
    if (wide.size > g_StorageSystem.BufferSize())
        return false;
    BufferHandle h = g_StorageSystem.AllocateLargestAvailableChunk(1);
    if (!h)
        return false;
    unsigned char* mem = g_StorageSystem.GetBufferPtr(h);
    if (!m_httpSource->Read(mem, wide.offset, wide.size)) {
        g_StorageSystem.ReleaseChunks(h);
        return false;
    }
    std::memcpy(buffer, mem + (offset - wide.offset), static_cast<std::size_t>(size));
    Write(nullptr, h, wide.offset, wide.size);
    g_StorageSystem.ReleaseChunks(h);
    return true;
}

int StorageUnit::FetchDeferData(Request* request)
{
    if (!request || request->Offset() + request->Size() > m_size || !m_backingStore)
        return 2;
    // A full pool is a passing shortage, not a failed download.
    g_StorageSystem.WaitForFreeBuffer(30000);
    // A write for the request failed meanwhile: nothing more is fetched for it.
    if (request->State() == Request::k_writeFailed)
        return 0;
    RangeInfo range;
    long long end = request->Offset() + request->Size();
    FindNextUnavailableRange(request->Offset(), request->Size(), range);
    bool foreign = SkipQueued(range, end, request);
    if (range.size > 0) {
        BufferHandle h = 0;
        if (!FetchUnavailable(range, h))
            return 2;
        bool ok = Write(request, h, range.offset, range.size);
        g_StorageSystem.ReleaseChunks(h);
        if (!ok)
            return 2;
    }
    if (range.last && foreign && range.size == 0) {
        // What is left is still being written for someone else: look again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return IsLocal(request->Offset(), request->Size()) ? 0 : 1;
    }
    return range.last ? 0 : 1;
}

bool StorageUnit::FetchUnavailable(RangeInfo& range, void* buffer)
{
    return m_httpSource && m_httpSource->Read(buffer, range.offset, range.size);
}

bool StorageUnit::FetchUnavailable(RangeInfo& range, BufferHandle& handle)
{
    if (!m_httpSource || !GetBufferHandle(range, handle, true))
        return false;
    if (!m_httpSource->Read(g_StorageSystem.GetBufferPtr(handle), range.offset, range.size)) {
        g_StorageSystem.ReleaseChunks(handle);
        handle = 0;
        return false;
    }
    return true;
}

bool StorageUnit::GetBufferHandle(RangeInfo& range, BufferHandle& handle, bool largestRun)
{
    int chunk = ChunkSize();
    if (chunk <= 0 || chunk > g_StorageSystem.BufferSize() || range.chunkCount <= 0)
        return false;
    if (largestRun) {
        handle = g_StorageSystem.AllocateLargestAvailableChunk(static_cast<unsigned>(range.chunkCount < 64 ? range.chunkCount : 64));
        if (handle && static_cast<int>(StorageSystem::Count(handle)) < range.chunkCount) {
            range.chunkCount = static_cast<int>(StorageSystem::Count(handle));
            range.size = static_cast<long long>(range.chunkCount) * chunk;
            range.last = false;
        }
    } else {
        handle = g_StorageSystem.AllocateChunks(static_cast<unsigned>(range.chunkCount));
    }
    return handle != 0;
}

bool StorageUnit::Write(Request* request, BufferHandle handle, long long offset, long long size)
{
    Corvenal::Lock::ScopedMutex lock(s_storageMutex);
    System_Streaming::AddDownloadedAmount(size);
    return QueueWrite(request, offset, size, handle);
}

bool StorageUnit::QueueWrite(Request* request, long long offset, long long size, BufferHandle handle)
{
    if (request)
        request->AcquireWrite();
    BufferHandle own = g_StorageSystem.AllocateSubChunks(handle, 0, static_cast<int>(size));
    Corvenal::Lock::ScopedMutex lock(s_storageMutex);
    m_queue->push_back({request, own, offset, static_cast<int32_t>(size)});
    if (s_cmdEvent.m_sem != SEM_FAILED)
        Corvenal::Lock::EventSet(s_cmdEvent);
    return true;
}

bool StorageUnit::ProcessCacheEntries(long long limit)
{
    // Requests whose writes are done are let go only once the writer lock is
    // free: a last release runs the request's completion callback, which may
    // open archives and take their locks; under this unit's writer lock that
    // would invert the order in which a closing archive takes them.
    std::vector<Corvenal::Streaming::Request*> done;
    bool empty = false;
    {
        // One writer per unit. The command stays at the front while its bytes go
        // to disk, so searches still see it, but the storage mutex is free meanwhile.
        std::lock_guard<std::mutex> writer(m_writerMutex);
        long long written = 0;
        for (;;) {
            STORAGE_CMD cmd;
            {
                Corvenal::Lock::ScopedMutex lock(s_storageMutex);
                empty = m_queue->empty();
                if (empty || written > limit)
                    break;
                cmd = m_queue->front();
            }
            bool ok = true;
            if (m_backingStore)
                ok = m_backingStore->Write(g_StorageSystem.GetBufferPtr(cmd.handle), cmd.offset, cmd.size);
            if (!ok && cmd.request && System_Streaming::IsDiskFull(Corvenal::File::GetLastError()))
                cmd.request->SetDiskFull();
            written += cmd.size;
            {
                Corvenal::Lock::ScopedMutex lock(s_storageMutex);
                m_queue->pop_front();
            }
            // The request learns of a failed write before the buffers are free,
            // so a pass that waited for them sees the failure.
            if (cmd.request) {
                cmd.request->Acquire();
                cmd.request->ReleaseWrite(!ok);
                done.push_back(cmd.request);
            }
            g_StorageSystem.ReleaseChunks(cmd.handle);
        }
    }
    for (Corvenal::Streaming::Request* request : done)
        request->Release();
    return empty;
}

bool StorageUnit::Flush()
{
    while (!ProcessCacheEntries(10485760)) {
    }
    return !m_backingStore || m_backingStore->Flush();
}

// --- the map ----------------------------------------------------------------------------

bool Initialize()
{
    EnterLock();
    if (!s_storageState.initialized) {
        s_StorageMap = new StorageMap();
        Corvenal::Lock::EventCreate(s_cmdEvent);
        s_threadShutdown = false;
        s_threadExited = false;
        s_initialized = true;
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
        for (StorageUnit* u : orphans)
            delete u;
        s_initialized = false;
        s_storageState.initialized = false;
    }
    LeaveLock();
    return true;
}

bool IsInitialized() { return s_initialized; }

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
void SetChunkSize(int size)
{
    if (size > 0)
        s_Chunk_Size = size;
}

} // namespace Corvenal::Storage
