// Background downloads of byte ranges of streamed files, and the queue whose
// thread works them off.
#pragma once

#include "Corvenal/Lock.h"
#include "Corvenal/Thread.h"

#include <atomic>
#include <cstdint>
#include <deque>

namespace Corvenal::Storage {
class StorageUnit;
}

namespace Corvenal::Streaming {

// The notification of an asynchronous make-local. Reference-counted: the last
// Release runs Callback(), which destroys the object.
class CompletionCallback {
public:
    virtual ~CompletionCallback() = default;
    virtual void Callback() = 0;
    void Acquire() { m_refCount.fetch_add(1); }
    void Release()
    {
        if (m_refCount.fetch_sub(1) == 1)
            Callback();
    }
    bool Success() const { return m_success; }
    void SetSuccess(bool success) { m_success = success; }

private:
    std::atomic<bool> m_success{true};
    std::atomic<int32_t> m_refCount{1};
};

// The caller's status record of a blocking make-local; only status is written.
struct MakeLocalParams {
    int32_t reserved0 = 0;
    int32_t reserved1 = 0;
    int32_t status = 0; // 0 local, 1 pending or cancelled, 2 failed
};

class Request {
public:
    enum State { k_none = 0, k_local = 1, k_pending = 2, k_cancelled = 3, k_failed = 4, k_writeFailed = 5 };

    static Request* RequestFactory(Corvenal::Storage::StorageUnit* unit, long long offset, long long size);

    void Acquire();
    void AcquireWrite();
    void Release();
    void ReleaseWrite(bool failed);
    void Cancel();
    // The state after the event was taken within ms, else 0.
    int Wait(unsigned ms);
    void CheckStatus();
    void SetCompletionCallback(CompletionCallback* callback);

    Corvenal::Storage::StorageUnit* Unit() const { return m_unit; }
    long long Offset() const { return m_offset; }
    long long Size() const { return m_size; }
    int State() const { return m_state; }
    void SetState(int state) { m_state = state; }
    bool IsCancelled() const { return m_cancelled; }
    void SetContext(void* context) { m_context = context; }
    void* Context() const { return m_context; }
    void Signal() { Corvenal::Lock::EventSet(m_event); }
    // Failed passes of the queue over this request.
    int failures = 0;
    // A disk write for the request failed because the disk was full.
    void SetDiskFull() { m_diskFull = true; }
    bool DiskFull() const { return m_diskFull; }

private:
    Request(Corvenal::Storage::StorageUnit* unit, long long offset, long long size);
    ~Request();

    Corvenal::Storage::StorageUnit* m_unit;
    long long m_offset;
    long long m_size;
    Corvenal::Lock::REvent m_event;
    std::atomic<int32_t> m_state{0};
    std::atomic<bool> m_cancelled{false};
    std::atomic<bool> m_diskFull{false};
    CompletionCallback* m_callback = nullptr;
    void* m_context = nullptr;
    std::atomic<int32_t> m_refs{0};
    std::atomic<int32_t> m_writeShares{0};
};

class IQueue {
public:
    virtual ~IQueue() = default;
    virtual void AddToQueue(Request& request) = 0;
    virtual bool Initialize(bool startPaused) = 0;
    virtual void Shutdown() = 0;
    virtual void Pause() = 0;
    virtual void Resume() = 0;
};

class BasicQueue : public IQueue {
public:
    BasicQueue();
    ~BasicQueue() override;
    void AddToQueue(Request& request) override;
    bool Initialize(bool startPaused) override;
    void Shutdown() override;
    void Pause() override;
    void Resume() override;

    // A request that keeps failing is given up after this many passes; the
    // pause after a failed pass doubles from the first up to the last value.
    static constexpr int k_maxFailedPasses = 8;
    static constexpr unsigned k_firstRetryPauseMs = 100;
    static constexpr unsigned k_maxRetryPauseMs = 2000;

    class Implementation;

private:
    Implementation* m_impl = nullptr;
    Corvenal::Lock::RMutex m_mutex;
};

} // namespace Corvenal::Streaming
