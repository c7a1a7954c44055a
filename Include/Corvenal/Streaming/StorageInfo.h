// Storage units: one per streamed file in use, turning reads of byte ranges
// into local reads, downloads and queued disk writes; the pool of chunk
// buffers and the storage thread that writes them.
#pragma once

#include "Corvenal/File.h"
#include "Corvenal/Lock.h"
#include "Corvenal/Streaming/PartialFile.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace Corvenal::Streaming {
class Request;
}

namespace Corvenal::Storage {
class StorageUnit;
}

namespace Corvenal::File {

// What the stream layer adds to a stream record. The unit comes first: the
// layers below read it to tell a streamed record.
struct StreamingInfo {
    Corvenal::Storage::StorageUnit* unit;
    Corvenal::string* key;
    Corvenal::Lock::Mutex mutex;
    int32_t openCount;
    FileInfo savedInfo;
};

// The description copied before the first open when the record is streamed.
const FileInfo* GetFileStreamingInfo(StreamRecord* rec);

} // namespace Corvenal::File

namespace Corvenal::Storage {

class StorageSystem {
public:
    using BufferHandle = unsigned; // bits 0-6 first buffer, 7-13 count; 0 none
    static constexpr int k_bufferCount = 128;

    static unsigned Index(BufferHandle h) { return h & 0x7F; }
    static unsigned Count(BufferHandle h) { return (h >> 7) & 0x7F; }
    static BufferHandle Make(unsigned index, unsigned count) { return count ? (index & 0x7F) | ((count & 0x7F) << 7) : 0; }

    BufferHandle AllocateChunks(unsigned n);
    BufferHandle AllocateLargestAvailableChunk(unsigned n);
    BufferHandle AllocateSubChunks(BufferHandle h, int offset, int size);
    BufferHandle AllocateSubChunk(BufferHandle h, int offset) { return AllocateSubChunks(h, offset, 1); }
    void ReleaseChunks(BufferHandle h);
    BufferHandle FindOpenSequence(int wanted, int start);
    unsigned char* GetBufferPtr(BufferHandle h);
    int BufferSize();
    // Waits until a buffer is free or ms have passed.
    bool WaitForFreeBuffer(unsigned ms);
    void EnableWriteback(bool enable);
    bool IsWritebackAllowed();
    int InUse();

    // For tests: mark buffers used or free directly.
    void SetCount(int index, unsigned char count);

private:
    bool EnsurePool();
    BufferHandle Take(unsigned first, unsigned count);

    std::atomic<int32_t> m_writebackDisable{0};
    std::recursive_mutex m_mutex;
    std::condition_variable_any m_freed;
    unsigned char* m_pool = nullptr;
    int m_bufferSize = 0;
    unsigned char m_counts[k_bufferCount] = {};
    int m_highestEnd = 0, m_largestRun = 0, m_total = 0, m_inUse = 0, m_peak = 0;
};

extern StorageSystem g_StorageSystem;

class CacheSource : public StorageSource {
public:
    CacheSource() : StorageSource(4) {}
    bool Read(void*, long long, long long) override { return false; }
    bool FindFirstUnavailable(RangeInfo&) const override { return false; }
    bool FindLastUnavailable(RangeInfo&) const override { return false; }
    void AdjustRange(RangeInfo&) const override {}
};

class HttpSource : public StorageSource {
public:
    HttpSource(const Corvenal::string& key, long long size) : StorageSource(0), m_key(key), m_size(size) {}
    bool Read(void* buffer, long long offset, long long size) override;
    bool FindFirstUnavailable(RangeInfo&) const override { return false; }
    bool FindLastUnavailable(RangeInfo&) const override { return false; }
    void AdjustRange(RangeInfo&) const override {}

private:
    Corvenal::string m_key;
    long long m_size;
};

struct STORAGE_CMD {
    Corvenal::Streaming::Request* request;
    StorageSystem::BufferHandle handle;
    long long offset;
    int32_t size;
};

struct FetchChunk {
    long long offset = 0;
    long long size = 0;
    int32_t chunkSize = 0;
    int32_t kind = 0; // 1 local, 2 aligned download, 3 unaligned download
    void Determine(long long position, long long remaining, const RangeInfo& range);
};

class StorageUnit {
public:
    StorageUnit();
    ~StorageUnit();

