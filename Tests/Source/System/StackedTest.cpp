/*
 * Exercises the global stack of filesystem layers that serves the File calls: how it is built on
 * first use, how layers are pushed, inserted, switched, copied and removed, and what is left after
 * shutdown. Recorder layers write their tag and the operation number to a shared log and hand the
 * call down, so the log shows which layers a call passed and in what order. The other main check
 * reads the identities from the top of the stack to the bottom. Stack and log are both global, so
 * the fixture resets them around each test.
 */
#include "Corvenal/Filesystem.h"

#include "FileTestUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Corvenal;
namespace S = System_File::Stacked;

namespace {

// A layer that records each operation it sees and passes it down.
std::vector<std::string> g_log;

template <int Tag>
bool Record(File::Filesystem* self, S::FileParms* p)
{
    // An entry reads "tag:operation"; File::Exists passing through the layer with tag 1 gives
    // "1:5".
    g_log.push_back(std::to_string(Tag) + ":" + std::to_string(p->operation));
    return S::fs_passthrough(self, p);
}

// The tag is a template argument because a slot holds a plain function with no room for extra
// data; each tag gets its own Record.
template <int Tag>
File::Filesystem MakeRecorder(File::Filesystem* self)
{
    File::Filesystem t{};
    // Must be the address of the lasting global, not of the local t. Tests recognise a layer by
    // this value, which also stays the same when a stack is copied.
    t.identity = self;
    for (int i = 0; i < S::k_operationCount; ++i)
        S::Slot(&t, i) = Record<Tag>;
    return t;
}

// Passing the variable's own address while it is being initialised works because MakeRecorder only
// stores it and reads nothing through it.
File::Filesystem g_recA = MakeRecorder<1>(&g_recA);
File::Filesystem g_recB = MakeRecorder<2>(&g_recB);

// Only the exists slot is filled; Push hoists the rest from below.
bool SparseExists(File::Filesystem* self, S::FileParms* p)
{
    g_log.push_back(self->identity == nullptr ? "?" : "sparse");
    return S::fs_passthrough(self, p);
}
File::Filesystem g_sparse = FileTest::LayerWith(&g_sparse, S::op_exists, SparseExists);

class Stacked : public ::testing::Test {
protected:
    void SetUp() override
    {
        S::Reset();
        // The tests compare the whole log, so an entry left by an earlier test would fail the next
        // one.
        g_log.clear();
    }
    // Also runs when an ASSERT ends a test early, so its layers do not reach the next test; dir is
    // destroyed only afterwards.
    void TearDown() override { S::Reset(); }
    FileTest::TempDir dir;
};

std::vector<const void*> Identities()
{
    std::vector<const void*> ids;
    // Goes from the top layer down; an absent stack gives an empty list.
    for (File::Filesystem* l = S::GetStack(); l; l = l->next)
        ids.push_back(l->identity);
    return ids;
}

} // namespace

TEST_F(Stacked, FirstCallBuildsPosixOverNull)
{
    // Until the first file call the stack is only the s_fileinit placeholder. Exists below makes
    // the real stack take its place.
    EXPECT_EQ(S::GetStack(), &S::s_fileinit);
    EXPECT_EQ(File::Exists(dir.path().c_str()), File::k_kindFolder);
    EXPECT_EQ(Identities(), (std::vector<const void*>{&S::s_basestack, &S::s_nullstack}));

    // Reset must bring the placeholder back, so that the same build works a second time.
    S::Reset();
    EXPECT_EQ(S::GetStack(), &S::s_fileinit);
    EXPECT_EQ(File::Exists(dir.path().c_str()), File::k_kindFolder);
    EXPECT_EQ(Identities(), (std::vector<const void*>{&S::s_basestack, &S::s_nullstack}));
}

