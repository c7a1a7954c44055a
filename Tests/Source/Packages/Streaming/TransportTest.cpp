/*
 * Checks the download path from the inside out: the arithmetic that maps file offsets to stored
 * blocks with digests, the digest check, HTTP reads against loopback servers that misbehave, and
 * the buffer pool with its step planning. The HTTP tests allow two tries per read and compare that
 * with the requests the server counted, which shows that failures are retried and then end.
 * Time-outs, the download mode and the pool are shared by the whole process, so a test that
 * changes them puts them back before it ends.
 */
#include "StreamingTestUtil.h"
#include "Source/Packages/URL/DripServer.h"

#include "Corvenal/Streaming/StorageInfo.h"
#include "Corvenal/Streaming/Transport.h"
#include "Corvenal/Util/Digest.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace S = Corvenal::Streaming;
namespace T = Corvenal::Streaming::Transport;
namespace St = Corvenal::Storage;

namespace {

// Each stored block is its data followed by a 32-character digest. Take bytes 2400 to 2499 of a
// 2500-byte file in blocks of 1024: they lie in block 2, which starts at 2 * 1056 = 2112. That
// last block holds 452 data bytes and 32 of digest, so it ends at 2595, and the wanted data begins
// 2400 - 2048 = 352 bytes into it.
TEST(Transport, ByteRangesCoverWholeBlocks)
{
    struct Case {
        long long first, last, fileSize;
        int block;
        long long serverFirst, serverLast;
        int offsetInBlock;
    };
    const Case cases[] = {
        {1000, 1023, 100000, 1024, 0, 1055, 1000}, {1000, 1099, 100000, 1024, 0, 2111, 1000},
        {2400, 2499, 2500, 1024, 2112, 2595, 352},  {0, 0, 1, 512, 0, 32, 0},
        {4096, 8191, 10000, 4096, 4128, 8255, 0},
    };
    for (const Case& c : cases) {
        long long first = c.first, last = c.last;
        // Both offsets are rewritten in place, from positions in the file to positions in the
        // stored form.
        EXPECT_EQ(T::GetByteRanges(&first, &last, c.block, c.fileSize), c.offsetInBlock);
        EXPECT_EQ(first, c.serverFirst);
        EXPECT_EQ(last, c.serverLast);
    }
}

TEST(Transport, SplitPiecesAndDigests)
{
    // Block 100, pieces of 200 data bytes (264 stored); a range over three pieces.
    std::vector<T::URL_INFO> pieces;
    long long first = 150, last = 450;
    // Bytes 150 to 450 touch blocks 1 to 4, stored at 132 to 659, and begin 50 bytes into block 1.
    // Cut at multiples of 264, that gives the tail of piece 0, all of piece 1 and the first 132
    // bytes of piece 2.
    int m = T::GetByteRanges(&first, &last, 100, 10000);
    T::GetSplitFileURL("http://h/f", first, last, m, 200, 100, 301, &pieces);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].address, "http://h/f.0");
    EXPECT_EQ(pieces[0].first, 132);
    EXPECT_EQ(pieces[0].last, 263);
    EXPECT_EQ(pieces[1].address, "http://h/f.1");
    EXPECT_EQ(pieces[1].first, 0);
    EXPECT_EQ(pieces[1].last, 263);
    EXPECT_EQ(pieces[2].address, "http://h/f.2");
    EXPECT_EQ(pieces[2].first, 0);
    EXPECT_EQ(pieces[2].last, 131);
    // These sizes count wanted data bytes only, without digests or the rest of a block: 150 to
    // 199, 200 to 399 and 400 to 450, together the 301 passed in.
    EXPECT_EQ(pieces[0].size, 50);
    EXPECT_EQ(pieces[1].size, 200);
    EXPECT_EQ(pieces[2].size, 51);

    std::string a(100, 'a'), b(7, 'b');
    // The digests are put into lower case to match the stored form. The buffer holds 32 digits and
    // the terminating null.
    auto hex = [](const std::string& s) {
        char text[33];
        Corvenal::Util::Hash128(s.data(), static_cast<uint32_t>(s.size())).ToAscii(text, sizeof text);
        std::string lower = text;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(c));
        return lower;
    };
    Corvenal::string body = (a + hex(a) + b + hex(b)).c_str();
    // The last block may be shorter than the block size. On success the digests are cut out of the
    // body in place, leaving only the joined data.
    EXPECT_TRUE(T::MD5_Data(&body, 100));
    EXPECT_EQ(std::string(body.c_str()), a + b);
    Corvenal::string bad = (a + hex(b)).c_str();
    EXPECT_FALSE(T::MD5_Data(&bad, 100));
    Corvenal::string shortBody = (a + hex(a) + "0123456789abcdef0123456789abcdef").c_str();
    // After the full block only 32 characters remain, a digest with no data in front of it, and
    // that is refused. So is an empty body.
    EXPECT_FALSE(T::MD5_Data(&shortBody, 100));
    Corvenal::string empty;
    EXPECT_FALSE(T::MD5_Data(&empty, 100));
}

