// The stream layer and the public streaming calls on a small nginx set-up.
#include "StreamingTestUtil.h"

#include "Corvenal/Streaming/FileManifest.h"
#include "Corvenal/Streaming/PartialFile.h"
#include "Corvenal/Streaming/Streaming.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

namespace F = Corvenal::File;
namespace S = Corvenal::Streaming;
using namespace StreamTest;

namespace {

// Each test gets its own temp folder, server, manifest and running stream layer. Members are
// destroyed in reverse order, so the server goes before the folder whose files it serves.
class StreamLayer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!TestSupport::HaveNginx())
            GTEST_SKIP() << "nginx is not installed";
        std::filesystem::create_directories(tmp / "www");
        std::filesystem::create_directories(tmp / "work/dir");
        std::filesystem::create_directories(tmp / "nginx");
        data = RandomBytes(100000, 11);
        WriteFile(tmp / "source.bin", data);
        // The server hands out the block file while source.bin stays outside its root as the plain
        // copy to compare with. The block size of 4096 has to match the one given to Manifest
        // below, since the reader works out its ranges from the manifest.
        ASSERT_TRUE(MakeBlocks(tmp / "source.bin", tmp / "www/s.bin", 4096, 0));
        server = std::make_unique<TestSupport::NginxServer>(tmp / "nginx", ServeFolder(tmp / "www"));
        local = tmp / "work/dir/s.bin";
        std::string m = Manifest({{"s", server->Url("/")}}, {{local, "s.bin", 100000, 4096, 0}});
        // A bare entry with size 0 and no name is how the manifest lists a folder; the existence
        // test expects "sub" to come back as one although nothing creates it on disk.
        m += "file=" + tmp / "work/dir/sub" + "\nsize=0\n";
        WriteFile(tmp / "manifest.txt", m);
        ASSERT_TRUE(S::InitializeStreaming((tmp / "manifest.txt").c_str(), (tmp / "work").c_str(), nullptr));
    }
    // This also runs after a skip and after tests that have already stopped streaming, so
    // ShutdownStreaming has to accept a call with nothing running.
    void TearDown() override { S::ShutdownStreaming(); }

    TestSupport::TempFolder tmp;
    std::unique_ptr<TestSupport::NginxServer> server;
    std::string data, local;
};

// Two opens of one streamed path share a record that counts its users: one close must leave the
// other handle readable, and only the last one ends the streaming of the path.
TEST_F(StreamLayer, SharedRecordPositionedReadsAndDeletion)
{
    EXPECT_TRUE(S::InitializeStreaming("ignored", nullptr, nullptr)); // already running
    F::StreamRecord* a = nullptr;
    F::StreamRecord* b = nullptr;
    ASSERT_TRUE(F::Open(local.c_str(), F::k_modeRead, a));
    ASSERT_TRUE(F::Open(local.c_str(), F::k_modeRead | F::k_modeWrite, b));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->descriptor, -1);
    EXPECT_TRUE(S::IsStreamedFile(a));
    EXPECT_TRUE(S::IsStreamedFile(local.c_str()));
    EXPECT_EQ(F::GetFileInfo(a)->size, 100000);
    char buf[300];
    int count = 300;
    // A streamed record has no descriptor of its own, and a read without an offset is refused. The
    // count is passed by address, so it is set again before each following read.
    EXPECT_FALSE(F::Read(a, buf, &count));
    count = 300;
    ASSERT_TRUE(F::Read(a, buf, 5000, &count, 0));
    EXPECT_EQ(std::string(buf, 300), data.substr(5000, 300));
    // Deleting while open keeps the partial file.
    EXPECT_TRUE(F::Delete(local.c_str()));
    EXPECT_TRUE(std::filesystem::exists(local));
    F::Close(a);
    count = 300;
    // The range runs past the end: 100000 - 99800 leaves 200 of the 300 bytes asked for. The read
    // still succeeds, and only those 200 are compared.
    EXPECT_TRUE(F::Read(b, buf, 99800, &count, 0));
    EXPECT_EQ(std::string(buf, 200), data.substr(99800, 200));
    F::Close(b);
    // The delete made while the file was open has taken effect on the streaming side by now, but
    // the partial file is still there. The second delete therefore acts on a plain file and
    // removes it.
    EXPECT_FALSE(S::IsStreamedFile(local.c_str()));
    EXPECT_TRUE(S::DoesFileExistOnDisk(local.c_str()));
    EXPECT_TRUE(F::Delete(local.c_str()));
    EXPECT_FALSE(std::filesystem::exists(local));
}

