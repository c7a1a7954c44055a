// URL loading against nginx on loopback, on the synchronous path (main thread,
// or a worker that asks to block) and on the loader thread.
#include "Corvenal/URL/URL.h"
#include "Corvenal/Thread.h"

#include "DripServer.h"
#include "NginxServer.h"
#include "Platform/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sys/inotify.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

using Corvenal::URL::DownloadCallback;
using TestSupport::NginxServer;
using TestSupport::TempFolder;

namespace {

// How a request reaches DownloadURL: from the test's own thread, from a worker whose ShouldBlock
// answers false, or from a worker whose ShouldBlock answers true. Download turns each value into
// that set-up.
enum class Path { MainThread, Loader, BlockingWorker };

// The names become gtest parameter suffixes as well as trace text, so they must be alphanumeric
// and distinct. A new enumerator needs its own case: the default would give it the name
// BlockingWorker, and gtest rejects duplicate test names.
const char* PathName(Path p)
{
    switch (p) {
    case Path::MainThread: return "MainThread";
    case Path::Loader: return "Loader";
    default: return "BlockingWorker";
    }
}

// Records every notification; flags any call after Completed.
class Recorder : public DownloadCallback {
public:
    // Set-up
    std::string verb;
    // Empty strings here and in verb and ifModifiedSince mean not set: the getters then answer
    // null or the base class's verb.
    std::string post;
    const char* postType = nullptr;
    std::string ifModifiedSince;
    // With both left at -1 no Range header goes out, as the Get row's log line shows. Setting only
    // first to 2 sends "bytes=2--1".
    long long first = -1, last = -1;
    const char* cookieName = nullptr;
    const char* cookieValue = nullptr;
    bool wantData = true;
    bool block = false;
    bool refuse = false;
    bool stop = false;
    unsigned timeout = 60000;
    size_t cap = 0; // refuses a piece that would take the body past it

    // Observations
    std::mutex mutex;
    // Completed raises completions under the mutex as its last change, so a thread that returns
    // from WaitCompleted also sees what the callbacks stored before it without a lock. Reading the
    // observations earlier from another thread would be a race.
    std::condition_variable cv;
    // A list rather than one number, so that a code reported twice, or a redirect's 302 reported
    // before the final 200, shows up.
    std::vector<int> httpCodes;
    std::string lastModified;
    // -2 means GetContentLength was never called, which keeps it apart from a reported 0, the
    // length of an empty file.
    long long contentLength = -2;
    bool connected = false;
    std::string body;
    int dataCalls = 0;
    size_t largestPiece = 0;
    int completions = 0;
    // Starts out as success, so it says nothing until completions is above 0.
    Status status = STATUS_SUCCESS;
    bool touchedAfterCompleted = false;
    bool waitedForever = false;
    std::thread::id callbackThread;

    // Completed calls this before it counts itself, so the first completion passes and a second
    // one is flagged. The getters that only describe the request do not call it.
    void Touch()
    {
        if (completions)
            touchedAfterCompleted = true;
    }

    const char* WantIfModifiedSince() override { return ifModifiedSince.empty() ? nullptr : ifModifiedSince.c_str(); }
    bool WantData() override { return wantData; }
    void GetLastModified(const char* v) override { Touch(); lastModified = v; }
    void GetContentLength(long long n) override { Touch(); contentLength = n; }
    void ConnectedOK() override { Touch(); connected = true; }
    void GetHTTPStatusCode(int code) override { Touch(); httpCodes.push_back(code); }
    unsigned GetTimeout() override { return timeout; }
    void GetByteRange(long long& f, long long& l) override { f = first; l = last; }
    bool Stop() override { Touch(); return stop; }
    bool ShouldBlock() override { return block; }
    // True only if exactly one Completed came first, so it checks the order as well as the call.
    // It leaves out Touch because it is expected after completion.
    void WaitForever() override { waitedForever = completions == 1; }
    const char* GetPostData() override { return post.empty() ? nullptr : post.c_str(); }
    const char* GetPostContentType() override { return postType; }
    const char* GetVerb() override { return verb.empty() ? DownloadCallback::GetVerb() : verb.c_str(); }
    void GetCookie(const char*& n, const char*& v) override { n = cookieName; v = cookieValue; }
    // A piece is counted and measured before it can be refused, so dataCalls and largestPiece
    // include the refused one. With a cap of 1048576 and 1040000 bytes held, a piece of 16384
    // would make 1056384, so it is refused and the body stays at 1040000. With refuse set, the
    // piece is kept and then refused.
    bool ReceivedData(const void* data, int length) override
    {
        Touch();
        callbackThread = std::this_thread::get_id();
        ++dataCalls;
        largestPiece = std::max(largestPiece, size_t(length));
        if (cap && body.size() + size_t(length) > cap)
            return false;
        body.append(static_cast<const char*>(data), size_t(length));
        return !refuse;
    }
    // The notification is sent with the lock held, so the waiting test cannot return and destroy
    // this object while notify_all is still using cv.
    void Completed(Status s) override
    {
        Touch();
        std::lock_guard<std::mutex> lock(mutex);
        callbackThread = std::this_thread::get_id();
        status = s;
        ++completions;
        cv.notify_all();
    }
    // The predicate makes this return at once when the request has already completed, so a
    // notification sent before the wait is not lost. False means the seconds ran out.
    bool WaitCompleted(int seconds = 30)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(seconds), [this] { return completions > 0; });
    }
};

