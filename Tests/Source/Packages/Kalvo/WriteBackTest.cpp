// Changing opened archives: the write-back, the restore point that guards it
// when the process stops half-way, and MD5 verification of written files.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Corvenal/Kalvo/FileInterface.h"
#include "Corvenal/Kalvo/OpenArchive.h"
#include "Corvenal/Kalvo/SFile.h"
#include "Corvenal/Kalvo/Write.h"
#include "KalvoTestUtil.h"

using namespace Corvenal::Kalvo;
using KalvoTest::TempDir;
namespace fs = std::filesystem;

namespace {

using KalvoTest::k_writeBackLayout;
using KalvoTest::Random;

// Parsing throws nothing: if the command fails or prints something other than JSON, the result is
// a discarded value, so a caller has to check is_object() before it looks at a field.
nlohmann::json ReadWithPython(std::string const& path)
{
    std::string const out = KalvoTest::RunCommand(std::string("python3 '") + KALVO_FIXTURE_READER + "' '" +
                                                  KALVO_CONSTANTS_HEADER + "' read '" + path + "'");
    return nlohmann::json::parse(out, nullptr, false);
}

bool AddFile(HSARCHIVE archive, char const* name, std::vector<uint8_t> const& data, uint32_t flags)
{
    HSFILERecord* file = nullptr;
    if (!SFileCreateFile(archive, name, static_cast<unsigned>(data.size()), flags, &file) || !file)
        return false;
    bool const ok = SFileWriteFile(file, data.data(), static_cast<unsigned>(data.size()));
    // The close comes first in the expression so that it runs even after a refused write.
    return SFileCloseFile(file) && ok;
}

// Answers an empty vector for a failed load as well as for an empty file, so it should be compared
// with content that is not empty.
std::vector<uint8_t> Load(HSARCHIVE archive, char const* name)
{
    void* data = nullptr;
    unsigned size = 0;
    if (!SFileLoadFile(archive, name, &data, &size, 0, 0))
        return {};
    std::vector<uint8_t> out(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    SFileUnloadFile(data);
    return out;
}

std::string RestorePoint(std::string const& path)
{
    return path + ".writeCacheBackup";
}

// Each test gets a fresh archive. m_original keeps its bytes from before any change, so a restored
// archive can be compared byte for byte.
class WriteBackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KalvoTest::WriteArchive(m_dir, k_writeBackLayout);
        m_path = m_dir.File("fixture.klv");
        m_original = KalvoTest::ReadAll(m_path);
    }

    // Runs `body` in a child process and answers its exit status, or -1 for
    // a child that did not exit.
    template <class Body>
    int InChild(Body body)
    {
        // The fork keeps signal handlers, size limits and an exit in mid-write out of the test
        // process. _exit runs no destructors, so the child does not clean up the fixture the
        // parent still uses.
        pid_t const pid = fork();
        if (pid == 0) {
            body();
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Opens the archive for change, adds a file and starts the write-back
    // with the file size capped where it stands, so the write-back's tables
    // cannot be written.
    void AddThenCapAndClose(bool dieOnCap)
    {
        // A write past the size limit raises SIGXFSZ, which by default ends the process. The
        // handler turns that into exit 7, a death inside the write. With the signal ignored the
        // write fails with EFBIG instead, and the close lives on to report it as 5.
        std::signal(SIGXFSZ, dieOnCap ? [](int) { _exit(7); } : SIG_IGN);
        HSARCHIVE archive = nullptr;
        if (!SFileOpenArchive(m_path.c_str(), 0, k_archiveWritable, &archive))
            _exit(1);
        if (!AddFile(archive, "added.bin", Random(20000, 3), k_blockCompressed))
            _exit(2);
        // The size is taken after the add, so what the add wrote lies under the limit. Writes
        // inside the present size still pass; those that would make the file longer fail.
        struct stat st {};
        stat(m_path.c_str(), &st);
        rlimit const limit{static_cast<rlim_t>(st.st_size), static_cast<rlim_t>(st.st_size)};
        setrlimit(RLIMIT_FSIZE, &limit);
        _exit(SFileCloseArchive(archive) ? 0 : 5);
    }

    TempDir m_dir;
    std::string m_path;
    std::vector<uint8_t> m_original;
};

} // namespace

TEST_F(WriteBackTest, AddingToAnOpenedArchive)
{
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileOpenArchive(m_path.c_str(), 0, k_archiveWritable, &archive));
    auto const added = Random(10000, 1);
    ASSERT_TRUE(AddFile(archive, "new\\added.bin", added, k_blockCompressed));
    // Until the write-back the archive has no valid header.
    auto const during = KalvoTest::ReadAll(m_path);
    // The first four bytes are the header's magic. While they are zero the file is visibly
    // unfinished, and the restore point is what can bring it back.
    EXPECT_EQ(std::vector<uint8_t>(during.begin(), during.begin() + 4), std::vector<uint8_t>(4, 0));
    EXPECT_TRUE(fs::exists(RestorePoint(m_path)));
    ASSERT_TRUE(SFileCloseArchive(archive));
    EXPECT_FALSE(fs::exists(RestorePoint(m_path)));

