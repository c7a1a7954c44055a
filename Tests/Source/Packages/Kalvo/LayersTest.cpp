// The cache, verify, lock, memory and disk-file layers, over a spy layer that
// records what reaches the bottom of the stack.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <numeric>
#include <thread>
#include <utility>
#include <vector>

#include "Corvenal/ErrorStack.h"
#include "Corvenal/Kalvo/Layers.h"
#include "KalvoTestUtil.h"

using namespace Corvenal::Kalvo;
using namespace System_Kalvo;

namespace {

// The cache and verify layers work in blocks of this size. The type is 64-bit so that offsets such
// as 4 * MiB are computed in the width the file positions use.
constexpr int64_t MiB = 1 << 20;

using Access = std::pair<int64_t, int32_t>;

// The two logs are plain vectors, so several threads may reach the spy only through a layer that
// serialises them. The counters are atomic because they have to work even when that fails.
struct SpyFile {
    std::vector<uint8_t> data;
    std::vector<Access> reads, writes;
    bool corruptReads = false;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
};

// The record's deltaData carries the SpyFile pointer that SpyStack sets, so this works only for
// handles made there.
SpyFile& Spy(KlvParams* p)
{
    return *static_cast<SpyFile*>(p->handle->deltaData);
}

bool spy_true(Klvsystem*, KlvParams*)
{
    return true;
}

bool spy_read(Klvsystem*, KlvParams* p)
{
    SpyFile& s = Spy(p);
    // fetch_add returns the count before this call, so anything but zero means another request is
    // still inside. The yield below widens the window in which a second thread could get in.
    if (s.inside.fetch_add(1) != 0)
        s.overlap = true;
    std::this_thread::yield();
    // The request is logged before amount is overwritten with the number of bytes delivered.
    s.reads.emplace_back(p->position, p->amount);
    // A short read is a success with a smaller amount. With 1000 bytes of data, position 995 and
    // amount 10, n is 5; at position 1000 it is 0.
    int64_t const n = std::clamp<int64_t>(int64_t(s.data.size()) - p->position, 0, p->amount);
    std::memcpy(p->buffer, s.data.data() + p->position, size_t(n));
    // Only the caller's copy is damaged and data stays right, so just a layer that compares what
    // it reads back can notice.
    if (s.corruptReads && n > 0)
        static_cast<uint8_t*>(p->buffer)[0] ^= 1;
    p->amount = int32_t(n);
    s.inside.fetch_sub(1);
    return true;
}

bool spy_write(Klvsystem*, KlvParams* p)
{
    SpyFile& s = Spy(p);
    s.writes.emplace_back(p->position, p->amount);
    // Growing fills a gap before the new bytes with zeros, so a late write-back beyond a shrunken
    // end would show up as a larger file.
    if (s.data.size() < size_t(p->position + p->amount))
        s.data.resize(size_t(p->position + p->amount));
    std::memcpy(s.data.data() + p->position, p->buffer, size_t(p->amount));
    return true;
}

bool spy_getfilesize(Klvsystem*, KlvParams* p)
{
    // The size travels in position, which has 64 bits, and not in the 32-bit amount.
    // spy_setfilesize takes it from the same field.
    p->position = int64_t(Spy(p).data.size());
    return true;
}

bool spy_setfilesize(Klvsystem*, KlvParams* p)
{
    Spy(p).data.resize(size_t(p->position));
    return true;
}

// Every slot is filled, so a request that gets this far ends here and never reaches the null
// layer.
Klvsystem const k_spy{0x1000000,
                      nullptr,
                      {spy_true, spy_true, spy_read, spy_write, spy_true, spy_getfilesize, spy_setfilesize, spy_true,
                       spy_true, spy_true},
                      "spy"};

// A stack of the given layers over the spy, and a handle on it.
class SpyStack {
public:
    // The layers are pushed in list order, so the last one named ends up on top. The record points
    // at m_top inside this object, which must therefore stay where it is while the handle lives.
    SpyStack(SpyFile& file, std::initializer_list<Template> layers)
    {
        m_top = LayerTemplate(Template::Null);
        Push(m_top, &k_spy);
        for (Template t : layers)
            Push(m_top, &LayerTemplate(t));
        KlvHandleRecord* rec = KlvHandleRecord::Allocate("spy", 0);
        // Both fields have to be set before any request goes down, since the spy finds its file
        // through the record.
        rec->stack = &m_top;
        rec->deltaData = &file;
        KlvParams params{};
        params.operation = op_open;
        params.handle = rec;
        // An ASSERT cannot be used in a constructor because it returns from the function, so a
        // failed open is reported and construction goes on.
        EXPECT_TRUE(m_top.ops[op_open](&m_top, &params));
        handle = new HSFILERecord(rec);
    }
    ~SpyStack()
    {
        // The handle goes first, as its close still runs through the nodes that ClearStack
        // removes.
        Close();
        ClearStack(m_top);
    }
    // Tests call this early to see what closing writes back. The pointer is cleared, so the second
    // call from the destructor deletes null, which does nothing.
    void Close()
    {
        delete handle;
        handle = nullptr;
    }
    HSFILERecord* handle;

private:
    Klvsystem m_top;
};

// i * 131 alone repeats every 256 bytes. The i >> 16 term makes equal offsets in different blocks
// differ: with seed 0, byte 0 is 0 and byte MiB is 16, so data from the wrong block is noticed.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed = 0)
{
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i)
        v[i] = uint8_t(i * 131 + seed + (i >> 16));
    return v;
}

