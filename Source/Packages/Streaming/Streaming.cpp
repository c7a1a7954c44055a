/*
 * Starts and stops file streaming, and answers whether byte ranges of streamed files are on disk
 * or must be fetched. Startup loads the manifest, brings up storage, publishes a request queue and
 * puts the stream layer onto the file stack; shutdown takes these away again, and calls in between
 * rely on them. Range calls find a file's storage unit, from an open record or a path key, then
 * ask its backing store or hand a request to the queue. Download totals go to one shared
 * statistics object, which works out a speed and reports to a callback.
 */
#include "Corvenal/Streaming/Streaming.h"

#include "Corvenal/ErrorStack.h"
#include "Corvenal/Kalvo/SFile.h"
#include "Corvenal/Path.h"
#include "Corvenal/Streaming/FileManifest.h"
#include "Corvenal/Streaming/StorageInfo.h"
#include "Corvenal/Streaming/Transport.h"
#include "Corvenal/String.h"
#include "Corvenal/Time.h"
#include "StorageLayer.h"
#include "StreamingPriv.h"

#include <strings.h>
#include <vector>

namespace Corvenal::Streaming {

namespace F = Corvenal::File;
namespace St = Corvenal::Storage;
namespace Err = Corvenal::Debug;

namespace {

// Set as the last step of startup, so a true value means manifest, storage, queue and stream layer
// are all in place. While it is false, the IsLocal calls report everything as local.
std::atomic<bool> s_streamingReady{false};
std::atomic<bool> s_StreamingFlush{true};
// Null outside the span between startup and shutdown, and tested by each user before a call. A
// queue given by the caller is shut down here but never deleted.
std::atomic<IQueue*> s_defaultQueue{nullptr};

void Push(int code, const char* text, int category) { F::AddToLastErrorStack(code, text, category); }

// Moves the process to another working directory for one scope and goes back in the destructor. It
// goes back only when the old directory could be read and a change really took place, so a scope
// that changed nothing leaves the directory alone.
class ScopedWorkingDirectory {
public:
    ScopedWorkingDirectory() { m_saved = F::GetWorkingDirectory(m_dir, sizeof m_dir); }
    ~ScopedWorkingDirectory()
    {
        if (m_saved && m_changed && !F::SetWorkingDirectory(m_dir))
            Push(0, "InitializeStreaming - Failed to restore working directory", Err::k_categoryFile);
    }
    bool SetDirectory(const char* dir)
    {
        char abs[1024];
        if (!dir || !F::MakeAbsolutePath(dir, abs, sizeof abs, false) || F::Exists(abs) != F::k_kindFolder)
            return false;
        if (!F::SetWorkingDirectory(abs))
            return false;
        m_changed = true;
        return true;
    }
    // A null path or an http address has no local folder: that counts as success and leaves the
    // directory unchanged. Only failing to shape the path or to enter its folder returns false.
    bool SetDirectoryToFileDir(const char* path)
    {
        if (!path || strncasecmp(path, "http://", 7) == 0)
            return true;
        char abs[1024], dir[1024], file[1024];
        if (!F::MakeAbsolutePath(path, abs, sizeof abs, false))
            return false;
        Corvenal::String::SplitPath(abs, dir, sizeof dir, file, sizeof file);
        if (!F::SetWorkingDirectory(dir))
            return false;
        m_changed = true;
        return true;
    }

private:
    char m_dir[1024] = {};
    bool m_saved = false;
    bool m_changed = false;
};

// Built on first use and kept until the program ends, so a later startup initializes the same
// object again.
BasicQueue& BuiltInQueue()
{
    static BasicQueue queue;
    return queue;
}

// Gives a borrowed pointer: no reference is taken, so callers must not release it, and it is good
// only while the record stays open. Null means that the file is not streamed.
St::StorageUnit* UnitOf(F::StreamRecord* rec)
{
    return rec && rec->streaming ? rec->streaming->unit : nullptr;
}

} // namespace

// --- life cycle -------------------------------------------------------------------------

bool InitializeStreaming(const char* manifestPath, const char* workFolder, IQueue* queue)
{
    // A second call succeeds without looking at its arguments; another manifest or queue takes
    // effect only after a shutdown.
    if (s_streamingReady)
        return true;
    ScopedWorkingDirectory cwd;
    // The work folder is tried first; when it is null or unusable, the manifest's own folder is
    // used. The change lasts until this function returns, on failures too.
    if (!cwd.SetDirectory(workFolder) && !cwd.SetDirectoryToFileDir(manifestPath)) {
        Push(0, "InitializeStreaming - Failed to change working directory", Err::k_categoryFile);
        return false;
    }
    if (!ManifestInfo::Get() || !ManifestInfo::Get()->Initialize(manifestPath)) {
        Push(0, "InitializeStreaming - Could not load manifest", Err::k_categoryStreaming);
        return false;
    }
    // The manifest is already loaded here, so a storage failure must take it down again before
    // returning.
    if (!St::Initialize()) {
        ManifestInfo::Shutdown();
        Push(0, "InitializeStreaming - Could not initialize storage", Err::k_categoryStreaming);
        return false;
    }
    if (!queue) {
        BasicQueue& q = BuiltInQueue();
        q.Initialize(false);
        queue = &q;
    }
    // The queue is published before the stream layer goes onto the stack, so that reads through
    // the layer find one.
    s_defaultQueue = queue;
    System_File::Stacked::PushStreaming();
    SFileEnableRawRead(false);
    InstallArchiveEngineInterface();
    s_streamingReady = true;
    return true;
}

void ShutdownStreaming()
{
    if (!s_streamingReady)
        return;
    // Taking the pointer out first makes new range requests fail at their null test instead of
    // reaching a queue that is closing. The queue then stops before the storage and manifest go
    // away.
    IQueue* queue = s_defaultQueue.exchange(nullptr);
    if (queue)
        queue->Shutdown();
    s_streamingReady = false;
    St::Shutdown();
    ManifestInfo::Shutdown();
    System_File::Stacked::PopStreaming();
}

bool IsStreamingMode() { return s_streamingReady; }

void PauseStreaming()
{
    if (IQueue* q = s_defaultQueue)
        q->Pause();
}

void ResumeStreaming()
{
    if (IQueue* q = s_defaultQueue)
        q->Resume();
}

void SetStreamingFlushMode(bool flush) { s_StreamingFlush = flush; }
bool GetStreamingFlushMode() { return s_StreamingFlush; }
void SetStorageChunkSize(int size) { St::SetChunkSize(size); }
int GetStorageChunkSize() { return St::GetChunkSize(); }
void SetTransportBlockDownload(bool block) { Transport::SetBlockDownload(block); }
void SetTransportHTTPTimeOut(int milliseconds) { Transport::SetFileTransportHTTPTimeOut(milliseconds); }
void SetTransportCookie(const char* name, const char* value) { Transport::SetCookie(name, value); }

// --- ranges of open files ----------------------------------------------------------------

bool MakeLocalBlocking(F::StreamRecord* rec, long long offset, long long size, MakeLocalParams* status, void* context)
{
    IQueue* queue = s_defaultQueue;
    if (!queue)
        return false;
    // The unit is held just long enough to build the request. After the release its pointer serves
    // only for the null test below and must not be followed.
    St::StorageUnit* unit = St::Acquire(rec);
    Request* request = Request::RequestFactory(unit, offset, size);
    St::Release(unit);
    request->SetContext(context);
    int state = request->State();
    if (state == Request::k_local) {
        request->Release();
        return true;
    }
    if (!unit) {
        if (status)
            status->status = 0;
        request->Release();
        return true;
    }
    if (state == Request::k_pending) {
        queue->AddToQueue(*request);
        int waits = 0;
        for (;;) {
            int got = request->Wait(3600000);
            state = request->State();
            if (got != 0 && state == Request::k_local)
                break;
            if (state == Request::k_writeFailed || state == Request::k_cancelled)
                break;
            // The fourth pass without a final state gives up: the request is cancelled, then
            // marked failed, so the caller gets status 2 rather than the 1 of an ordinary cancel.
            if (++waits >= 4) {
                request->Cancel();
                request->SetState(Request::k_failed);
                state = Request::k_failed;
                break;
            }
        }
    }
    if (state == Request::k_writeFailed) {
        if (request->DiskFull())
            Push(11, "MakeLocalBlocking - Insufficient disk space", Err::k_categoryStorage);
        Push(0, "MakeLocalBlocking - Failed to write the downloaded data to disk", Err::k_categoryStorage);
    }
    // Status 0 means local, 1 cancelled or still pending, and 2 any failure, a failed disk write
    // included.
    if (status)
        status->status = state == Request::k_local ? 0 : (state == Request::k_pending || state == Request::k_cancelled) ? 1 : 2;
    request->Release();
    return state == Request::k_local || state == Request::k_cancelled;
}

// Starts the fetch and returns at once: true for a pending range means only that it was queued,
// and the outcome comes through the callback. The caller's callback reference is used up on every
// path, so it must not release it again.
bool MakeLocal(F::StreamRecord* rec, long long offset, long long size, CompletionCallback* callback, void* context)
{
    IQueue* queue = s_defaultQueue;
    if (!queue) {
        if (callback) {
            callback->SetSuccess(false);
            callback->Release();
        }
        return false;
    }
    St::StorageUnit* unit = St::Acquire(rec);
    Request* request = Request::RequestFactory(unit, offset, size);
    St::Release(unit);
    request->SetCompletionCallback(callback);
    if (callback)
        callback->Release(); // the request holds the handed-over reference now
    request->SetContext(context);
    bool result;
    int state = request->State();
    if (state == Request::k_local)
        result = true;
    else if (state == Request::k_pending) {
        queue->AddToQueue(*request);
        result = true;
    } else
        result = unit == nullptr;
    request->Release();
    return result;
}

bool IsLocal(F::StreamRecord* rec, long long offset, long long size)
{
    // Whatever is not streamed counts as local, as does an empty range. A streamed file without a
    // backing store has nothing on disk and gives false.
    St::StorageUnit* unit = UnitOf(rec);
    if (!s_streamingReady || !unit || size == 0)
        return true;
    St::BackingStore* store = unit->GetBackingStore();
    return store && store->IsAvailable(offset, size);
}

// Returns -1 for a file that is not streamed, which keeps it apart from a streamed file with 0
// bytes present.
long long GetIsLocalAmount(F::StreamRecord* rec)
{
    St::StorageUnit* unit = UnitOf(rec);
    if (!unit)
        return -1;
    St::BackingStore* store = unit->GetBackingStore();
    return store ? store->AmountAvailable(0, unit->Size()) : 0;
}

bool MakeRemote(F::StreamRecord* rec, long long offset, long long size)
{
    St::StorageUnit* unit = UnitOf(rec);
    return unit && unit->GetBackingStore() && unit->GetBackingStore()->Invalidate(offset, size);
}

bool IsStreamedFile(F::StreamRecord* rec) { return UnitOf(rec) != nullptr; }

bool IsReadOnly(F::StreamRecord* rec)
{
    St::StorageUnit* unit = UnitOf(rec);
    // A file without a unit or a store counts as read-only.
    return !unit || !unit->GetBackingStore() || unit->GetBackingStore()->IsReadOnly();
}

// --- by path ---------------------------------------------------------------------------------

bool IsLocal(const char* path, long long offset, long long size)
{
    if (!s_streamingReady || !path)
        return true;
    St::StorageUnit* unit = St::Acquire(System_File::GetInode(path), true);
    if (!unit)
        return true;
    bool local = size == 0 || (unit->GetBackingStore() && unit->GetBackingStore()->IsAvailable(offset, size));
    St::Release(unit);
    return local;
}

// Without a path or a storage unit the whole asked size is returned, unlike the -1 of the overload
// for open files.
long long GetIsLocalAmount(const char* path, long long offset, long long size)
{
    if (!path)
        return size;
    St::StorageUnit* unit = St::Acquire(System_File::GetInode(path), false);
    if (!unit)
        return size;
    long long amount = unit->GetBackingStore() ? unit->GetBackingStore()->AmountAvailable(offset, size) : 0;
    St::Release(unit);
    return amount;
}

bool MakeRemote(const char* path, long long offset, long long size)
{
    if (!path)
        return false;
    St::StorageUnit* unit = St::Acquire(System_File::GetInode(path), true);
    bool ok = unit && unit->GetBackingStore() && unit->GetBackingStore()->Invalidate(offset, size);
    St::Release(unit);
    return ok;
}

// Makes a whole file local by reading it from start to end and dropping the bytes. A completed
// store ends the work early. Otherwise the file needs a manifest entry with flag 2 set, and the
// stream layer must be on the stack with a layer below it.
bool MakeLocal(const char* path)
{
    if (!path)
        return false;
    Corvenal::string key = System_File::GetInode(path);
    if (St::StorageUnit* unit = St::Acquire(key, true)) {
        bool complete = unit->GetBackingStore() && unit->GetBackingStore()->IsCompleted();
        St::Release(unit);
        if (complete)
            return true;
    }
    ManifestInfo* m = ManifestInfo::Peek();
    const Manifests::FileItem* entry = m ? m->GetFileItem(key) : nullptr;
    F::Filesystem* layer = System_File::Stacked::Find(&System_File::Stacked::s_streamstack);
    if (!entry || !(entry->flags & 2) || !layer || !layer->next)
        return false;
    F::StreamRecord* rec = nullptr;
    if (!F::Open(path, F::k_modeNoCreate | F::k_modeRead, rec))
        return false;
    // Pieces of 1 MiB: reading through the stack makes every chunk local.
    constexpr int k_piece = 1 << 20;
    std::vector<unsigned char> buffer(k_piece);
    bool ok = true;
    for (long long pos = 0; ok && pos < entry->size;) {
        // The last piece is cut to what remains, because a read that returns fewer bytes than
        // asked fails the call. A file of 2621440 bytes is read as 1048576, 1048576 and 524288; an
        // empty file succeeds without a read.
        int n = entry->size - pos < k_piece ? static_cast<int>(entry->size - pos) : k_piece;
        int got = n;
        ok = F::Read(rec, buffer.data(), pos, &got, 0) && got == n;
        pos += n;
    }
    F::Close(rec);
    return ok;
}

bool IsStreamedFile(const char* path)
{
    return s_streamingReady && path && St::HasStorageInfo(System_File::GetInode(path));
}

bool GetStreamedFileSize(const char* path, long long* size)
{
    // Cleared before any check, so a failed call leaves 0 in the caller's variable.
    if (size)
        *size = 0;
    ManifestInfo* m = ManifestInfo::Peek();
    if (!s_streamingReady || !path || !m)
        return false;
    const Manifests::FileItem* entry = m->GetFileItem(System_File::GetInode(path));
    if (!entry)
        return false;
    if (size)
        *size = entry->size;
    return true;
}

bool DoesFileExistOnDisk(const char* path)
{
    return F::Exists(System_Streaming::LayerBelowStreaming(), path) == F::k_kindFile;
}

// Enters a partly downloaded file into the manifest, with size and version taken from the file's
// own header.
bool RegisterLocalPart(const char* path, int* chunkSize, long long* dataSize, int* fileVersion)
{
    if (!path)
        return false;
    F::StreamRecord* rec = nullptr;
    // Plain reading is tried first; the second attempt also asks for write access and is made only
    // when the first fails.
    if (!F::Open(path, F::k_modeNoCreate | F::k_modeReadNoLock | F::k_modeRead, rec) &&
        !F::Open(path, F::k_modeNoCreate | F::k_modeWriteNoLock | F::k_modeWrite | F::k_modeReadNoLock | F::k_modeRead,
                 rec))
        return false;
    int chunk = 0, version = 0;
    long long size = 0;
    bool ok = St::PartialFile::ParseFileFromHeader(rec, nullptr, &chunk, &size, &version);
    F::Close(rec);
    if (!ok)
        return false;
    // The header values are handed out before the manifest steps, so they can be set even when the
    // call then returns false.
    if (chunkSize)
        *chunkSize = chunk;
    if (dataSize)
        *dataSize = size;
    if (fileVersion)
        *fileVersion = version;
    ManifestInfo* m = ManifestInfo::Get();
    if (!m)
        return false;
    Manifests::FileItem entry;
    entry.identifier = path;
    entry.name = path;
    entry.transportId = path;
    // A path that cannot be shaped has no key of its own: refused, not filed
    // under an empty one.
    char abs[1024];
    if (!F::MakeAbsolutePath(path, abs, sizeof abs, false))
        return false;
    Corvenal::string key = System_File::GetInode(path);
    if (key.empty())
        return false;
    char native[1024];
    Corvenal::String::MakeNativePath(abs, native, sizeof native);
    entry.localPath = native;
    entry.path = "old-version1-base";
    entry.size = size;
    char text[16];
    Corvenal::String::Format(text, sizeof text, "%d", version);
    entry.fileVersion = text;
    m->SetFileItem(key, entry);
    return true;
}

// --- statistics ---------------------------------------------------------------------------

namespace StreamingX {

// While true, the statistics callback stays silent for the first 5000 ms after the start time.
std::atomic<bool> ms_needSpeed{true};

// One object for the whole process. Its mutex guards totals, ring and callback, and is not
// recursive, so methods must let go of it before calling one another.
Statistics& Statistics::Get()
{
    static Statistics s;
    return s;
}

// Adds to the total, then stores a sample of the running total at most once per 101 ms. Calls in
// between only add: with the last sample at 1000, a call at 1100 returns early and one at 1101
// fills the next slot and runs the callback.
void Statistics::AddDownloadedAmount(long long bytes)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_downloaded += bytes;
    unsigned now = Corvenal::Time::Milliseconds();
    if (m_ring[m_index].time != 0 && now - m_ring[m_index].time < 101)
        return;
    m_index = (m_index + 1) % k_ring;
    // A time of 0 marks an empty slot, so a clock reading of 0 is stored as 1.
    m_ring[m_index] = {m_downloaded, now ? now : 1};
    lock.unlock();
    Callback();
}

void Statistics::AddIsLocalStat(long long bytes)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_foundLocal += bytes;
    }
    Callback();
}

