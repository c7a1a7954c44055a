/*
 * Wraps IPv4 TCP sockets: making, connecting, listening, waiting and resolving names. Calls report
 * failure by return value; those that go through Fail also store a layer code in one process-wide
 * variable, while the system's own reason stays in errno. Connecting by name runs through Resolve,
 * NewTCPSocket, the blocking mode and connect. A non-blocking connect usually returns false with
 * k_errInProgress and an open socket, which the caller then waits on with Select and checks with
 * ConnectSuccess.
 */
#include "Corvenal/Socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Shared by all threads, unlike errno, and not reset on success, so it means something only right
// after a call that failed.
std::atomic<int> s_internalError{0};
std::atomic<System_Socket::LookupFn> s_lookup{nullptr};

// Linux has no per-socket switch for broken-pipe signals: unless the program
// handles the signal itself, it is ignored for the whole process, so a write
// to a closed peer fails with EPIPE instead of ending the program.
void IgnoreBrokenPipe()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction old {};
        // sa_handler may share storage with the three-argument handler, so it counts only when
        // SA_SIGINFO is clear. A handler the program installed earlier is kept.
        if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL && !(old.sa_flags & SA_SIGINFO))
            signal(SIGPIPE, SIG_IGN);
    });
}

bool Fail(int code)
{
    s_internalError.store(code, std::memory_order_relaxed);
    return false;
}

// CloseSocket preserves errno, so the system's reason for the failure can still be read after the
// socket is gone.
bool FailClosing(int& sock, int code)
{
    Corvenal::Socket::CloseSocket(sock);
    return Fail(code);
}

// A size of -1 keeps the system's default and 0 asks for 16384 bytes.
bool SetBufferSize(int sock, int option, int size)
{
    if (size == -1)
        return true;
    if (size == 0)
        size = 16384;
    int current = 0;
    socklen_t len = sizeof current;
    if (getsockopt(sock, SOL_SOCKET, option, &current, &len) == 0 && current == size)
        return true;
    return setsockopt(sock, SOL_SOCKET, option, &size, sizeof size) == 0;
}

bool SystemLookup(const char* host, in_addr* out, int* count)
{
    addrinfo hints {};
    hints.ai_family = AF_INET;
    // Without a socket type, getaddrinfo may list the same address once for each type and use up
    // the room in out.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res)
        return false;
    int n = 0;
    for (addrinfo* ai = res; ai && n < *count; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addr)
            out[n++] = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    }
    freeaddrinfo(res);
    *count = n;
    return n > 0;
}

// The layer's own generator, so that shuffling addresses leaves the
// process-wide rand() sequence of other code alone.
std::mutex s_randMutex;
// Callers must hold s_randMutex, as rand_range does, because drawing a number changes the
// generator's state.
std::minstd_rand& Generator()
{
    static std::minstd_rand gen(std::random_device{}());
    return gen;
}

// Rounds up so that a short wait does not become a busy poll: 1 microsecond gives 1 ms, 1500 give
// 2 ms, and 0 stays 0. Negative values wait without limit, and long ones are capped at what an int
// holds.
int TimeoutMs(long long us)
{
    if (us < 0)
        return -1;
    long long ms = (us + 999) / 1000;
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

// select()'s notion of ready: readable covers end of file and errors,
// writable covers errors.
constexpr short k_readReady = POLLIN | POLLHUP | POLLERR;
// poll reports POLLHUP and POLLERR even where only POLLIN or POLLOUT was requested.
constexpr short k_writeReady = POLLOUT | POLLERR;

int PollRetrying(std::vector<pollfd>& fds, long long timeoutUs)
{
    int rc;
    do {
        rc = ::poll(fds.data(), fds.size(), TimeoutMs(timeoutUs));
    } while (rc < 0 && errno == EINTR);
    if (rc > 0) {
        // poll counts a closed descriptor as a ready entry and succeeds. This turns it into a
        // failure with EBADF, as select() would report it.
        for (const auto& p : fds) {
            if (p.revents & POLLNVAL) {
                errno = EBADF;
                return -1;
            }
        }
    }
    return rc;
}

} // namespace