TEST(CacheLayer, ASmallWriteWritesBackOnlyItsBlock)
{
    // The second size leaves a last block of half a MiB, which must be written back at that length
    // and not padded to a full block.
    for (int64_t size : {2 * MiB, MiB + MiB / 2}) {
        SCOPED_TRACE(size);
        SpyFile file;
        file.data = Pattern(size_t(size));
        SpyStack stack(file, {Template::Cache});
        ASSERT_TRUE(stack.handle->Write("abc", MiB + 1000, 3));
        EXPECT_TRUE(file.writes.empty());
        stack.Close();
        // The whole block around the three bytes goes down in one write, and only on close. Its
        // other bytes must have been read from the file first, which the check of the byte before
        // "abc" confirms.
        ASSERT_EQ(file.writes, (std::vector<Access>{{MiB, int32_t(size - MiB)}}));
        EXPECT_EQ(file.data.size(), size_t(size));
        EXPECT_EQ(std::memcmp(file.data.data() + MiB + 1000, "abc", 3), 0);
        EXPECT_EQ(file.data[MiB + 999], Pattern(size_t(size))[MiB + 999]);
    }
}

TEST(CacheLayer, AFifthBlockEvictsTheLeastRecentlyUsed)
{
    SpyFile file;
    file.data = Pattern(size_t(8 * MiB));
    SpyStack stack(file, {Template::Cache});
    // Four blocks fit. Touching block 0 again makes block 1 the oldest, so block 4 pushes out
    // block 1; eviction in order of arrival would have written block 0 instead.
    for (int64_t block : {0, 1, 2, 3, 0})
        ASSERT_TRUE(stack.handle->Write("x", block * MiB + 7, 1));
    EXPECT_TRUE(file.writes.empty());
    ASSERT_TRUE(stack.handle->Write("y", 4 * MiB + 7, 1));
    EXPECT_EQ(file.writes, (std::vector<Access>{{MiB, int32_t(MiB)}}));
    // Flushing writes the rest back in position order.
    file.writes.clear();
    ASSERT_TRUE(stack.handle->Flush());
    EXPECT_EQ(file.writes, (std::vector<Access>{{0, int32_t(MiB)}, {2 * MiB, int32_t(MiB)}, {3 * MiB, int32_t(MiB)},
                                                {4 * MiB, int32_t(MiB)}}));
    EXPECT_EQ(file.data[4 * MiB + 7], 'y');
    file.writes.clear();
    stack.Close();
    EXPECT_TRUE(file.writes.empty()); // nothing dirty is left
}