TEST_F(Stacked, PushPopInsertFind)
{
    // Pushing onto a stack not yet built builds it first.
    S::Push(&g_recA);
    EXPECT_EQ(Identities(), (std::vector<const void*>{&g_recA, &S::s_basestack, &S::s_nullstack}));
    EXPECT_EQ(File::Exists(dir.path().c_str()), File::k_kindFolder);
    EXPECT_EQ(g_log, std::vector<std::string>{"1:" + std::to_string(S::op_exists)});

    // Pop only matches the top.
    EXPECT_FALSE(S::Pop(&g_recB));
    // The base layer is in the stack but lies under g_recA, so it is refused just like g_recB,
    // which is not in it at all.
    EXPECT_FALSE(S::Pop(&S::s_basestack));
    EXPECT_EQ(S::Find(&S::s_basestack)->identity, &S::s_basestack);
    EXPECT_EQ(S::Find(&g_recB), nullptr);

    // Insert directly above the match, also at the top.
    EXPECT_TRUE(S::InsertBefore(&S::s_basestack, &g_recB));
    EXPECT_EQ(Identities(), (std::vector<const void*>{&g_recA, &g_recB, &S::s_basestack, &S::s_nullstack}));
    // No latency layer is in the stack, so there is no place to insert. The log below confirms
    // that g_recB is still passed only once.
    EXPECT_FALSE(S::InsertBefore(&S::s_latencystack, &g_recB));
    g_log.clear();
    File::Exists(dir.path().c_str());
    EXPECT_EQ(g_log, (std::vector<std::string>{"1:5", "2:5"}));

    // Here the match is the top layer, so the head of the stack has to change too; GetStack must
    // return the new layer.
    EXPECT_TRUE(S::InsertBefore(&g_recA, &S::s_readonly_stack));
    EXPECT_EQ(S::GetStack()->identity, &S::s_readonly_stack);
    EXPECT_TRUE(S::Pop(&S::s_readonly_stack));
    EXPECT_TRUE(S::Pop(&g_recA));
    EXPECT_TRUE(S::Pop(&g_recB));
    EXPECT_EQ(Identities(), (std::vector<const void*>{&S::s_basestack, &S::s_nullstack}));
}

TEST_F(Stacked, HoistFillsEmptySlotsFromBelow)
{
    S::Push(&g_sparse);
    File::Filesystem* top = S::GetStack();
    EXPECT_EQ(top->exists, SparseExists);
    // The slot holds the base layer's own function, so an open does not pass through SparseExists.
    EXPECT_EQ(top->open, S::Find(&S::s_basestack)->open);
    // A hoisted operation runs with the upper layer as self and still works.
    std::string f = dir / "f";
    File::StreamRecord* rec = nullptr;
    ASSERT_TRUE(File::Open(f.c_str(), 0x3, rec));
    EXPECT_TRUE(File::Close(rec));
    EXPECT_EQ(File::Exists(f.c_str()), File::k_kindFile);
    // Open and Close ran through hoisted slots and left no entry; only Exists did.
    EXPECT_EQ(g_log, std::vector<std::string>{"sparse"});
}

TEST_F(Stacked, SwitchReplacesIdentitiesAndOperations)
{
    S::Push(&g_recA);
    // Switch changes the identity but leaves the free-space operation with g_recA, as "1:8" shows
    // below. SwitchOne then moves exists alone, and SwitchAll the rest.
    S::Switch(&g_recA, &g_recB);
    EXPECT_EQ(S::GetStack()->identity, &g_recB);
    EXPECT_EQ(S::Find(&g_recA), nullptr);

    S::SwitchOne(&g_recA, &g_recB, S::op_exists);
    File::Exists(dir.path().c_str());
    File::GetFreeSpace(dir.path().c_str());
    EXPECT_EQ(g_log, (std::vector<std::string>{"2:5", "1:8"}));
    g_log.clear();
    S::SwitchAll(&g_recA, &g_recB);
    File::GetFreeSpace(dir.path().c_str());
    EXPECT_EQ(g_log, (std::vector<std::string>{"2:8"}));
    EXPECT_TRUE(S::Pop(&g_recB));
}