TEST_F(StreamLayer, ExistenceInformationAndWalks)
{
    EXPECT_EQ(F::Exists(local.c_str()), F::k_kindFile);
    EXPECT_EQ(F::Exists((tmp / "work/dir/sub").c_str()), F::k_kindFolder);
    F::FileInfo info{};
    ASSERT_TRUE(F::GetFileInfo((tmp / "work/dir/sub").c_str(), &info));
    EXPECT_EQ(info.kind, F::k_kindFolder);
    ASSERT_TRUE(F::GetFileInfo(local.c_str(), &info));
    EXPECT_EQ(info.size, 100000);
    // Nothing has opened the file yet, so the answers above come from the manifest alone, with no
    // partial file behind them.
    EXPECT_FALSE(S::DoesFileExistOnDisk(local.c_str()));
    long long size = 0;
    EXPECT_TRUE(S::GetStreamedFileSize(local.c_str(), &size));
    EXPECT_EQ(size, 100000);

    // The partial file on disk and the manifest's entry come out once.
    F::StreamRecord* rec = nullptr;
    // Opening creates the partial file, which puts s.bin both on disk and in the manifest, the
    // situation in which a walk could report it twice.
    ASSERT_TRUE(F::Open(local.c_str(), F::k_modeRead, rec));
    F::Close(rec);
    WriteFile(tmp / "work/dir/other.txt", "x");
    std::map<std::string, int> seen;
    // Counting visits instead of collecting names makes a duplicate show up as 2. The slash keeps
    // a folder apart from a file of the same name.
    auto record = [](const F::ProcessDirParms& p) {
        (*static_cast<std::map<std::string, int>*>(p.param))[std::string(p.name) + (p.isDirectory ? "/" : "")]++;
        return true;
    };
    EXPECT_TRUE(F::ProcessDirFast((tmp / "work/dir").c_str(), &seen, record, true));
    std::map<std::string, int> want{{"other.txt", 1}, {"s.bin", 1}, {"sub/", 1}};
    EXPECT_EQ(seen, want);
}

