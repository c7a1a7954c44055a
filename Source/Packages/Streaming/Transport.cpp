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

#include <chrono>
#include <climits>
#include <cstring>
#include <strings.h>
#include <thread>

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

class TransportHttpCallback : public DownloadCallback {
public:
    TransportHttpCallback(Corvenal::string& body, std::size_t expected) : m_body(body)
    {
        m_body.clear();
        m_body.reserve(expected);
        m_timeout = static_cast<unsigned>(GetTransportGlobals().httpTimeOut > 0 ? GetTransportGlobals().httpTimeOut : 0);
    }
    ~TransportHttpCallback() override { Corvenal::Lock::EventDestroy(m_event); }

    bool WantData() override { return true; }
    unsigned GetTimeout() override { return m_timeout; }
    void GetByteRange(long long& first, long long& last) override
    {
        first = m_first;
        last = m_last;
    }
    bool Stop() override { return m_stop; }
    bool ShouldBlock() override { return GetTransportGlobals().blockDownload; }
    void WaitForever() override { Corvenal::Lock::EventWaitForever(m_event); }
    void GetCookie(const char*& name, const char*& value) override
    {
        name = m_cookieName.empty() ? nullptr : m_cookieName.c_str();
        value = m_cookieValue.empty() ? nullptr : m_cookieValue.c_str();
    }
    void GetHTTPStatusCode(int code) override { httpStatus = code; }
    bool ReceivedData(const void* data, int length) override
    {
        long long want = m_last - m_first + 1;
        if (m_received >= want) {
            m_stop = true;
            return true;
        }
        if (length < 1)
            return true;
        long long take = want - m_received;
        if (take > length)
            take = length;
        else if (take < length)
            m_stop = true;
        m_body.append(static_cast<const char*>(data), static_cast<std::size_t>(take));
        m_received += static_cast<int>(take);
        return true;
    }
    void Completed(Status status) override
    {
        lastStatus = status;
        ok = status == STATUS_SUCCESS || status == STATUS_STOPPED;
        Corvenal::Lock::EventSet(m_event);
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
        m_body.clear();
        m_received = 0;
        m_stop = false;
        ok = false;
        httpStatus = 0;
    }
    void Wait() { Corvenal::Lock::EventWaitForever(m_event); }

    int lastStatus = 0;
    int httpStatus = 0;
    bool ok = false;

private:
    Corvenal::string& m_body;
    Corvenal::string m_cookieName, m_cookieValue;
    int m_received = 0;
    long long m_first = 0, m_last = 0;
    unsigned m_timeout = 10000;
    Corvenal::Lock::REvent m_event;
    bool m_stop = false;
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

bool ReadHttp(const Manifests::TransportInfo& info, void* buffer, long long fileSize, long long offset, int size)
{
    const Manifests::TransportItem* t = info.transport;
    if (size <= 0 || offset < 0)
        return size == 0;
    if (t && t->md5Size <= 0) {
        PushError(0, "Transport has no MD5 block size", info.address);
        return false;
    }
    long long b = t ? t->md5Size : 0;
    long long reserve = t ? size + (size / b + 2) * k_digestText : size;
    // The widened range must fit one body.
    if (reserve > INT_MAX / 2 || (t && b > INT_MAX / 4)) {
        PushError(0, "Range too large", info.address);
        return false;
    }

    std::vector<URL_INFO> pieces;
    int m = 0;
    if (!t) {
        pieces.push_back({info.address, offset, offset + size - 1, size});
    } else {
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
    }

    Corvenal::string* body = s_buffer.Get();
    if (!body)
        return false;
    TransportHttpCallback cb(*body, static_cast<std::size_t>(reserve));
    const TransportGlobals& g = GetTransportGlobals();
    int lastError = 0;
    bool lastOk = false;
    long long copied = 0;
    long long collected = 0; // data bytes before the current piece
    bool gap = false;
    char* out = static_cast<char*>(buffer);

    for (const URL_INFO& piece : pieces) {
        cb.ResetForTransfer();
        cb.SetByteRange(piece.first, piece.last);
        if (!g.cookieName.empty() && !g.cookieValue.empty())
            cb.SetCookie(g.cookieName.c_str(), g.cookieValue.c_str());
        lastOk = false;
        int tries = info.maxTries > 0 ? info.maxTries : 1;
        for (int attempt = 0; attempt < tries; ++attempt) {
            if (!Corvenal::URL::DownloadURL(piece.address.c_str(), &cb)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                lastError = 1;
                if (cb.lastStatus == 0)
                    cb.lastStatus = DownloadCallback::STATUS_FAILED;
            } else {
                if (!g.blockDownload)
                    cb.Wait();
                if (!cb.ok) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    lastError = 3;
                } else if (piece.first > 0 && cb.httpStatus != 206) {
                    // A server that ignores Range sends the file from its start.
                    lastError = 5;
                } else if (static_cast<long long>(body->size()) != piece.last - piece.first + 1) {
                    lastError = 2;
                } else if (t && !MD5_Data(body, static_cast<int>(b))) {
                    lastError = 4;
                } else {
                    lastOk = true;
                    break;
                }
            }
            int status = cb.lastStatus;
            cb.ResetForTransfer();
            if (status == DownloadCallback::STATUS_TIMEOUT)
                cb.SetTimeOutValue(cb.TimeOut() * 2);
        }
        long long pieceData = t ? (lastOk ? static_cast<long long>(body->size()) : 0) : piece.size;
        if (!lastOk) {
            gap = true;
            if (t && t->splitSize > 0)
                pieceData = t->splitSize;
        } else if (!gap) {
            // The piece's data covers collected .. collected + its length of the
            // widened range; the caller wants m .. m + size.
            long long from = m > collected ? m : collected;
            long long to = m + size < collected + pieceData ? m + size : collected + pieceData;
            if (to > from) {
                std::memcpy(out + (from - m), body->data() + (from - collected), static_cast<std::size_t>(to - from));
                copied += to - from;
            }
        }
        collected += pieceData;
    }

    if (lastOk && !gap && copied == size)
        return true;
    const char* message = "Unknown error";
    if (lastOk && !gap)
        message = "Copied smaller than expected";
    else {
        switch (lastError) {
        case 1: message = "DownloadURL failed with no error"; break;
        case 2: message = "Downloaded smaller than expected"; break;
        case 3:
            message = cb.lastStatus == DownloadCallback::STATUS_TIMEOUT     ? "DownloadURL failed - Timed out"
                      : cb.lastStatus == DownloadCallback::STATUS_NOT_FOUND ? "DownloadURL failed - File not found"
                                                                            : "DownloadURL failed";
            break;
        case 4: message = "MD5 check failed"; break;
        case 5: message = "Range request answered without a partial response"; break;
        default: break;
        }
    }
    PushError(cb.lastStatus, message, info.address);
    return false;
}

} // namespace Corvenal::Streaming::Transport
