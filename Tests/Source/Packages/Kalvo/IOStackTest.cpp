// IO stacks: building order, slot hoisting, sharing, forwarding and the
// exactly-once close of a handle.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Corvenal/Kalvo/Layers.h"

using namespace Corvenal::Kalvo;
using namespace System_Kalvo;

namespace {

// Each name goes in at the front while the walk follows lower from the top, so the result reads
// bottom to top, as StackCase::layers does. A null top gives an empty string.
std::string Layers(Klvsystem const* top)
{
    std::vector<std::string> names;
    for (Klvsystem const* n = top; n; n = n->lower)
        names.insert(names.begin(), n->layer);
    std::string out;
    for (auto const& n : names)
        out += (out.empty() ? "" : " ") + n;
    return out;
}

struct StackCase {
    int flags;
    char const* layers; // bottom to top
    KlvFunction slots[k_klvOperationCount];
};

KlvFunction const N = nullptr;

// The slots are those of the top node, in operation order. Where the top layer has no function of
// its own, the slot shows the nearest one below: for 0x81 the cache serves reads, but setposition
// is still base_setposition. The second and third rows have equal slots, so only the layer string
// tells them apart; the third also gets a cache without bit 0x80.
StackCase const k_cases[] = {
    {0x1, "null base userdata",
     {base_open, base_close, userdata_read, userdata_write, base_flush, userdata_getfilesize, userdata_setfilesize,
      base_setposition, base_reload, null_op}},
    {0x81, "null base userdata cache",
     {cache_open, cache_close, cache_read, cache_write, cache_flush, cache_getfilesize, cache_setfilesize,
      base_setposition, base_reload, cache_abandon}},
    {0x1 | 0x40 | 0x100, "null base userdata align verify cache",
     {cache_open, cache_close, cache_read, cache_write, cache_flush, cache_getfilesize, cache_setfilesize,
      base_setposition, base_reload, cache_abandon}},
    {0x11, "null base userdata lock",
     {lock_open, lock_close, lock_operation, lock_operation, lock_operation, lock_operation, lock_operation,
      lock_operation, lock_operation, lock_operation}},
    {0x8002, "null kalvo",
     {kalvo_open, kalvo_close, kalvo_read, kalvo_write, kalvo_flush, kalvo_getfilesize, kalvo_setfilesize, null_op,
      null_op, null_op}},
    {0x4, "null memory userdata",
     {memory_open, memory_close, userdata_read, userdata_write, memory_flush, userdata_getfilesize,
      userdata_setfilesize, null_op, null_op, null_op}},
    {0x80, "null userdata cache",
     {cache_open, cache_close, cache_read, cache_write, cache_flush, cache_getfilesize, cache_setfilesize, null_op,
      null_op, cache_abandon}},
    // Every layer at once, and the kalvo layer wins over memory and base.
    {0x2 | 0x4 | 0x1 | 0x400 | 0x8 | 0x40 | 0x100 | 0x200 | 0x4000 | 0x10 | 0x8000,
     "null kalvo delta checksum align verify cache metadata md5verify lock",
     {lock_open, lock_close, lock_operation, lock_operation, lock_operation, lock_operation, lock_operation,
      lock_operation, lock_operation, lock_operation}},
};

TEST(IOStack, FlagsGiveLayersInOrderAndTheFunctionServingEachSlot)
{
    for (StackCase const& c : k_cases) {
        SCOPED_TRACE(c.flags);
        Klvsystem* top = FindIOStackManager(c.flags);
        ASSERT_NE(top, nullptr);
        EXPECT_EQ(Layers(top), c.layers);
        for (int op = 0; op < k_klvOperationCount; ++op)
            EXPECT_EQ(top->ops[op], c.slots[op]) << "slot " << op;
    }
}

TEST(IOStack, RequestsRunDownThroughTheNextImplementation)
{
    // 0x81 reads via cache, then userdata, then base.
    Klvsystem* top = FindIOStackManager(0x81);
    // All four nodes implement read, so nothing was hoisted and each still holds its own function.
    // The vector runs from top to bottom, the reverse of Layers().
    std::vector<KlvFunction> chain;
    for (Klvsystem* n = top; n; n = n->lower)
        chain.push_back(n->ops[op_read]);
    EXPECT_EQ(chain, (std::vector<KlvFunction>{cache_read, userdata_read, base_read, null_op}));

    // Without a bottom layer the open reaches the null layer and fails.
    KlvHandleRecord* rec = KlvHandleRecord::Allocate("x", 0);
    KlvParams params{};
    HSFILERecord* out = nullptr;
    EXPECT_FALSE(OpenOnStack(0x80, rec, params, &out));
    EXPECT_EQ(out, nullptr);
}

TEST(IOStack, StacksAreSharedByExactFlags)
{
    Klvsystem* a = FindIOStackManager(0x1 | 0x10);
    EXPECT_EQ(FindIOStackManager(0x1 | 0x10), a);
    EXPECT_NE(FindIOStackManager(0x1 | 0x10 | 0x80), a);

    // No other test in this file asks for this flag set, so the threads can race to build the
    // stack and must still all end up with one pointer. Each thread writes only its own element of
    // seen.
    std::vector<std::thread> threads;
    std::atomic<Klvsystem*> seen[8] = {};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] { seen[t] = FindIOStackManager(0x2 | 0x8 | 0x10); });
    for (auto& t : threads)
        t.join();
    for (auto& s : seen)
        EXPECT_EQ(s.load(), seen[0].load());
}