void Statistics::AddMakeLocalStat(long long bytes)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_madeLocal += bytes;
    }
    Callback();
}

// Divides the growth between two samples by the time between them. The search runs from the slot
// after m_index round to the one before it, skipping empty slots, so the latest sample is left
// out.
unsigned Statistics::GetDownloadSpeed()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int oldest = (m_index + 1) % k_ring, newest = (m_index + k_ring - 1) % k_ring;
    while (oldest != newest && m_ring[oldest].time == 0)
        oldest = (oldest + 1) % k_ring;
    while (newest != oldest && m_ring[newest].time == 0)
        newest = (newest + k_ring - 1) % k_ring;
    long long bytes;
    long long ms;
    // Too few samples for a difference: the latest one is measured against the start time instead.
    // With no sample at all the speed is 0.
    if (oldest == newest) {
        const Sample& next = m_ring[(oldest + 1) % k_ring];
        if (next.time == 0)
            return 0;
        bytes = next.bytes;
        ms = static_cast<long long>(next.time - m_start);
    } else {
        bytes = m_ring[newest].bytes - m_ring[oldest].bytes;
        ms = static_cast<long long>(m_ring[newest].time - m_ring[oldest].time);
    }
    if (bytes <= 0 || ms == 0)
        return 0;
    // The integer division comes first, so the result is a multiple of 1000: 250000 bytes in 400
    // ms give 625 * 1000 = 625000.
    return static_cast<unsigned>(bytes / ms * 1000);
}

