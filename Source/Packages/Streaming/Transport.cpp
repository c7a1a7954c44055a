#include "Corvenal/Streaming/Transport.h"

#include "Corvenal/ErrorStack.h"
#include "Corvenal/File.h"
#include "Corvenal/Lock.h"
#include "Corvenal/String.h"
#include "Corvenal/Thread.h"
#include "Corvenal/URL/URL.h"
#include "Corvenal/Util/Digest.h"
#include "StorageLayer.h"
#include "StreamingPriv.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <strings.h>
#include <thread>
#include <unistd.h>

namespace Corvenal::Streaming::Transport {

using Corvenal::URL::DownloadCallback;

TransportGlobals& GetTransportGlobals()
{
    static TransportGlobals globals;
    return globals;
}

void SetBlockDownload(bool block) { GetTransportGlobals().blockDownload = block; }
void SetFileTransportHTTPTimeOut(int milliseconds) { GetTransportGlobals().httpTimeOut = milliseconds; }
void SetCookie(const char* name, const char* value)
{
    if (name)
        GetTransportGlobals().cookieName = name;
    if (value)
        GetTransportGlobals().cookieValue = value;
}

namespace {

constexpr int k_digestText = 32;

Corvenal::Thread::LocalObject<Corvenal::string> s_buffer;

using Digest16 = Corvenal::Util::Digest<16>;

// MD5 checks of received blocks on a few helper threads, so the digests are
// worked out while the rest of a range is still arriving. A waiter runs queued
// checks itself, so progress never depends on the helpers; after a fork (the
// helpers stay behind in the parent) every check runs on the caller.
class DigestPool {
public:
    struct Batch {
        int pending = 0;
        bool failed = false;
    };

    // Never destroyed: a transfer may still deliver bytes while the program ends.
    static DigestPool& Get()
    {
        static DigestPool* pool = new DigestPool();
        return *pool;
    }

    void Check(Batch& batch, const char* data, uint32_t size, const Digest16& expected)
    {
        if (getpid() != m_pid || m_workers == 0) {
            if (!(Corvenal::Util::Hash128(data, size) == expected))
                batch.failed = true;
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tasks.push_back({&batch, data, size, expected});
        ++batch.pending;
        m_work.notify_one();
    }

    // True when every check of the batch matched; the batch is empty afterwards.
    bool Wait(Batch& batch)
    {
        if (getpid() == m_pid && m_workers != 0) {
            std::unique_lock<std::mutex> lock(m_mutex);
            while (batch.pending > 0) {
                if (m_tasks.empty()) {
                    m_done.wait(lock);
                    continue;
                }
                Run(lock);
            }
        }
        bool ok = !batch.failed;
        batch.failed = false;
        return ok;
    }

private:
    struct Task {
        Batch* batch;
        const char* data;
        uint32_t size;
        Digest16 expected;
    };

    DigestPool() : m_pid(getpid())
    {
        unsigned cores = std::thread::hardware_concurrency();
        unsigned n = cores > 7 ? 6 : cores > 1 ? cores - 1 : 0;
        try {
            for (unsigned i = 0; i < n; ++i) {
                std::thread worker([this] { Work(); });
                worker.detach();
                ++m_workers;
            }
        } catch (...) {
            // Fewer helpers; waiters do the rest.
        }
    }

    // Takes the first queued check and runs it with the mutex released.
    void Run(std::unique_lock<std::mutex>& lock)
    {
        Task task = m_tasks.front();
        m_tasks.pop_front();
        lock.unlock();
        bool match = Corvenal::Util::Hash128(task.data, task.size) == task.expected;
        lock.lock();
        if (!match)
            task.batch->failed = true;
        if (--task.batch->pending == 0)
            m_done.notify_all();
    }

    void Work()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_work.wait(lock, [this] { return !m_tasks.empty(); });
            Run(lock);
        }
    }