TEST(IOStack, PassingDownAnEmptySlotAnswersFalse)
{
    // This is a copy of the template, so Push changes the local node and leaves the shared one as
    // it was.
    Klvsystem top = LayerTemplate(Template::Null);
    Push(top, &LayerTemplate(Template::UserData));
    // The user-data layer has no open of its own: after hoisting, the node
    // below holds nothing for it.
    ASSERT_EQ(top.lower->ops[op_open], nullptr);
    KlvParams params{};
    params.operation = op_open;
    EXPECT_FALSE(PassDown(&top, &params));
    EXPECT_FALSE(PassDown(top.lower, &params)); // no node below at all
    ClearStack(top);
}

// A layer that counts closes, for the handle's reference counting.
std::atomic<int> g_closes{0};
bool SpyOpen(Klvsystem*, KlvParams*)
{
    return true;
}
bool SpyClose(Klvsystem*, KlvParams*)
{
    ++g_closes;
    return true;
}

TEST(IOStack, CopiesReleasedOnManyThreadsCloseOnce)
{
    // Only open and close are filled in; the rest of the table is null, and Push has to take those
    // functions from the null layer below.
    Klvsystem spy{0x1000000, nullptr, {SpyOpen, SpyClose}, "spy"};
    Klvsystem top = LayerTemplate(Template::Null);
    Push(top, &spy);

    KlvHandleRecord* rec = KlvHandleRecord::Allocate("spy", 0);
    KlvParams params{};
    HSFILERecord* handle = nullptr;
    // The record keeps a pointer to this local stack, so top has to outlive every handle on the
    // record.
    rec->stack = &top;
    params.operation = op_open;
    params.handle = rec;
    ASSERT_TRUE(top.ops[op_open](&top, &params));
    handle = new HSFILERecord(rec);

    g_closes = 0;
    std::vector<std::thread> threads;
    // Each round takes two references, one by copy construction and one by assignment to an empty
    // handle. One is dropped by Release() and the other by a destructor, 32000 in total. A lost
    // increment would close the file early, and a lost decrement would keep the last delete from
    // closing it.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                HSFILERecord copy(*handle);
                HSFILERecord other;
                other = copy;
                copy.Release();
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // The original handle still holds its reference here, so no thread can have dropped the last
    // one.
    EXPECT_EQ(g_closes.load(), 0);
    delete handle;
    EXPECT_EQ(g_closes.load(), 1);

    // Without a record, reads fail and sizes and cursor are -1, while Flush and SetFileSize report
    // success. The name is an empty string, not null, so callers can print it.
    HSFILERecord empty;
    empty.Release(); // a cleared handle does nothing
    EXPECT_FALSE(empty.Read(nullptr, 0, 0, nullptr));
    EXPECT_TRUE(empty.Flush());
    EXPECT_TRUE(empty.SetFileSize(5));
    EXPECT_EQ(empty.GetFileSize(), -1);
    EXPECT_EQ(empty.GetCursor(), -1);
    EXPECT_EQ(empty.GetFileCompressedSize(), -1);
    EXPECT_STREQ(empty.GetFileName(), "");
    // This has to follow the delete of the handle, because the close runs through top.
    ClearStack(top);
}

} // namespace