// A stand-in HTTP server on loopback: stalls, or answers one byte short.
class StandIn {
public:
    enum Mode { k_stall, k_short };
    // The port is left at 0 so that the system picks a free one, and getsockname then tells which.
    // Listening starts before the thread does, so a client that connects early waits in the
    // backlog instead of being refused.
    explicit StandIn(Mode mode) : m_mode(mode)
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        listen(m_fd, 16);
        m_thread = std::thread([this] { Serve(); });
    }
    // Shutting the socket down wakes the thread out of accept. The join has to come before the
    // loop, because the thread adds to m_clients without a lock.
    ~StandIn()
    {
        m_stop = true;
        shutdown(m_fd, SHUT_RDWR);
        close(m_fd);
        m_thread.join();
        for (int c : m_clients)
            close(c);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/f"; }
    int Requests() const { return m_requests; }

private:
    void Serve()
    {
        while (!m_stop) {
            int c = accept(m_fd, nullptr, nullptr);
            if (c < 0)
                return;
            char buf[4096];
            // A connection that closes without sending anything is not counted as a request.
            if (read(c, buf, sizeof buf) <= 0) {
                close(c);
                continue;
            }
            ++m_requests;
            // The connection is kept open and unanswered until the destructor, so the reader can
            // end only by its own time-out.
            if (m_mode == k_stall) {
                m_clients.push_back(c);
                continue;
            }
            // Length and range headers agree with the 99 bytes sent, so the answer is complete as
            // HTTP and falls short only of the 100 bytes asked for.
            std::string body(99, 'q');
            std::string head = "HTTP/1.1 206 Partial Content\r\nContent-Length: 99\r\nContent-Range: bytes 0-98/1000\r\n"
                               "Connection: close\r\n\r\n";
            std::string all = head + body;
            write(c, all.data(), all.size());
            close(c);
        }
    }

    Mode m_mode;
    int m_fd = -1;
    int m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_requests{0};
    std::vector<int> m_clients;
};

TEST(Transport, ShortAndStalledAnswersFailQuickly)
{
    S::Manifests::TransportInfo info;
    info.maxTries = 2;
    char buf[100];
    {
        StandIn server(StandIn::k_short);
        info.address = server.Url().c_str();
        // Clearing the stack first ensures that the text found below comes from this read.
        Corvenal::File::SetLastErrorStack(nullptr);
        EXPECT_FALSE(T::ReadHttp(info, buf, 1000, 0, 100));
        EXPECT_TRUE(StreamTest::StackHasText("Downloaded smaller than expected"));
        EXPECT_EQ(server.Requests(), 2);
    }
    {
        T::SetFileTransportHTTPTimeOut(200);
        StandIn server(StandIn::k_stall);
        info.address = server.Url().c_str();
        // Off the main thread, as the queue's reads run.
        bool result = true, timedOut = false;
        auto start = std::chrono::steady_clock::now();
        // The error text is looked up on the reading thread, right after the read that set it.
        std::thread reader([&] {
            result = T::ReadHttp(info, buf, 1000, 0, 100);
            timedOut = StreamTest::StackHasText("DownloadURL failed - Timed out");
        });
        reader.join();
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(result);
        EXPECT_TRUE(timedOut);
        // 200 ms, then the doubled 400 ms.
        EXPECT_GE(took, std::chrono::milliseconds(550));
        // The shorter time-out would otherwise carry over into later tests.
        T::SetFileTransportHTTPTimeOut(10000);
    }
}