TEST(CacheLayer, ReadsThatBypassTheCacheSeeEarlierWrites)
{
    SpyFile file;
    file.data.assign(size_t(4 * MiB), 0);
    SpyStack stack(file, {Template::Cache});
    std::vector<uint8_t> buf(size_t(2 * MiB));
    uint32_t got = 0;

    // Whole middle blocks go straight to the layer below.
    ASSERT_TRUE(stack.handle->Write("mid", MiB + MiB / 2, 3));
    // The read covers blocks 1 and 2 exactly, while "mid" sits in block 1 as unwritten cache data.
    // It belongs at MiB / 2 in the buffer, and a plain read from below would miss it.
    ASSERT_TRUE(stack.handle->Read(buf.data(), MiB, uint32_t(2 * MiB), &got));
    EXPECT_EQ(got, uint32_t(2 * MiB));
    EXPECT_EQ(std::memcmp(buf.data() + MiB / 2, "mid", 3), 0);

    // A read that reaches the end of the file goes straight down as well.
    ASSERT_TRUE(stack.handle->Write("0123456789", 4 * MiB - 10, 10));
    ASSERT_TRUE(stack.handle->Read(buf.data(), 3 * MiB, uint32_t(MiB), &got));
    EXPECT_EQ(got, uint32_t(MiB));
    EXPECT_EQ(std::memcmp(buf.data() + MiB - 10, "0123456789", 10), 0);

    // Bytes written past the old end exist only in the cache until written back.
    ASSERT_TRUE(stack.handle->Write("XYZ", 4 * MiB, 3));
    EXPECT_EQ(stack.handle->GetFileSize(), 4 * MiB + 3);
    ASSERT_TRUE(stack.handle->Read(buf.data(), 4 * MiB, 100, &got));
    ASSERT_EQ(got, 3u);
    EXPECT_EQ(std::memcmp(buf.data(), "XYZ", 3), 0);
}

