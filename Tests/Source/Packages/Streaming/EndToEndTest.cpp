// The whole download path against Debian's nginx on loopback: manifest, stream
// layer, queue, storage units, partial files and the range transport.
#include "StreamingTestUtil.h"

#include "Corvenal/File.h"
#include "Corvenal/Streaming/FileManifest.h"
#include "Corvenal/Streaming/PartialFile.h"
#include "Corvenal/Streaming/Streaming.h"
#include "Corvenal/Streaming/Transport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <set>
#include <sstream>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace F = Corvenal::File;
namespace S = Corvenal::Streaming;
using namespace StreamTest;

namespace {

// Runs a program and waits a minute at most: its exit status, -1 when it could
// not start or ended by a signal, -2 when it was still running (then killed).
int RunForAMinute(const std::vector<std::string>& args)
{
    // The pointers borrow the strings in args, which outlive the spawn. The list has to end with a
    // null pointer, because posix_spawn finds its length that way.
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The first argument must be a path, since posix_spawn does not search PATH. It returns an
    // error number on failure, so anything but 0 means that no child exists to wait for.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    // The loop has no condition of its own and ends through its returns. A steady clock keeps the
    // limit right when the system time is changed.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);;) {
        // With WNOHANG the call returns 0 while the child is still running, which lets the loop
        // check the time between polls.
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (got < 0)
            return -1;
        if (std::chrono::steady_clock::now() >= end) {
            kill(pid, SIGKILL);
            // The killed child is still waited for, so that it does not remain as a zombie.
            waitpid(pid, &status, 0);
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!TestSupport::HaveNginx())
            GTEST_SKIP() << "nginx is not installed";
        std::filesystem::create_directories(m_tmp / "www");
        std::filesystem::create_directories(m_tmp / "work");
        std::filesystem::create_directories(m_tmp / "nginx");
    }
    void TearDown() override
    {
        S::ShutdownStreaming();
        // The timeout is process-wide and one test lowers it to 500, so it is put back for the
        // others.
        S::SetTransportHTTPTimeOut(10000);
    }

    std::string Www() const { return m_tmp / "www"; }
    std::string Work() const { return m_tmp / "work"; }

    // Source data, its served form and a manifest naming it in the work folder.
    std::string Prepare(const FileSpec& layout, unsigned seed = 1)
    {
        // The data is kept in m_data so that tests can compare what they read with the source
        // without going to disk. The checks in this function are EXPECT, because ASSERT cannot be
        // used in a function that returns a value.
        m_data = RandomBytes(static_cast<std::size_t>(layout.size), seed);
        WriteFile(m_tmp / "source.bin", m_data);
        EXPECT_TRUE(MakeBlocks(m_tmp / "source.bin", Www() + "/" + layout.name, layout.block, layout.split));
        return layout.identifier;
    }

    // Writes the manifest anew and starts streaming from it. A test that calls this in a loop
    // shuts streaming down before the next call.
    bool Start(const std::vector<ServerSpec>& servers, const std::vector<FileSpec>& files)
    {
        std::string manifest = m_tmp / "manifest.txt";
        WriteFile(manifest, Manifest(servers, files));
        return S::InitializeStreaming(manifest.c_str(), Work().c_str(), nullptr);
    }


    TestSupport::TempFolder m_tmp;
    std::string m_data;
};

// One shape of served file. A block of 0 means no digests are stored between the data, and a split
// of 0 means the file is served in one piece.
struct Layout {
    long long size;
    int block;
    int split;
};

