// URL loading over libcurl. Synchronous requests use an easy handle on the
// caller's thread; asynchronous ones run on the loader thread, which owns a
// multi handle and delivers every callback of those requests.
#include "Corvenal/URL/URL.h"

#include "Corvenal/Thread.h"
#include "Platform/Launch.h"
#include "Platform/Setting.h"

#include <curl/curl.h>
#include <pthread.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Corvenal::URL {

const char* DownloadCallback::GetVerb()
{
    if (GetPostData())
        return "POST";
    return WantData() ? "GET" : "HEAD";
}

namespace {

using Status = DownloadCallback::Status;

unsigned long long NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Characters a URL may not hold are escaped; '%' stays, so a URL that is
// already escaped arrives unchanged.
std::string AddPercentEscapes(const char* url)
{
    static const char k_hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(url); *p; ++p) {
        unsigned char c = *p;
        if (c <= 0x20 || c >= 0x7f || std::strchr("\"<>\\^`{|}", c)) {
            out += '%';
            out += k_hex[c >> 4];
            out += k_hex[c & 15];
        } else {
            out += char(c);
        }
    }
    return out;
}

bool IsWellFormed(const std::string& url)
{
    CURLU* u = curl_url();
    if (!u)
        return false;
    bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    curl_url_cleanup(u);
    return ok;
}

struct Request {
    DownloadCallback* cb = nullptr;
    bool async = false;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string url;
    std::string body;
    unsigned timeoutMs = 0;

    // The response being read; reset at each status line.
    int code = 0;
    bool hasLocation = false;
    std::vector<std::pair<std::string, std::string>> fields;
    bool responseSeen = false; // the final response's header block has ended

    bool completed = false;
    bool timedOut = false;
    unsigned long long lastActivity = 0;
    curl_off_t lastDown = 0;
    curl_off_t lastUp = 0;
    std::string collected; // synchronous body not yet handed over
    bool checked = false;  // synchronous: the response was checked
    bool handedOver = false;

    ~Request()
    {
        if (easy)
            curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
    }

    void Complete(Status status)
    {
        if (completed)
            return;
        completed = true;
        cb->Completed(status);
    }
};

// The response check shared by both paths. False when it has reported the
// outcome through Completed.
bool DidReceiveResponse(Request& r)
{
    DownloadCallback* cb = r.cb;
    if (r.code <= 0) {
        cb->GetHTTPStatusCode(-1);
        r.Complete(DownloadCallback::STATUS_FAILED);
        return false;
    }
    cb->GetHTTPStatusCode(r.code);
    if (r.code >= 200 && r.code <= 299) {
        cb->ConnectedOK();
        for (const auto& [name, value] : r.fields) {
            if (strcasecmp(name.c_str(), "Last-Modified") == 0)
                cb->GetLastModified(value.c_str());
            else if (strcasecmp(name.c_str(), "Content-Length") == 0)
                cb->GetContentLength(std::strtoll(value.c_str(), nullptr, 10));
        }
        return true;
    }
    Status status;
    switch (r.code) {
    case 400: status = DownloadCallback::STATUS_BAD_REQUEST; break;
    case 403: status = DownloadCallback::STATUS_FORBIDDEN; break;
    case 404: status = DownloadCallback::STATUS_NOT_FOUND; break;
    case 304: status = DownloadCallback::STATUS_NOT_MODIFIED; break;
    default: status = DownloadCallback::STATUS_FAILED; break;
    }
    r.Complete(status);
    return false;
}

// Synchronous bodies up to this size reach ReceivedData whole, in one call;
// longer ones are handed over in pieces of about this size as they arrive, so
// that the callback's own cap ends the transfer and memory never follows what
// the server sends.
constexpr size_t k_syncPiece = 1u << 20;

// Checks the response once, then hands over what was collected. False when
// the request has ended (refused, or a response that is not a success).
bool HandOver(Request& r)
{
    if (!r.checked) {
        r.checked = true;
        if (!DidReceiveResponse(r))
            return false;
    }
    if (r.handedOver && r.collected.empty())
        return true;
    r.handedOver = true;
    bool accepted = r.cb->ReceivedData(r.collected.data(), int(r.collected.size()));
    r.collected.clear();
    if (!accepted)
        r.Complete(DownloadCallback::STATUS_RECEIVE_REFUSED);
    return accepted;
}

// Asynchronous requests see their response as soon as its header block ends;
// false stops the transfer.
bool ResponseReady(Request& r)
{
    if (r.responseSeen)
        return !r.completed;
    r.responseSeen = true;
    if (!r.async)
        return true;
    return DidReceiveResponse(r);
}

