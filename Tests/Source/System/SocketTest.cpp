/*
 * Runs the socket wrappers against real loopback connections and pipes, and checks both their
 * results and the error codes they leave. Listeners bind to port 0 and the port is read back, so
 * no fixed port has to be free. Descriptor lists passed to Select end with -1 and are rewritten in
 * place, while the form with codes keeps every position. The resolver test installs its own lookup
 * function, which is process-wide and has to be removed again before real names are resolved.
 */
#include <gtest/gtest.h>

#include "Corvenal/Socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

using namespace Corvenal::Socket;

namespace {

// Gives the port in host byte order. The address starts zeroed, so a failed getsockname yields 0,
// which callers can tell from a bound port.
unsigned short PortOf(int sock)
{
    sockaddr_in a {};
    socklen_t len = sizeof a;
    getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

int BufferSize(int sock, int option)
{
    int v = 0;
    socklen_t len = sizeof v;
    getsockopt(sock, SOL_SOCKET, option, &v, &len);
    return v;
}

} // namespace

TEST(Socket, LoopbackListenerAndClientExchangeData)
{
    ASSERT_TRUE(Startup());
    int listener = -1;
    ASSERT_TRUE(CreateTCPListener(0, listener, true, 4, -1, -1, true));
    unsigned short port = PortOf(listener);
    ASSERT_NE(port, 0);

    int client = -1;
    // A non-blocking connect may return false while the attempt is still under way. The descriptor
    // stays open in that case, which is why it is checked before the result.
    bool connected = ConnectTCP("127.0.0.1", port, client, 0, 0, false);
    ASSERT_NE(client, -1);
    if (!connected) {
        // A non-blocking loopback connect may also finish at once.
        EXPECT_EQ(GetLastError(k_contextConnect), k_errInProgress);
        Selected::Code code = Selected::None;
        int count = 1;
        ASSERT_TRUE(Select(&client, &code, count, 5000000));
        // Writability alone doesn't prove a connection, since a failed attempt wakes the wait too;
        // ConnectSuccess tells the two apart.
        EXPECT_EQ(ConnectSuccess(client, code), 1);
    }

    int reads[] = {listener, -1};
    ASSERT_TRUE(Select(reads, nullptr, 5000000));
    EXPECT_EQ(reads[0], listener);
    int server = -1;
    sockaddr_in from {};
    ASSERT_TRUE(Accept(listener, server, from));
    EXPECT_EQ(ntohl(from.sin_addr.s_addr), INADDR_LOOPBACK);

    // The client was opened non-blocking; in blocking mode the send below can't fail merely
    // because the buffer is full.
    SetBlocking(client);
    const char msg[] = "ping over loopback";
    ASSERT_EQ(send(client, msg, sizeof msg, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof msg));
    char got[64] = {};
    // TCP may deliver the message in pieces, so MSG_WAITALL waits for all of it. The size includes
    // the final zero, which lets the result be compared as a string.
    ASSERT_EQ(recv(server, got, sizeof msg, MSG_WAITALL), static_cast<ssize_t>(sizeof msg));
    EXPECT_STREQ(got, msg);

    // A write to a closed peer fails instead of ending the process.
    CloseSocket(server);
    EXPECT_EQ(server, -1);
    errno = 0;
    // The first write can still succeed, because the peer's reset arrives afterwards, and another
    // may report ECONNRESET before EPIPE appears. These writes carry no MSG_NOSIGNAL, so SIGPIPE
    // must not be left at its default action.
    for (int i = 0; i < 100 && errno != EPIPE; ++i)
        ::write(client, msg, sizeof msg);
    EXPECT_EQ(errno, EPIPE);

    errno = ENOENT;
    EXPECT_TRUE(CloseSocket(client));
    EXPECT_EQ(errno, ENOENT) << "closing keeps the error of the call before";
    EXPECT_TRUE(CloseSocket(client)) << "-1 is nothing to close";
    CloseSocket(listener);
    EXPECT_TRUE(Shutdown());
}

TEST(Socket, BufferSizes)
{
    int s = -1;
    ASSERT_TRUE(NewTCPSocket(s, -1, -1));
    int defSend = BufferSize(s, SO_SNDBUF), defRecv = BufferSize(s, SO_RCVBUF);
    CloseSocket(s);
    ASSERT_TRUE(NewTCPSocket(s, -1, -1));
    // Two sockets opened with -1 must agree, which gives a baseline for the sizes requested below.
    EXPECT_EQ(BufferSize(s, SO_SNDBUF), defSend);
    EXPECT_EQ(BufferSize(s, SO_RCVBUF), defRecv);
    CloseSocket(s);
    // Passing 0 requests 16384 bytes, which reads back as 32768 unless the default was 16384
    // already.
    ASSERT_TRUE(NewTCPSocket(s, 0, 0));
    // Linux reports twice the size set (socket(7)); a size that already
    // matched was left alone.
    EXPECT_EQ(BufferSize(s, SO_SNDBUF), defSend == 16384 ? 16384 : 2 * 16384);
    EXPECT_EQ(BufferSize(s, SO_RCVBUF), defRecv == 16384 ? 16384 : 2 * 16384);
    // Close-on-exec keeps the descriptor from leaking into programs the process starts.
    EXPECT_TRUE(fcntl(s, F_GETFD) & FD_CLOEXEC);
    CloseSocket(s);
}

TEST(Socket, FailuresLeaveTheirCodes)
{
    int first = -1, second = -1;
    ASSERT_TRUE(CreateTCPListener(0, first, false, 1, -1, -1, true));
    // The port is still held by first, so this fails at the bind step and must hand back no
    // descriptor.
    EXPECT_FALSE(CreateTCPListener(PortOf(first), second, false, 1, -1, -1, true));
    EXPECT_EQ(GetLastInternalError(), k_errBind);
    EXPECT_EQ(second, -1);

    // A refused blocking connect closes the socket.
    unsigned short closedPort = PortOf(first);
    // From here on nothing listens on the port, so a connect to it is refused. The port had to be
    // read while the socket was open.
    CloseSocket(first);
    int c = -1;
    EXPECT_FALSE(ConnectTCP("127.0.0.1", closedPort, c, -1, -1, true));
    EXPECT_EQ(GetLastInternalError(), k_errConnect);
    EXPECT_EQ(c, -1);

    int untouched = 0; // stdin: an unresolvable host must not close it
    // The .invalid domain is reserved and never resolves. The output must change from 0 to -1
    // without descriptor 0 being closed, which the fcntl below confirms; this needs stdin to be
    // open when the test starts.
    EXPECT_FALSE(ConnectTCP("no-such-host.invalid", 80, untouched, -1, -1, true));
    EXPECT_EQ(GetLastInternalError(), k_errResolve);
    EXPECT_EQ(untouched, -1);
    EXPECT_NE(fcntl(0, F_GETFD), -1);

    sockaddr_in any {};
    int bad = -1;
    EXPECT_FALSE(Accept(-1, bad, any));
    EXPECT_EQ(GetLastInternalError(), k_errAccept);

    // The same errno maps differently by context: EAGAIN means would-block for send and receive
    // but passes through for connect, and EINPROGRESS is translated for connect only. Other values
    // come back unchanged.
    struct Case {
        int error, context, expected;
    } map[] = {
        {EAGAIN, k_contextSend, k_errWouldBlock}, {EAGAIN, k_contextReceive, k_errWouldBlock},
        {EINPROGRESS, k_contextConnect, k_errInProgress}, {EINPROGRESS, k_contextSend, EINPROGRESS},
        {EAGAIN, k_contextConnect, EAGAIN}, {0, k_contextConnect, 0}, {ECONNRESET, k_contextReceive, ECONNRESET},
    };
    for (const auto& m : map)
        EXPECT_EQ(NativeToSocketErr(m.error, m.context), m.expected) << m.error << " " << m.context;
    SetLastExternalError(EPERM);
    EXPECT_EQ(GetLastExternalError(), EPERM);
    SetLastInternalError(0);
    EXPECT_EQ(GetLastInternalError(), 0);
}

TEST(Socket, SelectRewritesListsToReadyDescriptors)
{
    int quiet[2], ready[2];
    ASSERT_EQ(pipe(quiet), 0);
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(write(ready[1], "x", 1), 1);
    // The lists are both input and output: {quiet, ready, -1} comes back as {ready, -1}. A caller
    // that waits again must fill them anew.
    int reads[] = {quiet[0], ready[0], -1};
    int writes[] = {quiet[1], -1};
    ASSERT_TRUE(Select(reads, writes, 1000000));
    EXPECT_EQ(reads[0], ready[0]);
    EXPECT_EQ(reads[1], -1);
    // An empty pipe has room, so its write end is ready at once.
    EXPECT_EQ(writes[0], quiet[1]);
    EXPECT_EQ(writes[1], -1);

    int empty[] = {-1};
    EXPECT_FALSE(Select(empty, nullptr, -1)) << "an empty list returns at once";
    EXPECT_FALSE(Select(nullptr, nullptr, -1));

    // A timeout returns false and leaves the list empty, not as it was passed in.
    int none[] = {quiet[0], -1};
    EXPECT_FALSE(Select(none, nullptr, 1000));
    EXPECT_EQ(none[0], -1);

    int socks[] = {quiet[0], ready[0]};
    Selected::Code codes[2];
    // Goes in as the number of sockets and comes out as the number ready. The codes stay lined up
    // with socks, so count must not be used as a bound when reading them.
    int count = 2;
    ASSERT_TRUE(Select(socks, codes, count, 1000000));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(codes[0], Selected::None);
    EXPECT_EQ(codes[1], Selected::Readable);

    fd_set r, w;
    // The number before the descriptors says how many follow; a -1 among them is passed over.
    EXPECT_TRUE(SelectMultiple(r, w, 1000000, 3, quiet[0], -1, ready[0]));
    EXPECT_TRUE(FD_ISSET(ready[0], &r));
    EXPECT_FALSE(FD_ISSET(quiet[0], &r));
    EXPECT_FALSE(SelectMultiple(r, w, 0, 1, -1)) << "no socket given";
    // FD_SET on such a number would write outside the set, so the whole call is refused even
    // though ready[0] has data waiting.
    EXPECT_FALSE(SelectMultiple(r, w, 0, 2, ready[0], FD_SETSIZE)) << "beyond what an fd_set holds";

    for (int fd : {quiet[0], quiet[1], ready[0], ready[1]})
        close(fd);
}

TEST(Socket, SelectHandlesDescriptorsBeyondFdSetSize)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // F_DUPFD_CLOEXEC takes the lowest free number at or above its argument, which yields a
    // descriptor that no fd_set can hold. It fails when the process limit is lower.
    int high = fcntl(p[0], F_DUPFD_CLOEXEC, FD_SETSIZE + 10);
    if (high < 0)
        GTEST_SKIP() << "descriptor limit too low";
    ASSERT_EQ(write(p[1], "x", 1), 1);
    int reads[] = {high, -1};
    EXPECT_TRUE(Select(reads, nullptr, 1000000));
    EXPECT_EQ(reads[0], high);
    close(high);
    close(p[0]);
    close(p[1]);
}