// Runs each layout twice, once fetching the whole file and once a range from its middle. It then
// checks the bytes read, the partial file left on disk and, for whole files, the ranges the server
// was asked for.
TEST_F(EndToEnd, WholeFilesAndRangesMatchTheSource)
{
    const Layout layouts[] = {
        {40000, 1024, 0},   {40000, 1024, 4096}, {100000, 16384, 32768}, {70001, 4096, 0},
        {5000, 0, 0},       {16384, 1000, 3000}, {1, 512, 0},            {300000, 65536, 131072},
    };
    TestSupport::NginxServer server(m_tmp / "nginx", ServeFolder(Www()));
    ASSERT_TRUE(server.Running());
    for (const Layout& l : layouts) {
        SCOPED_TRACE(::testing::Message() << "size " << l.size << " block " << l.block << " split " << l.split);
        for (bool whole : {true, false}) {
            FileSpec layout{"", "", l.size, l.block, l.split};
            // The tag holds all three numbers and the mode, as in "40000-1024-4096w", so that no
            // run finds a local file left by another.
            std::string tag = std::to_string(l.size) + "-" + std::to_string(l.block) + "-" + std::to_string(l.split) +
                              (whole ? "w" : "r");
            layout.name = "f" + tag + ".bin";
            layout.identifier = Work() + "/local" + tag + ".bin";
            std::string local = Prepare(layout, static_cast<unsigned>(l.size));
            ASSERT_TRUE(Start({{"s", server.Url("/")}}, {layout}));
            server.ClearLog();
            F::StreamRecord* rec = nullptr;
            ASSERT_TRUE(F::Open(local.c_str(), F::k_modeRead, rec));
            S::MakeLocalParams status;
            // A value the call is not expected to leave, so the 0 checked below must have been
            // written by it.
            status.status = 7;
            // For a size of 40000 the range starts at 13333 and is 26667 / 2 + 1 = 13334 bytes
            // long, ending at 26667. The added 1 keeps the range from being empty: for a size of 1
            // it gives offset 0 and length 1.
            long long offset = whole ? 0 : l.size / 3, size = whole ? l.size : (l.size - l.size / 3) / 2 + 1;
            EXPECT_TRUE(S::MakeLocalBlocking(rec, offset, size, &status, nullptr));
            EXPECT_EQ(status.status, 0);
            EXPECT_TRUE(S::IsLocal(rec, offset, size));
            // Positioned reads of the made-local bytes come from disk.
            std::string got(static_cast<std::size_t>(size), '\0');
            int count = static_cast<int>(size);
            EXPECT_TRUE(F::Read(rec, got.data(), offset, &count, 0));
            EXPECT_TRUE(got == m_data.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(size)));
            if (whole) {
                EXPECT_EQ(S::GetIsLocalAmount(rec), l.size);
            }
            F::Close(rec);
            // The partial file is read directly from here on, so streaming has to be finished with
            // it first.
            S::ShutdownStreaming();

            std::string disk = ReadAll(local);
            long long chunks = (l.size + 16383) / 16384;
            // The file on disk is the data at full size, then a bitmap with one bit for each chunk
            // of 16384, then a header of 24 bytes. For 40000 bytes there are 3 chunks, so 1 bitmap
            // byte and 40025 bytes in all.
            ASSERT_EQ(static_cast<long long>(disk.size()), l.size + (chunks + 7) / 8 + 24);
            Corvenal::Storage::PART_FILE_MASTER_HEADER h;
            // The header sits at the very end, so it is found by counting back from the file size.
            std::memcpy(&h, disk.data() + disk.size() - 24, 24);
            // The four characters have no terminator, so the length is given.
            EXPECT_EQ(std::string(h.magic, 4), "ptv3");
            EXPECT_EQ(h.formatVersion, 3u);
            EXPECT_EQ(h.fileVersion, 1u);
            EXPECT_EQ(static_cast<long long>(h.dataSize), l.size);
            EXPECT_EQ(h.chunkSize, 16384u);
            for (long long c = 0; c < chunks; ++c) {
                // A chunk must be marked when it overlaps the requested range at all. For the
                // range from 13333 to 26667, chunks 0 and 1 overlap it, while chunk 2 starts at
                // 32768 and must stay clear.
                bool want = whole || (c * 16384 < offset + size && (c + 1) * 16384 > offset);
                // The bitmap follows the data directly, lowest bit first: chunk 9 is bit 1 of the
                // second byte.
                bool bit = (static_cast<unsigned char>(disk[static_cast<std::size_t>(l.size + c / 8)]) >> (c % 8)) & 1;
                EXPECT_EQ(bit, want) << "chunk " << c;
            }
            if (whole) {
                EXPECT_TRUE(SamePrefix(local, m_tmp / "source.bin", l.size));
                // Every stored byte was asked for exactly once.
                long long served = 0;
                for (const std::string& r : server.Ranges("/" + layout.name)) {
                    std::size_t dash = r.find('-');
                    // Each range looks like "bytes=0-1023", so the first number starts at index 6
                    // and ends at the dash. Both ends are inclusive, hence the added 1: this
                    // example counts 1024 bytes.
                    served += std::stoll(r.substr(dash + 1)) - std::stoll(r.substr(6, dash - 6)) + 1;
                }
                // Each block, the short last one included, is followed by 32 digest characters.
                // With 40000 bytes in blocks of 1024 there are 40 blocks, so 40000 + 1280 = 41280.
                // A larger sum would mean that something was fetched twice.
                long long stored = l.block ? l.size + (l.size + l.block - 1) / l.block * 32 : l.size;
                EXPECT_EQ(served, stored);
            }
        }
    }
}