std::string Trim(const char* p, size_t n)
{
    while (n && (*p == ' ' || *p == '\t'))
        ++p, --n;
    while (n && (p[n - 1] == ' ' || p[n - 1] == '\t' || p[n - 1] == '\r' || p[n - 1] == '\n'))
        --n;
    return std::string(p, n);
}

size_t HeaderFn(char* data, size_t size, size_t count, void* user)
{
    Request& r = *static_cast<Request*>(user);
    size_t n = size * count;
    std::string line = Trim(data, n);
    if (n >= 5 && std::strncmp(data, "HTTP/", 5) == 0) {
        // A new response (an interim one, a redirect or the final one).
        r.code = 0;
        const char* sp = static_cast<const char*>(std::memchr(data, ' ', n));
        if (sp)
            r.code = std::atoi(sp + 1);
        r.hasLocation = false;
        r.fields.clear();
        r.responseSeen = false;
        return n;
    }
    if (line.empty()) {
        bool interim = r.code >= 100 && r.code <= 199;
        bool followed = r.code >= 300 && r.code <= 399 && r.code != 304 && r.hasLocation;
        if (interim || followed || r.responseSeen)
            return n;
        return ResponseReady(r) ? n : 0;
    }
    const char* colon = static_cast<const char*>(std::memchr(data, ':', n));
    if (!colon)
        return n;
    std::string name = Trim(data, colon - data);
    std::string value = Trim(colon + 1, n - (colon + 1 - data));
    if (strcasecmp(name.c_str(), "Location") == 0)
        r.hasLocation = true;
    r.fields.emplace_back(std::move(name), std::move(value));
    return n;
}

size_t WriteFn(char* data, size_t size, size_t count, void* user)
{
    Request& r = *static_cast<Request*>(user);
    size_t n = size * count;
    r.lastActivity = NowMs();
    if (!ResponseReady(r))
        return 0;
    if (!r.async) {
        if (r.collected.empty() && !r.handedOver) {
            // One allocation for a short body of known length; the announced
            // length alone never sizes more than a piece.
            curl_off_t length = -1;
            if (curl_easy_getinfo(r.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0)
                r.collected.reserve(size_t(std::min<curl_off_t>(length, k_syncPiece)));
        }
        r.collected.append(data, n);
        if (r.collected.size() >= k_syncPiece && !HandOver(r))
            return 0;
        return n;
    }
    Status status = DownloadCallback::STATUS_SUCCESS;
    if (!r.cb->ReceivedData(data, int(n)))
        status = DownloadCallback::STATUS_RECEIVE_REFUSED;
    if (r.cb->Stop())
        status = DownloadCallback::STATUS_STOPPED;
    if (status != DownloadCallback::STATUS_SUCCESS) {
        r.Complete(status);
        return 0;
    }
    return n;
}

// The time-out is an idle interval: no bytes either way for that long.
int ProgressFn(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow)
{
    Request& r = *static_cast<Request*>(user);
    unsigned long long now = NowMs();
    if (dlnow != r.lastDown || ulnow != r.lastUp) {
        r.lastDown = dlnow;
        r.lastUp = ulnow;
        r.lastActivity = now;
        return 0;
    }
    if (r.timeoutMs && now - r.lastActivity > r.timeoutMs) {
        r.timedOut = true;
        return 1;
    }
    return 0;
}

Status MapError(const Request& r, CURLcode code)
{
    if (r.timedOut || code == CURLE_OPERATION_TIMEDOUT)
        return DownloadCallback::STATUS_TIMEOUT;
    if (!r.async)
        return DownloadCallback::STATUS_NO_CONNECTION;
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return DownloadCallback::STATUS_HOST_NOT_FOUND;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
        return DownloadCallback::STATUS_NO_CONNECTION;
    case CURLE_FILE_COULDNT_READ_FILE:
        return DownloadCallback::STATUS_FORBIDDEN;
    default:
        return DownloadCallback::STATUS_FAILED;
    }
}

// The end of an asynchronous transfer.
void Finish(Request& r, CURLcode code)
{
    if (r.completed)
        return;
    if (code != CURLE_OK) {
        r.Complete(MapError(r, code));
        return;
    }
    if (!r.responseSeen) {
        long info = 0;
        curl_easy_getinfo(r.easy, CURLINFO_RESPONSE_CODE, &info);
        r.code = int(info);
        if (!ResponseReady(r))
            return;
    }
    r.Complete(DownloadCallback::STATUS_SUCCESS);
}