// Runs one request on the chosen path and waits for its end.
bool Download(Path path, const std::string& url, Recorder& rec)
{
    bool result = false;
    if (path == Path::MainThread) {
        result = Corvenal::URL::DownloadURL(url.c_str(), &rec);
    } else {
        // Set before the worker starts, because DownloadURL may ask ShouldBlock as soon as it
        // runs. It is what separates the two worker paths.
        rec.block = path == Path::BlockingWorker;
        std::thread t([&] { result = Corvenal::URL::DownloadURL(url.c_str(), &rec); });
        // The join makes result readable here. On the loader path it only means that the request
        // was handed over, so the end still has to be waited for below.
        t.join();
    }
    EXPECT_TRUE(rec.WaitCompleted());
    // Anything late would show up now.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(rec.completions, 1);
    EXPECT_FALSE(rec.touchedAfterCompleted);
    // On the loader path the tests expect true even for a request that fails later; the outcome is
    // then in rec.status alone.
    return result;
}

// Repeats the alphabet, so each byte follows from its offset: offset 1000 holds 'm', since 1000 %
// 26 is 12. That lets a range be compared with a substring of the same pattern.
std::string Bytes(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char('a' + i % 26);
    return s;
}

// One nginx and one folder serve all tests and parameters of the suite. Tests are kept apart by
// clearing the access log, not by a new server, so a test must not kill the server or change the
// files.
class UrlNginx : public ::testing::TestWithParam<Path> {
protected:
    static void SetUpTestSuite()
    {
        Corvenal::Thread::IsMainThread(); // the test runner's thread is the main thread
        // Leaves both pointers null when nginx is missing, so SetUp has to skip before it touches
        // s_server.
        if (!TestSupport::HaveNginx())
            return;
        s_folder = new TempFolder;
        std::string www = *s_folder / "www";
        std::filesystem::create_directories(www + "/deny");
        std::ofstream(www + "/big.bin", std::ios::binary) << Bytes(100000);
        // Six bytes with the newline; the table's expected lengths depend on these file contents.
        std::ofstream(www + "/small.txt") << "hello\n";
        std::ofstream(www + "/a b.txt") << "spaced";
        std::ofstream(www + "/empty.txt");
        std::ofstream(www + "/deny/x.txt") << "x";
        // /post is proxied to /sink on the same server because nginx fills $request_body only when
        // it reads the body for something like proxy_pass; a plain return would log "-". Each such
        // request therefore also logs a /sink line, which LogLine passes over because it matches
        // the whole path.
        s_server = new NginxServer(s_folder->Path(),
                                   "    root " + www + ";\n"
                                   "    location /deny/ { deny all; }\n"
                                   "    location = /redirect { return 302 /small.txt; }\n"
                                   "    location = /status500 { return 500; }\n"
                                   "    location = /status400 { return 400; }\n"
                                   "    location = /post { proxy_pass http://127.0.0.1:$server_port/sink; }\n"
                                   "    location = /sink { return 200 \"sunk\"; }\n");
    }
    static void TearDownTestSuite()
    {
        // The server goes first, since nginx keeps its logs and temporary files in the folder.
        // Deleting null is harmless, which covers the run without nginx.
        delete s_server;
        delete s_folder;
        s_server = nullptr;
        s_folder = nullptr;
    }
    void SetUp() override
    {
        if (!TestSupport::HaveNginx())
            GTEST_SKIP() << "nginx is not installed (" << TestSupport::k_nginx << ")";
        // A fatal failure in SetUp keeps the test body from running, so a server that never came
        // up is reported once, with its own error log.
        ASSERT_TRUE(s_server->Running()) << s_server->ErrorLog();
        s_server->ClearLog();
    }

    static inline TempFolder* s_folder = nullptr;
    static inline NginxServer* s_server = nullptr;
};

struct Case {
    const char* name;
    const char* path;
    // A plain function pointer, so the lambdas in the table cannot capture anything; all they
    // change is the Recorder they are given.
    void (*setup)(Recorder&);
    DownloadCallback::Status status;
    int http;              // the one code reported
    const char* body;      // null: not checked
    long long length;      // Content-Length reported, -2 none
    const char* logLine;   // the access-log line (nullptr: not checked)
};

