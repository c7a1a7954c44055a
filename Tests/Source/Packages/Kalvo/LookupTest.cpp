// Finding files over several archives and the disk, and the file-level calls.
#include <gtest/gtest.h>

#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Corvenal/Kalvo/FileInterface.h"
#include "Corvenal/Kalvo/Globals.h"
#include "Corvenal/Kalvo/Lookup.h"
#include "Corvenal/Kalvo/OpenArchive.h"
#include "Corvenal/Kalvo/SFile.h"
#include "KalvoTestUtil.h"

using namespace Corvenal::Kalvo;
using Corvenal::Util::Digest;

namespace {

// An output stream does not create folders, so the parents are made first. For a file directly in
// the temporary directory that step finds the folder already there and does nothing.
void WriteFile(std::string const& path, std::string const& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The caller owns the returned handle and has to close it. A failed open is recorded but does not
// stop the test, so the result can be null. The stream closes at the end of its statement, before
// the archive is opened.
HSARCHIVE OpenFixture(KalvoTest::TempDir const& dir, std::string const& layout, std::string const& name, int priority)
{
    auto bytes = KalvoTest::WriteArchive(dir, layout);
    std::string const path = dir.File(name);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    HSARCHIVE archive = nullptr;
    EXPECT_TRUE(SFileOpenArchive(path.c_str(), priority, 0, &archive));
    return archive;
}

// Asks for one extra byte behind the content, which the reported size does not include. The text
// is copied before the buffer is unloaded. A failure gives a text that no fixture file contains,
// so it cannot be mistaken for an empty file.
std::string LoadText(HSARCHIVE archive, char const* name, unsigned flags)
{
    void* data = nullptr;
    unsigned size = 0;
    if (!SFileLoadFile(archive, name, &data, &size, 1, flags))
        return "<failed>";
    std::string s(static_cast<char*>(data), size);
    SFileUnloadFile(data);
    return s;
}

// Fixture with two archives of priority 5 and 3 and files on disk, with some names present in more
// than one place, so that the content found tells which place answered.
class KalvoLookup : public testing::Test {
protected:
    void SetUp() override
    {
        // Relative disk names in the tests, such as disk.txt, resolve against this folder, so it
        // is set before any lookup.
        SFileSetBasePath((m_dir.Path() + "/").c_str());
        WriteFile(m_dir.File("disk.txt"), "on disk");
        WriteFile(m_dir.File("shared.txt"), "disk copy");
        m_high = OpenFixture(m_dir,
                             R"({"version":1,"attributes":5,"files":[
                                 {"name":"shared.txt","data":"high"},
                                 {"name":"gone.txt","deleted":true},
                                 {"name":"onlyhigh.txt","data":"hello","method":"zlib"},
                                 {"name":"Agent\\v.txt","data":"in a view"}]})",
                             "high.klv", 5);
        m_low = OpenFixture(m_dir,
                            R"({"version":3,"files":[
                                {"name":"shared.txt","data":"low"},
                                {"name":"gone.txt","data":"hidden"},
                                {"name":"onlylow.txt","data":"low only"}]})",
                            "low.klv", 3);
    }
    void TearDown() override
    {
        SFileCloseArchive(m_high);
        SFileCloseArchive(m_low);
        // The base path belongs to no archive handle, so it would carry over into later tests if
        // it were not cleared here.
        SFileSetBasePath(nullptr);
    }

    KalvoTest::TempDir m_dir;
    HSARCHIVE m_high = nullptr;
    HSARCHIVE m_low = nullptr;
};

} // namespace