// Ranged answers that drip, stop short and stay open, announce more than the
// range or carry more than it: each try ends (on the URL layer's low-speed
// time, shortened here, or at once) with its own error, on both download
// paths, long before the idle time-out; a slow but steady range arrives whole.
// The blocking path sees the answer only once it has ended, so an answer that
// announces too much and stays open ends there on the low-speed time.
TEST(Transport, DrippingAndOverlongRangesFail)
{
    setenv("CVN_URL_LOW_SPEED_TIME", "1", 1);
    // The idle time-out is set to a minute so that a time-out seen here can be put down to the
    // low-speed limit of one second.
    T::SetFileTransportHTTPTimeOut(60000);
    constexpr int k_size = 8192;
    const char* k_timedOut = "DownloadURL failed - Timed out";
    const char* k_larger = "Downloaded larger than expected";
    const std::string data = StreamTest::RandomBytes(k_size, 7);
    const std::string partial = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-8191/100000\r\n";
    const std::string exact = partial + "Content-Length: 8192\r\n\r\n";
    // The loader path can refuse an answer that is too long from its headers, while the blocking
    // path may run into the time-out first, so each case names the error expected on each path.
    const struct {
        const char* name;
        TestSupport::DripPlan plan;
        const char* error; // null: the read succeeds
        const char* blockingError;
    } cases[] = {
        {"a byte at a time", {exact, data, 1, 100, false, false}, k_timedOut, k_timedOut},
        {"short and held open", {exact, data.substr(0, 1000), 1000, 100, false, true}, k_timedOut, k_timedOut},
        {"announces more and stays open",
         {partial + "Content-Length: 9000\r\n\r\n", data, k_size, 100, false, true}, k_larger, k_timedOut},
        {"longer than its range",
         {partial + "Connection: close\r\n\r\n", data + "0123456789", k_size + 10, 100, false, false}, k_larger,
         k_larger},
        {"slow but moving", {exact, data, 256, 100, false, false}, nullptr, nullptr},
    };
    S::Manifests::TransportInfo info;
    info.maxTries = 2;
    for (bool block : {false, true}) {
        T::SetBlockDownload(block);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(block ? "blocking " : "loader ") + c.name);
            TestSupport::DripServer server(c.plan);
            info.address = server.Url().c_str();
            std::string got(k_size, '\0');
            // The result starts as the opposite of what the case expects, so a read that never
            // stored its outcome could not pass.
            bool result = !c.error;
            std::string stack;
            std::thread reader([&] {
                Corvenal::File::SetLastErrorStack(nullptr);
                result = T::ReadHttp(info, got.data(), 100000, 0, k_size);
                const char* text = Corvenal::Debug::ErrorStackAsText(Corvenal::File::GetLastErrorStack());
                // The text is copied while still on the reading thread, so the check after the
                // join does not depend on that thread's error stack.
                stack = text ? text : "";
            });
            reader.join();
            if (!c.error) {
                EXPECT_TRUE(result);
                EXPECT_EQ(got, data);
                // A slow answer that keeps moving must be accepted on the first try; a second
                // request would mean it had been cut off.
                EXPECT_EQ(server.Requests(), 1);
                continue;
            }
            EXPECT_FALSE(result);
            EXPECT_NE(stack.find(block ? c.blockingError : c.error), std::string::npos) << stack;
            // Two connections must have ended, one for each try, so the failed tries have not left
            // theirs open.
            EXPECT_EQ(server.Ended(2).size(), 2u);
            EXPECT_EQ(server.Requests(), 2);
            EXPECT_FALSE(server.GaveUp()) << "a try held the connection until the server gave up";
        }
    }
    T::SetBlockDownload(false);
    T::SetFileTransportHTTPTimeOut(10000);
    unsetenv("CVN_URL_LOW_SPEED_TIME");
}