TEST(CacheLayer, ReadsOutsideTheFileAreRangeErrors)
{
    SpyFile file;
    file.data = Pattern(1000);
    SpyStack stack(file, {Template::Cache});
    char buf[16];
    // The odd starting value shows that a read at the end really stores 0.
    uint32_t got = 99;
    EXPECT_TRUE(stack.handle->Read(buf, 1000, 10, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(stack.handle->Read(buf, 995, 10, &got));
    EXPECT_EQ(got, 5u);
    // Starting exactly at the end is an empty success, but one byte further is an error, whatever
    // the amount.
    EXPECT_FALSE(stack.handle->Read(buf, 1001, 10, &got));
    EXPECT_EQ(Corvenal::File::GetLastError(), 10);
    auto* errors = Corvenal::File::GetLastErrorStack();
    ASSERT_NE(errors, nullptr);
    EXPECT_TRUE(errors->FindCategoryCode(Corvenal::Debug::k_categoryFile, 10));
    EXPECT_STREQ(errors->text, "IOAlignUnit::Read - Range Error");
}

TEST(CacheLayer, ShrinkingDropsBlocksBeyondTheEnd)
{
    SpyFile file;
    file.data = Pattern(size_t(3 * MiB));
    SpyStack stack(file, {Template::Cache});
    ASSERT_TRUE(stack.handle->Write("a", 2 * MiB + 5, 1));
    ASSERT_TRUE(stack.handle->Write("b", MiB + 5, 1));
    // The new end lies ten bytes into block 1. Dirty block 2 is dropped unwritten and block 1 is
    // cut to ten bytes; writing either at full length would grow the file again.
    ASSERT_TRUE(stack.handle->SetFileSize(MiB + 10));
    stack.Close();
    EXPECT_EQ(file.data.size(), size_t(MiB + 10));
    EXPECT_EQ(file.data[MiB + 5], 'b');
    EXPECT_EQ(file.writes, (std::vector<Access>{{MiB, 10}}));
}

TEST(VerifyLayer, WritesAreBlockAlignedAndReadBack)
{
    SpyFile file;
    file.data = Pattern(size_t(4 * MiB));
    SpyStack stack(file, {Template::Verify});
    std::vector<uint8_t> data = Pattern(size_t(MiB + MiB / 2), 7);

    ASSERT_TRUE(stack.handle->Write(data.data(), MiB, uint32_t(MiB)));
    EXPECT_EQ(file.reads, (std::vector<Access>{{MiB, int32_t(MiB)}}));

    file.writes.clear();
    // This write would end at 2.5 MiB in a 4 MiB file, inside a block whose remainder holds other
    // data. From 3 MiB the same length ends at 4.5 MiB, past the old end, and is accepted.
    EXPECT_FALSE(stack.handle->Write(data.data(), MiB, uint32_t(data.size()))); // a block and a half, mid-file
    EXPECT_FALSE(stack.handle->Write(data.data(), 100, 10));                       // not at a block start
    EXPECT_TRUE(file.writes.empty());

    ASSERT_TRUE(stack.handle->Write(data.data(), 3 * MiB, uint32_t(data.size()))); // the same at the end
    EXPECT_EQ(stack.handle->GetFileSize(), 4 * MiB + MiB / 2);
    EXPECT_EQ(file.data.size(), size_t(4 * MiB + MiB / 2));

    // The spy stores the bytes correctly but returns a changed first byte, so the comparison after
    // the write has to fail it.
    file.corruptReads = true;
    EXPECT_FALSE(stack.handle->Write(data.data(), 0, uint32_t(MiB)));
}

TEST(LockLayer, RequestsFromTwoThreadsDoNotInterleave)
{
    SpyFile file;
    file.data = Pattern(4096);
    SpyStack stack(file, {Template::Lock});
    // Positions stop at 1999, so each 16-byte read lies inside the 4096 bytes. Both threads share
    // one handle, and the two loops of 2000 must leave 4000 log entries.
    auto reader = [&] {
        char buf[16];
        uint32_t got = 0;
        for (int i = 0; i < 2000; ++i)
            ASSERT_TRUE(stack.handle->Read(buf, i % 4000, sizeof buf, &got));
    };
    std::thread a(reader), b(reader);
    a.join();
    b.join();
    EXPECT_FALSE(file.overlap.load());
    EXPECT_EQ(file.reads.size(), 4000u);
}

TEST(MemoryLayer, GrowsOnWriteAndRefusesSizesOf4GiB)
{
    HSFILERecord* file = nullptr;
    ASSERT_TRUE(CreateMemoryFile(&file, nullptr));
    EXPECT_EQ(file->GetFileSize(), 0);
    // Writing at 10 in an empty file zero-fills bytes 0 to 9 and gives a size of 15.
    ASSERT_TRUE(file->Write("hello", 10, 5));
    EXPECT_EQ(file->GetFileSize(), 15);
    char buf[32];
    uint32_t got = 0;
    ASSERT_TRUE(file->Read(buf, 0, sizeof buf, &got));
    ASSERT_EQ(got, 15u);
    EXPECT_EQ(std::string(buf, 15), std::string(10, '\0') + "hello");
    EXPECT_TRUE(file->Read(buf, 15, 4, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_FALSE(file->Read(buf, 16, 4, &got));
    // One byte at this position would make the size exactly 4 GiB, the first value that 32 bits
    // cannot hold. The cast comes before the shift because shifting a plain int by 32 is
    // undefined.
    EXPECT_FALSE(file->Write("x", (int64_t(1) << 32) - 1, 1));
    EXPECT_FALSE(file->SetFileSize(int64_t(1) << 32));
    EXPECT_TRUE(file->SetFileSize(3));
    EXPECT_EQ(file->GetFileSize(), 3);
    delete file;

    // On the creator's buffer, which outlives the file.
    Corvenal::Util::Buffer<0> buffer(4);
    std::memcpy(buffer.Ptr(), "abcd", 4);
    ASSERT_TRUE(CreateMemoryFile(&file, &buffer));
    ASSERT_TRUE(file->Read(buf, 1, 2, &got));
    EXPECT_EQ(std::string(buf, got), "bc");
    // The write starts at the buffer's end, so the creator's own buffer grows from 4 to 5 bytes
    // and still holds them after the file is deleted.
    ASSERT_TRUE(file->Write("Z", 4, 1));
    delete file;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.Ptr()), buffer.Count()), "abcdZ");
    // The array holds 15 characters and the terminator: the three already there leave room for 12
    // of the name.
    char message[16] = "at ";
    AppendArchiveName(HSFILERecord(), message, sizeof message);
    EXPECT_STREQ(message, "at <<Direct Fil"); // cut to the buffer
}

TEST(DiskFiles, VerifiedCachedWritesReachTheDisk)
{
    KalvoTest::TempDir dir;
    std::string const path = dir.File("data.bin");
    // The file has to exist first, because OpenDiskFile fails on a missing one.
    std::ofstream(path, std::ios::binary) << "";
    std::vector<uint8_t> data = Pattern(size_t(3 * MiB + 123), 3);
    {
        HSFILERecord* file = nullptr;
        ASSERT_TRUE(OpenDiskFile(path.c_str(), k_openWrite | k_openVerified, path.c_str(), nullptr, &file));
        ASSERT_TRUE(file->Write(data.data(), 0, uint32_t(data.size())));
        // A verify layer by itself refuses a write that starts at offset 5. This one succeeds
        // because the cache turns it into whole blocks on the way down.
        ASSERT_TRUE(file->Write("edit", 5, 4));
        std::memcpy(data.data() + 5, "edit", 4);
        std::vector<uint8_t> back(data.size());
        uint32_t got = 0;
        ASSERT_TRUE(file->Read(back.data(), 0, uint32_t(back.size()), &got));
        EXPECT_EQ(got, data.size());
        EXPECT_EQ(back, data);
        // The handle is deleted before the file is read back by other means, so that cached blocks
        // have been written.
        delete file;
    }
    EXPECT_EQ(KalvoTest::ReadAll(path), data);

    HSFILERecord* file = nullptr;
    ASSERT_TRUE(OpenDiskFile(path.c_str(), 0, path.c_str(), nullptr, &file));
    EXPECT_EQ(file->GetFileSize(), int64_t(data.size()));
    EXPECT_STREQ(file->GetFileName(), path.c_str());
    EXPECT_FALSE(file->Write("x", 0, 1)); // opened for reading
    // The offset moves the start of the file as callers see it: position 0 now reads byte 1000,
    // and the size is 1000 smaller.
    file->Get()->userDataOffset = 1000;
    char buf[4];
    uint32_t got = 0;
    ASSERT_TRUE(file->Read(buf, 0, 4, &got));
    EXPECT_EQ(std::memcmp(buf, data.data() + 1000, 4), 0);
    EXPECT_EQ(file->GetFileSize(), int64_t(data.size()) - 1000);
    delete file;

    EXPECT_FALSE(OpenDiskFile("missing", 0, dir.File("missing").c_str(), nullptr, &file));
    // The variable still held the deleted handle, so null here shows that a failed open clears the
    // output.
    EXPECT_EQ(file, nullptr);
    ASSERT_TRUE(CreateDiskFile(dir.File("new.bin").c_str(), 0, nullptr, nullptr, &file));
    ASSERT_TRUE(file->Write("new", 0, 3));
    delete file;
    EXPECT_FALSE(CreateDiskFile(dir.File("new.bin").c_str(), 0, nullptr, nullptr, &file)); // exclusively
    ASSERT_TRUE(CreateDiskFile(dir.File("new.bin").c_str(), 1, nullptr, nullptr, &file));  // replace
    EXPECT_EQ(file->GetFileSize(), 0);
    delete file;
}

} // namespace