TEST_F(StreamLayer, LocalityQueriesAndRemote)
{
    F::StreamRecord* rec = nullptr;
    ASSERT_TRUE(F::Open(local.c_str(), F::k_modeRead, rec));
    // An empty range is local even when no chunk is, whereas a single byte needs its chunk.
    EXPECT_TRUE(S::IsLocal(rec, 0, 0));
    EXPECT_FALSE(S::IsLocal(rec, 0, 1));
    EXPECT_EQ(S::GetIsLocalAmount(rec), 0);
    S::MakeLocalParams status;
    // 9 is a marker that tells a status that was written from one left alone.
    status.status = 9;
    ASSERT_TRUE(S::MakeLocalBlocking(rec, 16384, 16384, &status, nullptr));
    EXPECT_EQ(status.status, 0);
    status.status = 9;
    EXPECT_TRUE(S::MakeLocalBlocking(rec, 16384, 100, &status, nullptr));
    EXPECT_EQ(status.status, 9); // already local: untouched
    EXPECT_TRUE(S::IsLocal(local.c_str(), 16384, 16384));
    // The amount is in bytes: of the whole range only chunk 1, bytes 16384 to 32767, has been
    // fetched.
    EXPECT_EQ(S::GetIsLocalAmount(local.c_str(), 0, 100000), 16384);
    // Naming one byte is enough to make that byte's chunk count as absent again, so the full fetch
    // below has to read it a second time.
    EXPECT_TRUE(S::MakeRemote(rec, 16384, 1));
    EXPECT_FALSE(S::IsLocal(rec, 16384, 1));
    EXPECT_FALSE(S::IsReadOnly(rec));
    EXPECT_TRUE(S::MakeLocal(local.c_str()));
    // What the reads fetched reaches the disk through the storage thread.
    for (int i = 0; i < 6000 && S::GetIsLocalAmount(rec) != 100000; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The total is the exact file size, not a multiple of the chunk: six chunks of 16384 make
    // 98304, and the last one holds 1696 bytes.
    EXPECT_EQ(S::GetIsLocalAmount(rec), 100000);
    F::Close(rec);
    EXPECT_TRUE(SamePrefix(local, tmp / "source.bin", 100000));

    // A file the manifest does not list is as good as local.
    WriteFile(tmp / "work/plain.txt", "plain");
    ASSERT_TRUE(F::Open((tmp / "work/plain.txt").c_str(), F::k_modeRead, rec));
    EXPECT_FALSE(S::IsStreamedFile(rec));
    EXPECT_TRUE(S::IsLocal(rec, 0, 5));
    // -1 sets a file that is not streamed apart from a streamed one with nothing local, which
    // gives 0. A blocking request on it does write status 0, unlike the request above for a range
    // that was already local.
    EXPECT_EQ(S::GetIsLocalAmount(rec), -1);
    status.status = 9;
    EXPECT_TRUE(S::MakeLocalBlocking(rec, 0, 5, &status, nullptr));
    EXPECT_EQ(status.status, 0);
    F::Close(rec);
}

// Callback ends by deleting the object, so it must come from new, and nobody may touch it once it
// has run. Both pointers have to be set before it is handed over, and the counters must outlive
// it.
struct Counter : S::CompletionCallback {
    std::atomic<int>* runs;
    std::atomic<int>* successes;
    void Callback() override
    {
        ++*runs;
        if (Success())
            ++*successes;
        delete this;
    }
};

TEST_F(StreamLayer, AsynchronousMakeLocalRunsEveryCallback)
{
    F::StreamRecord* rec = nullptr;
    ASSERT_TRUE(F::Open(local.c_str(), F::k_modeRead, rec));
    std::atomic<int> runs{0}, successes{0};
    auto make = [&] {
        auto* c = new Counter;
        c->runs = &runs;
        c->successes = &successes;
        return c;
    };
    const int n = 6;
    // The six requests cover bytes 0 to 98303 and leave the short last chunk absent, so the
    // whole-file requests further down still have something to fetch.
    for (int i = 0; i < n; ++i)
        EXPECT_TRUE(S::MakeLocal(rec, i * 16384, 16384, make(), nullptr));
    for (int i = 0; i < 6000 && runs < n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(runs, n);
    EXPECT_EQ(successes, n);
    // Queued when streaming stops: the callbacks still run.
    for (int i = 0; i < n; ++i)
        S::MakeLocal(rec, 0, 100000, make(), nullptr);
    // The record is closed with requests possibly still queued. The count is checked right after
    // the shutdown without waiting, so ShutdownStreaming may return only once each callback has
    // run. Successes are not checked there, because how many finish in time is open.
    F::Close(rec);
    S::ShutdownStreaming();
    EXPECT_EQ(runs, 2 * n);
    // Without a queue the callback runs at once, reporting failure.
    EXPECT_FALSE(S::MakeLocal(rec, 0, 1, make(), nullptr));
    EXPECT_EQ(runs, 2 * n + 1);
}

TEST_F(StreamLayer, RegisterLocalPartReadsTheTrailer)
{
    F::StreamRecord* rec = nullptr;
    ASSERT_TRUE(F::Open(local.c_str(), F::k_modeRead, rec));
    // Opening and closing is enough to leave a partial file with its trailer on disk. Streaming is
    // then stopped, so the values below can only come from that file.
    F::Close(rec);
    S::ShutdownStreaming();
    int chunk = 0, version = 0;
    long long size = 0;
    EXPECT_TRUE(S::RegisterLocalPart(local.c_str(), &chunk, &size, &version));
    EXPECT_EQ(chunk, 16384);
    EXPECT_EQ(size, 100000);
    EXPECT_EQ(version, 1);
    // Registering also adds a manifest entry, found by the inode of the partial file, with a
    // made-up path built from the version in the trailer.
    const auto* entry = S::ManifestInfo::Get()->GetFileItem(System_File::GetInode(local.c_str()));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->size, 100000);
    EXPECT_EQ(entry->path, "old-version1-base");
    WriteFile(tmp / "work/none.bin", "no trailer here, just text");
    EXPECT_FALSE(S::RegisterLocalPart((tmp / "work/none.bin").c_str(), &chunk, &size, &version));
    // The entry was registered after streaming had stopped, so the test clears the manifest
    // information itself.
    S::ManifestInfo::Shutdown();
}

} // namespace

namespace {

TEST_F(StreamLayer, FailingRequestIsGivenUpWithItsCallback)
{
    // The server is gone before the open, which shows that opening needs only the manifest and no
    // network.
    server->Kill();
    F::StreamRecord* rec = nullptr;
    ASSERT_TRUE(F::Open(local.c_str(), F::k_modeRead, rec));
    std::atomic<int> runs{0}, successes{0};
    auto* c = new Counter;
    c->runs = &runs;
    c->successes = &successes;
    // True means only that the request was queued; the failed download is reported through the
    // callback.
    EXPECT_TRUE(S::MakeLocal(rec, 0, 100, c, nullptr));
    // The queue pauses between failed passes and gives up after a bound.
    for (int i = 0; i < 6000 && runs == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(successes, 0);
    S::MakeLocalParams status;
    // The blocking call has no callback to report through, so the failure comes back as its result
    // and as status 2.
    EXPECT_FALSE(S::MakeLocalBlocking(rec, 0, 100, &status, nullptr));
    EXPECT_EQ(status.status, 2);
    F::Close(rec);
}

} // namespace
