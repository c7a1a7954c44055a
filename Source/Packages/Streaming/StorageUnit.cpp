// Storage units: reading, fetching and queueing writes of one file's data.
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

using namespace Shared;
using Corvenal::Streaming::Request;
using BufferHandle = StorageSystem::BufferHandle;

// --- the download source ----------------------------------------------------------------

bool HttpSource::Read(void* buffer, long long offset, long long size)
{
    using Corvenal::Streaming::ManifestInfo;
    ManifestInfo* manifest = ManifestInfo::Peek();
    // The transport takes its size as an int, so a larger range is refused here instead of being
    // cut short.
    if (!manifest || size < 0 || size > INT32_MAX)
        return false;
    Corvenal::Streaming::Manifests::TransportInfo info;
    info.address = manifest->GetRemotePath(m_key, &info.allowFileLocation);
    info.transport = manifest->GetTransportItem(m_key);
    info.maxTries = manifest->GetServerItemMaxRetry(info.address.c_str(), m_key);
    bool ok = Corvenal::Streaming::Transport::Read(info, buffer, m_size, offset, static_cast<int>(size));
    // The manifest is told which server failed, and a retry asks it for the path again.
    if (!ok)
        manifest->DeactivateServer(info.address.c_str(), m_key);
    return ok;
}

// --- units ------------------------------------------------------------------------------

void FetchChunk::Determine(long long position, long long remaining, const RangeInfo& range)
{
    // Picks the next step of FetchData. Kind 1 reads from the backing store, kind 2 downloads
    // whole chunks and kind 3 downloads part of a chunk. Kind 0 means that no way was found, which
    // FetchData treats as a failure.
    kind = 0;
    offset = position;
    size = remaining;
    // The bytes before the missing range are local, so this step runs up to where that range
    // starts, or to the end of what was asked for.
    if (range.offset > position) {
        kind = 1;
        long long gap = range.offset - position;
        size = remaining < gap ? remaining : gap;
        return;
    }
    // An empty range at the position means that nothing is missing, so all that remains is read
    // locally.
    if (range.offset == position && range.size == 0) {
        kind = 1;
        return;
    }
    long long toEnd = range.offset + range.size - position;
    size = remaining < toEnd ? remaining : toEnd;
    if (chunkSize <= 0)
        return;
    // With chunks of 100, position 200 and 350 bytes, this takes 300 and leaves 50 for the next
    // step.
    if (position % chunkSize == 0 && size >= chunkSize) {
        kind = 2;
        size = size / chunkSize * chunkSize;
    } else {
        kind = 3;
        // Runs to the next chunk boundary at most: position 250 with chunks of 100 gives 50 bytes,
        // so the following step starts aligned.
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
    // The writes above need the backing store, so it is deleted after them. Buffers and request
    // shares still held by commands go back before the queue itself is deleted.
    DropQueuedWrites();
    delete m_queue;
    delete m_backingStore;
    delete m_cacheSource;
    delete m_httpSource;
}

void StorageUnit::DropQueuedWrites()
{
    // Taking the writer mutex first waits for a write in progress, whose command is still at the
    // front, and keeps the lock order of ProcessCacheEntries.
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

// Answers whether the caller may delete the unit. Once storage has shut down there is no map to
// leave, so the last holder may.
bool StorageUnit::Close()
{
    if (!s_initialized)
        return true;
    Corvenal::Lock::ScopedMutex lock(s_storageMutex);
    // A unit that has been taken up again stays in the map.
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

// The unit owns the store and deletes the old one when it is replaced. Passing the current store
// again just updates the size.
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
    // The storage thread calls this with the mutex already held, which works because that mutex is
    // recursive.
    Corvenal::Lock::ScopedMutex lock(s_storageMutex);
    return m_queue && !m_queue->empty();
}

// Narrows the asked span to the next stretch that has to be fetched, and returns whether that
// stretch reaches the end of the span. Without a backing store the range's offset and size are
// left alone.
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
        // If the cache source reports true, the backing store is asked again, starting from the
        // range that the cache source left.
        if (sources[i] && sources[i]->FindFirstUnavailable(range) && i == 1)
            sources[0]->FindFirstUnavailable(range);
    }
    for (StorageSource* s : sources)
        if (s)
            s->FindLastUnavailable(range);
    // GetBufferHandle later sizes its buffers by range.chunkCount and refuses a range whose count
    // is still zero.
    m_backingStore->AdjustRange(range);
    // For a span of 0 to 1000, a range of 600 to 1000 is the last one, while 200 to 400 leaves
    // more to search.
    range.last = range.offset + range.size >= offset + size;
    return range.last;
}

// Bytes waiting in the write queue still look missing to the backing store, so without this step
// they would be downloaded twice. Returns whether a command of another request overlapped the
// range.
bool StorageUnit::SkipQueued(RangeInfo& range, long long end, Request* request)
{
    bool foreign = false;
    Corvenal::Lock::ScopedMutex lock(s_storageMutex);
    bool moved = true;
    while (moved && range.size > 0) {
        moved = false;
        for (const STORAGE_CMD& cmd : *m_queue) {
            long long cmdEnd = cmd.offset + cmd.size;
            // Ends are exclusive, so a command that merely touches the range doesn't overlap it.
            if (cmdEnd <= range.offset || cmd.offset >= range.offset + range.size)
                continue;
            foreign = foreign || cmd.request != request;
            if (cmd.offset <= range.offset) {
                // The start is on its way to disk: search again after it.
                FindNextUnavailableRange(cmdEnd, end > cmdEnd ? end - cmdEnd : 0, range);
                // The new range may meet commands that were already passed, so the scan starts
                // over.
                moved = true;
                break;
            }
            // The range is cut where the queued part begins: 0 to 300 with 200 to 300 queued
            // leaves 0 to 200. It is no longer the last, so a later pass looks at the rest.
            range.size = cmd.offset - range.offset;
            range.last = false;
        }
    }
    if (m_backingStore)
        m_backingStore->AdjustRange(range);
    return foreign;
}