// The log fields are method, path, Range, Cookie, If-Modified-Since, Content-Type, Expect,
// Accept-Encoding and body, with "-" for an absent one. Thus
// "POST|/post|-|-|-|text/html|-|-|a=1\x0D\x0A" says that a CR LF follows the posted a=1, written
// in nginx's escaped form, and that neither Expect nor Accept-Encoding was sent. For error answers
// the table expects no body and no length, although nginx sends an error page.
const Case k_cases[] = {
    {"Get", "/small.txt", [](Recorder&) {}, DownloadCallback::STATUS_SUCCESS, 200, "hello\n", 6,
     "GET|/small.txt|-|-|-|-|-|-|-"},
    {"Head", "/small.txt", [](Recorder& r) { r.wantData = false; }, DownloadCallback::STATUS_SUCCESS, 200, "", 6,
     "HEAD|/small.txt|-|-|-|-|-|-|-"},
    {"Range", "/big.bin", [](Recorder& r) { r.first = 0; r.last = 99; }, DownloadCallback::STATUS_SUCCESS, 206,
     nullptr, 100, "GET|/big.bin|bytes=0-99|-|-|-|-|-|-"},
    // Sent as it stands; nginx rejects the odd range.
    {"RangeOneSided", "/small.txt", [](Recorder& r) { r.first = 2; }, DownloadCallback::STATUS_FAILED, 416,
     nullptr, -2, "GET|/small.txt|bytes=2--1|-|-|-|-|-|-"},
    {"Cookie", "/small.txt", [](Recorder& r) { r.cookieName = "session"; r.cookieValue = "42"; },
     DownloadCallback::STATUS_SUCCESS, 200, "hello\n", 6, "GET|/small.txt|-|session=42|-|-|-|-|-"},
    {"PostDefaultType", "/post", [](Recorder& r) { r.post = "a=1"; }, DownloadCallback::STATUS_SUCCESS, 200,
     "sunk", 4, "POST|/post|-|-|-|text/html|-|-|a=1\\x0D\\x0A"},
    {"PostOwnType", "/post", [](Recorder& r) { r.post = "{}"; r.postType = "application/json"; },
     DownloadCallback::STATUS_SUCCESS, 200, "sunk", 4, "POST|/post|-|-|-|application/json|-|-|{}\\x0D\\x0A"},
    {"PutVerb", "/post", [](Recorder& r) { r.post = "x"; r.verb = "PUT"; }, DownloadCallback::STATUS_SUCCESS,
     200, "sunk", 4, "PUT|/post|-|-|-|text/html|-|-|x\\x0D\\x0A"},
    {"DeleteVerb", "/post", [](Recorder& r) { r.verb = "DELETE"; }, DownloadCallback::STATUS_SUCCESS, 200, "sunk",
     4, "DELETE|/post|-|-|-|-|-|-|-"},
    {"Redirect", "/redirect", [](Recorder&) {}, DownloadCallback::STATUS_SUCCESS, 200, "hello\n", 6, nullptr},
    {"EmptyBody", "/empty.txt", [](Recorder&) {}, DownloadCallback::STATUS_SUCCESS, 200, "", 0, nullptr},
    {"Escaped", "/a b.txt", [](Recorder&) {}, DownloadCallback::STATUS_SUCCESS, 200, "spaced", 6, nullptr},
    {"PercentKept", "/a%20b.txt", [](Recorder&) {}, DownloadCallback::STATUS_SUCCESS, 200, "spaced", 6, nullptr},
    {"NotFound", "/missing.txt", [](Recorder&) {}, DownloadCallback::STATUS_NOT_FOUND, 404, "", -2, nullptr},
    {"Forbidden", "/deny/x.txt", [](Recorder&) {}, DownloadCallback::STATUS_FORBIDDEN, 403, "", -2, nullptr},
    {"BadRequest", "/status400", [](Recorder&) {}, DownloadCallback::STATUS_BAD_REQUEST, 400, "", -2, nullptr},
    {"ServerError", "/status500", [](Recorder&) {}, DownloadCallback::STATUS_FAILED, 500, "", -2, nullptr},
    {"Refused", "/small.txt", [](Recorder& r) { r.refuse = true; }, DownloadCallback::STATUS_RECEIVE_REFUSED, 200,
     nullptr, 6, nullptr},
};

TEST_P(UrlNginx, CallbackTable)
{
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.name);
        // Several rows ask for /small.txt and LogLine takes the last match it finds, so an earlier
        // row's line could be taken for this one if nginx had not yet written the new line.
        s_server->ClearLog();
        Recorder rec;
        c.setup(rec);
        bool ok = Download(GetParam(), s_server->Url(c.path), rec);
        EXPECT_EQ(rec.status, c.status);
        // A synchronous request returns its outcome, while the loader returns true for having
        // taken the request, even in the rows that fail.
        EXPECT_EQ(ok, c.status == DownloadCallback::STATUS_SUCCESS || GetParam() == Path::Loader);
        // Fatal because the next line reads element 0. It also ends the loop, so the rows after a
        // failing one are not run.
        ASSERT_EQ(rec.httpCodes.size(), 1u);
        EXPECT_EQ(rec.httpCodes[0], c.http);
        // Integer division picks out the 2xx codes: 206 / 100 is 2, 416 / 100 is 4. A body refused
        // by the callback still counts as connected, since its code was 200.
        EXPECT_EQ(rec.connected, c.http / 100 == 2);
        EXPECT_EQ(rec.contentLength, c.length);
        if (c.body) {
            EXPECT_EQ(rec.body, c.body);
        }
        if (c.logLine) {
            EXPECT_EQ(s_server->LogLine(std::string(c.path)), c.logLine);
        }
        EXPECT_EQ(rec.waitedForever, GetParam() == Path::BlockingWorker);
        if (GetParam() == Path::Loader) {
            // Shows that the callbacks did not run on the test's thread; it does not tell the
            // loader's thread from the worker that posted the request.
            EXPECT_NE(rec.callbackThread, std::this_thread::get_id());
        }
    }
}