TEST_F(Stacked, ReadOnlyLayerBlocksWritesOnly)
{
    std::string f = dir / "f";
    FileTest::WriteText(f, "hello");
    File::StreamRecord* rec = nullptr;
    // Opened before the read-only layer is pushed. The same record can write again once the layer
    // is popped, so the refusals in between come from the layer and not from the record.
    ASSERT_TRUE(File::Open(f.c_str(), 0x1003, rec));

    S::Push(&S::s_readonly_stack);
    File::SetLastError(0);
    EXPECT_FALSE(File::Write(rec, "x", 1));
    EXPECT_FALSE(File::Write(rec, "x", 0LL, 1, 0));
    // A refused write reports failure by its result alone and leaves the last error untouched.
    EXPECT_EQ(File::GetLastError(), 0);
    char buf[5];
    EXPECT_TRUE(File::Read(rec, buf, 0LL, 5, 0));
    EXPECT_EQ(std::string(buf, 5), "hello");

    EXPECT_TRUE(S::Pop(&S::s_readonly_stack));
    // One byte at offset 0 replaces the "h" and keeps the rest, which gives "Jello".
    EXPECT_TRUE(File::Write(rec, "J", 0LL, 1, 0));
    File::Close(rec);
    EXPECT_EQ(FileTest::ReadText(f), "Jello");
}

TEST_F(Stacked, LatencyLayerPassesReads)
{
    std::string f = dir / "f";
    FileTest::WriteText(f, "abc");
    S::Push(&S::s_latencystack);
    long long saved = S::s_latencyBytesPerSecond;
    // At a billion bytes per second three bytes account for 3 ns, so the test does not have to
    // wait.
    S::s_latencyBytesPerSecond = 1000000000;
    File::StreamRecord* rec = nullptr;
    ASSERT_TRUE(File::Open(f.c_str(), 0x1001, rec));
    char buf[3];
    EXPECT_TRUE(File::Read(rec, buf, 3));
    EXPECT_EQ(std::string(buf, 3), "abc");
    File::Close(rec);
    S::s_latencyBytesPerSecond = saved;
    EXPECT_TRUE(S::Pop(&S::s_latencystack));
}

TEST_F(Stacked, CopySetAndFreeStacks)
{
    S::Push(&g_recA);
    File::Filesystem* copy = S::CopyStack(S::GetStack());
    File::Filesystem* old = S::SetStack(copy);
    EXPECT_NE(old, copy);
    EXPECT_EQ(Identities(), (std::vector<const void*>{&g_recA, &S::s_basestack, &S::s_nullstack}));
    // SetStack hands back the former stack and the caller frees it. Exists must still work
    // afterwards, so the copy may not depend on the old layers.
    S::FreeStack(old);
    EXPECT_EQ(File::Exists(dir.path().c_str()), File::k_kindFolder);
}

TEST_F(Stacked, EveryCallFailsAfterShutdown)
{
    std::string f = dir / "f";
    FileTest::WriteText(f, "abc");
    // Shows that the file is visible before shutdown, so the 0 from Exists further down is due to
    // the shutdown.
    EXPECT_EQ(File::Exists(f.c_str()), File::k_kindFile);
    System_File::Shutdown();
    EXPECT_EQ(S::GetStack(), nullptr);
    File::SetLastError(0);
    File::StreamRecord* rec = nullptr;
    EXPECT_FALSE(File::Open(f.c_str(), 0x1001, rec));
    EXPECT_EQ(rec, nullptr);
    EXPECT_EQ(File::Exists(f.c_str()), 0);
    EXPECT_FALSE(File::Delete(f.c_str()));
    EXPECT_EQ(File::GetFreeSpace(f.c_str()), 0u);
    EXPECT_FALSE(File::Create(f.c_str(), 0x3, nullptr));
    EXPECT_FALSE(File::CreateDirectory((dir / "d").c_str(), true));
    EXPECT_FALSE(File::IsAbsolutePath("/x"));
    EXPECT_EQ(File::GetRootChars("/x"), 0);
    char out[64];
    EXPECT_FALSE(File::MakeAbsolutePath("/x", out, sizeof(out), false));
    // Even now the result is a pointer that can be read; a size of -1 marks the failure.
    EXPECT_EQ(File::GetFileInfo(static_cast<File::StreamRecord*>(nullptr))->size, -1);
    EXPECT_EQ(File::GetLastError(), 0);
    // Asks the test helper, since File::Exists now returns 0 for everything here. The file is
    // still there, so the failed Delete and Create did not touch it.
    EXPECT_TRUE(FileTest::PathExists(f));
    EXPECT_FALSE(S::Pop(&S::s_basestack));
}