    auto const read = ReadWithPython(m_path);
    ASSERT_TRUE(read.is_object());
    EXPECT_EQ(read["files"].size(), 4u);
    EXPECT_EQ(read["blocks"], 6); // four files, listfile, attributes
    ASSERT_TRUE(SFileOpenArchive(m_path.c_str(), 0, 0, &archive));
    EXPECT_EQ(Load(archive, "new\\added.bin"), added);
    std::string one;
    // Rebuilds the old content of the first file, 15 characters 300 times or 4500 bytes: files
    // that were not touched must survive the new tables.
    for (int i = 0; i < 300; ++i)
        one += "the first file ";
    auto const first = Load(archive, "keep\\one.txt");
    EXPECT_EQ(std::string(first.begin(), first.end()), one);
    auto const third = Load(archive, "three.txt");
    EXPECT_EQ(std::string(third.begin(), third.end()), "third");
    SFileCloseArchive(archive);
}

// Mixes three kinds of block in one write-back: one added, one deleted between others, and one
// that is named but was never written. The last two may not reach the new tables.
TEST(WriteBackTables, AVersion3ArchiveGetsNewBitTablesAndDroppedBlocksLeaveNoEntries)
{
    TempDir dir;
    KalvoTest::WriteArchive(dir, R"({"version": 3, "het": true, "listfile": true, "attributes": 5, "files": [
        {"name": "a", "data": "first", "method": "zlib"}, {"name": "b", "data": "second"},
        {"name": "c", "data": "third", "method": "lzma"}]})");
    std::string const path = dir.File("fixture.klv");
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, k_archiveWritable, &archive));
    auto const added = Random(3000, 8);
    ASSERT_TRUE(AddFile(archive, "d", added, k_blockCompressed));
    {
        ArchivePtrLocked rec(archive);
        ASSERT_TRUE(InternalDeleteFile(rec.Get(), "b", 0xFFFFFFFFu)); // a block in the middle
        // A file whose writer never finished: its block never got the exists flag.
        BLOCKENTRY never{};
        never.position = ~0ull;
        never.fileSize = 10;
        // Taken before the entry is set up, because the hash entry and the listfile name must
        // carry the same index.
        uint32_t const index = rec->BlockCount();
        ASSERT_TRUE(SetupHashEntry(rec, "never", never, static_cast<int>(index)));
        rec->listfileNames.push_back({"never", index});
    }
    ASSERT_TRUE(SFileCloseArchive(archive));

    auto const read = ReadWithPython(path); // checks the HET and BET digests too
    ASSERT_TRUE(read.is_object());
    EXPECT_EQ(read["version"], 3);
    EXPECT_EQ(read["blocks"], 5); // a, c, d, listfile, attributes
    EXPECT_EQ(read["files"].size(), 3u);
    EXPECT_FALSE(read["files"].contains("b"));
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0x400, &archive)); // through the bit-packed tables
    EXPECT_EQ(Load(archive, "d"), added);
    // c comes after b in the layout, so a table that still counted the dropped block would send
    // this lookup to the wrong entry.
    auto const c = Load(archive, "c");
    EXPECT_EQ(std::string(c.begin(), c.end()), "third");
    EXPECT_TRUE(SFileCheckArchiveTables(archive));
    SFileCloseArchive(archive);
}

// The layout does not ask for a listfile, so the archive cannot tell the name of its one file. The
// refusal comes when a file is created, before the archive or a restore point is written, and the
// close may not write either.
TEST_F(WriteBackTest, AnArchiveWithAnIncompleteListfileIsNotChanged)
{
    TempDir other;
    KalvoTest::WriteArchive(other, R"({"version": 1, "files": [{"name": "unlisted", "data": "x"}]})");
    std::string const path = other.File("fixture.klv");
    auto const before = KalvoTest::ReadAll(path);
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, k_archiveWritable, &archive));
    HSFILERecord* file = nullptr;
    EXPECT_FALSE(SFileCreateFile(archive, "more", 1, 0, &file));
    ASSERT_TRUE(SFileCloseArchive(archive));
    EXPECT_EQ(KalvoTest::ReadAll(path), before);
    EXPECT_FALSE(fs::exists(RestorePoint(path)));
}