TEST_F(KalvoLookup, FlagsAndPrioritiesDecideWhereANameIsFound)
{
    // A null archive in a table row means a search through all archives, so a fixture that failed
    // to open would silently change what some rows test.
    ASSERT_TRUE(m_high && m_low);
    std::string const absolute = m_dir.File("disk.txt");
    struct Case {
        HSARCHIVE archive;
        std::string name;
        // 0x1000 starts the search below the given archive: from m_high it finds the copy in
        // m_low, and from m_low nothing is left. 0x2 looks on disk for the bare file name, so
        // some\folder\disk.txt finds disk.txt, while 0x1 needs the whole relative path to exist.
        unsigned flags;
        // 1 is a hit in an archive, 3 a hit on disk, 4 a delete marker and 0 no hit.
        int result;
        // Null when the answer came from the disk or when nothing was found; a delete marker still
        // names the archive that holds it.
        HSARCHIVE foundIn;
        char const* content;
    } const cases[] = {
        {nullptr, "shared.txt", 0, 1, m_high, "high"},
        {nullptr, "SHARED.TXT", 0, 1, m_high, "high"},
        {m_low, "shared.txt", 0, 1, m_low, "low"},
        {m_high, "shared.txt", 0x1000, 1, m_low, "low"},
        {m_low, "shared.txt", 0x1000, 0, nullptr, nullptr},
        {nullptr, "onlylow.txt", 0, 1, m_low, "low only"},
        {m_high, "onlylow.txt", 0, 0, nullptr, nullptr},
        // The delete marker of the higher archive hides the lower one's file.
        {nullptr, "gone.txt", 0, 4, m_high, nullptr},
        {m_low, "gone.txt", 0, 1, m_low, "hidden"},
        // Disk checks come first; 0x8 never looks at the archives.
        {nullptr, "shared.txt", 0x1, 3, nullptr, "disk copy"},
        {nullptr, "disk.txt", 0x1, 3, nullptr, "on disk"},
        {nullptr, absolute, 0x9, 3, nullptr, "on disk"},
        {nullptr, "some\\folder\\disk.txt", 0x2, 3, nullptr, "on disk"},
        {nullptr, "some\\folder\\disk.txt", 0x1, 0, nullptr, nullptr},
        {nullptr, "onlylow.txt", 0x9, 0, nullptr, nullptr},
        {nullptr, "missing.txt", 0x9, 0, nullptr, nullptr},
        {nullptr, "onlylow.txt", 0x1, 1, m_low, "low only"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name + " flags " + std::to_string(c.flags));
        HSARCHIVE found = nullptr;
        ARCHIVEREC* rec = nullptr;
        unsigned block = 0;
        char path[1024];
        EXPECT_EQ(GetFileBlockEntry(c.archive, c.name.c_str(), Digest<16>{}, c.flags, &found, &rec, &block, path),
                  c.result);
        EXPECT_EQ(found, c.foundIn);
        // A record handed back carries an internal reference that the caller has to drop, or it
        // would keep the archive's record in use after the fixture closes it.
        if (rec)
            RemoveInternalArchiveRef(rec);
        // The existence check does not pass a delete marker on: the lookup's 4 becomes 0 here, and
        // SFileFileIsDeleted is the call that tells the marker from a plain miss.
        EXPECT_EQ(SFileFileExists(c.archive, c.name.c_str(), c.flags, nullptr), c.result == 4 ? 0 : c.result);
        EXPECT_EQ(SFileFileIsDeleted(c.archive, c.name.c_str(), c.flags), c.result == 4);
        EXPECT_EQ(LoadText(c.archive, c.name.c_str(), c.flags), c.content ? c.content : "<failed>");
    }
}

TEST_F(KalvoLookup, DisabledArchivesDigestsAndPriorities)
{
    ASSERT_TRUE(SFileEnableArchive(m_high, false));
    // With the higher archive disabled, its copy is skipped and the lower one answers. Flag 0x10
    // looks into disabled archives as well, which brings the higher copy back.
    EXPECT_EQ(LoadText(nullptr, "shared.txt", 0), "low");
    EXPECT_EQ(LoadText(nullptr, "shared.txt", 0x10), "high");
    // Needed for the rest of the test, since onlyhigh.txt exists only in this archive.
    ASSERT_TRUE(SFileEnableArchive(m_high, true));

    // MD5 and CRC-32 come from "(attributes)".
    HSARCHIVE found = nullptr;
    ARCHIVEREC* rec = nullptr;
    BLOCKENTRY entry{};
    ASSERT_TRUE(SFileGetFileDetails(nullptr, "onlyhigh.txt", Digest<16>{}, 0, &found, rec, entry));
    RemoveInternalArchiveRef(rec);
    // The checksum covers the five plain bytes, although the file is stored with zlib.
    EXPECT_EQ(entry.crc32, crc32(0, reinterpret_cast<Bytef const*>("hello"), 5));
    // 32 hexadecimal digits and the closing zero.
    char hex[33];
    entry.md5.ToAscii(hex, sizeof hex);
    EXPECT_STREQ(hex, "5D41402ABC4B2A76B9719D911017C592");
    EXPECT_EQ(SFileFileExists(nullptr, "onlyhigh.txt", entry.md5, 0, nullptr), 1);
    Digest<16> other = entry.md5;
    // One flipped bit is enough to turn the hit into a miss: a digest given to the lookup has to
    // match as well as the name.
    other.m_data[0] ^= 1;
    EXPECT_EQ(SFileFileExists(nullptr, "onlyhigh.txt", other, 0, nullptr), 0);
    HSFILERecord* file = nullptr;
    ASSERT_EQ(SFileOpenFileEx(nullptr, "onlyhigh.txt", 0, &file), k_openedFromArchive);
    Digest<16> md5{};
    EXPECT_TRUE(SFileGetFileMD5(file, &md5));
    // The digest asked from an open file has to agree with the one the lookup returned.
    EXPECT_EQ(md5, entry.md5);
    EXPECT_TRUE(SFileFileIsCompressed(file));
    SFileCloseFile(file);

    EXPECT_TRUE(SFileHasHigherPriority("onlyhigh.txt", "onlylow.txt"));
    EXPECT_FALSE(SFileHasHigherPriority("onlylow.txt", "onlyhigh.txt"));
    // A name that is found ranks above one that is missing, and the reverse question gives false,
    // so a missing name does not win by either argument position.
    EXPECT_TRUE(SFileHasHigherPriority("onlylow.txt", "missing.txt"));
    EXPECT_FALSE(SFileHasHigherPriority("missing.txt", "onlylow.txt"));
}

