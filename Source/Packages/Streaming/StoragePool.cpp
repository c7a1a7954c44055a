// The storage's pool of buffers.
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

// The one pool that all units share. A handle packs the first index and the length of a run of
// buffers, and 0 means no handle. Each buffer has a use count, with 0 meaning free.
StorageSystem g_StorageSystem;

// Must be called with m_mutex held. The buffer size is fixed by the first successful allocation,
// and a failed allocation is tried again on the next call.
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

// Finds the first free run at or after start, cut off at wanted or 127 buffers. The run may be
// shorter than wanted, so callers check its length: with counts 1, 0, 0, 1 and wanted 3 it gives
// index 1, length 2.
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

// The caller holds m_mutex and has made sure that the run is free, as the counts are overwritten
// rather than raised.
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

// All or nothing: a shorter run is not accepted, and more than 127 buffers are refused outright.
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
        // The buffer just after a run that was too short is in use, so it is skipped: a run at
        // index 1 of length 2 moves the search to 4.
        start = static_cast<int>(Index(h) + Count(h)) + 1;
    }
    return 0;
}

// Takes what it can get, so callers must read the length from the handle. Of equally long runs the
// first one wins.
BufferHandle StorageSystem::AllocateLargestAvailableChunk(unsigned n)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!EnsurePool() || n == 0)
        return 0;
    if (n > 127)
        n = 127;
    BufferHandle best = 0;
    int start = 0;
    // Ends once the buffers left can't beat the best run found so far.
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

// Gives a second hold on buffers already in use, without copying, so the bytes stay until both
// handles are released. Sizes round up: 20000 bytes in 16384-byte buffers take two. The number of
// buffers in use doesn't change.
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
            // A buffer becomes free when its last holder lets go, and m_inUse falls at that moment
            // alone.
            if (m_counts[i] && --m_counts[i] == 0)
                --m_inUse;
        }
    }
    m_freed.notify_all();
}

// A true result reserves nothing; another thread may take the buffer first. Call it without
// m_mutex held, because waiting gives up one level of the recursive lock.
bool StorageSystem::WaitForFreeBuffer(unsigned ms)
{
    std::unique_lock<std::recursive_mutex> lock(m_mutex);
    return m_freed.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_inUse < k_bufferCount; });
}

// The pointer is good while the handle is held; after its release the buffer may go to someone
// else.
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
    // The disables are counted, so two of them need two enables before the storage thread is
    // woken. The atomic calls return the old value, which is why 1 is applied again.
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
    // m_inUse changes when a count moves between zero and nonzero, so it keeps counting buffers
    // and not holders.
    if (m_counts[index] == 0 && count != 0)
        ++m_inUse;
    else if (m_counts[index] != 0 && count == 0)
        --m_inUse;
    m_counts[index] = count;
    if (count == 0)
        m_freed.notify_all();
}

} // namespace Corvenal::Storage
