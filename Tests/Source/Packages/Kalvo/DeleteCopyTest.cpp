// Deleting, delete markers, copying between archives, and the queries of an
// open file; written archives are checked with the independent Python reader.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Corvenal/Kalvo/DeleteCopy.h"
#include "Corvenal/Kalvo/FileInterface.h"
#include "Corvenal/Kalvo/Lookup.h"
#include "Corvenal/Kalvo/OpenArchive.h"
#include "Corvenal/Kalvo/SFile.h"
#include "Corvenal/Kalvo/Write.h"
#include "KalvoTestUtil.h"

using namespace Corvenal::Kalvo;

namespace {

// Fills the string with alternating 3000-byte runs: bytes 0 to 2999 repeat the 21-character text,
// 3000 to 5999 come from the generator, and so on, so compressible and hardly compressible data
// share a sector. A fixed seed gives the same bytes on every run.
std::string Mixed(size_t size, unsigned seed)
{
    std::string data(size, '\0');
    std::mt19937 rng(seed);
    for (size_t i = 0; i < size; ++i)
        data[i] = (i / 3000) % 2 ? static_cast<char>(rng()) : "copy me, copy me not "[i % 21];
    return data;
}

// Parsing is told not to throw, so bad output comes back as a discarded value. Callers must assert
// is_object() before indexing the result. The path goes into the command in single quotes and may
// not contain one itself.
nlohmann::json ReadWithPython(std::string const& path)
{
    return nlohmann::json::parse(KalvoTest::RunCommand(std::string("python3 '") + KALVO_FIXTURE_READER + "' '" +
                                                       KALVO_CONSTANTS_HEADER + "' read '" + path + "'"),
                                 nullptr, false);
}

// Uses EXPECT because ASSERT needs a function that returns void. A failure is recorded here, and
// the handle goes back as the call left it.
HSARCHIVE Create(std::string const& path, uint32_t sectorSize, int priority = 0)
{
    ArchiveOptions options;
    options.sectorSize = sectorSize;
    HSARCHIVE archive = nullptr;
    EXPECT_TRUE(SFileCreateArchive(path.c_str(), priority, 0, &archive, &options)) << path;
    return archive;
}

// The size is declared at creation and the data then follows in a single write. The handle is
// closed even when that write fails.
bool Add(HSARCHIVE archive, char const* name, std::string const& data, unsigned flags = k_blockCompressed)
{
    HSFILERecord* file = nullptr;
    if (!SFileCreateFile(archive, name, static_cast<unsigned>(data.size()), flags, &file) || !file)
        return false;
    bool const ok = SFileWriteFile(file, data.data(), static_cast<unsigned>(data.size()));
    SFileCloseFile(file);
    return ok;
}

// A failed load returns a marker text, so comparing it with the expected content fails as well.
// The bytes are copied by length, which keeps embedded zeros, and the loaded buffer is released
// afterwards.
std::string Load(HSARCHIVE archive, char const* name)
{
    void* data = nullptr;
    unsigned size = 0;
    if (!SFileLoadFile(archive, name, &data, &size, 0, 0))
        return "<failed>";
    std::string s(static_cast<char*>(data), size);
    SFileUnloadFile(data);
    return s;
}

} // namespace