TEST_F(KalvoLookup, ViewsAndFolderArchives)
{
    HSARCHIVE view = nullptr;
    ASSERT_TRUE(SFileOpenArchiveView(m_high, "Agent", 9, &view));
    // Names given to the view are looked up below Agent, so v.txt reaches Agent\v.txt. The
    // parent's shared.txt lies outside that folder and cannot be seen through the view.
    EXPECT_EQ(LoadText(view, "v.txt", 0), "in a view");
    EXPECT_EQ(LoadText(view, "shared.txt", 0), "<failed>");
    SFileCloseArchive(view);

    WriteFile(m_dir.File("folder/Agent/a.txt"), "from the folder");
    // This file really exists beside the folder, so a 0 for the names that climb out means they
    // were refused, not that nothing was there. The name with the doubled separator is refused as
    // well, although a.txt exists.
    WriteFile(m_dir.File("secret.txt"), "outside");
    HSARCHIVE folder = nullptr;
    ASSERT_TRUE(SFileOpenArchive(m_dir.File("folder").c_str(), 1, 0, &folder));
    // A file found in a folder opened as an archive has its own result, 2, distinct from 1 for a
    // real archive and 3 for the disk.
    EXPECT_EQ(SFileFileExists(folder, "Agent\\a.txt", 0, nullptr), 2);
    EXPECT_EQ(LoadText(folder, "Agent\\a.txt", 0), "from the folder");
    // Names that would leave the folder are refused.
    for (char const* name : {"..\\secret.txt", "Agent\\..\\..\\secret.txt", "/etc/passwd", "Agent\\\\a.txt"})
        EXPECT_EQ(SFileFileExists(folder, name, 0, nullptr), 0) << name;
    SFileCloseArchive(folder);
}

