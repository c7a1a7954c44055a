// A thin layer of IPv4 TCP functions over BSD sockets. A socket is an int
// descriptor, -1 meaning none. Failures return false (or -1) and leave one of
// the codes below in the process-wide internal error; the system's error
// value stays available through GetLastExternalError.
#pragma once

#include <netinet/in.h>
#include <sys/select.h>

namespace Corvenal::Socket {

enum InternalError {
    k_errCreate = 8000,
    k_errNonblocking = 8001,
    k_errBlocking = 8002,
    k_errAcceptSetup = 8003,
    k_errResolve = 8004,
    k_errReuse = 8005,
    k_errAccept = 8006,
    k_errBind = 8007,
    k_errListen = 8008,
    k_errConnect = 8009,
    k_errInProgress = 9000, // a connect is under way
    k_errWouldBlock = 9001, // an operation would block
};

// Contexts for mapping system errors.
enum Context { k_contextConnect = 7000, k_contextSend = 7001, k_contextReceive = 7002 };

namespace Selected {
enum Code { None = 0, Readable = 1, Writable = 2 };
}

bool Startup();
bool Shutdown();

// sendBuffer/receiveBuffer: -1 keeps the system's size, 0 means 16384.
bool NewTCPSocket(int& sock, int sendBuffer, int receiveBuffer);
bool SetBlocking(int sock);
bool SetNonblocking(int sock);

bool ConnectTCP(int sock, sockaddr_in& addr);
bool ConnectTCP(sockaddr_in& addr, int& sock, int sendBuffer, int receiveBuffer, bool blocking);
bool ConnectTCP(const char* host, unsigned short port, int& sock, int sendBuffer, int receiveBuffer, bool blocking);
// 0 while pending, 1 connected, -1 failed (the error is kept as the system error).
int ConnectSuccess(int sock, Selected::Code code);

bool CreateTCPListener(unsigned short port, int& sock, bool reuseAddress, int backlog, int sendBuffer,
                       int receiveBuffer, bool loopbackOnly);
bool Accept(int listener, int& sock, sockaddr_in& from);
bool CloseSocket(int& sock, bool unused = false);

// Lists end with -1 (either may be null) and are rewritten to the ready
// descriptors. A negative time-out waits without limit.
bool Select(int* readList, int* writeList, long long timeoutMicroseconds);
bool Select(int* socks, Selected::Code* codes, int& count, long long timeoutMicroseconds);
// Sockets beyond what an fd_set holds are refused.
bool SelectMultiple(fd_set& readSet, fd_set& writeSet, long long timeoutMicroseconds, int count, ...);

// Up to *count IPv4 addresses of host (null: this machine), in random order.
bool Resolve(const char* host, sockaddr_in* list, int* count);
bool Resolve(const char* host, sockaddr_in& addr);

int GetLastError(int context);
int NativeToSocketErr(int error, int context);
int GetLastInternalError();
void SetLastInternalError(int error);
int GetLastExternalError();
void SetLastExternalError(int error);

} // namespace Corvenal::Socket

namespace System_Socket {
// lo + (random mod (hi - lo)) from the layer's own generator; hi != lo.
int rand_range(int lo, int hi);

// The name lookup behind Resolve, replaceable for tests: fills up to *count
// addresses (network order) and sets *count; false when none.
using LookupFn = bool (*)(const char* host, in_addr* out, int* count);
void SetLookup(LookupFn fn); // null restores the system's lookup
} // namespace System_Socket
