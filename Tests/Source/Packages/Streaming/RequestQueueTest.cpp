// The request queue against a scripted source: a layer spliced in below the
// stream layer answers the reads of the "file://" source as a script says and
// notes when each one came, so retries, pauses and give-ups can be watched.
#include "StreamingTestUtil.h"

#include "Corvenal/Filesystem.h"
#include "Corvenal/Streaming/Request.h"
#include "Corvenal/Streaming/StorageInfo.h"
#include "Corvenal/Streaming/Streaming.h"
#include "Source/Packages/Streaming/StreamingPriv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace F = Corvenal::File;
namespace S = Corvenal::Streaming;
namespace St = Corvenal::Storage;
namespace Stk = System_File::Stacked;
using namespace StreamTest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr long long k_chunk = 16384;
constexpr long long k_size = 5 * k_chunk;

struct Script {
    std::mutex mutex;
    std::vector<bool> answers{true}; // one per read of the source; the last repeats
    std::vector<long long> offsets;
    std::vector<Clock::time_point> times;
    std::function<void()> onFirstRead; // run on the queue's thread, during its first read
    std::atomic<int> writeDelayMs{0};  // each write to the partial file takes this long

    void Reset(std::vector<bool> a)
    {
        std::lock_guard<std::mutex> lock(mutex);
        answers = std::move(a);
        offsets.clear();
        times.clear();
    }
    std::size_t Reads(long long offset = -1)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return offset < 0 ? offsets.size() : static_cast<std::size_t>(std::count(offsets.begin(), offsets.end(), offset));
    }
    // The pauses between successive reads at the offset, in milliseconds.
    std::vector<long long> Gaps(long long offset)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<long long> out;
        std::optional<Clock::time_point> last;
        for (std::size_t i = 0; i < times.size(); ++i) {
            if (offsets[i] != offset)
                continue;
            if (last)
                out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - *last).count());
            last = times[i];
        }
        return out;
    }
};

Script* s_script = nullptr;

bool ScriptedReadp(F::Filesystem* self, Stk::FileParms* p)
{
    bool fail = false;
    std::function<void()> hook;
    if (s_script && p->stream && std::string(p->stream->name).ends_with("/www/source.bin")) {
        std::lock_guard<std::mutex> lock(s_script->mutex);
        std::size_t i = s_script->offsets.size();
        s_script->offsets.push_back(p->offset);
        s_script->times.push_back(Clock::now());
        fail = !s_script->answers[i < s_script->answers.size() ? i : s_script->answers.size() - 1];
        if (i == 0)
            hook.swap(s_script->onFirstRead);
    }
    if (hook)
        hook();
    if (fail) {
        F::SetLastError(F::k_errSystemBase + EIO);
        return false;
    }
    return Stk::fs_passthrough(self, p);
}

// A slow disk under the partial file.
bool ScriptedWritep(F::Filesystem* self, Stk::FileParms* p)
{
    if (s_script && s_script->writeDelayMs > 0 && p->stream && std::string(p->stream->name).ends_with("/work/f.bin"))
        std::this_thread::sleep_for(std::chrono::milliseconds(s_script->writeDelayMs.load()));
    return Stk::fs_passthrough(self, p);
}

struct Outcome : S::CompletionCallback {
    std::atomic<int>* runs;
    std::atomic<int>* successes;
    void Callback() override
    {
        if (Success())
            ++*successes;
        ++*runs; // last: the test may end once it sees the run
        delete this;
    }
};