    const pid_t m_pid;
    std::mutex m_mutex;
    std::condition_variable m_work, m_done;
    std::deque<Task> m_tasks;
    unsigned m_workers = 0;
};

// Takes the bytes of one piece as they arrive and puts the asked data straight
// into the caller's buffer. With MD5 blocks the digest texts are split off and
// each block is checked; a block that only partly lies in the asked range is
// collected aside, checked at once and then its asked part copied. Positions
// are in the data of the widened range: the caller's buffer holds
// [outBegin, outEnd), the piece's data starts at `collected`.
class PieceSink {
public:
    PieceSink(char* out, long long outBegin, long long outEnd, int blockSize, Corvenal::string& scratch)
        : m_out(out), m_outBegin(outBegin), m_outEnd(outEnd), m_blockSize(blockSize), m_scratch(scratch)
    {
    }
    ~PieceSink() { DigestPool::Get().Wait(m_batch); }

    // A fresh try of a piece of `length` bytes whose data begins at `collected`;
    // `store` false checks the data but leaves the caller's buffer alone.
    void Start(long long collected, long long length, bool store)
    {
        // Checks of an earlier try still read the buffer.
        DigestPool::Get().Wait(m_batch);
        m_collected = collected;
        m_length = length;
        m_store = store;
        m_received = m_data = 0;
        m_blockFill = m_digestFill = 0;
        m_blockData = -1;
        m_bad = false;
    }

    void Put(const char* data, long long n)
    {
        if (m_blockSize <= 0) {
            long long at = m_collected + m_received - m_outBegin;
            long long from = at < 0 ? -at : 0;
            long long to = m_outEnd - m_outBegin - at < n ? m_outEnd - m_outBegin - at : n;
            if (m_store && to > from)
                std::memcpy(m_out + at + from, data + from, static_cast<std::size_t>(to - from));
            m_received += n;
            m_data += n;
            return;
        }
        while (n > 0) {
            if (m_blockData < 0 && !BeginBlock()) {
                m_received += n;
                return;
            }
            long long take;
            if (m_blockFill < m_blockData) {
                take = m_blockData - m_blockFill < n ? m_blockData - m_blockFill : n;
                char* to = m_direct ? m_out + (m_blockStart - m_outBegin) + m_blockFill : m_scratch.data() + m_blockFill;
                std::memcpy(to, data, static_cast<std::size_t>(take));
                m_blockFill += take;
            } else {
                take = k_digestText - m_digestFill < n ? k_digestText - m_digestFill : n;
                std::memcpy(m_digest + m_digestFill, data, static_cast<std::size_t>(take));
                m_digestFill += static_cast<int>(take);
                if (m_digestFill == k_digestText)
                    EndBlock();
            }
            data += take;
            n -= take;
            m_received += take;
        }
    }

    // After the transfer: every block arrived whole and matched its digest.
    bool Checked()
    {
        bool ok = DigestPool::Get().Wait(m_batch);
        return ok && !m_bad && m_blockData < 0 && m_received == m_length;
    }

    // Data bytes of the piece so far.
    long long DataBytes() const { return m_data; }

private:
    bool BeginBlock()
    {
        long long left = m_length - m_received;
        // Every block holds at least one byte of data and its digest text.
        if (left <= k_digestText) {
            m_bad = true;
            return false;
        }
        m_blockData = left - k_digestText < m_blockSize ? left - k_digestText : m_blockSize;
        m_blockStart = m_collected + m_data;
        m_direct = m_store && m_blockStart >= m_outBegin && m_blockStart + m_blockData <= m_outEnd;
        if (!m_direct && m_scratch.size() < static_cast<std::size_t>(m_blockData))
            m_scratch.resize(static_cast<std::size_t>(m_blockData));
        m_blockFill = 0;
        m_digestFill = 0;
        return true;
    }

    void EndBlock()
    {
        Digest16 expected{};
        expected = m_digest;
        uint32_t size = static_cast<uint32_t>(m_blockData);
        if (m_direct) {
            DigestPool::Get().Check(m_batch, m_out + (m_blockStart - m_outBegin), size, expected);
        } else if (!(Corvenal::Util::Hash128(m_scratch.data(), size) == expected)) {
            m_bad = true;
        } else if (m_store) {
            long long from = m_blockStart > m_outBegin ? m_blockStart : m_outBegin;
            long long to = m_blockStart + m_blockData < m_outEnd ? m_blockStart + m_blockData : m_outEnd;
            if (to > from)
                std::memcpy(m_out + (from - m_outBegin), m_scratch.data() + (from - m_blockStart),
                            static_cast<std::size_t>(to - from));
        }
        m_data += m_blockData;
        m_blockData = -1;
    }