TEST(KalvoDeleteCopy, DeletingFollowsTheLookup)
{
    KalvoTest::TempDir dir;
    HSARCHIVE low = Create(dir.File("low.klv"), 4096, 0);
    HSARCHIVE top = Create(dir.File("top.klv"), 4096, 5);
    ASSERT_TRUE(low && top);
    ASSERT_TRUE(Add(low, "hidden.txt", "lower copy"));
    ASSERT_TRUE(Add(top, "b.txt", "bee"));
    ASSERT_TRUE(Add(top, "Agent\\a.txt", "a in agent"));
    ASSERT_TRUE(Add(top, "Agent\\c.txt", "c in agent"));
    std::string const disk = dir.File("disk.txt");
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before the delete case looks for it.
    std::ofstream(disk) << "on disk";
    HSARCHIVE view = nullptr;
    ASSERT_TRUE(SFileOpenArchiveView(top, "Agent\\", 6, &view));

    // A delete marker hides the name in archives of lower priority.
    ASSERT_TRUE(SFileCreateDeleteMarker(top, "hidden.txt"));
    // With no archive given, the lookup spans the open archives and the marker in the priority 5
    // archive wins. Asking the lower archive directly, as the next line does, still finds its
    // copy.
    EXPECT_EQ(SFileFileExists(nullptr, "hidden.txt", 0, nullptr), 0);
    EXPECT_EQ(SFileFileExists(low, "hidden.txt", 0, nullptr), 1);

    // The rows run in order on the same archives, so "b.txt" is already gone when the later rows
    // name it; those expect 87 for the arguments, not 2 for a missing file. Result 1 means deleted
    // from an archive, 2 deleted from disk and 0 failure. A lastError of 0 is not checked.
    struct Case {
        char const* label;
        HSARCHIVE archive;
        std::string name;
        unsigned flags;
        int result;
        int lastError;
    } const cases[] = {
        {"stored file", top, "b.txt", 0, 1, 0},
        {"through a view", view, "a.txt", 0, 1, 0},
        {"disk file", nullptr, disk, 0x9, 2, 0},
        {"missing", top, "none.txt", 0, 0, 2},
        {"known only to a delete marker", top, "hidden.txt", 0, 0, 2},
        {"no archive, not disk only", nullptr, "b.txt", 0, 0, 87},
        {"base-name flag", top, "b.txt", 0x2, 0, 87},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        // Two neighbouring rows both expect error 2, so without this reset a value left by the
        // first could pass for the second.
        SFileSetLastError(k_errorNone);
        EXPECT_EQ(SFileDeleteFile(c.archive, c.name.c_str(), c.flags), c.result);
        if (c.lastError) {
            EXPECT_EQ(SFileGetLastError(), c.lastError);
        }
    }
    EXPECT_EQ(SFileFileExists(top, "b.txt", 0, nullptr), 0);
    EXPECT_EQ(SFileFileExists(top, "Agent\\a.txt", 0, nullptr), 0);
    // Deleting through the view must take only the named file; its neighbour under the same prefix
    // stays readable.
    EXPECT_EQ(Load(top, "Agent\\c.txt"), "c in agent");
    EXPECT_FALSE(std::filesystem::exists(disk));
    SFileCloseArchive(view);
    // Closing must succeed before the Python reader opens the file, since the checks below rely on
    // what was written back.
    ASSERT_TRUE(SFileCloseArchive(top));
    ASSERT_TRUE(SFileCloseArchive(low));

    // The written-back archive holds what is left and the marker.
    auto const read = ReadWithPython(dir.File("top.klv"));
    ASSERT_TRUE(read.is_object());
    EXPECT_FALSE(read["files"].contains("b.txt"));
    EXPECT_FALSE(read["files"].contains("Agent\\a.txt"));
    EXPECT_TRUE(read["files"].contains("Agent\\c.txt"));
    ASSERT_TRUE(read["files"].contains("hidden.txt"));
    // Both bits of the mask must be set and other bits are ignored: 0x82000200 would pass, while
    // 0x80000200 masks to 0x80000000 and fails.
    EXPECT_EQ(read["files"]["hidden.txt"]["flags"].get<uint32_t>() & 0x82000000u, 0x82000000u);
}