TEST_F(EndToEnd, ServerIgnoringRangeNeverStoresWrongBytes)
{
    // The second argument makes the server answer a range request with the whole file.
    TestSupport::NginxServer server(m_tmp / "nginx", ServeFolder(Www(), true));
    ASSERT_TRUE(server.Running());
    // With a block of 0 there are no digests to expose bytes from the wrong place, so the check of
    // the response itself has to reject them. The run with 1024 must fail for the same reason.
    for (int block : {0, 1024}) {
        SCOPED_TRACE(block);
        FileSpec layout{Work() + "/ignore" + std::to_string(block), "ignore" + std::to_string(block), 100000, block, 0};
        std::string local = Prepare(layout);
        ASSERT_TRUE(Start({{"s", server.Url("/"), 0, 2}}, {layout}));
        F::StreamRecord* rec = nullptr;
        ASSERT_TRUE(F::Open(local.c_str(), F::k_modeRead, rec));
        std::string got(5000, '\0');
        int count = 5000;
        EXPECT_FALSE(F::Read(rec, got.data(), 40000, &count, 0));
        EXPECT_TRUE(StackHasText("Range request answered without a partial response"));
        // The failed read must not mark its range, or a later read would take wrong bytes from
        // disk as good ones.
        EXPECT_FALSE(S::IsLocal(rec, 40000, 5000));
        // From offset 0 a whole answer holds the right bytes.
        count = 5000;
        // The count is passed by pointer, so the failed read may have changed it and it is set
        // again before this call.
        EXPECT_TRUE(F::Read(rec, got.data(), 0, &count, 0));
        EXPECT_EQ(got, m_data.substr(0, 5000));
        F::Close(rec);
        S::ShutdownStreaming();
    }
}

TEST_F(EndToEnd, CorruptedBlockFailsAndSetsNoBits)
{
    TestSupport::NginxServer server(m_tmp / "nginx", ServeFolder(Www()));
    FileSpec layout{Work() + "/corrupt.bin", "corrupt.bin", 50000, 16384, 0};
    std::string local = Prepare(layout);
    std::string stored = ReadAll(Www() + "/corrupt.bin");
    // The digest text after the second block.
    stored[2 * 16384 + 32 + 5] = stored[2 * 16384 + 32 + 5] == 'a' ? 'b' : 'a';
    WriteFile(Www() + "/corrupt.bin", stored);
    ASSERT_TRUE(Start({{"s", server.Url("/"), 0, 2}}, {layout}));
    F::StreamRecord* rec = nullptr;
    ASSERT_TRUE(F::Open(local.c_str(), F::k_modeRead, rec));
    std::string got(100, '\0');
    int count = 100;
    // Offset 16394 lies in the second block, so the read depends on the altered digest.
    EXPECT_FALSE(F::Read(rec, got.data(), 16384 + 10, &count, 0));
    EXPECT_TRUE(StackHasText("MD5 check failed"));
    EXPECT_FALSE(S::IsLocal(rec, 16384, 1));
    S::MakeLocalParams status;
    EXPECT_FALSE(S::MakeLocalBlocking(rec, 16384, 100, &status, nullptr));
    // A failed request reports 2, where a successful one reports 0.
    EXPECT_EQ(status.status, 2);
    // Nothing has arrived yet, so even a single marked chunk would be wrong.
    EXPECT_EQ(S::GetIsLocalAmount(rec), 0);
    // An intact block still arrives.
    EXPECT_TRUE(S::MakeLocalBlocking(rec, 0, 16384, &status, nullptr));
    EXPECT_EQ(S::GetIsLocalAmount(rec), 16384);
    F::Close(rec);
}