    char* m_out;
    long long m_outBegin, m_outEnd;
    int m_blockSize;
    Corvenal::string& m_scratch;
    DigestPool::Batch m_batch;
    long long m_collected = 0, m_length = 0, m_received = 0, m_data = 0;
    long long m_blockStart = 0, m_blockData = -1, m_blockFill = 0;
    char m_digest[k_digestText] = {};
    int m_digestFill = 0;
    bool m_store = false, m_direct = false, m_bad = false;
};

class TransportHttpCallback : public DownloadCallback {
public:
    explicit TransportHttpCallback(PieceSink& sink) : m_sink(sink)
    {
        m_timeout = static_cast<unsigned>(GetTransportGlobals().httpTimeOut > 0 ? GetTransportGlobals().httpTimeOut : 0);
    }
    bool WantData() override { return true; }
    unsigned GetTimeout() override { return m_timeout; }
    void GetByteRange(long long& first, long long& last) override
    {
        first = m_first;
        last = m_last;
    }
    bool Stop() override { return m_stop; }
    bool ShouldBlock() override { return GetTransportGlobals().blockDownload; }
    void WaitForever() override { Wait(); }
    void GetCookie(const char*& name, const char*& value) override
    {
        name = m_cookieName.empty() ? nullptr : m_cookieName.c_str();
        value = m_cookieValue.empty() ? nullptr : m_cookieValue.c_str();
    }
    void GetHTTPStatusCode(int code) override { httpStatus = code; }
    // A partial answer that announces more than the range is wrong whatever
    // it then sends; refused before its body is waited for.
    void GetContentLength(long long length) override
    {
        if (httpStatus == 206 && length > m_last - m_first + 1)
            m_tooLong = true;
    }
    bool ReceivedData(const void* data, int length) override
    {
        long long want = m_last - m_first + 1;
        if (m_tooLong) {
            m_stop = true;
            return false;
        }
        // A server that ignores Range sends the file from its start: none of
        // it is kept, and the try fails on the status.
        if (m_first > 0 && httpStatus != 206) {
            m_stop = true;
            return true;
        }
        if (length < 1)
            return true;
        long long take = want - m_received;
        if (take > length)
            take = length;
        else if (take < length) {
            m_stop = true;
            // A partial answer longer than its range fails the try; a whole
            // answer (from offset 0) is only cut at the range.
            if (httpStatus == 206) {
                m_tooLong = true;
                return false;
            }
        }
        m_sink.Put(static_cast<const char*>(data), take);
        m_received += take;
        return true;
    }
    void Completed(Status status) override
    {
        // Notified under the lock: the waiter may end this object as soon as it runs.
        std::lock_guard<std::mutex> lock(m_doneMutex);
        lastStatus = status;
        ok = status == STATUS_SUCCESS || status == STATUS_STOPPED;
        m_done = true;
        m_doneChanged.notify_all();
    }
    virtual void SetByteRange(long long first, long long last)
    {
        m_first = first;
        m_last = last;
    }
    virtual void SetCookie(const char* name, const char* value)
    {
        m_cookieName = name ? name : "";
        m_cookieValue = value ? value : "";
    }
    virtual void SetTimeOutValue(unsigned ms) { m_timeout = ms; }
    unsigned TimeOut() const { return m_timeout; }

    void ResetForTransfer()
    {
        m_received = 0;
        m_stop = false;
        m_tooLong = false;
        ok = false;
        httpStatus = 0;
        std::lock_guard<std::mutex> lock(m_doneMutex);
        m_done = false;
    }
    // Until the transfer begun since the last reset has completed.
    void Wait()
    {
        std::unique_lock<std::mutex> lock(m_doneMutex);
        m_doneChanged.wait(lock, [this] { return m_done; });
    }
    long long Received() const { return m_received; }
    bool Done()
    {
        std::lock_guard<std::mutex> lock(m_doneMutex);
        return m_done;
    }
    bool TooLong() const { return m_tooLong; }