TEST_F(WriteBackTest, AProcessThatDiesInTheWriteBackIsRestoredAtTheNextOpen)
{
    EXPECT_EQ(InChild([this] { AddThenCapAndClose(true); }), 7);
    ASSERT_TRUE(fs::exists(RestorePoint(m_path)));
    // Makes sure the child did change the archive; otherwise the comparisons below would hold even
    // if nothing was restored.
    EXPECT_NE(KalvoTest::ReadAll(m_path), m_original);

    // Restoring writes the archive file, so it needs a writable open.
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileOpenArchive(m_path.c_str(), 0, k_archiveWritable, &archive));
    EXPECT_FALSE(fs::exists(RestorePoint(m_path)));
    EXPECT_EQ(KalvoTest::ReadAll(m_path), m_original);
    // Compared once more after the close, because closing an archive that was only restored may
    // not change it.
    ASSERT_TRUE(SFileCloseArchive(archive));
    EXPECT_EQ(KalvoTest::ReadAll(m_path), m_original);
}

TEST_F(WriteBackTest, AFailedWriteBackKeepsTheRestorePoint)
{
    // Here the process lives on and the close itself reports the failure. It must leave the
    // restore point, since the next open needs it to undo the half-written change.
    EXPECT_EQ(InChild([this] { AddThenCapAndClose(false); }), 5);
    ASSERT_TRUE(fs::exists(RestorePoint(m_path)));
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileOpenArchive(m_path.c_str(), 0, k_archiveWritable, &archive));
    EXPECT_EQ(KalvoTest::ReadAll(m_path), m_original);
    SFileCloseArchive(archive);
}

TEST_F(WriteBackTest, AnAbandonedChangeIsUndoneAtTheNextOpen)
{
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileOpenArchive(m_path.c_str(), 0, k_archiveWritable, &archive));
    ASSERT_TRUE(AddFile(archive, "gone", Random(5000, 2), 0));
    // Gives the archive up without a write-back, so the restore point stays behind as after a
    // crash, but within one process.
    SFileAbandonOpenArchive(archive);
    EXPECT_TRUE(fs::exists(RestorePoint(m_path)));
    ASSERT_TRUE(SFileOpenArchive(m_path.c_str(), 0, k_archiveWritable, &archive));
    EXPECT_EQ(KalvoTest::ReadAll(m_path), m_original);
    SFileCloseArchive(archive);
}

TEST_F(WriteBackTest, ARestorePointWithAnEmptyRegionRestoresTheHeaderAndCutsTheFile)
{
    // A restore point built by hand: bytes 0 to 7 are the archive start, here 0, bytes 8 to 11 the
    // header size and 12 to 19 the length to cut the file to. The 44 saved header bytes follow at
    // 24, with no saved region after them.
    std::string point(24, '\0');
    uint32_t const headerSize = 44;
    uint64_t const end = m_original.size();
    std::memcpy(&point[8], &headerSize, 4);
    std::memcpy(&point[12], &end, 8);
    point.append(m_original.begin(), m_original.begin() + headerSize);
    std::ofstream(RestorePoint(m_path), std::ios::binary) << point;
    // A restore has two things to undo here: the zeroed magic, and 5000 bytes past the old end,
    // which go only if the file is cut.
    auto damaged = m_original;
    std::fill(damaged.begin(), damaged.begin() + 4, 0);
    damaged.insert(damaged.end(), 5000, 'j');
    std::ofstream(m_path, std::ios::binary).write(reinterpret_cast<char const*>(damaged.data()),
                                                   static_cast<std::streamsize>(damaged.size()));
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileOpenArchive(m_path.c_str(), 0, k_archiveWritable, &archive));
    SFileCloseArchive(archive);
    EXPECT_EQ(KalvoTest::ReadAll(m_path), m_original);
    EXPECT_FALSE(fs::exists(RestorePoint(m_path)));
}