TEST_F(EndToEnd, InterruptedDownloadResumesWithTheMissingChunks)
{
    TestSupport::NginxServer server(m_tmp / "nginx", ServeFolder(Www()));
    ASSERT_TRUE(server.Running());
    // The extra 123 bytes give the file a short last chunk, so the resume also has to handle an
    // end that is not on a chunk boundary.
    const long long size = 40 * 16384 + 123;
    FileSpec layout{Work() + "/resume.bin", "resume.bin", size, 4096, 0};
    std::string local = Prepare(layout);
    std::string manifest = m_tmp / "manifest.txt";
    WriteFile(manifest, Manifest({{"s", server.Url("/")}}, {layout}));

    // A fresh process fetches the first half and ends abruptly.
    int status = StreamTest::Run({"/proc/self/exe", "--gtest_filter=EndToEndChild.DISABLED_FetchAndExit",
                      "--gtest_also_run_disabled_tests", "--manifest=" + manifest, "--work=" + Work(),
                      "--file=" + local, "--bytes=" + std::to_string(20 * 16384)});
    ASSERT_EQ(status, 0);
    // The child's requests are dropped from the log, so that the ranges checked below are from the
    // resumed download alone.
    server.ClearLog();

    ASSERT_TRUE(S::InitializeStreaming(manifest.c_str(), Work().c_str(), nullptr));
    F::StreamRecord* rec = nullptr;
    ASSERT_TRUE(F::Open(local.c_str(), F::k_modeRead, rec));
    // Exactly the child's 20 chunks must be known from disk, before this process has fetched
    // anything.
    EXPECT_EQ(S::GetIsLocalAmount(rec), 20 * 16384);
    EXPECT_TRUE(S::MakeLocalBlocking(rec, 0, size, nullptr, nullptr));
    F::Close(rec);
    S::ShutdownStreaming();
    EXPECT_TRUE(SamePrefix(local, m_tmp / "source.bin", size));

    // Only server bytes past the first 20 chunks (and their digests) were asked for.
    std::vector<std::string> ranges = server.Ranges("/resume.bin");
    ASSERT_FALSE(ranges.empty());
    // The first 20 chunks are 327680 bytes, or 80 blocks of 4096 with 80 * 32 = 2560 digest bytes.
    // The first byte still needed on the server is therefore 330240.
    long long firstMissing = 20 * 16384 + 20 * 16384 / 4096 * 32;
    for (const std::string& r : ranges) {
        // The conversion stops at the dash, so this gives the start of the range.
        long long from = std::stoll(r.substr(std::strlen("bytes=")));
        EXPECT_GE(from, firstMissing) << r;
    }
}

// A download into a volume that fills up ends with the failure status after a
// pass or two, asking for no range twice; with room again it completes.
TEST_F(EndToEnd, FullDiskEndsTheDownloadAndARerunCompletes)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small volume needs root";
    std::string small = m_tmp / "small";
    std::filesystem::create_directories(small);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs: " << std::strerror(errno);
    // Unmounts on every way out, a failed ASSERT included, and before the fixture removes its
    // folder. MNT_DETACH lets this work even while files in the volume are still open.
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{small};
    TestSupport::NginxServer server(m_tmp / "nginx", ServeFolder(Www()));
    ASSERT_TRUE(server.Running());
    // The file is 16 MiB and the volume 1 MiB, so the disk must fill during the download. The
    // source and served copies lie outside the small volume.
    const long long size = 16 << 20;
    FileSpec layout{small + "/big.bin", "big.bin", size, 0, 0};
    std::string local = Prepare(layout);
    std::string manifest = m_tmp / "manifest.txt";
    WriteFile(manifest, Manifest({{"s", server.Url("/")}}, {layout}));
    server.ClearLog();

    // The download runs in a child because a queue that never gives up can then be killed. Such a
    // hang comes back as -2 and fails the check on the status.
    int status = RunForAMinute({"/proc/self/exe", "--gtest_filter=EndToEndChild.DISABLED_FetchIntoFullDisk",
                                "--gtest_also_run_disabled_tests", "--manifest=" + manifest, "--work=" + small,
                                "--file=" + local, "--bytes=" + std::to_string(size)});
    EXPECT_EQ(status, 0) << "the download must end within a minute with the disk-full failure";
    std::vector<std::string> ranges = server.Ranges("/big.bin");
    EXPECT_GE(ranges.size(), 1u);
    // The pass under way when the disk filled may finish its fetch; then the queue stops.
    EXPECT_LE(ranges.size(), 3u);
    // A set drops duplicates, so equal sizes mean that no range was asked for twice.
    EXPECT_EQ(std::set<std::string>(ranges.begin(), ranges.end()).size(), ranges.size());

    // A remount grows the volume in place and keeps its contents, so the rerun meets the partial
    // file left by the failed download.
    ASSERT_EQ(mount(nullptr, small.c_str(), nullptr, MS_REMOUNT, "size=64m"), 0) << std::strerror(errno);
    ASSERT_TRUE(S::InitializeStreaming(manifest.c_str(), small.c_str(), nullptr));
    F::StreamRecord* rec = nullptr;
    ASSERT_TRUE(F::Open(local.c_str(), F::k_modeRead, rec));
    EXPECT_TRUE(S::MakeLocalBlocking(rec, 0, size, nullptr, nullptr));
    F::Close(rec);
    S::ShutdownStreaming();
    EXPECT_TRUE(SamePrefix(local, m_tmp / "source.bin", size));
}