    int lastStatus = 0;
    int httpStatus = 0;
    bool ok = false;

private:
    PieceSink& m_sink;
    Corvenal::string m_cookieName, m_cookieValue;
    long long m_received = 0;
    long long m_first = 0, m_last = 0;
    unsigned m_timeout = 10000;
    std::mutex m_doneMutex;
    std::condition_variable m_doneChanged;
    bool m_done = false;
    bool m_stop = false;
    bool m_tooLong = false;
};

void PushError(int code, const char* message, const Corvenal::string& address)
{
    char text[1400];
    Corvenal::String::Format(text, sizeof text, "%s - %s", message, address.c_str());
    Corvenal::File::AddToLastErrorStack(code, text, Corvenal::Debug::k_categoryHttp);
}

} // namespace

int GetByteRanges(long long* first, long long* last, int blockSize, long long fileSize)
{
    long long b = blockSize;
    long long f = *first, l = *last;
    long long blockStart = f - f % b;
    *first = blockStart + blockStart / b * k_digestText;
    long long dataEnd = ((l + b) - (l + b) % b) - 1;
    if (dataEnd > fileSize - 1)
        dataEnd = fileSize - 1;
    long long blocks = l / b + 1;
    *last = dataEnd + k_digestText * blocks;
    return static_cast<int>(f % b);
}

bool MD5_Data(Corvenal::string* body, int blockSize)
{
    if (!body || body->empty() || blockSize <= 0)
        return false;
    char* base = body->data();
    long long total = static_cast<long long>(body->size());
    long long in = 0, out = 0;
    while (in < total) {
        long long left = total - in;
        // Every block holds at least one byte of data and its digest text.
        if (left <= k_digestText)
            return false;
        long long data = left - k_digestText < blockSize ? left - k_digestText : blockSize;
        Corvenal::Util::Digest<16> actual = Corvenal::Util::Hash128(base + in, static_cast<uint32_t>(data));
        Corvenal::Util::Digest<16> expected{};
        expected = base + in + data;
        if (!(actual == expected))
            return false;
        if (out != in)
            std::memmove(base + out, base + in, static_cast<std::size_t>(data));
        out += data;
        in += data + k_digestText;
    }
    body->resize(static_cast<std::size_t>(out));
    return true;
}

void GetSplitFileURL(const Corvenal::string& address, long long first, long long last, int dataOffset, int splitSize,
                     int blockSize, int size, std::vector<URL_INFO>* out)
{
    if (!out || splitSize <= 0 || blockSize <= 0)
        return;
    long long s = splitSize, b = blockSize;
    long long pieceLength = s + (s / b) * k_digestText;
    long long firstPiece = first / pieceLength, lastPiece = last / pieceLength;
    // The asked data bytes, in data positions of the whole file.
    long long dataStart = first / (b + k_digestText) * b + dataOffset;
    long long dataEnd = dataStart + size;
    for (long long p = firstPiece; p <= lastPiece; ++p) {
        URL_INFO u;
        char name[32];
        Corvenal::String::Format(name, sizeof name, ".%d", static_cast<int>(p));
        u.address = address + name;
        u.first = p == firstPiece ? first % pieceLength : 0;
        u.last = p == lastPiece ? last % pieceLength : pieceLength - 1;
        long long from = dataStart > p * s ? dataStart : p * s;
        long long to = dataEnd < (p + 1) * s ? dataEnd : (p + 1) * s;
        u.size = to > from ? static_cast<int>(to - from) : 0;
        out->push_back(u);
    }
}

bool Read(const Manifests::TransportInfo& info, void* buffer, long long fileSize, long long offset, int size)
{
    const char* a = info.address.c_str();
    if (strncasecmp(a, "file://", 7) == 0)
        return ReadFile(info, buffer, fileSize, offset, size);
    if (strncasecmp(a, "http://", 7) == 0)
        return ReadHttp(info, buffer, fileSize, offset, size);
    return false;
}