// A transfer that moves less than this many bytes a second (both ways
// together) for the low-speed time fails as a time-out does. The idle time-out
// alone restarts with every byte, so a peer that drips would hold a request
// for as long as it likes; a real connection, however slow, moves far more.
constexpr long k_lowSpeedBytes = 1024;
constexpr long k_lowSpeedSeconds = 10;

// Builds the request from the callback's answers. Null when it cannot be formed.
Request* BuildRequest(const char* url, DownloadCallback* cb)
{
    if (!url || !cb)
        return nullptr;
    GlobalInit();
    auto* r = new Request;
    r->cb = cb;
    r->url = AddPercentEscapes(url);
    r->easy = curl_easy_init();
    if (!r->easy || !IsWellFormed(r->url)) {
        delete r;
        return nullptr;
    }
    CURL* e = r->easy;
    curl_easy_setopt(e, CURLOPT_URL, r->url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Addresses come from outside (the patch service, its configuration, the
    // download servers): any scheme but http and https fails as an address
    // that cannot be reached does, and nothing local is ever opened.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 20L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, HeaderFn);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, r);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, WriteFn);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, r);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, ProgressFn);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, r);
    curl_easy_setopt(e, CURLOPT_PRIVATE, r);
    // Large reads: a range arrives in a few passes of the loader, not in 16 KiB steps.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 512L * 1024);

    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, k_lowSpeedBytes);
    // CVN_URL_LOW_SPEED_TIME may shorten the time (tests).
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                     Platform::ShortenedSetting("CVN_URL_LOW_SPEED_TIME", k_lowSpeedSeconds));

    r->timeoutMs = cb->GetTimeout();
    if (r->timeoutMs)
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(r->timeoutMs));
    // The status check talks to a local peer and must not go through a proxy.
    if (cb->BypassProxy())
        curl_easy_setopt(e, CURLOPT_NOPROXY, "*");

    const char* verb = cb->GetVerb();
    std::string method = verb ? verb : "GET";
    const char* post = cb->GetPostData();
    if (post) {
        r->body = std::string(post) + "\r\n";
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, r->body.c_str());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(r->body.size()));
        const char* type = cb->GetPostContentType();
        r->headers = curl_slist_append(r->headers, (std::string("Content-type: ") + (type ? type : "text/html")).c_str());
        if (method != "POST")
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // No 100-continue round trip.
    r->headers = curl_slist_append(r->headers, "Expect:");
    if (const char* since = cb->WantIfModifiedSince())
        r->headers = curl_slist_append(r->headers, (std::string("If-Modified-Since: ") + since).c_str());
    long long first = -1, last = -1;
    cb->GetByteRange(first, last);
    if (first != -1 || last != -1) {
        char range[80];
        std::snprintf(range, sizeof range, "Range: bytes=%lld-%lld", first, last);
        r->headers = curl_slist_append(r->headers, range);
    }
    const char* cookieName = nullptr;
    const char* cookieValue = nullptr;
    cb->GetCookie(cookieName, cookieValue);
    if (cookieName && cookieValue)
        curl_easy_setopt(e, CURLOPT_COOKIE, (std::string(cookieName) + "=" + cookieValue).c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, r->headers);
    r->lastActivity = NowMs();
    return r;
}

// Synchronous requests keep a fresh handle each but share one connection
// cache, so a run of range requests to one server reuses its connection.
std::mutex s_shareLocks[CURL_LOCK_DATA_LAST];

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void*) { s_shareLocks[data].lock(); }
void UnlockShare(CURL*, curl_lock_data data, void*) { s_shareLocks[data].unlock(); }

CURLSH* SharedConnections()
{
    static CURLSH* s_share = [] {
        CURLSH* share = curl_share_init();
        if (share) {
            curl_share_setopt(share, CURLSHOPT_LOCKFUNC, LockShare);
            curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, UnlockShare);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        }
        return share;
    }();
    return s_share;
}

bool RunSynchronous(Request& r, bool block)
{
    if (CURLSH* share = SharedConnections())
        curl_easy_setopt(r.easy, CURLOPT_SHARE, share);
    CURLcode code = curl_easy_perform(r.easy);
    bool ok = false;
    if (code != CURLE_OK) {
        r.Complete(MapError(r, code));
    } else {
        if (!r.responseSeen) {
            long info = 0;
            curl_easy_getinfo(r.easy, CURLINFO_RESPONSE_CODE, &info);
            r.code = int(info);
            r.responseSeen = true;
        }
        if (HandOver(r)) {
            r.Complete(DownloadCallback::STATUS_SUCCESS);
            ok = true;
        }
    }
    if (block)
        r.cb->WaitForever();
    return ok;
}