namespace {
bool ThreeAddresses(const char*, in_addr* out, int* count)
{
    const char* addrs[] = {"10.0.0.3", "10.0.0.1", "10.0.0.2"};
    int n = 0;
    for (const char* a : addrs)
        if (n < *count)
            inet_pton(AF_INET, a, &out[n++]);
    *count = n;
    return true;
}
} // namespace

TEST(Socket, ResolveShufflesWithItsOwnGenerator)
{
    System_Socket::SetLookup(ThreeAddresses);
    std::srand(1234);
    // Notes the first value after this seed and then seeds again. If Resolve drew from std::rand,
    // the value taken after the loop would differ.
    int expectedRand = std::rand();
    std::srand(1234);
    std::set<std::string> orders;
    for (int i = 0; i < 200; ++i) {
        sockaddr_in list[8];
        int count = 8;
        ASSERT_TRUE(Resolve("servers", list, &count));
        ASSERT_EQ(count, 3);
        std::string order;
        std::set<uint32_t> seen;
        for (int k = 0; k < count; ++k) {
            seen.insert(ntohl(list[k].sin_addr.s_addr));
            // Takes the last byte of each address, so the lookup's own order would read "312".
            order += std::to_string(ntohl(list[k].sin_addr.s_addr) & 0xFF);
            // The list was never initialised, so these zeros must come from Resolve. Port and
            // family are left for the caller to set.
            EXPECT_EQ(list[k].sin_port, 0);
            EXPECT_EQ(list[k].sin_family, 0);
        }
        // Three distinct addresses prove that the shuffle neither drops nor repeats one.
        EXPECT_EQ(seen.size(), 3u);
        orders.insert(order);
    }
    // Three addresses have 3! = 6 orders. If all are equally likely, the chance that 200 draws
    // miss one is below 1 in 10^15.
    EXPECT_EQ(orders.size(), 6u) << "every order turns up";
    EXPECT_EQ(std::rand(), expectedRand) << "the process-wide sequence is untouched";

    sockaddr_in two[2];
    int count = 2;
    ASSERT_TRUE(Resolve("servers", two, &count));
    EXPECT_EQ(count, 2);
    System_Socket::SetLookup(nullptr);

    sockaddr_in one {};
    ASSERT_TRUE(Resolve("localhost", one));
    EXPECT_EQ(ntohl(one.sin_addr.s_addr) >> 24, 127u);
    EXPECT_TRUE(Resolve(nullptr, one)) << "this machine's own name";
    // No room for even one address counts as failure, although the name itself resolves.
    count = 0;
    EXPECT_FALSE(Resolve("localhost", two, &count));
    for (int i = 0; i < 100; ++i) {
        // The range is half open: 5, 6 and 7 may turn up, 8 may not.
        int r = System_Socket::rand_range(5, 8);
        EXPECT_GE(r, 5);
        EXPECT_LT(r, 8);
    }
}