TEST_P(UrlNginx, RangeBodyMatchesFile)
{
    Recorder rec;
    // Both ends are inclusive, so 1000 to 1999 is 1000 bytes, the same as substr(1000, 1000).
    rec.first = 1000;
    rec.last = 1999;
    ASSERT_TRUE(Download(GetParam(), s_server->Url("/big.bin"), rec) || GetParam() == Path::Loader);
    EXPECT_EQ(rec.status, DownloadCallback::STATUS_SUCCESS);
    EXPECT_EQ(rec.body, Bytes(100000).substr(1000, 1000));
}

TEST_P(UrlNginx, IfModifiedSinceGivesNotModified)
{
    Recorder first;
    Download(GetParam(), s_server->Url("/small.txt"), first);
    // An empty date would make WantIfModifiedSince answer null, and the second request would be an
    // ordinary GET that proves nothing about 304.
    ASSERT_FALSE(first.lastModified.empty());

    s_server->ClearLog();
    Recorder again;
    // The server's own date is sent back unchanged, because nginx by default answers 304 only when
    // the date equals the file's.
    again.ifModifiedSince = first.lastModified;
    // On the synchronous paths a 304 counts as not successful, so DownloadURL returns false; the
    // loader's true is let through.
    EXPECT_FALSE(Download(GetParam(), s_server->Url("/small.txt"), again) && GetParam() != Path::Loader);
    EXPECT_EQ(again.status, DownloadCallback::STATUS_NOT_MODIFIED);
    EXPECT_EQ(again.httpCodes, std::vector<int>{304});
    EXPECT_EQ(s_server->LogLine("/small.txt"), "GET|/small.txt|-|-|" + first.lastModified + "|-|-|-|-");
}

TEST_P(UrlNginx, BodyArrivesWhole)
{
    Recorder rec;
    Download(GetParam(), s_server->Url("/big.bin"), rec);
    EXPECT_EQ(rec.status, DownloadCallback::STATUS_SUCCESS);
    EXPECT_EQ(rec.body, Bytes(100000));
    EXPECT_EQ(rec.contentLength, 100000);
    if (GetParam() != Path::Loader) {
        EXPECT_EQ(rec.dataCalls, 1); // the synchronous path hands over the whole body at once
    }
}

// The third argument names each instance after its path, giving names such as
// Paths/UrlNginx.CallbackTable/Loader instead of a bare index.
INSTANTIATE_TEST_SUITE_P(Paths, UrlNginx, ::testing::Values(Path::MainThread, Path::Loader, Path::BlockingWorker),
                         [](const auto& info) { return std::string(PathName(info.param)); });

// The loader asks Stop after each piece; stop wins over refusal.
TEST(UrlLoader, StopWinsOverRefusal)
{
    if (!TestSupport::HaveNginx())
        GTEST_SKIP() << "nginx is not installed";
    // Declared before the server so that it is destroyed after it, once nginx no longer writes
    // into the folder.
    TempFolder dir;
    std::filesystem::create_directories(dir / "www");
    std::ofstream(dir / "www/f.txt") << "data";
    NginxServer server(dir.Path(), "    root " + (dir / "www") + ";\n");
    ASSERT_TRUE(server.Running()) << server.ErrorLog();
    // With refuse false only Stop ends the transfer; with refuse true both apply to the same
    // piece, and the status must still be STOPPED. One data call in each round shows that Stop,
    // true from the start, did not end the request before its first piece.
    for (bool refuse : {false, true}) {
        Recorder rec;
        rec.refuse = refuse;
        rec.stop = true;
        Download(Path::Loader, server.Url("/f.txt"), rec);
        EXPECT_EQ(rec.status, DownloadCallback::STATUS_STOPPED);
        EXPECT_EQ(rec.dataCalls, 1);
    }
}