    bool Close();
    void SetBackingStore(BackingStore* store, long long size);
    BackingStore* GetBackingStore() const { return m_backingStore; }
    bool ValidateBackingStore(const char* path, long long size, int version) const;
    void SetCacheSource();
    void SetHttpSource(const Corvenal::string& key, long long size);
    long long Size() const { return m_size; }

    bool Read(void* buffer, long long offset, long long size);
    bool IsLocal(long long offset, long long size) const;
    long long AmountLocal(long long offset, long long size) const;
    bool InvalidateData(long long offset, long long size);
    bool WriteToDisk(const void* data, long long offset, int size);

    bool FetchData(long long offset, long long size, unsigned char* buffer);
    int FetchDeferData(Corvenal::Streaming::Request* request);
    bool FindNextUnavailableRange(long long offset, long long size, RangeInfo& range);
    bool FetchUnavailable(RangeInfo& range, void* buffer);
    bool FetchUnavailable(RangeInfo& range, StorageSystem::BufferHandle& handle);
    bool GetBufferHandle(RangeInfo& range, StorageSystem::BufferHandle& handle, bool largestRun);
    bool FetchAlignedData(void* buffer, long long offset, int size);
    bool FetchUnalignedData(void* buffer, long long offset, int size);
    bool Write(Corvenal::Streaming::Request* request, StorageSystem::BufferHandle handle, long long offset,
               long long size);
    bool QueueWrite(Corvenal::Streaming::Request* request, long long offset, long long size,
                    StorageSystem::BufferHandle handle);
    bool ProcessCacheEntries(long long limit);
    bool Flush();
    bool HasQueuedWrites();

    // Drops every queued write, answering its request as failed.
    void DropQueuedWrites();

    std::atomic<int32_t> references{0};

private:
    int ChunkSize() const;
    // Moves the range past writes that are queued and not yet on disk; true
    // when one of them belongs to another party than the request.
    bool SkipQueued(RangeInfo& range, long long end, Corvenal::Streaming::Request* request);

    int32_t m_state = 1;
    long long m_size = 0;
    int32_t m_chunkSize;
    BackingStore* m_backingStore = nullptr;
    CacheSource* m_cacheSource = nullptr;
    HttpSource* m_httpSource = nullptr;
    std::deque<STORAGE_CMD>* m_queue;
    std::mutex m_writerMutex; // held by whoever writes this unit's queue to disk
};

bool Initialize();
bool Shutdown();
bool IsInitialized();
StorageUnit* Acquire(const Corvenal::string& key, bool mustExist);
StorageUnit* Acquire(Corvenal::File::StreamRecord* rec);
StorageUnit* Acquire(StorageUnit* unit);
void Release(StorageUnit* unit);
bool HasStorageInfo(Corvenal::File::StreamRecord* const& rec);
bool HasStorageInfo(const Corvenal::string& key);
bool CheckFileIsLocal(StorageUnit* unit);
int GetChunkSize();
void SetChunkSize(int size);

// The storage mutex: the map, every unit's write queue and the queued disk writes.
Corvenal::Lock::Mutex& StorageMutex();
// Adds every storage unit's size to total and its local bytes to local.
void GetTotalIsLocalAmount(long long& local, long long& total);
// Writes the unit's queued data and its chunk bitfield, then returns once the
// storage thread holds no reference to the unit, so a last release ends the
// unit itself. Bounded only by the disk.
void FinishWrites(StorageUnit* unit);

} // namespace Corvenal::Storage