class RequestQueue : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(tmp / "www");
        std::filesystem::create_directories(tmp / "work");
        data = RandomBytes(static_cast<std::size_t>(k_size), 5);
        WriteFile(tmp / "www/source.bin", data);
        local = tmp / "work/f.bin";
        WriteFile(tmp / "manifest.txt", Manifest({{"s", "file://" + tmp / "www/", 0, 1}},
                                                 {{local, "source.bin", k_size, 0, 0}}));
        ASSERT_TRUE(S::InitializeStreaming((tmp / "manifest.txt").c_str(), (tmp / "work").c_str(), nullptr));
        // Splice the scripted layer in right below the stream layer.
        below = System_Streaming::LayerBelowStreaming();
        for (above = Stk::GetStack(); above && above->next != below;)
            above = above->next;
        ASSERT_NE(above, nullptr);
        for (int i = 0; i < Stk::k_operationCount; ++i)
            Stk::Slot(&layer, i) = Stk::fs_passthrough;
        layer.readp = ScriptedReadp;
        layer.writep = ScriptedWritep;
        layer.next = below;
        above->next = &layer;
        s_script = &script;
        ASSERT_TRUE(F::Open(local.c_str(), F::k_modeRead, rec));
    }
    void TearDown() override { Stop(); }

    // The layer comes out before the stream layer goes.
    void Stop()
    {
        if (rec)
            F::Close(rec);
        rec = nullptr;
        if (above)
            above->next = below;
        above = nullptr;
        S::ShutdownStreaming();
        s_script = nullptr;
    }

    S::CompletionCallback* Watch()
    {
        auto* c = new Outcome;
        c->runs = &runs;
        c->successes = &successes;
        return c;
    }
    // As MakeLocal does: the request takes the callback's only reference.
    void Hand(S::Request* r)
    {
        S::CompletionCallback* c = Watch();
        r->SetCompletionCallback(c);
        c->Release();
    }
    bool WaitForRuns(int n, int seconds = 60)
    {
        for (auto end = Clock::now() + std::chrono::seconds(seconds); runs < n && Clock::now() < end;)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return runs >= n;
    }

    TestSupport::TempFolder tmp;
    std::string data, local;
    Script script;
    F::Filesystem layer{};
    F::Filesystem* below = nullptr;
    F::Filesystem* above = nullptr;
    F::StreamRecord* rec = nullptr;
    std::atomic<int> runs{0}, successes{0};
};

// Each pass fetches the next run of absent chunks: with chunks 1 and 3 local,
// a whole-file request takes three passes (more, more, done).
TEST_F(RequestQueue, PassesFetchOnlyTheAbsentRuns)
{
    ASSERT_TRUE(S::MakeLocalBlocking(rec, k_chunk, k_chunk, nullptr, nullptr));
    ASSERT_TRUE(S::MakeLocalBlocking(rec, 3 * k_chunk, k_chunk, nullptr, nullptr));
    script.Reset({true});
    EXPECT_TRUE(S::MakeLocal(rec, 0, k_size, Watch(), nullptr));
    ASSERT_TRUE(WaitForRuns(1));
    EXPECT_EQ(successes, 1);
    EXPECT_EQ(script.offsets, (std::vector<long long>{0, 2 * k_chunk, 4 * k_chunk}));
    EXPECT_TRUE(S::IsLocal(rec, 0, k_size));
    Stop();
    EXPECT_TRUE(SamePrefix(local, tmp / "www/source.bin", k_size));
}

// A failing pass is retried after a pause that doubles up to its bound; a
// request that never succeeds is given up after the bound of passes and its
// callback reports failure, while one that recovers succeeds. A request added
// while a pass fails wakes the queue's thread, and the pause still holds.
TEST_F(RequestQueue, FailedPassesPauseLongerAndEnd)
{
    using Q = S::BasicQueue;
    struct Case {
        std::vector<bool> answers;
        std::size_t reads;
        bool success;
        bool addDuringFirstPass;
    };
    const Case cases[] = {
        {{false, false, true}, 3, true, false},
        {{false}, static_cast<std::size_t>(Q::k_maxFailedPasses), false, false},
        {{false, true}, 2, true, true},
    };
    long long offset = 0; // a chunk of its own for each case
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reads);
        script.Reset(c.answers);
        runs = 0;
        successes = 0;
        long long other = offset + k_chunk;
        if (c.addDuringFirstPass)
            script.onFirstRead = [&] { EXPECT_TRUE(S::MakeLocal(rec, other, k_chunk, Watch(), nullptr)); };
        EXPECT_TRUE(S::MakeLocal(rec, offset, k_chunk, Watch(), nullptr));
        int expectedRuns = c.addDuringFirstPass ? 2 : 1;
        ASSERT_TRUE(WaitForRuns(expectedRuns));
        EXPECT_EQ(successes, c.success ? expectedRuns : 0);
        EXPECT_EQ(script.Reads(offset), c.reads);
        std::vector<long long> gaps = script.Gaps(offset);
        unsigned pause = Q::k_firstRetryPauseMs;
        for (long long gap : gaps) {
            EXPECT_GE(gap, static_cast<long long>(pause) - 2);
            pause = std::min(pause * 2, Q::k_maxRetryPauseMs);
        }
        EXPECT_EQ(S::IsLocal(rec, offset, k_chunk), c.success);
        offset += c.addDuringFirstPass ? 2 * k_chunk : k_chunk;
    }
}