// A listener that takes connections and never answers; a server that cuts its body short.
class RawServer {
public:
    // Without answer no thread runs and accept is never called. The kernel still completes the
    // handshake for a listening socket, so the client connects and sends, then waits for a reply
    // that does not come. With answer one connection is served.
    explicit RawServer(std::string reply = {}, bool answer = false) : m_reply(std::move(reply))
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the address is still 0, so the kernel picks a free one, and getsockname
        // below is what reveals it.
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(m_fd, 8);
        socklen_t len = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        if (answer)
            m_thread = std::thread([this] { Serve(); });
    }
    ~RawServer()
    {
        // Wakes a Serve that is still blocked in accept; on Linux closing the descriptor alone
        // would not, and the join would hang when no client ever came.
        shutdown(m_fd, SHUT_RDWR);
        close(m_fd);
        if (m_thread.joinable())
            m_thread.join();
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/x"; }

private:
    // Reads before it closes, because closing a socket with unread input makes TCP send a reset,
    // which can cost the client the reply. The close right after the reply is what cuts a body
    // short.
    void Serve()
    {
        int c = accept(m_fd, nullptr, nullptr);
        if (c < 0)
            return;
        char buf[4096];
        (void)!recv(c, buf, sizeof buf, 0);
        (void)!send(c, m_reply.data(), m_reply.size(), MSG_NOSIGNAL);
        close(c);
    }

    int m_fd = -1;
    int m_port = 0;
    std::string m_reply;
    std::thread m_thread;
};

// Answers every connection with a header block and then body bytes until it
// has sent `total` of them or the client has gone; counts what it sent.
class StreamingServer {
public:
    // total is the number of body bytes to send and is independent of any length in head, so a
    // reply can announce more than it will deliver.
    StreamingServer(std::string head, unsigned long long total) : m_head(std::move(head)), m_total(total)
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(m_fd, 8);
        socklen_t len = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~StreamingServer()
    {
        shutdown(m_fd, SHUT_RDWR);
        close(m_fd);
        m_thread.join();
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/big"; }
    // Waits until the connection has ended.
    unsigned long long Sent()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, std::chrono::minutes(1), [this] { return m_ended; });
        return m_sent;
    }

private:
    // Serves a single connection, so each request needs its own server.
    void Serve()
    {
        int c = accept(m_fd, nullptr, nullptr);
        if (c < 0)
            return;
        char buf[4096];
        (void)!recv(c, buf, sizeof buf, 0);
        (void)!send(c, m_head.data(), m_head.size(), MSG_NOSIGNAL);
        std::string chunk(64 * 1024, 'x');
        unsigned long long sent = 0;
        while (sent < m_total) {
            // The last piece is trimmed to what is left, and send may take less than it is
            // offered, so only the returned count is added. MSG_NOSIGNAL turns a client that has
            // gone into an error that ends the loop rather than a SIGPIPE that kills the test
            // process.
            ssize_t n = send(c, chunk.data(), size_t(std::min<unsigned long long>(chunk.size(), m_total - sent)),
                             MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += size_t(n);
        }
        close(c);
        // The count is published only after the connection is closed, so Sent never returns a
        // number that is still growing. It counts bytes the kernel accepted, which can be more
        // than the client read.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sent = sent;
        m_ended = true;
        m_cv.notify_all();
    }

    std::string m_head;
    unsigned long long m_total;
    int m_fd = -1;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    unsigned long long m_sent = 0;
    bool m_ended = false;
};