// Fills the caller's buffer in steps and blocks until it is full or a step fails. Asking for 50 to
// 450 with chunks of 100 and 200 to 500 missing reads 150 bytes locally, downloads 200 aligned
// bytes and then a last 50.
bool StorageUnit::FetchData(long long offset, long long size, unsigned char* buffer)
{
    if (!buffer || offset < 0 || size < 0)
        return false;
    // A request that runs past the end is shortened to the unit's size, so the tail of the buffer
    // stays untouched.
    if (offset + size > m_size)
        size = m_size > offset ? m_size - offset : 0;
    if (!m_backingStore)
        return m_httpSource && m_httpSource->Read(buffer, offset, size);
    RangeInfo range;
    // This empty range ends at -1, before any position, so the first pass has to search.
    range.offset = -1;
    range.size = 0;
    long long pos = offset, end = offset + size;
    while (pos < end) {
        if (pos >= range.offset + range.size)
            FindNextUnavailableRange(pos, end - pos, range);
        FetchChunk step;
        step.chunkSize = ChunkSize();
        step.Determine(pos, end - pos, range);
        // A step without progress would keep this loop going forever.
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

// The download goes straight into the caller's buffer, and keeping a copy is secondary: the call
// succeeds even when the bytes can't be stored.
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
        // The queued command took its own hold on the buffers, so this one can go at once.
        g_StorageSystem.ReleaseChunks(h);
    } else {
        // With no run of buffers free, or more than 127 needed, the bytes are written directly
        // while the caller waits.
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
    // Storage works on adjusted ranges, so the range around the wanted bytes is downloaded and
    // stored, and the wanted part is copied out. If 250 to 300 becomes 200 to 300, the copy starts
    // at mem + 50.
    m_backingStore->AdjustRange(wide);
    // One buffer is allocated below, so the adjusted range has to fit in it.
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

// Does one pass for the queue: finds a missing range, downloads as much as the buffers allow and
// queues the write. Returns 0 when nothing is left to fetch, 1 to be called again and 2 on
// failure.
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
        // The queued write takes a share in the request, so the request isn't finished before
        // these bytes are on disk.
        bool ok = Write(request, h, range.offset, range.size);
        g_StorageSystem.ReleaseChunks(h);
        if (!ok)
            return 2;
    }
    // Writes of this request hold shares in it and finish it by themselves. Those of others hold
    // none, so the pass is repeated until their bytes are found on disk.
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
    // The range is read after GetBufferHandle, which may have shortened it to fit the buffers. On
    // failure the handle is cleared, so the caller has nothing to release.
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
    // Each chunk has to fit in a buffer, as chunks and buffers are counted one for one below.
    if (chunk <= 0 || chunk > g_StorageSystem.BufferSize() || range.chunkCount <= 0)
        return false;
    if (largestRun) {
        handle = g_StorageSystem.AllocateLargestAvailableChunk(static_cast<unsigned>(range.chunkCount < 64 ? range.chunkCount : 64));
        if (handle && static_cast<int>(StorageSystem::Count(handle)) < range.chunkCount) {
            // The range shrinks to the run that was found: 100 chunks with 64 buffers become 64
            // chunks. Clearing range.last makes FetchDeferData ask for another pass for the
            // remaining 36.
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
    // The share is taken before the command is visible, since the storage thread may finish it at
    // once and would otherwise return a share that was not yet counted.
    if (request)
        request->AcquireWrite();
    // A separate hold for the command, so the caller can release its own handle straight after
    // this call.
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
                // The limit is tested between commands, so it can be passed. With a limit of 1 MiB
                // and commands of 1 MiB, the first reaches it exactly and a second is still
                // written.
                if (empty || written > limit)
                    break;
                cmd = m_queue->front();
            }
            bool ok = true;
            if (m_backingStore)
                ok = m_backingStore->Write(g_StorageSystem.GetBufferPtr(cmd.handle), cmd.offset, cmd.size);
            // Noted before the share goes back, so a waiter woken by ReleaseWrite can already see
            // the reason.
            if (!ok && cmd.request && System_Streaming::IsDiskFull(Corvenal::File::GetLastError()))
                cmd.request->SetDiskFull();
            written += cmd.size;
            {
                Corvenal::Lock::ScopedMutex lock(s_storageMutex);
                // The front is still the command just written, because commands are added at the
                // back and removed under the writer mutex. Popping after the write means its bytes
                // are at each moment either queued or stored.
                m_queue->pop_front();
            }
            // The request learns of a failed write before the buffers are free,
            // so a pass that waited for them sees the failure.
            if (cmd.request) {
                // This extra reference keeps ReleaseWrite from being the last release while the
                // writer mutex is held. The loop after the lock gives it back.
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

// Works in batches of about 10 MiB, so the writer mutex comes free and finished requests are let
// go in between. The store is flushed once the queue has been seen empty.
bool StorageUnit::Flush()
{
    while (!ProcessCacheEntries(10485760)) {
    }
    return !m_backingStore || m_backingStore->Flush();
}

} // namespace Corvenal::Storage