// Two servers offer the same folder. One is killed after part of the file has arrived, and the
// download must still complete with the right bytes.
TEST_F(EndToEnd, SecondServerTakesOverWhenTheFirstDies)
{
    // Each server gets a folder of its own, as both run at the same time.
    std::filesystem::create_directories(m_tmp / "nginx2");
    TestSupport::NginxServer first(m_tmp / "nginx", ServeFolder(Www()));
    TestSupport::NginxServer second(m_tmp / "nginx2", ServeFolder(Www()));
    ASSERT_TRUE(first.Running() && second.Running());
    FileSpec layout{Work() + "/twice.bin", "twice.bin", 30 * 16384, 16384, 0};
    std::string local = Prepare(layout);
    // Set before streaming starts, so that a request to the dead server is given up quickly.
    S::SetTransportHTTPTimeOut(500);
    ASSERT_TRUE(Start({{"a", first.Url("/"), 1, 1}, {"b", second.Url("/"), 0, 3}}, {layout}));
    F::StreamRecord* rec = nullptr;
    ASSERT_TRUE(F::Open(local.c_str(), F::k_modeRead, rec));
    EXPECT_TRUE(S::MakeLocalBlocking(rec, 0, 5 * 16384, nullptr, nullptr));
    // The record stays open across the kill, so the running session itself has to switch servers.
    // The 25 chunks still missing can come only from the second one.
    first.Kill();
    EXPECT_TRUE(S::MakeLocalBlocking(rec, 0, layout.size, nullptr, nullptr));
    F::Close(rec);
    S::ShutdownStreaming();
    EXPECT_TRUE(SamePrefix(local, m_tmp / "source.bin", layout.size));
}

// Reads the child's own arguments back from the command line. Each is recognised by its prefix,
// whose length is then cut off: 11 characters for "--manifest=". Other arguments are ignored, and
// an absent one leaves its field empty or 0, which the child tests use to skip themselves.
struct ChildArgs {
    std::string manifest, work, file;
    long long bytes = 0;
    ChildArgs()
    {
        for (const std::string& a : ::testing::internal::GetArgvs()) {
            if (a.rfind("--manifest=", 0) == 0)
                manifest = a.substr(11);
            else if (a.rfind("--work=", 0) == 0)
                work = a.substr(7);
            else if (a.rfind("--file=", 0) == 0)
                file = a.substr(7);
            else if (a.rfind("--bytes=", 0) == 0)
                bytes = std::stoll(a.substr(8));
        }
    }
};

// Run by the interrupted-download test in a process of its own.
TEST(EndToEndChild, DISABLED_FetchAndExit)
{
    ChildArgs args;
    if (args.manifest.empty())
        GTEST_SKIP() << "only run by the interrupted-download test";
    bool ok = S::InitializeStreaming(args.manifest.c_str(), args.work.c_str(), nullptr);
    F::StreamRecord* rec = nullptr;
    ok = ok && F::Open(args.file.c_str(), F::k_modeRead, rec);
    ok = ok && S::MakeLocalBlocking(rec, 0, args.bytes, nullptr, nullptr);
    // The record is still null when the start or the open failed.
    if (rec)
        F::Close(rec);
    // Ends the process without destructors or exit handlers and without shutting streaming down.
    // The parent then finds just what the download and the close have put on disk. The exit status
    // is the only result it sees.
    _exit(ok ? 0 : 1);
}

// Run by the full-disk test: 0 when the download fails as a full disk does.
TEST(EndToEndChild, DISABLED_FetchIntoFullDisk)
{
    ChildArgs args;
    if (args.manifest.empty())
        GTEST_SKIP() << "only run by the full-disk test";
    bool ok = S::InitializeStreaming(args.manifest.c_str(), args.work.c_str(), nullptr);
    F::StreamRecord* rec = nullptr;
    ok = ok && F::Open(args.file.c_str(), F::k_modeRead, rec);
    S::MakeLocalParams status;
    // Starts at a value other than the expected 2, so a call that never sets the status cannot
    // pass.
    status.status = 7;
    bool fetched = ok && S::MakeLocalBlocking(rec, 0, args.bytes, &status, nullptr);
    // The error text is looked up before the close, which could add errors of its own.
    bool diskFull = StackHasText("Insufficient disk space");
    if (rec)
        F::Close(rec);
    // A failed start or open also leaves fetched false, so ok is tested too. Status 0 needs a
    // session that started, a fetch that failed with 2, and the disk-full text among the errors.
    _exit(ok && !fetched && status.status == 2 && diskFull ? 0 : 1);
}

} // namespace