bool ReadFile(const Manifests::TransportInfo& info, void* buffer, long long, long long offset, int size)
{
    // Only a manifest read from disk may name local files.
    if (!info.allowFileLocation)
        return false;
    namespace F = Corvenal::File;
    // The layer below the stream layer: the location may name a streamed file itself.
    F::Filesystem* below = System_Streaming::LayerBelowStreaming();
    F::StreamRecord* rec = Corvenal::Storage::Layer::Open(below, info.address.c_str() + 7,
                                                         F::k_modeNoCreate | F::k_modeReadNoLock | F::k_modeRead);
    if (!rec)
        return false;
    bool ok = Corvenal::Storage::Layer::ReadAt(below, rec, buffer, offset, size);
    Corvenal::Storage::Layer::Close(below, rec);
    return ok;
}

namespace {

// Why the last try of a piece failed; the first text whose status matches (or
// is any) is the one reported.
enum FetchError {
    k_fetchNotStarted = 1, // the download could not begin
    k_fetchShort = 2,      // fewer bytes came than the range holds
    k_fetchFailed = 3,     // the transfer ended in failure
    k_fetchBadDigest = 4,  // a block's digest does not match its data
    k_fetchNotPartial = 5, // the server ignored the range
    k_fetchLong = 6,       // a partial answer longer than its range
};

constexpr int k_anyStatus = -1;
constexpr int k_maxTriesPerPiece = 5;

struct FetchErrorText {
    int code;
    int status;
    const char* text;
};

constexpr FetchErrorText k_fetchErrorTexts[] = {
    {k_fetchNotStarted, k_anyStatus, "DownloadURL failed with no error"},
    {k_fetchShort, k_anyStatus, "Downloaded smaller than expected"},
    {k_fetchFailed, DownloadCallback::STATUS_TIMEOUT, "DownloadURL failed - Timed out"},
    {k_fetchFailed, DownloadCallback::STATUS_NOT_FOUND, "DownloadURL failed - File not found"},
    {k_fetchFailed, k_anyStatus, "DownloadURL failed"},
    {k_fetchBadDigest, k_anyStatus, "MD5 check failed"},
    {k_fetchNotPartial, k_anyStatus, "Range request answered without a partial response"},
    {k_fetchLong, k_anyStatus, "Downloaded larger than expected"},
};

const char* FetchErrorMessage(int code, int status)
{
    for (const FetchErrorText& e : k_fetchErrorTexts)
        if (e.code == code && (e.status == k_anyStatus || e.status == status))
            return e.text;
    return "Unknown error";
}

// The pieces to ask for and where the caller's data begins in the first one's
// data (m); false, with the reason pushed, when the range cannot be asked.
bool PlanPieces(const Manifests::TransportInfo& info, long long fileSize, long long offset, int size,
                std::vector<URL_INFO>& pieces, int& m)
{
    const Manifests::TransportItem* t = info.transport;
    m = 0;
    if (t && t->md5Size <= 0) {
        PushError(0, "Transport has no MD5 block size", info.address);
        return false;
    }
    // Blocks are cut at the file's end: past it there is no range to ask for.
    if (t && (fileSize < size || offset > fileSize - size)) {
        PushError(0, "Range past the end of the file", info.address);
        return false;
    }
    long long b = t ? t->md5Size : 0;
    long long reserve = t ? size + (size / b + 2) * k_digestText : size;
    // The widened range must fit one body.
    if (reserve > INT_MAX / 2 || (t && b > INT_MAX / 4)) {
        PushError(0, "Range too large", info.address);
        return false;
    }
    if (!t) {
        pieces.push_back({info.address, offset, offset + size - 1, size});
        return true;
    }
    long long first = offset, last = offset + size - 1;
    m = GetByteRanges(&first, &last, static_cast<int>(b), fileSize);
    if (last - first + 1 > INT_MAX / 2) {
        PushError(0, "Range too large", info.address);
        return false;
    }
    if (t->splitSize > 0)
        GetSplitFileURL(info.address, first, last, m, t->splitSize, static_cast<int>(b), size, &pieces);
    else
        pieces.push_back({info.address, first, last, size});
    return true;
}

// One piece with its retries; the sink checks its blocks and, unless a gap
// came before, copies their data into place. Each failed try leaves its reason
// in lastError, also when a later try succeeds.
bool FetchPiece(const URL_INFO& piece, const Manifests::TransportInfo& info, TransportHttpCallback& cb,
                PieceSink& sink, long long collected, bool gap, int& lastError)
{
    const TransportGlobals& g = GetTransportGlobals();
    bool checked = info.transport != nullptr;
    cb.ResetForTransfer();
    cb.SetByteRange(piece.first, piece.last);
    if (!g.cookieName.empty() && !g.cookieValue.empty())
        cb.SetCookie(g.cookieName.c_str(), g.cookieValue.c_str());
    long long length = piece.last - piece.first + 1;
    // The manifest's count, bounded: every try of a server that drips costs
    // the URL layer's low-speed time, and a manifest comes from outside.
    int tries = info.maxTries > 0 ? std::min(info.maxTries, k_maxTriesPerPiece) : 1;
    for (int attempt = 0; attempt < tries; ++attempt) {
        // After a gap the data's place is unknown: pieces are only checked.
        sink.Start(collected, length, !gap);
        cb.ResetForTransfer();
        bool started = Corvenal::URL::DownloadURL(piece.address.c_str(), &cb);
        if (started && !g.blockDownload)
            cb.Wait();
        // A blocking download that failed has completed: its status tells why.
        if (!started && !cb.Done()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            lastError = k_fetchNotStarted;
            if (cb.lastStatus == 0)
                cb.lastStatus = DownloadCallback::STATUS_FAILED;
        } else {
            if (cb.TooLong()) {
                lastError = k_fetchLong;
            } else if (!cb.ok) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                lastError = k_fetchFailed;
            } else if (piece.first > 0 && cb.httpStatus != 206) {
                // A server that ignores Range sends the file from its start.
                lastError = k_fetchNotPartial;
            } else if (cb.Received() != length) {
                lastError = k_fetchShort;
            } else if (checked && !sink.Checked()) {
                lastError = k_fetchBadDigest;
            } else {
                return true;
            }
        }
        int status = cb.lastStatus;
        cb.ResetForTransfer();
        if (status == DownloadCallback::STATUS_TIMEOUT)
            cb.SetTimeOutValue(cb.TimeOut() * 2);
    }
    return false;
}

} // namespace