// Copies the callback and totals under the lock and calls with it released, since GetDownloadSpeed
// takes the same mutex and the callback may call back into this object. Nothing is reported while
// timing is off.
void Statistics::Callback()
{
    StatisticsCallback cb;
    long long made, found, down;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_timing)
            return;
        if (ms_needSpeed && Corvenal::Time::Milliseconds() - m_start < 5000)
            return;
        cb = m_callback;
        made = m_madeLocal;
        found = m_foundLocal;
        down = m_downloaded;
    }
    if (cb)
        cb(made, found, down, GetDownloadSpeed());
}

void Statistics::StartTiming()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_start = Corvenal::Time::Milliseconds();
        m_timing = true;
    }
    // Adding 0 bytes changes no total but can put a first sample into the ring. It must come after
    // the block above has released the mutex.
    AddDownloadedAmount(0);
}

void Statistics::StopTiming(bool reset)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_timing = false;
    // Totals and samples are cleared together, because samples hold running totals and would not
    // fit a count that begins again at 0. Without reset they stay readable.
    if (reset) {
        m_madeLocal = m_foundLocal = m_downloaded = 0;
        for (Sample& s : m_ring)
            s = {};
        m_index = 0;
        m_start = Corvenal::Time::Milliseconds();
    }
}

// Moves only the start time: totals and samples stay, and the callback's 5000 ms of silence begin
// anew.
void Statistics::ResetTiming()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_start = Corvenal::Time::Milliseconds();
}

Corvenal::string Statistics::GetDownloadSpeedString()
{
    char text[32];
    Corvenal::String::Format(text, sizeof text, "b,%d", static_cast<int>(GetDownloadSpeed()));
    return text;
}

void Statistics::SetCallback(StatisticsCallback cb)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_callback = cb;
}

long long Statistics::Downloaded()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_downloaded;
}

} // namespace StreamingX

void SetStatisticsNeedSpeed(bool need) { StreamingX::ms_needSpeed = need; }
void SetStatisticsCallback(StatisticsCallback callback) { StreamingX::Statistics::Get().SetCallback(callback); }

} // namespace Corvenal::Streaming

namespace System_Streaming {
// These two give the package's other sources the statistics without needing the class.
unsigned CurrentDownloadSpeed() { return Corvenal::Streaming::StreamingX::Statistics::Get().GetDownloadSpeed(); }
void AddDownloadedAmount(long long bytes) { Corvenal::Streaming::StreamingX::Statistics::Get().AddDownloadedAmount(bytes); }
} // namespace System_Streaming
