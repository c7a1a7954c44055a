// The system's one HTTP client. A caller describes a request by overriding the
// queries of a DownloadCallback, hands it to DownloadURL and receives the body
// through ReceivedData and the outcome, once, through Completed.
//
// A call from the main thread, or one whose ShouldBlock() is true, runs
// synchronously on the calling thread: a body shorter than 1 MiB reaches
// ReceivedData whole, in one call, after the transfer; a longer one arrives in
// pieces of 1 MiB or a little more while it is received, so that a refusal
// ends the transfer (and a failure may then follow pieces already handed over). Any other call is handed to the URL loader thread:
// ReceivedData and Completed then run there, one request at a time, and
// Completed is the last touch of the callback.
//
// Only http and https addresses are fetched or opened; any other scheme fails
// as an address that cannot be reached does.
#pragma once

namespace Corvenal::URL {

class DownloadCallback {
public:
    enum Status {
        STATUS_SUCCESS = 0,
        STATUS_FAILED = 1,
        STATUS_TIMEOUT = 2,
        STATUS_NOT_FOUND = 3,
        STATUS_NOT_MODIFIED = 4,
        STATUS_RECEIVE_REFUSED = 5,
        STATUS_FORBIDDEN = 6,
        STATUS_HOST_NOT_FOUND = 7,
        STATUS_NO_CONNECTION = 8,
        STATUS_STOPPED = 9,
        STATUS_BAD_REQUEST = 10,
    };

    virtual ~DownloadCallback() = default;

    // Null: no "If-Modified-Since" header.
    virtual const char* WantIfModifiedSince() { return nullptr; }
    virtual bool WantData() { return true; }
    // Facts of a 2xx response.
    virtual void GetLastModified(const char* /*value*/) {}
    virtual void GetContentLength(long long /*length*/) {}
    virtual void ConnectedOK() {}
    // The final response's status, -1 when it was not an HTTP response.
    virtual void GetHTTPStatusCode(int /*code*/) {}
    // Milliseconds without progress after which the request times out.
    virtual unsigned GetTimeout() { return 60000; }
    // First and last byte, inclusive; (-1, -1) sends no range.
    virtual void GetByteRange(long long& first, long long& last)
    {
        first = -1;
        last = -1;
    }
    // Asked after each piece of body on the loader thread; true ends the request.
    virtual bool Stop() { return false; }
    virtual bool ShouldBlock() { return false; }
    // Called after a synchronous request when ShouldBlock() was true.
    virtual void WaitForever() {}
    virtual const char* GetPostData() { return nullptr; }
    virtual const char* GetPostContentType() { return nullptr; }
    virtual const char* GetVerb();
    virtual bool BypassProxy() { return false; }
    virtual void GetCookie(const char*& name, const char*& value)
    {
        name = nullptr;
        value = nullptr;
    }
    virtual bool NoCookies() { return false; }
    // False refuses the body.
    virtual bool ReceivedData(const void* data, int length) = 0;
    virtual void Completed(Status status) = 0;
};

// Synchronous: true only when the body was received and accepted. Asynchronous:
// true once the request is queued. False without Completed when the URL or the
// request cannot be formed.
bool DownloadURL(const char* url, DownloadCallback* callback);

// Opens the URL with the opener program ($CVN_URL_OPENER, default "xdg-open"),
// the URL being its one argument. True when the program was started; false
// for anything but an http or https address.
bool LaunchURL(const char* url);
// A test may name another opener; an empty text returns to the default.
void SetURLOpener(const char* program);

// Responses are never cached here; the call only marks the cache as off.
void DisableCache();
bool IsCacheDisabled();

// libcurl's process-wide set-up, done once; every user of libcurl calls this
// before its first handle.
void GlobalInit();

// Stops the loader thread; every open asynchronous request is answered with
// Completed(STATUS_FAILED). A later asynchronous request starts it again.
void Shutdown();

} // namespace Corvenal::URL