// What was read is on disk, bitfield and all, when the last close returns and
// when streaming stops with the file open, however slow the disk is.
TEST_F(RequestQueue, LastCloseAndShutdownLeaveReadChunksOnDisk)
{
    for (bool shutdown : {false, true}) {
        SCOPED_TRACE(shutdown ? "shutdown" : "last close");
        if (shutdown) {
            Stop();
            std::filesystem::remove(local);
            SetUp();
        }
        // Four chunks queued for a slow disk; the close must outwait it.
        script.writeDelayMs = shutdown ? 300 : 1200;
        std::string got(k_chunk, '\0');
        for (long long c : {0, 1, 3, 4}) {
            int count = static_cast<int>(k_chunk);
            ASSERT_TRUE(F::Read(rec, got.data(), c * k_chunk, &count, 0));
        }
        if (shutdown) {
            // Frees the open record and pops the stream layer, which leaves
            // the slow layer on top: the stack goes back to what it was.
            S::ShutdownStreaming();
            rec = nullptr;
            if (Stk::GetStack() == &layer)
                Stk::SetStack(below);
            above = nullptr;
        } else {
            F::Close(rec);
            rec = nullptr;
        }
        std::string disk = ReadAll(local);
        ASSERT_EQ(static_cast<long long>(disk.size()), k_size + 1 + 24);
        EXPECT_EQ(static_cast<unsigned char>(disk[k_size]), 0x1Bu); // chunks 0, 1, 3 and 4
        for (long long c : {0, 1, 3, 4})
            EXPECT_TRUE(disk.substr(c * k_chunk, k_chunk) == data.substr(c * k_chunk, k_chunk)) << "chunk " << c;
        script.writeDelayMs = 0;
    }
}

// Driven directly: a cancelled request leaves the queue at its next pass, and
// shutting the queue down answers every request still queued.
TEST_F(RequestQueue, CancelAndShutdownAnswerEveryCallback)
{
    script.Reset({false});
    St::StorageUnit* unit = St::Acquire(rec);
    ASSERT_NE(unit, nullptr);
    S::BasicQueue queue;
    ASSERT_TRUE(queue.Initialize(false));
    S::Request* cancelled = S::Request::RequestFactory(unit, 0, k_chunk);
    Hand(cancelled);
    queue.AddToQueue(*cancelled);
    for (auto end = Clock::now() + std::chrono::seconds(60); script.Reads() < 2 && Clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancelled->Cancel();
    cancelled->Release();
    ASSERT_TRUE(WaitForRuns(1));
    std::size_t readsAtCancel = script.Reads();

    queue.Pause();
    for (int i = 0; i < 3; ++i) {
        S::Request* r = S::Request::RequestFactory(unit, (i + 1) * k_chunk, k_chunk);
        Hand(r);
        queue.AddToQueue(*r);
        r->Release();
    }
    queue.Shutdown();
    EXPECT_EQ(runs, 4);
    EXPECT_EQ(successes, 0);
    // The cancelled request was not read again after its callback ran.
    EXPECT_EQ(script.Reads(), readsAtCancel);
    St::Release(unit);
}

} // namespace