TEST_F(KalvoLookup, OpeningReadingAndTheFilePointer)
{
    HSFILERecord* file = nullptr;
    // Disk only, no archive: the setup program's own way to find a file.
    EXPECT_EQ(SFileOpenFileEx(nullptr, m_dir.File("disk.txt").c_str(), 9, &file), k_openedFromDisk);
    SFileCloseFile(file);
    // Reset first, so that the error checked below must come from the failing open.
    SFileSetLastError(k_errorNone);
    EXPECT_EQ(SFileOpenFileEx(nullptr, m_dir.File("nothing.txt").c_str(), 9, &file), 0);
    // The variable still held the closed handle of the previous open; a failed open has to
    // overwrite it with null.
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(SFileGetLastError(), k_errorFileNotFound);

    ASSERT_EQ(SFileOpenFileEx(m_low, "onlylow.txt", 0, &file), k_openedFromArchive);
    // Method 0 counts from the start, 1 from the current position and 2 from the end of the 8-byte
    // file. The rows build on each other: 3, then 3 + 2 = 5. Moves before the start stop at 0, but
    // a move past the end is kept, so 100 stays 100.
    struct Move {
        int distance;
        unsigned method;
        unsigned answer;
    } const moves[] = {{3, 0, 3}, {2, 1, 5}, {-10, 0, 0}, {-1, 2, 7}, {-100, 2, 0}, {-2, 1, 0}, {100, 0, 100}};
    for (auto const& m : moves)
        EXPECT_EQ(SFileSetFilePointer(file, m.distance, nullptr, m.method), m.answer)
            << m.distance << " from " << m.method;
    char buffer[16];
    // A start value that no read here can return, so a read that left the count unwritten would be
    // noticed.
    unsigned got = 99;
    SFileSetFilePointer(file, 0, nullptr, 2);
    SFileSetLastError(k_errorNone);
    // Reading at the end succeeds with no bytes and reports the shortage only through the last
    // error, which is why that was reset just before.
    EXPECT_TRUE(SFileReadFile(file, buffer, sizeof buffer, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(SFileGetLastError(), k_errorShortRead);
    SFileSetFilePointer(file, 4, nullptr, 0);
    // From position 4 only four of the requested 16 bytes exist, and the count says so.
    EXPECT_TRUE(SFileReadFile(file, buffer, sizeof buffer, &got));
    EXPECT_EQ(std::string(buffer, got), "only");
    EXPECT_EQ(SFileSetFilePointer(file, 0, nullptr, 1), 8u); // read once, advanced once
    EXPECT_EQ(SFileGetFileSize(file), 8u);
    EXPECT_EQ(SFileGetFileCompressedSize(file), 8u);
    SFileCloseFile(file);

    // A load into a buffer that cannot hold the file and its extra bytes fails.
    char small[8];
    unsigned size = 0;
    // Eight bytes of text and one extra byte need nine, one more than the buffer holds. The next
    // buffer has exactly nine.
    EXPECT_FALSE(SFileLoadFile(m_low, "onlylow.txt", small, sizeof small, &size, 1, 0));
    char fits[9];
    EXPECT_TRUE(SFileLoadFile(m_low, "onlylow.txt", fits, sizeof fits, &size, 1, 0));
    // Comparing as a C string works only because the extra byte is zero.
    EXPECT_STREQ(fits, "low only");
}

TEST_F(KalvoLookup, SizesTheStoredRunCannotHoldAreRefused)
{
    // Each entry claims a size its data cannot back: three plain bytes in a run of two, a huge
    // size, and a size of one byte for data that unpacks to three.
    HSARCHIVE bad = OpenFixture(m_dir, R"({"version":1,"sectorShift":0,"files":[
        {"name":"f.txt","data":"abc","storedSize":2},
        {"name":"big.txt","data":"abc","method":"zlib","fileSize":2000000000},
        {"name":"big1.txt","data":"abc","method":"zlib","singleUnit":true,"fileSize":1}]})",
                                "bad.klv", 7);
    HSFILERecord* file = nullptr;
    // For a plain file the mismatch can be seen from the sizes alone, so the open already fails.
    EXPECT_EQ(SFileOpenFileEx(bad, "f.txt", 0, &file), 0);
    EXPECT_EQ(SFileGetLastError(), k_errorFileInvalid);
    // Two billion bytes in 512-byte sectors need a far longer offset table;
    // the load fails before it sizes a block by the claim.
    EXPECT_EQ(LoadText(bad, "big.txt", 0), "<failed>");
    // The claim is too small here, so unpacking the three bytes must end in a failure instead of a
    // cut or overrun one-byte result.
    EXPECT_EQ(LoadText(bad, "big1.txt", 0), "<failed>");
    SFileCloseArchive(bad);
}

TEST_F(KalvoLookup, CreatingDiskFiles)
{
    HSFILERecord* file = nullptr;
    // A line break in the name is refused, whether line feed or carriage return.
    EXPECT_FALSE(SFileCreateFile(nullptr, "bad\nname", 4, 3, &file));
    EXPECT_FALSE(SFileCreateFile(nullptr, "bad\rname", 4, 3, &file));
    // Neither out nor out/sub exists yet, so this call has to create both. The backslashes act as
    // folder separators, as the read through out/sub below shows.
    ASSERT_TRUE(SFileCreateFile(nullptr, "out\\sub\\new.txt", 5, 3, &file));
    EXPECT_TRUE(SFileWriteFile(file, "ab", 2));
    EXPECT_TRUE(SFileWriteFile(file, "cde", 3));
    // Each write continues where the last one ended, 2 + 3 = 5, without the pointer being set in
    // between.
    EXPECT_EQ(SFileSetFilePointer(file, 0, nullptr, 1), 5u);
    SFileCloseFile(file);
    EXPECT_EQ(LoadText(nullptr, m_dir.File("out/sub/new.txt").c_str(), 9), "abcde");
    // Replacing with flag 0x1.
    ASSERT_TRUE(SFileCreateFile(nullptr, "out/sub/new.txt", 1, 3, &file));
    EXPECT_TRUE(SFileWriteFile(file, "z", 1));
    SFileCloseFile(file);
    // The result is z and not zbcde, so creating the file again dropped the old content instead of
    // writing over its start.
    EXPECT_EQ(LoadText(nullptr, "out/sub/new.txt", 9), "z");
}