TEST(StoragePool, RunsOfFreeBuffers)
{
    St::StorageSystem& pool = St::g_StorageSystem;
    using Pool = St::StorageSystem;
    // A count of 0 marks a buffer as free. Setting the counts by hand gives an exact pattern of
    // gaps without a series of allocations.
    auto only = [&](std::initializer_list<int> freeOnes) {
        for (int i = 0; i < Pool::k_bufferCount; ++i)
            pool.SetCount(i, 1);
        for (int i : freeOnes)
            pool.SetCount(i, 0);
    };
    only({0, 1, 3, 4, 5});
    // Buffers 0 and 1 are free but too few, so the run of three has to start at 3; a run cannot
    // span the used buffer 2.
    Pool::BufferHandle h = pool.AllocateChunks(3);
    EXPECT_EQ(Pool::Index(h), 3u);
    EXPECT_EQ(Pool::Count(h), 3u);
    only({0, 1, 3, 4, 5});
    // No run of four exists, so the longest one, 3 to 5, is handed out instead of a failure.
    h = pool.AllocateLargestAvailableChunk(4);
    EXPECT_EQ(Pool::Index(h), 3u);
    EXPECT_EQ(Pool::Count(h), 3u);
    only({});
    // Handle 0 means that no buffer could be had.
    EXPECT_EQ(pool.AllocateChunks(1), 0u);
    EXPECT_EQ(pool.AllocateLargestAvailableChunk(1), 0u);
    for (int i = 0; i < Pool::k_bufferCount; ++i)
        pool.SetCount(i, 0);
    h = pool.AllocateChunks(10);
    // The offset and size are in bytes: one buffer in and two buffers long gives buffers 1 and 2.
    // The new handle holds them in its own right, so releasing the parent frees the other eight
    // and leaves two in use.
    Pool::BufferHandle sub = pool.AllocateSubChunks(h, pool.BufferSize(), 2 * pool.BufferSize());
    EXPECT_EQ(Pool::Index(sub), 1u);
    EXPECT_EQ(Pool::Count(sub), 2u);
    pool.ReleaseChunks(h);
    EXPECT_EQ(pool.InUse(), 2);
    pool.ReleaseChunks(sub);
    // The pool is shared by the process, so the test ends with no buffer held.
    EXPECT_EQ(pool.InUse(), 0);
}

// Kind 1 is a stretch outside the range, kind 2 whole chunks and kind 3 part of a chunk. From
// 16384 with 40000 bytes left, two whole chunks fit, giving 32768. From 100, the step goes only to
// the chunk's end, 16384 - 100 = 16284. From 0 with the range at 5000, it stops at the range or at
// the end of the request, whichever is nearer. An empty range leaves the whole remainder as kind
// 1.
TEST(StoragePool, DetermineSteps)
{
    struct Case {
        long long position, remaining, rangeOffset, rangeSize;
        int kind;
        long long size;
    };
    const Case cases[] = {
        {16384, 40000, 16384, 40000, 2, 32768}, {100, 40000, 0, 40000, 3, 16284},
        {0, 1000, 5000, 100, 1, 1000},          {0, 9000, 5000, 100, 1, 5000},
        {700, 300, 700, 0, 1, 300},             {16384, 100, 16384, 16384, 3, 100},
    };
    for (const Case& c : cases) {
        St::FetchChunk step;
        step.chunkSize = 16384;
        St::RangeInfo r;
        r.offset = c.rangeOffset;
        r.size = c.rangeSize;
        // Determine works from the chunk size set above and leaves its answer in kind and size.
        step.Determine(c.position, c.remaining, r);
        EXPECT_EQ(step.kind, c.kind) << c.position;
        EXPECT_EQ(step.size, c.size) << c.position;
    }
}

} // namespace