namespace Corvenal::Socket {

bool Startup()
{
    IgnoreBrokenPipe();
    return true;
}

bool Shutdown() { return true; }

// Buffer sizes are set here, before connect or listen, because TCP settles its window scaling
// during the handshake. On failure sock is -1 and nothing is left to close.
bool NewTCPSocket(int& sock, int sendBuffer, int receiveBuffer)
{
    IgnoreBrokenPipe();
    sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        sock = -1;
        return Fail(k_errCreate);
    }
    if (!SetBufferSize(sock, SO_SNDBUF, sendBuffer) || !SetBufferSize(sock, SO_RCVBUF, receiveBuffer))
        return FailClosing(sock, k_errCreate);
    return true;
}

bool SetBlocking(int sock)
{
    int flags = fcntl(sock, F_GETFL, 0);
    if (flags < 0 || fcntl(sock, F_SETFL, flags & ~O_NONBLOCK) < 0)
        return Fail(k_errBlocking);
    return true;
}

bool SetNonblocking(int sock)
{
    int flags = fcntl(sock, F_GETFL, 0);
    if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0)
        return Fail(k_errNonblocking);
    return true;
}

// The descriptor comes by value, so after k_errConnect it is closed while the caller's variable
// still holds the old number. After k_errInProgress it stays open and the attempt goes on.
bool ConnectTCP(int sock, sockaddr_in& addr)
{
    if (::connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
        return true;
    if (GetLastError(k_contextConnect) == k_errInProgress)
        return Fail(k_errInProgress);
    int copy = sock;
    return FailClosing(copy, k_errConnect);
}

bool ConnectTCP(sockaddr_in& addr, int& sock, int sendBuffer, int receiveBuffer, bool blocking)
{
    addr.sin_family = AF_INET;
    if (!NewTCPSocket(sock, sendBuffer, receiveBuffer))
        return false;
    if (!(blocking ? SetBlocking(sock) : SetNonblocking(sock))) {
        int code = GetLastInternalError();
        return FailClosing(sock, code);
    }
    if (ConnectTCP(sock, addr))
        return true;
    // The other failure that can arrive here is k_errInProgress, where sock must survive so that
    // the caller can wait for it.
    if (GetLastInternalError() == k_errConnect)
        sock = -1; // already closed
    return false;
}

bool ConnectTCP(const char* host, unsigned short port, int& sock, int sendBuffer, int receiveBuffer, bool blocking)
{
    sockaddr_in addr {};
    if (!Resolve(host, addr)) {
        // No socket was made yet; whatever the caller left in sock is not ours.
        sock = -1;
        return Fail(k_errResolve);
    }
    addr.sin_port = htons(port);
    return ConnectTCP(addr, sock, sendBuffer, receiveBuffer, blocking);
}

// Returns 0 while the connect is pending, 1 when it succeeded and -1 when it failed, with the
// reason in errno. A refused connect, for example, becomes ready and yields ECONNREFUSED. Reading
// SO_ERROR also clears it, so the first answer must be kept.
int ConnectSuccess(int sock, Selected::Code code)
{
    if ((code & (Selected::Readable | Selected::Writable)) == 0)
        return 0;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        err = errno;
    if (err == 0)
        return 1;
    SetLastExternalError(err);
    return -1;
}

bool CreateTCPListener(unsigned short port, int& sock, bool reuseAddress, int backlog, int sendBuffer,
                       int receiveBuffer, bool loopbackOnly)
{
    if (!NewTCPSocket(sock, sendBuffer, receiveBuffer))
        return false;
    int one = 1;
    // Has to come before bind, which is where address reuse is decided.
    if (reuseAddress && setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        return FailClosing(sock, k_errReuse);
    // A waiting peer can vanish between the readiness report and Accept; a blocking listener would
    // then hang in accept.
    if (!SetNonblocking(sock))
        return FailClosing(sock, k_errNonblocking);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
    if (::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return FailClosing(sock, k_errBind);
    if (::listen(sock, backlog) != 0)
        return FailClosing(sock, k_errListen);
    return true;
}

bool Accept(int listener, int& sock, sockaddr_in& from)
{
    socklen_t len = sizeof from;
    // On Linux the new socket does not inherit the listener's non-blocking mode, so it starts out
    // blocking.
    sock = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    if (sock < 0) {
        sock = -1;
        return Fail(k_errAccept);
    }
    IgnoreBrokenPipe();
    return true;
}

// A value of -1 counts as closed, so closing the same variable twice does no harm.
bool CloseSocket(int& sock, bool)
{
    if (sock == -1)
        return true;
    int saved = errno;
    int flags = fcntl(sock, F_GETFL, 0);
    // The flag belongs to the open socket and not to the descriptor, so duplicates of it become
    // blocking too.
    if (flags >= 0)
        fcntl(sock, F_SETFL, flags & ~O_NONBLOCK);
    ::close(sock);
    sock = -1;
    errno = saved;
    return true;
}

// Both lists end with -1, may be null and are rewritten in place to hold just the ready sockets.
// With {5, 7, -1} to read and {7, -1} to write, when only 7 is readable, they become {7, -1} and
// {-1}. After a time-out or an error both are empty.
bool Select(int* readList, int* writeList, long long timeoutMicroseconds)
{
    // poll has no ceiling on descriptor numbers, unlike an fd_set.
    std::vector<pollfd> fds;
    std::size_t nRead = 0;
    for (int* list : {readList, writeList}) {
        for (int* p = list; p && *p != -1; ++p) {
            // poll skips negative descriptors silently, so a bad one is refused here, with both
            // lists emptied so that nothing looks ready.
            if (*p < 0) {
                for (int* l : {readList, writeList})
                    if (l)
                        *l = -1;
                errno = EBADF;
                return false;
            }
            fds.push_back({*p, static_cast<short>(list == readList ? POLLIN : POLLOUT), 0});
        }
        if (list == readList)
            nRead = fds.size();
    }
    // Nothing to wait for: never block, whatever the time-out.
    int rc = fds.empty() ? 0 : PollRetrying(fds, timeoutMicroseconds);
    std::size_t i = 0;
    for (int* list : {readList, writeList}) {
        if (!list)
            continue;
        int* w = list;
        std::size_t end = list == readList ? nRead : fds.size();
        // The index runs on from the first list into the second, matching the order in which fds
        // was filled.
        for (; i < end; ++i) {
            short want = list == readList ? k_readReady : k_writeReady;
            if (rc > 0 && (fds[i].revents & want))
                *w++ = fds[i].fd;
        }
        *w = -1;
    }
    return rc > 0;
}

// On return count is the number of ready sockets, not a length: if only the third of three is
// ready, codes has its bits at index 2 and count is 1. Callers must keep the original length to
// scan codes. Negative sockets get code 0.
bool Select(int* socks, Selected::Code* codes, int& count, long long timeoutMicroseconds)
{
    if (!socks || !codes || count <= 0) {
        count = 0;
        return false;
    }
    std::vector<pollfd> fds(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        fds[static_cast<std::size_t>(i)] = {socks[i], POLLIN | POLLOUT, 0};
    int rc = PollRetrying(fds, timeoutMicroseconds);
    int ready = 0;
    for (int i = 0; i < count; ++i) {
        short r = rc > 0 ? fds[static_cast<std::size_t>(i)].revents : 0;
        int bits = ((r & k_readReady) ? Selected::Readable : 0) | ((r & k_writeReady) ? Selected::Writable : 0);
        codes[i] = static_cast<Selected::Code>(bits);
        if (bits)
            ++ready;
    }
    count = rc > 0 ? ready : 0;
    return count > 0;
}

bool SelectMultiple(fd_set& readSet, fd_set& writeSet, long long timeoutMicroseconds, int count, ...)
{
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    va_list ap;
    va_start(ap, count);
    int highest = -1;
    bool refused = false;
    for (int i = 0; i < count; ++i) {
        int s = va_arg(ap, int);
        if (s == -1)
            continue;
        // An fd_set holds only descriptors below FD_SETSIZE; anything else
        // would write past it.
        if (s < 0 || s >= FD_SETSIZE) {
            // Only noted for now, since returning inside the loop would skip va_end.
            refused = true;
            continue;
        }
        FD_SET(s, &readSet);
        FD_SET(s, &writeSet);
        highest = std::max(highest, s);
    }
    va_end(ap);
    if (refused) {
        FD_ZERO(&readSet);
        FD_ZERO(&writeSet);
        errno = EBADF;
        return false;
    }
    if (highest < 0)
        return false;
    timeval tv {};
    timeval* ptv = nullptr;
    if (timeoutMicroseconds >= 0) {
        // 2500000 microseconds become 2 seconds and 500000 microseconds. A negative time-out
        // leaves ptv null, which makes select wait without limit.
        tv.tv_sec = static_cast<time_t>(timeoutMicroseconds / 1000000);
        tv.tv_usec = static_cast<suseconds_t>(timeoutMicroseconds % 1000000);
        ptv = &tv;
    }
    return ::select(highest + 1, &readSet, &writeSet, nullptr, ptv) > 0;
}

// On entry count is the room in list, on success the number filled in. A null host means this
// machine's own name. Only the address is set: family and port stay zero for the caller to fill
// in.
bool Resolve(const char* host, sockaddr_in* list, int* count)
{
    if (!list || !count || *count <= 0)
        return false;
    char self[256];
    if (!host) {
        if (gethostname(self, sizeof self) != 0)
            return false;
        // gethostname need not terminate a name that it had to cut short.
        self[sizeof self - 1] = '\0';
        host = self;
    }
    std::vector<in_addr> found(static_cast<std::size_t>(*count));
    int n = *count;
    System_Socket::LookupFn lookup = s_lookup.load();
    bool ok = lookup ? lookup(host, found.data(), &n) : SystemLookup(host, found.data(), &n);
    if (!ok || n <= 0) {
        *count = 0;
        return false;
    }
    // A replacement lookup may report more than there was room for; the excess is dropped.
    n = std::min(n, *count);
    for (int i = 0; i < n; ++i) {
        list[i] = sockaddr_in {};
        list[i].sin_addr = found[static_cast<std::size_t>(i)];
    }
    *count = n;
    // Sorting first makes the shuffle's starting order independent of the order in which the
    // lookup answered.
    std::sort(list, list + n, [](const sockaddr_in& a, const sockaddr_in& b) {
        return ntohl(a.sin_addr.s_addr) < ntohl(b.sin_addr.s_addr);
    });
    // Callers try addresses in order, so shuffling spreads their load over
    // equivalent servers.
    for (int i = 0; i + 1 < n; ++i)
        std::swap(list[i], list[System_Socket::rand_range(i, n)]);
    return true;
}

bool Resolve(const char* host, sockaddr_in& addr)
{
    sockaddr_in list[64];
    int count = 64;
    if (!Resolve(host, list, &count))
        return false;
    // The list is already shuffled, so repeated calls for one host can give different addresses.
    addr = list[0];
    return true;
}

int GetLastError(int context) { return NativeToSocketErr(errno, context); }

// The context decides the meaning: EAGAIN becomes k_errWouldBlock for send and receive, but passes
// through unchanged for connect.
int NativeToSocketErr(int error, int context)
{
    if (error == 0)
        return 0;
    if ((context == k_contextSend || context == k_contextReceive) && (error == EAGAIN || error == EWOULDBLOCK))
        return k_errWouldBlock;
    if (context == k_contextConnect && error == EINPROGRESS)
        return k_errInProgress;
    return error;
}

int GetLastInternalError() { return s_internalError.load(std::memory_order_relaxed); }
void SetLastInternalError(int error) { s_internalError.store(error, std::memory_order_relaxed); }
int GetLastExternalError() { return errno; }
void SetLastExternalError(int error) { errno = error; }

} // namespace Corvenal::Socket

namespace System_Socket {

// hi is excluded and must be greater than lo, or the remainder divides by zero. With lo 1, hi 3
// and a draw of 7, the result is 1 + 7 % 2 = 2.
int rand_range(int lo, int hi)
{
    std::lock_guard<std::mutex> lock(s_randMutex);
    unsigned r = static_cast<unsigned>(Generator()());
    return lo + static_cast<int>(r % static_cast<unsigned>(hi - lo));
}

// Null brings back the system lookup. A replacement gets the room in count and must store the
// number of addresses it wrote there.
void SetLookup(LookupFn fn) { s_lookup.store(fn); }

} // namespace System_Socket