TEST(KalvoDeleteCopy, FastCopyKeepsStoredBytesAndOtherSectorSizesCopySlowly)
{
    KalvoTest::TempDir dir;
    std::string const data = Mixed(300000, 3);
    HSARCHIVE source = Create(dir.File("source.klv"), 4096);
    ASSERT_TRUE(Add(source, "big.bin", data));
    ASSERT_TRUE(SFileCloseArchive(source));
    // Reopened from disk, so the copies start from a finished archive and not from one still being
    // written.
    ASSERT_TRUE(SFileOpenArchive(dir.File("source.klv").c_str(), 0, 0, &source));
    HSARCHIVE same = Create(dir.File("same.klv"), 4096);
    HSARCHIVE other = Create(dir.File("other.klv"), 16384);
    std::filesystem::create_directories(dir.File("folder"));
    HSARCHIVE folder = nullptr;
    ASSERT_TRUE(SFileOpenArchive(dir.File("folder").c_str(), 0, 0, &folder));
    HSFILERecord* file = nullptr;
    ASSERT_EQ(SFileOpenFileEx(source, "big.bin", 0, &file), 1);

    // The first row meets every condition for a fast copy. Each later row changes the target, the
    // flags or the start offset, and that alone must turn the answer to false.
    struct Case {
        char const* label;
        HSARCHIVE target;
        unsigned flags;
        long long start;
        bool fast;
    } const cases[] = {
        {"same sector size", same, 0, 0, true},
        {"4096 to 16384", other, 0, 0, false},
        {"slow copy asked for", same, k_copySlowOnly, 0, false},
        {"start above 0", same, 0, 1, false},
        {"folder archive", folder, 0, 0, false},
        {"no target", nullptr, 0, 0, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(SFileCanCopyFast(file, c.target, c.flags, c.start), c.fast);
    }
    EXPECT_FALSE(SFileCopyFileInternal(file, same, "x", k_createOnDisk, 0));
    // The internal copy refuses a pair of differing sector sizes outright. The fallback to a slow
    // copy belongs to SFileCopyFile, which succeeds below with the same file and target.
    EXPECT_FALSE(SFileCopyFileInternal(file, other, "big.bin", 0, 0));

    ASSERT_TRUE(SFileCopyFile(file, same, "big.bin", 0, 0));
    ASSERT_TRUE(SFileCopyFile(file, other, "big.bin", k_blockCompressed, 0));
    // Compared inside EXPECT_TRUE so that a mismatch does not print 300000 bytes.
    EXPECT_TRUE(Load(same, "big.bin") == data);
    EXPECT_TRUE(Load(other, "big.bin") == data);
    SFileCloseFile(file);
    SFileCloseArchive(folder);
    SFileCloseArchive(source);
    ASSERT_TRUE(SFileCloseArchive(same));
    ASSERT_TRUE(SFileCloseArchive(other));

    auto const from = ReadWithPython(dir.File("source.klv"));
    auto const fast = ReadWithPython(dir.File("same.klv"));
    auto const slow = ReadWithPython(dir.File("other.klv"));
    ASSERT_TRUE(from.is_object() && fast.is_object() && slow.is_object());
    auto const& original = from["files"]["big.bin"];
    // Equal digests of the stored bytes show that nothing was compressed anew. The block flags
    // also match the source although the copy was asked for with flags 0.
    EXPECT_EQ(fast["files"]["big.bin"]["storedMd5"], original["storedMd5"]);
    EXPECT_EQ(fast["files"]["big.bin"]["flags"], original["flags"]);
    EXPECT_EQ(fast["files"]["big.bin"]["md5"], original["md5"]);
    EXPECT_EQ(slow["files"]["big.bin"]["md5"], original["md5"]);
    // The content is the same but is cut differently: 300000 bytes make 74 sectors of 4096 and 19
    // of 16384, so the stored bytes differ.
    EXPECT_NE(slow["files"]["big.bin"]["storedMd5"], original["storedMd5"]);
}

TEST(KalvoDeleteCopy, EncipheredFilesAreNeverCopiedFast)
{
    KalvoTest::TempDir dir;
    std::vector<uint8_t> const bytes = KalvoTest::WriteArchive(
        dir, "{\"version\":1,\"sectorShift\":3,\"files\":[{\"name\":\"secret.bin\",\"data\":\"abc\",\"repeat\":3000,"
             "\"method\":\"zlib\",\"encrypt\":true}]}");
    std::ofstream(dir.File("cipher.klv"), std::ios::binary)
        .write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    HSARCHIVE source = nullptr;
    ASSERT_TRUE(SFileOpenArchive(dir.File("cipher.klv").c_str(), 0, 0, &source));
    HSARCHIVE target = Create(dir.File("target.klv"), 4096);
    HSFILERecord* file = nullptr;
    ASSERT_EQ(SFileOpenFileEx(source, "secret.bin", 0, &file), 1);
    EXPECT_FALSE(SFileCanCopyFast(file, target, 0, 0));
    // The public copy still works when the fast way is refused; the load below must return the
    // plain 9000 bytes, "abc" 3000 times.
    ASSERT_TRUE(SFileCopyFile(file, target, "secret.bin", k_blockCompressed, 0));
    std::string expected;
    for (int i = 0; i < 3000; ++i)
        expected += "abc";
    EXPECT_TRUE(Load(target, "secret.bin") == expected);
    // Looks at bits 16 to 19 of the source file's flags, of which only bit 16 may be set.
    EXPECT_EQ(SFileGetFileFlags(file) & 0x000F0000u, 0x00010000u);
    SFileCloseFile(file);
    SFileCloseArchive(source);
    SFileCloseArchive(target);
}

TEST(KalvoDeleteCopy, HandleQueriesAnswerNeutralValuesForNoFile)
{
    KalvoTest::TempDir dir;
    HSARCHIVE archive = Create(dir.File("q.klv"), 4096);
    ASSERT_TRUE(Add(archive, "Dir\\query.txt", std::string(5000, 'q')));
    HSFILERecord* file = nullptr;
    ASSERT_EQ(SFileOpenFileEx(archive, "Dir\\query.txt", 0, &file), 1);

    HSARCHIVE got = nullptr;
    EXPECT_TRUE(SFileGetFileArchive(file, &got));
    EXPECT_EQ(got, archive);
    EXPECT_TRUE(SFileGetLogicalArchive(file, &got));
    EXPECT_EQ(got, archive);
    // Eight bytes hold seven characters and the terminator, so the name is cut to "Dir\que" and
    // the call still reports success.
    char name[8];
    EXPECT_TRUE(SFileGetFileName(file, name, sizeof name));
    EXPECT_STREQ(name, "Dir\\que");
    EXPECT_EQ(SFileGetSectorSize(file), 4096u);
    EXPECT_EQ(SFileGetMultiFileApproximateSize(file), SFileGetFileCompressedSize(file) & 0xFFFFFFFFu);
    EXPECT_NE(SFileGetFileFlags(file) & k_blockExists, 0u);
    EXPECT_TRUE(SFileSetFileTime(file, 0x01D0000000000042ull));
    unsigned long long time = 0;
    EXPECT_TRUE(SFileGetFileTime(file, &time));
    EXPECT_EQ(time, 0x01D0000000000042ull);
    SFileCloseFile(file);

    EXPECT_FALSE(SFileGetFileArchive(nullptr, &got));
    // The variable held the archive until now, so this shows that the failed call cleared it. The
    // time check below works the same way.
    EXPECT_EQ(got, nullptr);
    EXPECT_FALSE(SFileGetLogicalArchive(nullptr, &got));
    EXPECT_TRUE(SFileGetFileName(nullptr, name, sizeof name));
    EXPECT_STREQ(name, "");
    EXPECT_TRUE(SFileGetFileName(nullptr, nullptr, 0));
    EXPECT_EQ(SFileGetFileStartingLocation(nullptr), 0u);
    EXPECT_EQ(SFileGetFileFlags(nullptr), 0u);
    EXPECT_EQ(SFileGetFileCrc(nullptr), 0u);
    EXPECT_FALSE(SFileGetFileTime(nullptr, &time));
    EXPECT_EQ(time, 0u);
    // Unlike the other numeric queries here, this one answers all ones and not 0 when there is no
    // file.
    EXPECT_EQ(SFileGetMultiFileApproximateSize(nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(SFileGetSectorSize(nullptr), 0u);
    EXPECT_TRUE(SFileFlushFile(nullptr));
    EXPECT_TRUE(SFileSetFileSize(nullptr, 10));
    SFileCloseArchive(archive);

    // The call takes its argument by reference and splits it: 0x400, 0x20 and 0x4 are returned as
    // 0x424 and removed from the variable, which keeps 0x80000000 and 0x200.
    unsigned flags = 0x80000624u;
    EXPECT_EQ(SeparateHandleFlags(flags), 0x424u);
    EXPECT_EQ(flags, 0x80000200u);
}
