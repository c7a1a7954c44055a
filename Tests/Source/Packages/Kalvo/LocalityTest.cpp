// Archive locality against a recording stand-in for the streaming layer: the
// exact ranges of the holding file that each call asks about.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Corvenal/Kalvo/DeleteCopy.h"
#include "Corvenal/Kalvo/FileInterface.h"
#include "Corvenal/Kalvo/Locality.h"
#include "Corvenal/Kalvo/Lookup.h"
#include "Corvenal/Kalvo/OpenArchive.h"
#include "Corvenal/Kalvo/SFile.h"
#include "Corvenal/Log.h"
#include "Corvenal/Streaming/Request.h"
#include "FakeStreaming.h"
#include "KalvoTestUtil.h"

using namespace Corvenal::Kalvo;
using FakeStreaming::Call;
using FakeStreaming::St;

namespace {

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file,
// so a caller can open the archive as soon as this returns. A failed write is not reported here
// and would only show up when the file is opened.
void Save(std::string const& path, std::vector<uint8_t> const& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// Fixture that gives each test one open archive plus the true position and block index of
// Dir\a.bin, from which the tests work out the ranges they expect.
class Locality : public ::testing::Test {
protected:
    // The order matters: the archive is opened and a.bin is probed before the fake goes in, so
    // calls made by this preparation cannot mix with those a test takes. A failed ASSERT leaves
    // early, and TearDown has to cope with that.
    void SetUp() override
    {
        // 10000 plain bytes in chunks of 4096: three digests after the data.
        std::string const layout =
            "{\"version\":3,\"md5ChunkSize\":4096,\"attributes\":8,\"files\":["
            "{\"name\":\"Dir\\\\a.bin\",\"data\":\"x\",\"repeat\":10000},"
            "{\"name\":\"patch.bin\",\"data\":\"p\",\"repeat\":100,\"delta\":true}]}";
        m_path = m_dir.File("stream.klv");
        Save(m_path, KalvoTest::WriteArchive(m_dir, layout));
        ASSERT_TRUE(SFileOpenArchive(m_path.c_str(), 0, k_archiveLoadTables, &m_archive));
        HSFILERecord* file = nullptr;
        ASSERT_EQ(SFileOpenFileEx(m_archive, "Dir\\a.bin", 0, &file), 1);
        // Read from the open file instead of computed from the layout, so the expected ranges
        // follow wherever the writer puts the data.
        m_position = static_cast<long long>(SFileGetFileStartingLocation(file));
        m_block = file->Get()->blockIndex;
        SFileCloseFile(file);
        FakeStreaming::Install();
        St().streamedPath = m_path;
        // Repairs are logged in the log folder; without one, in the working directory.
        Corvenal::Log::SetPref(0, Corvenal::Log::k_prefLogFolder, m_dir.Path().c_str());
    }
    // Runs even when SetUp stopped at a failed ASSERT, in which case m_archive may still be null.
    void TearDown() override
    {
        // A test may already have removed the fake itself, so a second removal has to be harmless.
        FakeStreaming::Remove();
        if (m_archive)
            SFileCloseArchive(m_archive);
        // Flushed while the log folder still points into the temporary directory, so that waiting
        // lines end up there; the preference is cleared only afterwards.
        Corvenal::Log::Flush(0);
        Corvenal::Log::SetPref(0, Corvenal::Log::k_prefLogFolder, static_cast<char const*>(nullptr));
    }

    // Swapping with an empty vector hands over the recorded calls and empties the list in one
    // step, so each expectation sees only the calls made since the previous Take.
    std::vector<Call> Take()
    {
        std::vector<Call> calls;
        calls.swap(St().calls);
        return calls;
    }

    // 10000 bytes fill chunks of 4096, 4096 and 1808, and each of the three has a 16-byte digest,
    // so the range is 10048 bytes long.
    static constexpr long long k_streamed = 10000 + 3 * 16;
    KalvoTest::TempDir m_dir;
    std::string m_path;
    HSARCHIVE m_archive = nullptr;
    long long m_position = 0;
    unsigned m_block = 0;
};

} // namespace

TEST_F(Locality, QueriesAskForTheStoredRangeWithItsDigestList)
{
    EXPECT_EQ(SFileGetStreamedFileSize(m_archive, m_block), k_streamed);
    // This form takes a plain size. Zero bytes make no chunk and so no digest, while 4097 bytes
    // spill one byte into a second chunk and need two digests, 32 bytes.
    EXPECT_EQ(GetStreamedFileSize(0, m_archive), 0);
    EXPECT_EQ(GetStreamedFileSize(4097, m_archive), 4097 + 32);

    HSFILERecord* file = nullptr;
    ASSERT_EQ(SFileOpenFileEx(m_archive, "Dir\\a.bin", 0, &file), 1);
    // Both answers are tried so that a function that ignored the streaming layer and returned a
    // constant would fail one of the rounds.
    for (bool local : {true, false}) {
        St().local = local;
        EXPECT_EQ(SFileFileIsLocal(file, false), local);
        EXPECT_EQ(SFileFileIsLocal(m_archive, m_block), local);
        // Neither the case nor the slash matches the stored name, so this also covers name
        // folding. The result is a number because it has a third value, -1, for a name that is not
        // found.
        EXPECT_EQ(GetFileLocality("dir/A.BIN"), local ? 1 : 0);
        EXPECT_EQ(SFileFileIsLocal("Dir\\a.bin", m_path.c_str()), local ? 1 : 0);
        Call const isLocal{"IsLocal", m_position, k_streamed}, byPath{"IsLocalByPath", m_position, k_streamed};
        // Calls given a handle ask through IsLocal, and calls given a name ask through
        // IsLocalByPath. The comparison includes the order and the number of calls, so a repeated
        // question would fail too.
        EXPECT_EQ(Take(), (std::vector<Call>{isLocal, isLocal, byPath, byPath}));
    }
    SFileCloseFile(file);

    // A patch file is never local by itself; a missing name is unknown.
    ASSERT_EQ(SFileOpenFileEx(m_archive, "patch.bin", 0, &file), 1);
    EXPECT_FALSE(SFileFileIsLocal(file, false));
    EXPECT_EQ(GetFileLocality("patch.bin"), 0);
    EXPECT_EQ(GetFileLocality("missing.bin"), -1);
    // Both answers above were reached without asking the streaming layer.
    EXPECT_TRUE(Take().empty());
    SFileCloseFile(file);
    // A null file counts as local, unlike a null file given to SFileMakeFileLocal, which fails.
    EXPECT_TRUE(SFileFileIsLocal(static_cast<HSFILERecord*>(nullptr), false));

    long long local = 0, total = 0;
    St().localAmount = 1234;
    // The local part is the fake's 1234 passed through, while the total is the whole range of
    // 10048 bytes, digests included.
    EXPECT_TRUE(SFileGetIsLocalAmount("Dir\\a.bin", local, total));
    EXPECT_EQ(local, 1234);
    EXPECT_EQ(total, k_streamed);
    EXPECT_EQ(Take(), (std::vector<Call>{{"GetIsLocalAmount", m_position, k_streamed}}));
    EXPECT_FALSE(SFileGetIsLocalAmount("missing.bin", local, total));

    // Streaming off: every name counts as local, even one that no archive holds.
    FakeStreaming::Remove();
    EXPECT_EQ(SFileFileIsLocal("missing.bin"), 1);
    EXPECT_EQ(SFileFileIsLocal("Dir\\a.bin", m_path.c_str()), 1);
}

TEST_F(Locality, MakeLocalAndRemoteReachTheStreamingLayerWithExactRanges)
{
    Corvenal::Streaming::MakeLocalParams params;
    // The length of 2 to the power 40 is far beyond the file and gets cut to the 10048 bytes of
    // the stored range. The last argument chooses the blocking call.
    EXPECT_TRUE(SFileMakeFileLocal(m_archive, m_block, 0, 1ll << 40, true));
    // A range inside the file keeps its length and only has the file's position added: offset 100
    // becomes m_position + 100, still 50 bytes long.
    EXPECT_TRUE(SFileMakeFileLocal(m_archive, m_block, 100, 50, false));
    EXPECT_TRUE(SFileMakeFileLocal("Dir\\a.bin", true, &params, nullptr));
    EXPECT_TRUE(SFileMakeFileLocal(m_path.c_str(), "Dir\\a.bin", false, &params, nullptr));
    HSFILERecord* file = nullptr;
    ASSERT_EQ(SFileOpenFileEx(m_archive, "Dir\\a.bin", 0, &file), 1);
    EXPECT_TRUE(SFileMakeFileLocal(file, true, &params, nullptr));
    EXPECT_TRUE(SFileMakeFileRemote(m_archive, "Dir\\a.bin"));
    EXPECT_TRUE(SFileMakeFileRemote("dir\\a.bin"));
    // The entries follow the order of the calls above. Both remote requests arrive by path,
    // although the first of them was given an archive handle.
    EXPECT_EQ(Take(), (std::vector<Call>{{"MakeLocalBlocking", m_position, k_streamed},
                                          {"MakeLocal", m_position + 100, 50},
                                          {"MakeLocalBlocking", m_position, k_streamed},
                                          {"MakeLocal", m_position, k_streamed},
                                          {"MakeLocalBlocking", m_position, k_streamed},
                                          {"MakeRemoteByPath", m_position, k_streamed},
                                          {"MakeRemoteByPath", m_position, k_streamed}}));

    // The purge of a damaged file marks the same range remote.
    EXPECT_TRUE(PurgeLocalFile(file));
    // The offset counts from the start of the file's data, so 4096 turns into m_position + 4096 in
    // the holding file. The purge before it covers the digest list as well.
    EXPECT_TRUE(MarkOffsetRemote(file->Get(), 4096, 16));
    EXPECT_EQ(Take(), (std::vector<Call>{{"MakeRemote", m_position, k_streamed}, {"MakeRemote", m_position + 4096, 16}}));
    SFileCloseFile(file);

    EXPECT_FALSE(SFileMakeFileLocal("missing.bin", true, &params, nullptr));
    EXPECT_FALSE(SFileMakeFileLocal("no such archive", "Dir\\a.bin", true, &params, nullptr));
    EXPECT_FALSE(SFileMakeFileRemote("missing.bin"));
    EXPECT_FALSE(SFileMakeFileLocal(static_cast<HSFILERecord*>(nullptr), true, &params, nullptr));
    // The four failing calls gave up before anything reached the streaming layer, so a bad name or
    // handle cannot make a wrong range local or remote.
    EXPECT_TRUE(Take().empty());

    long long local = 0, total = 0;
    EXPECT_TRUE(SFileGetTotalIsLocalAmount(local, total));
    EXPECT_EQ(local, 5);
    EXPECT_EQ(total, 7);
}

TEST_F(Locality, ViewsUseTheParentsRangesAndChunkSize)
{
    HSARCHIVE view = nullptr;
    ASSERT_TRUE(SFileOpenArchiveView(m_archive, "Dir\\", 1, &view));
    // The block index came from the parent archive and is used on the view unchanged. The digest
    // list can only be counted if the view also knows the parent's chunk size of 4096.
    EXPECT_EQ(SFileGetStreamedFileSize(view, m_block), k_streamed);
    EXPECT_TRUE(SFileFileIsLocal(view, m_block));
    EXPECT_TRUE(SFileMakeFileLocal(view, m_block, 0, 1ll << 40, true));
    EXPECT_EQ(Take(), (std::vector<Call>{{"IsLocal", m_position, k_streamed}, {"MakeLocalBlocking", m_position, k_streamed}}));
    // The view is closed here, before TearDown closes the archive it was opened on.
    SFileCloseArchive(view);
}

TEST(KalvoLocality, ArchiveCompletenessComparesTheFileWithTheArchiveSize)
{
    KalvoTest::TempDir dir;
    std::vector<uint8_t> const good =
        KalvoTest::WriteArchive(dir, "{\"version\":1,\"files\":[{\"name\":\"a\",\"data\":\"abc\"}]}");
    uint32_t size;
    // The archive size is a 32-bit field at byte 8 of the header. It is read from the written
    // bytes because the fixture layout does not state it.
    std::memcpy(&size, good.data() + 8, 4);
    // The rows set the fake's answer against the expected result where it must not matter: the
    // short file is incomplete although the fake says complete, and the writable one is complete
    // although the fake says it is not.
    struct Case {
        char const* label;
        int64_t extra; // bytes the file holds beyond the archive size
        unsigned flags;
        bool partialComplete;
        bool complete;
    } const cases[] = {
        {"exact", 0, 0, false, true},
        {"100 bytes short", -100, k_archiveWriteNoLock, true, false},
        {"longer, writable", 64, k_archiveWritable, false, true},
        {"longer, complete partial file", 64, 0, true, true},
        {"longer, incomplete partial file", 64, 0, false, false},
    };
    FakeStreaming::Install();
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<uint8_t> bytes = good;
        uint32_t const claimed = size;
        // The added bytes are zeros behind the archive, and the header still names the old size.
        if (c.extra > 0)
            bytes.resize(bytes.size() + static_cast<size_t>(c.extra), 0);
        // The index of the row gives each case its own file name.
        std::string const path = dir.File(std::string("c") + std::to_string(&c - cases) + ".klv");
        Save(path, bytes);
        St().partialComplete = c.partialComplete;
        // Cleared before the open, so the comparison below covers the calls of this row alone.
        St().calls.clear();
        HSARCHIVE archive = nullptr;
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, c.flags | k_archiveLoadTables, &archive));
        // A file that lost its end after the open (the opener checks the
        // size the header names); without the lock its size is asked afresh.
        if (c.extra < 0)
            std::filesystem::resize_file(path, bytes.size() - static_cast<size_t>(-c.extra));
        EXPECT_EQ(IsArchiveComplete(archive), c.complete);
        // Only a longer file opened without flags is expected to reach the streaming layer, with
        // the header's size first and the real size second, for example n and n + 64.
        if (c.extra > 0 && !c.flags) {
            EXPECT_EQ(St().calls, (std::vector<Call>{{"FileIsCompletePartialFile", claimed,
                                                      static_cast<long long>(bytes.size())}}));
        }
        SFileCloseArchive(archive);
    }
    EXPECT_FALSE(IsArchiveComplete(nullptr));
    FakeStreaming::Remove();
}