TEST_F(WriteBackTest, AnInvalidRestorePointIsNotAppliedAndIsMovedAside)
{
    // A restore point whose header was never written: applying it would cut
    // the archive to nothing.
    std::ofstream(RestorePoint(m_path), std::ios::binary) << std::string(24 + 44, '\0');
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileOpenArchive(m_path.c_str(), 0, k_archiveWritable, &archive));
    SFileCloseArchive(archive);
    EXPECT_EQ(KalvoTest::ReadAll(m_path), m_original);
    EXPECT_FALSE(fs::exists(RestorePoint(m_path)));
    EXPECT_EQ(fs::file_size(RestorePoint(m_path) + ".invalid"), 24u + 44u);
}

namespace {

int g_repairCalls = 0;

// Agrees to fetch a chunk again but brings back the same bytes.
class StubbornRepair : public KlvErrorHandler {
public:
    bool HandleMD5BlockError(KlvHandleRecord*, unsigned char*, int64_t, uint32_t, int32_t, uint32_t,
                             unsigned char*) override
    {
        // Answering true while the buffer is left alone forces the engine to check the digest
        // again instead of believing the handler.
        ++g_repairCalls;
        return true;
    }
};

} // namespace

TEST(MD5VerificationTest, ReadsAreCheckedByChunkAndADamagedChunkFails)
{
    TempDir dir;
    std::string const path = dir.File("md5.klv");
    ArchiveOptions options;
    options.sectorSize = 4096;
    options.md5ChunkSize = 1024;
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &archive, &options));
    auto const plain = Random(5000, 4); // four whole chunks and one of 904 bytes
    auto const packed = Random(9000, 5);
    ASSERT_TRUE(AddFile(archive, "plain", plain, 0));
    ASSERT_TRUE(AddFile(archive, "packed", packed, k_blockCompressed));
    ASSERT_TRUE(SFileCloseArchive(archive));
    auto const read = ReadWithPython(path); // checks every chunk list against hashlib
    ASSERT_TRUE(read.is_object());

    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
    HSFILERecord* file = nullptr;
    ASSERT_TRUE(SFileOpenFileEx(archive, "plain", 0, &file));
    // Ranges around the 1024-byte chunks: {1023, 2} straddles the first border, {1024, 1024} is
    // exactly one chunk, {500, 3000} begins and ends inside chunks, and {4096, 904} is just the
    // short last one. Each must give back exactly the bytes asked for.
    std::pair<int, int> const reads[] = {{0, 5000}, {0, 1},     {1000, 30}, {1023, 2},   {1024, 1024},
                                         {500, 3000}, {4095, 905}, {4999, 1}, {3000, 2000}, {4096, 904}};
    for (auto const& [offset, length] : reads) {
        std::vector<uint8_t> buffer(length);
        uint32_t got = 0;
        ASSERT_TRUE(file->Read(buffer.data(), offset, static_cast<uint32_t>(length), &got)) << offset;
        EXPECT_EQ(got, static_cast<uint32_t>(length));
        EXPECT_EQ(buffer, std::vector<uint8_t>(plain.begin() + offset, plain.begin() + offset + length)) << offset;
    }
    SFileCloseFile(file);
    SFileCloseArchive(archive);

    // One flipped byte in the third chunk of "plain".
    uint64_t const position = read["files"]["plain"]["position"];
    {
        // 2100 / 1024 is 2, so the byte lies in the chunk from 2048 to 3071. The XOR changes it
        // whatever its value was.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(static_cast<std::streamoff>(position + 2100));
        char c = 0;
        f.read(&c, 1);
        c = static_cast<char>(c ^ 0x40);
        // A file stream needs a seek between reading and writing, and the read moved the position
        // on by one.
        f.seekp(static_cast<std::streamoff>(position + 2100));
        f.write(&c, 1);
    }
    // The makers outlive this test, so the old one is kept and put back at the end for the tests
    // that follow.
    auto& makers = GetErrorHandlerMakers();
    auto const saved = makers.repairOnDemand;
    makers.repairOnDemand = []() -> KlvErrorHandler* { return new StubbornRepair; };
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
    ASSERT_TRUE(SFileOpenFileEx(archive, "plain", 0, &file));
    std::vector<uint8_t> buffer(5000);
    uint32_t got = 0;
    g_repairCalls = 0;
    EXPECT_FALSE(file->Read(buffer.data(), 0, 5000, &got));
    // One bad chunk is asked for three times before the read gives up.
    EXPECT_EQ(g_repairCalls, 3);
    // 2048 bytes end right before the damaged chunk. The same open file still reads after the
    // failure.
    EXPECT_TRUE(file->Read(buffer.data(), 0, 2048, &got)) << "the chunks before it are sound";
    SFileCloseFile(file);
    SFileCloseArchive(archive);
    makers.repairOnDemand = saved;
}