bool ReadHttp(const Manifests::TransportInfo& info, void* buffer, long long fileSize, long long offset, int size)
{
    const Manifests::TransportItem* t = info.transport;
    if (size <= 0 || offset < 0)
        return size == 0;
    std::vector<URL_INFO> pieces;
    int m = 0;
    if (!PlanPieces(info, fileSize, offset, size, pieces, m))
        return false;

    Corvenal::string* scratch = s_buffer.Get();
    if (!scratch)
        return false;
    PieceSink sink(static_cast<char*>(buffer), m, m + size, t ? t->md5Size : 0, *scratch);
    TransportHttpCallback cb(sink);
    int lastError = 0; // no try has failed
    bool lastOk = false;
    long long copied = 0;
    long long collected = 0; // data bytes before the current piece
    bool gap = false;

    for (const URL_INFO& piece : pieces) {
        lastOk = FetchPiece(piece, info, cb, sink, collected, gap, lastError);
        long long pieceData = t ? (lastOk ? sink.DataBytes() : 0) : piece.size;
        if (!lastOk) {
            gap = true;
            if (t && t->splitSize > 0)
                pieceData = t->splitSize;
        } else if (!gap) {
            // The piece's data covers collected .. collected + its length of the
            // widened range and is in place; the caller wants m .. m + size.
            long long from = m > collected ? m : collected;
            long long to = m + size < collected + pieceData ? m + size : collected + pieceData;
            if (to > from)
                copied += to - from;
        }
        collected += pieceData;
    }

    if (lastOk && !gap && copied == size)
        return true;
    const char* message = lastOk && !gap ? "Copied smaller than expected" : FetchErrorMessage(lastError, cb.lastStatus);
    PushError(cb.lastStatus, message, info.address);
    return false;
}

} // namespace Corvenal::Streaming::Transport