// A body far beyond what the callback takes is refused while it arrives: the
// transfer stops soon after the cap, and no piece handed over (the loader's
// own buffer) grows with the reply or with the length it announces.
TEST(UrlLoader, RefusalEndsAnOversizedBodyWhileItArrives)
{
    Corvenal::Thread::IsMainThread();
    constexpr unsigned long long k_reply = 100ull << 20;
    constexpr size_t k_cap = 1u << 20;
    // The three ways a length can mislead: the true 100 MiB, 1 TiB announced for a reply of 100
    // MiB, and none at all, where only the close marks the end.
    const struct {
        const char* name;
        std::string head;
    } replies[] = {
        {"Announced", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(k_reply) + "\r\n\r\n"},
        {"HugeLength", "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n"},
        {"NoLength", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
    };
    for (Path p : {Path::MainThread, Path::BlockingWorker, Path::Loader}) {
        for (const auto& reply : replies) {
            SCOPED_TRACE(std::string(PathName(p)) + " " + reply.name);
            StreamingServer server(reply.head, k_reply);
            Recorder rec;
            rec.cap = k_cap;
            EXPECT_EQ(Download(p, server.Url(), rec), p == Path::Loader);
            EXPECT_EQ(rec.status, DownloadCallback::STATUS_RECEIVE_REFUSED);
            EXPECT_LE(rec.body.size(), k_cap);
            // Recorder keeps its body within the cap by itself, so this is the check on the
            // loader: largestPiece includes the refused piece, and a buffer that grew with the
            // reply would exceed 2 MiB.
            EXPECT_LE(rec.largestPiece, 2 * k_cap);
            // The cap and what the sockets buffer, not the reply.
            EXPECT_LT(server.Sent(), 32ull << 20);
        }
    }
}

TEST(UrlLoader, SilentServerTimesOutOnBothPaths)
{
    Corvenal::Thread::IsMainThread();
    for (Path p : {Path::MainThread, Path::Loader}) {
        SCOPED_TRACE(PathName(p));
        RawServer silent;
        Recorder rec;
        // Short enough to run out well inside the 30 seconds that Download waits.
        rec.timeout = 300;
        EXPECT_EQ(Download(p, silent.Url(), rec), p == Path::Loader);
        EXPECT_EQ(rec.status, DownloadCallback::STATUS_TIMEOUT);
        EXPECT_TRUE(rec.httpCodes.empty());
    }
}

TEST(UrlLoader, BodyCutShortIsNoConnection)
{
    Corvenal::Thread::IsMainThread();
    for (Path p : {Path::MainThread, Path::Loader}) {
        SCOPED_TRACE(PathName(p));
        // Announces 1000 bytes and closes after 10, so the end of the connection cannot be taken
        // for the end of the body.
        RawServer cut("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789", true);
        Recorder rec;
        Download(p, cut.Url(), rec);
        EXPECT_EQ(rec.status, DownloadCallback::STATUS_NO_CONNECTION);
        // The loader passes on the code and the pieces as they arrive, so the callback has already
        // seen them when the failure is found.
        if (p == Path::Loader) {
            EXPECT_EQ(rec.httpCodes, std::vector<int>{200});
            EXPECT_EQ(rec.body, "0123456789");
        } else {
            EXPECT_TRUE(rec.body.empty()); // nothing is handed over from a failed request
        }
    }
}

TEST(UrlLoader, InterimResponsesAreSkipped)
{
    Corvenal::Thread::IsMainThread();
    // Both header blocks arrive in one reply, so the loader has to go on to the second after the
    // first. The recorded code and length must come from the 200 alone.
    RawServer server("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true);
    Recorder rec;
    Download(Path::Loader, server.Url(), rec);
    EXPECT_EQ(rec.status, DownloadCallback::STATUS_SUCCESS);
    EXPECT_EQ(rec.httpCodes, std::vector<int>{200});
    EXPECT_EQ(rec.contentLength, 2);
}

TEST(UrlLoader, LargeContentLengthIsNotTruncated)
{
    Corvenal::Thread::IsMainThread();
    // 6000000000 does not fit in 32 bits, where it would come out as 1705032704. Only two body
    // bytes follow, which is why the request ends as NO_CONNECTION.
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 6000000000\r\n\r\nab", true);
    Recorder rec;
    Download(Path::Loader, server.Url(), rec);
    EXPECT_EQ(rec.contentLength, 6000000000LL);
    EXPECT_EQ(rec.status, DownloadCallback::STATUS_NO_CONNECTION);
}

// The low-speed time, shortened for one test and restored after it.
class LowSpeedTime {
public:
    // Null removes the variable, so the loader's built-in time applies. Two of these must not
    // overlap, since the end of either removes the variable for both.
    explicit LowSpeedTime(const char* seconds)
    {
        if (seconds)
            setenv("CVN_URL_LOW_SPEED_TIME", seconds, 1);
        else
            unsetenv("CVN_URL_LOW_SPEED_TIME");
    }
    ~LowSpeedTime() { unsetenv("CVN_URL_LOW_SPEED_TIME"); }
};

// One request to a drip server on the chosen path, waited for far longer than
// the server holds a connection.
void DownloadFromDrip(Path p, const std::string& url, Recorder& rec)
{
    // Download's 30 second wait would fail before the drip server's one minute limit, so this
    // waits 180 seconds and lets GaveUp tell who ended the connection. rec.block is not set here,
    // so any path but MainThread goes to the loader. The ASSERT leaves only this function; the
    // caller carries on.
    if (p == Path::MainThread) {
        Corvenal::URL::DownloadURL(url.c_str(), &rec);
    } else {
        std::thread t([&] { Corvenal::URL::DownloadURL(url.c_str(), &rec); });
        t.join();
    }
    ASSERT_TRUE(rec.WaitCompleted(180));
    EXPECT_EQ(rec.completions, 1);
}

// A peer that drips (whatever its answer announces) ends the request as a
// time-out does, however long the idle time-out; one that moves slowly but
// steadily is read to its end.
TEST(UrlLoader, LowSpeedEndsDripsButNotSlowTransfers)
{
    Corvenal::Thread::IsMainThread();
    LowSpeedTime shortened("1");
    const std::string slow = Bytes(16000);
    // The plans list head, body, step, interval, endless and holdOpen. The drips send 1 byte every
    // 100 ms, 10 bytes a second. The slow one sends 400 bytes every 100 ms, so its 16000 bytes
    // take 40 pieces and about 4 seconds, well past the shortened time of 1 second, and must still
    // succeed.
    const struct {
        const char* name;
        TestSupport::DripPlan plan;
        DownloadCallback::Status status;
    } cases[] = {
        {"endless drip", {"HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n", "x", 1, 100, true, false},
         DownloadCallback::STATUS_TIMEOUT},
        {"endless drip without a length", {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", "x", 1, 100, true, false},
         DownloadCallback::STATUS_TIMEOUT},
        {"short and held open", {"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n", Bytes(100), 100, 100, false, true},
         DownloadCallback::STATUS_TIMEOUT},
        {"slow but moving", {"HTTP/1.1 200 OK\r\nContent-Length: 16000\r\n\r\n", slow, 400, 100, false, false},
         DownloadCallback::STATUS_SUCCESS},
    };
    for (Path p : {Path::MainThread, Path::Loader}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(PathName(p)) + " " + c.name);
            TestSupport::DripServer server(c.plan);
            Recorder rec;
            DownloadFromDrip(p, server.Url(), rec);
            EXPECT_EQ(rec.status, c.status);
            // Has to come before GaveUp: the server sets that flag before it records the
            // connection as ended, so the flag is final once Ended returns an entry.
            std::vector<std::size_t> ended = server.Ended(1);
            ASSERT_EQ(ended.size(), 1u);
            EXPECT_FALSE(server.GaveUp()) << "the client held the connection until the server gave up";
            // At 10 bytes a second a drip needs 100 seconds for 1000 bytes, more than the server's
            // minute, and the held-open reply has only 100 bytes to give.
            if (c.status == DownloadCallback::STATUS_SUCCESS)
                EXPECT_EQ(rec.body, slow);
            else
                EXPECT_LT(rec.body.size(), 1000u);
        }
    }
}

// Once with the real low-speed time, on the loader.
TEST(UrlLoader, RealLowSpeedTimeEndsADrip)
{
    Corvenal::Thread::IsMainThread();
    LowSpeedTime real(nullptr);
    // Five bytes a second. The built-in low-speed time has to end this within the minute after
    // which the server gives up.
    TestSupport::DripServer server({"HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n", "x", 1, 200, true, false});
    Recorder rec;
    DownloadFromDrip(Path::Loader, server.Url(), rec);
    EXPECT_EQ(rec.status, DownloadCallback::STATUS_TIMEOUT);
    ASSERT_EQ(server.Ended(1).size(), 1u);
    EXPECT_FALSE(server.GaveUp());
}

TEST(UrlLoader, ConnectionFailures)
{
    Corvenal::Thread::IsMainThread();
    TestSupport::ClosedPort closed;
    // The loader tells the two failures apart, while the synchronous path reports NO_CONNECTION
    // for both. The .invalid domain is reserved and does not resolve.
    struct {
        std::string url;
        DownloadCallback::Status async, sync;
    } cases[] = {
        {closed.Url("/"), DownloadCallback::STATUS_FAILED,
         DownloadCallback::STATUS_NO_CONNECTION},
        {"http://no-such-host.invalid/", DownloadCallback::STATUS_HOST_NOT_FOUND,
         DownloadCallback::STATUS_NO_CONNECTION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        Recorder a, s;
        EXPECT_TRUE(Download(Path::Loader, c.url, a));
        EXPECT_EQ(a.status, c.async);
        EXPECT_FALSE(Download(Path::MainThread, c.url, s));
        EXPECT_EQ(s.status, c.sync);
    }
}

// Only http and https are fetched: any other scheme ends as an address that
// cannot be reached does (a closed port), and a local file is never opened.
TEST(UrlLoader, OtherSchemesFailAsUnreachableWithoutOpeningAnything)
{
    Corvenal::Thread::IsMainThread();
    TempFolder dir;
    std::string file = dir / "secret.txt";
    std::ofstream(file) << "local";
    // Non-blocking, so that the final read fails at once when there are no events instead of
    // waiting for one.
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Added after the file is written and closed, so the test's own opening is not recorded.
    ASSERT_GE(inotify_add_watch(watch, file.c_str(), IN_OPEN | IN_ACCESS), 0);
    TestSupport::ClosedPort closed;
    const std::string urls[] = {"file://" + file, "FILE://" + file, "ftp://127.0.0.1:" + std::to_string(closed.Port()) + "/",
                                "dict://127.0.0.1:" + std::to_string(closed.Port()) + "/x", "gopher://127.0.0.1/"};
    for (Path p : {Path::MainThread, Path::BlockingWorker, Path::Loader}) {
        // Fetched anew for each path because the status of a closed port differs: FAILED on the
        // loader, NO_CONNECTION on the synchronous path.
        Recorder unreachable;
        Download(p, closed.Url("/"), unreachable);
        for (const std::string& url : urls) {
            SCOPED_TRACE(std::string(PathName(p)) + " " + url);
            Recorder rec;
            EXPECT_EQ(Download(p, url, rec), p == Path::Loader);
            EXPECT_EQ(rec.status, unreachable.status);
            EXPECT_TRUE(rec.httpCodes.empty());
            EXPECT_TRUE(rec.body.empty());
        }
    }
    char events[4096];
    EXPECT_LT(read(watch, events, sizeof events), 0) << "the local file was opened";
    close(watch);
}

TEST(UrlLoader, UnformedUrlGivesFalseWithoutCompleted)
{
    // An empty address, a null one and an unclosed IPv6 bracket are turned down by the return
    // value alone, so a caller must not wait for Completed after false.
    Recorder rec;
    EXPECT_FALSE(Corvenal::URL::DownloadURL("", &rec));
    EXPECT_FALSE(Corvenal::URL::DownloadURL(nullptr, &rec));
    EXPECT_FALSE(Corvenal::URL::DownloadURL("http://[::1", &rec));
    EXPECT_EQ(rec.completions, 0);
}

TEST(UrlLoader, ShutdownAnswersOpenRequests)
{
    Corvenal::Thread::IsMainThread();
    RawServer silent;
    Recorder rec;
    std::thread t([&] { EXPECT_TRUE(Corvenal::URL::DownloadURL(silent.Url().c_str(), &rec)); });
    t.join();
    // Gives the loader time to have the request open. The Recorder's 60000 time-out is far off and
    // the server stays silent, so the completion that follows comes from Shutdown.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rec.completions, 0);
    Corvenal::URL::Shutdown();
    ASSERT_TRUE(rec.WaitCompleted(1));
    EXPECT_EQ(rec.status, DownloadCallback::STATUS_FAILED);
    EXPECT_EQ(rec.completions, 1);
}

// Shutdown from one of the loader's own callbacks; the next request starts it again.
TEST(UrlLoader, ShutdownFromACallbackThenRestart)
{
    Corvenal::Thread::IsMainThread();
    // Shutdown is called before the completion is recorded, so the test goes on only after it has
    // returned. Here it runs on the loader's own thread, so it cannot wait for that thread to end.
    struct Stopping : Recorder {
        void Completed(Status s) override
        {
            Corvenal::URL::Shutdown();
            Recorder::Completed(s);
        }
    };
    TestSupport::ClosedPort closed;
    std::string url = closed.Url("/");
    Stopping first;
    Download(Path::Loader, url, first);
    EXPECT_EQ(first.status, DownloadCallback::STATUS_FAILED);

    bool posted = false;
    // One Recorder serves all attempts, which works because an attempt that returns false is
    // expected to leave it without a Completed.
    Recorder second;
    for (int i = 0; i < 100 && !posted; ++i) { // refused while the old loader winds down
        std::thread t([&] { posted = Corvenal::URL::DownloadURL(url.c_str(), &second); });
        t.join();
        if (!posted)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(posted);
    ASSERT_TRUE(second.WaitCompleted());
    EXPECT_EQ(second.status, DownloadCallback::STATUS_FAILED);
}

TEST(UrlLaunch, OpenerGetsTheUrlAsOneArgument)
{
    TempFolder dir;
    std::string script = dir / "opener.sh";
    std::string out = dir / "args.txt";
    // Each argument is written in brackets on a line of its own, so an address split at the space
    // or run through a shell at the semicolon would not give the one expected line.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\" >> '" << out << "'; done\n";
    chmod(script.c_str(), 0755);
    Corvenal::URL::SetURLOpener(script.c_str());
    EXPECT_TRUE(Corvenal::URL::LaunchURL("http://example.test/a b;rm -rf x"));
    EXPECT_FALSE(Corvenal::URL::LaunchURL(""));
    // The opener is a process-wide setting, so it is put back before the folder with the script
    // goes away.
    Corvenal::URL::SetURLOpener(nullptr);
    std::string got;
    // The script may still be running when LaunchURL returns, so its output is polled for up to 2
    // seconds.
    for (int i = 0; i < 200 && got.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        got = TestSupport::ReadFile(out);
    }
    EXPECT_EQ(got, "[http://example.test/a b;rm -rf x]\n");
}

TEST(UrlLaunch, OnlyHttpAddressesReachTheOpener)
{
    TempFolder dir;
    std::string script = dir / "opener.sh";
    std::string out = dir / "args.txt";
    std::ofstream(script) << "#!/bin/sh\nprintf '[%s]\\n' \"$1\" >> '" << out << "'\n";
    chmod(script.c_str(), 0755);
    Corvenal::URL::SetURLOpener(script.c_str());
    // Besides foreign schemes these include a would-be option, a bare path, a scheme that merely
    // begins with http and an address with one slash missing, so a loose prefix test would let
    // some through.
    for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "--help", "/etc/passwd", "ftp://host/x",
                                "httpx://host/", "http:/host"})
        EXPECT_FALSE(Corvenal::URL::LaunchURL(refused)) << refused;
    // Launched last and through the same appending script, so a refused address that had run would
    // leave an extra line. The capitals must be accepted and passed on unchanged.
    EXPECT_TRUE(Corvenal::URL::LaunchURL("HTTPS://example.test/help"));
    Corvenal::URL::SetURLOpener(nullptr);
    std::string got;
    for (int i = 0; i < 6000 && got.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        got = TestSupport::ReadFile(out);
    }
    EXPECT_EQ(got, "[HTTPS://example.test/help]\n"); // the refused ones never ran it
}

TEST(UrlLaunch, DisableCacheIsIdempotent)
{
    // Calls it from two threads that may overlap, and joins before the check so that both calls
    // are over.
    std::thread a([] { Corvenal::URL::DisableCache(); });
    Corvenal::URL::DisableCache();
    a.join();
    EXPECT_TRUE(Corvenal::URL::IsCacheDisabled());
}

} // namespace