// The loader thread: plays the part of the main thread's run loop for every
// asynchronous request.
class Loader {
public:
    ~Loader() { Stop(); }

    // False while the loader is stopping: the request is not taken.
    bool Post(Request* r)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping)
            return false;
        if (!m_running) {
            m_multi = curl_multi_init();
            if (!m_multi)
                return false;
            m_running = true;
            m_thread = std::thread([this] { Run(); });
        }
        m_pending.push_back(r);
        curl_multi_wakeup(m_multi);
        return true;
    }

    // Returns once the loader has ended, unless called from one of its own
    // callbacks (it then ends after the current pass) or while another call
    // is already stopping it.
    void Stop()
    {
        std::thread thread;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_running || m_stopping)
                return;
            m_stopping = true;
            curl_multi_wakeup(m_multi);
            thread = std::move(m_thread);
        }
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }

private:
    void Run()
    {
        pthread_setname_np(pthread_self(), "URL Loader");
        std::vector<Request*> active;
        for (;;) {
            std::deque<Request*> incoming;
            bool stopping;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                incoming.swap(m_pending);
                stopping = m_stopping;
            }
            for (Request* r : incoming) {
                if (stopping || curl_multi_add_handle(m_multi, r->easy) != CURLM_OK) {
                    r->Complete(DownloadCallback::STATUS_FAILED);
                    delete r;
                } else {
                    active.push_back(r);
                }
            }
            if (stopping)
                break;
            int running = 0;
            curl_multi_perform(m_multi, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(m_multi, &left)) {
                if (msg->msg != CURLMSG_DONE)
                    continue;
                Request* r = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &r);
                CURLcode result = msg->data.result;
                curl_multi_remove_handle(m_multi, r->easy);
                Finish(*r, result);
                std::erase(active, r);
                delete r;
            }
            // Short polls keep the idle time-outs prompt.
            curl_multi_poll(m_multi, nullptr, 0, active.empty() ? 1000 : 50, nullptr);
        }
        for (Request* r : active) {
            curl_multi_remove_handle(m_multi, r->easy);
            r->Complete(DownloadCallback::STATUS_FAILED);
            delete r;
        }
        // Posting is refused while stopping, so nothing new arrives now.
        std::lock_guard<std::mutex> lock(m_mutex);
        curl_multi_cleanup(m_multi);
        m_multi = nullptr;
        m_running = false;
        m_stopping = false;
    }

    std::mutex m_mutex;
    std::thread m_thread;
    CURLM* m_multi = nullptr;
    std::deque<Request*> m_pending;
    bool m_running = false;
    bool m_stopping = false;
};

Loader& TheLoader()
{
    static Loader loader;
    return loader;
}

std::mutex s_openerMutex;
std::string s_opener;
std::once_flag s_cacheOnce;
std::atomic<bool> s_cacheDisabled{false};

} // namespace

void GlobalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

bool DownloadURL(const char* url, DownloadCallback* callback)
{
    Request* r = BuildRequest(url, callback);
    if (!r)
        return false;
    bool block = callback->ShouldBlock();
    if (!Thread::IsMainThread() && !block) {
        r->async = true;
        if (TheLoader().Post(r))
            return true;
        delete r;
        return false;
    }
    bool ok = RunSynchronous(*r, block);
    delete r;
    return ok;
}

void Shutdown() { TheLoader().Stop(); }

void SetURLOpener(const char* program)
{
    std::lock_guard<std::mutex> lock(s_openerMutex);
    s_opener = program ? program : "";
}

bool LaunchURL(const char* url)
{
    // The opener would show a local file or run a handler of any scheme.
    if (!url || (strncasecmp(url, "http://", 7) != 0 && strncasecmp(url, "https://", 8) != 0))
        return false;
    std::string opener;
    {
        std::lock_guard<std::mutex> lock(s_openerMutex);
        opener = s_opener;
    }
    if (opener.empty()) {
        const char* env = std::getenv("CVN_URL_OPENER");
        opener = env && *env ? env : "xdg-open";
    }
    return Platform::Spawn(opener, {url});
}

void DisableCache()
{
    std::call_once(s_cacheOnce, [] { s_cacheDisabled = true; });
}

bool IsCacheDisabled() { return s_cacheDisabled; }

} // namespace Corvenal::URL
