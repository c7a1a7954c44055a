// Opening archives: the header search over fixture files made by the
// independent writer, tables, views, folders, user data and closing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Corvenal/ErrorStack.h"
#include "Corvenal/Kalvo/FileHandle.h"
#include "Corvenal/Kalvo/Listfile.h"
#include "Corvenal/Kalvo/OpenArchive.h"
#include "Corvenal/Kalvo/SFile.h"
#include "KalvoTestUtil.h"

using namespace Corvenal::Kalvo;
using Bytes = std::vector<uint8_t>;

namespace {

// The expected values below depend on this layout: two blocks, five bytes in a.txt, and a name
// with a folder in it for the lookups that change case and slashes.
char const k_spec[] = R"({"version": 1, "files": [{"name": "a.txt", "data": "hello"}, {"name": "b\\c.txt", "data": "world!"}]})";
char const k_specV3[] = R"({"version": 3, "md5ChunkSize": 4096, "files": [{"name": "a.txt", "data": "hello"}]})";
// z.txt occurs in no other layout here, so reading it proves that the second of two archives was
// opened.
char const k_specOther[] = R"({"version": 1, "files": [{"name": "z.txt", "data": "second archive"}]})";

// Fixture whose archives are built once and kept as bytes. A test copies them, damages or moves
// the copy and writes it into its own temporary directory, so no test changes what another one
// sees.
class OpenArchiveTest : public ::testing::Test {
protected:
    // Runs once before the first test. The directory is needed only while the writer works, so it
    // may go when this returns.
    static void SetUpTestSuite()
    {
        KalvoTest::TempDir dir;
        s_archive = KalvoTest::WriteArchive(dir, k_spec);
        s_other = KalvoTest::WriteArchive(dir, k_specOther);
        s_v3 = KalvoTest::WriteArchive(dir, k_specV3);
    }

    // Writing a name again replaces the earlier file, so an archive opened from it has to be
    // closed first.
    std::string Put(std::string const& name, Bytes const& bytes)
    {
        std::string path = m_dir.File(name);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(bytes.data()), std::streamsize(bytes.size()));
        return path;
    }

    // Puts tail exactly at offset: a shorter prefix is filled up with zeros and a longer one is
    // cut. With 1000 bytes of junk and offset 1024, 24 zeros lie between junk and archive.
    static Bytes At(Bytes prefix, size_t offset, Bytes const& tail)
    {
        prefix.resize(offset, 0);
        prefix.insert(prefix.end(), tail.begin(), tail.end());
        return prefix;
    }

    // Builds the twelve bytes of magic, size and offset. The integers are copied in the byte order
    // of the machine.
    static Bytes UserDataHeader(uint32_t size, uint32_t offset)
    {
        Bytes b(12);
        uint32_t fields[3] = {k_userDataMagic, size, offset};
        std::memcpy(b.data(), fields, 12);
        return b;
    }

    // Opens with a time bound: the search must end on any input.
    static bool Open(std::string const& path, unsigned flags, HSARCHIVE* out)
    {
        // The open runs on another thread, yet callers read SFileGetLastError on their own, so
        // they depend on the last error being shared between threads. The error stack is not: a
        // test that reads it calls SFileOpenArchive directly.
        auto result = std::async(std::launch::async, [&] { return SFileOpenArchive(path.c_str(), 0, flags, out); });
        if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the header search of " << path << " does not end";
            // The process has to end here, because the future's destructor would wait for the
            // search and the test would hang after all.
            std::_Exit(1);
        }
        return result.get();
    }

    static long long Start(HSARCHIVE archive)
    {
        // Stays -1, which is no valid position, if the call does not write a result.
        long long start = -1;
        SFileGetArchiveStartingLocation(archive, &start);
        return start;
    }

    // Goes through the record itself: hash slot, block index, block entry, then a read from the
    // archive file. Each step that fails returns its own text, so a failed comparison names the
    // step.
    static std::string ReadStored(HSARCHIVE archive, char const* name)
    {
        ArchivePtrLocked rec(archive);
        // Archives opened without 0x800 may not have their tables yet, and the search below needs
        // them.
        if (!rec || !InitializeTables(rec.Get()))
            return "<no tables>";
        int const slot = SearchHashTable(rec.Get(), name, true);
        if (slot < 0)
            return "<absent>";
        uint32_t const block = rec->hashEntries[size_t(slot)].blockIndex;
        BLOCKENTRY const entry = rec->GetBlockEntry(block);
        HSFILERecord* file = nullptr;
        if (!System_Kalvo::OpenArchiveFile(name, nullptr, rec.Get(), entry, block, 0, &file))
            return "<open failed>";
        // Sized by the block entry, so a read that returns fewer bytes than the entry claims
        // counts as failed.
        std::string out(size_t(entry.fileSize), '\0');
        uint32_t got = 0;
        bool const ok = file->Read(out.data(), 0, uint32_t(out.size()), &got);
        delete file;
        return ok && got == out.size() ? out : "<read failed>";
    }

    static inline Bytes s_archive, s_other, s_v3;
    KalvoTest::TempDir m_dir;
};

TEST_F(OpenArchiveTest, HeaderSearchFixtures)
{
    Bytes junk(1000);
    // A fixed pattern instead of random bytes, so each run searches the same junk.
    for (size_t i = 0; i < junk.size(); ++i)
        junk[i] = uint8_t(i * 7 + 1);
    // Rounds up to the next multiple of 512, on which each archive in these fixtures starts. A
    // first archive of 700 bytes would put the second one at 1024.
    size_t const second = (s_archive.size() + 511) / 512 * 512;
    Bytes const two = At(s_archive, second, s_other);
    Bytes badDigest = s_v3;
    badDigest[0x20] ^= 1; // inside the digested bytes
    // The header takes bytes 0 to 11, the five user bytes 12 to 16, zeros follow, and the archive
    // starts at 1024, where the header's offset points.
    Bytes const user = At(At(UserDataHeader(5, 1024), 12, {'u', 's', 'e', 'r', '!'}), 1024, s_archive);

    struct Case {
        char const* what;
        Bytes bytes;
        // 0x8 turns the search off, but the offset of a user-data header is still followed. 0x20
        // asks for the last archive instead of the first. Together they fail, even though an
        // archive starts at 0.
        unsigned flags;
        long long start; // -1: the open fails with 108
        char const* file;
    } const cases[] = {
        {"junk, then an archive at 1024", At(junk, 1024, s_archive), 0, 1024, "a.txt"},
        {"junk, no search", At(junk, 1024, s_archive), 0x8, -1, nullptr},
        {"two archives, the first", two, 0, 0, "a.txt"},
        {"two archives, the last", two, 0x20, (long long)second, "z.txt"},
        {"two archives, the last without search", two, 0x28, -1, nullptr},
        {"user data leads to the archive", user, 0x8, 1024, "b\\c.txt"},
        {"a version-3 header", s_v3, 0x8, 0, "a.txt"},
        {"a version-3 header whose digest is wrong", badDigest, 0, -1, nullptr},
        {"a bad header, then a good one", At(badDigest, 2048, s_archive), 0, 2048, "a.txt"},
        {"fewer than 44 bytes", Bytes(s_archive.begin(), s_archive.begin() + 40), 0, -1, nullptr},
        {"empty file", Bytes(), 0, -1, nullptr},
        {"junk only", junk, 0, -1, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::string const path = Put("case.klv", c.bytes);
        // Starts as null in each round, so the check after a failed open shows that no handle was
        // handed out.
        HSARCHIVE archive = nullptr;
        bool const ok = Open(path, c.flags, &archive);
        if (c.start < 0) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(archive, nullptr);
            EXPECT_EQ(SFileGetLastError(), k_errorNotArchive);
            continue;
        }
        ASSERT_TRUE(ok);
        EXPECT_EQ(Start(archive), c.start);
        // The first letter of the name is enough to pick the text, because the three names in the
        // table start differently.
        std::string const expected = c.file[0] == 'z' ? "second archive" : c.file[0] == 'a' ? "hello" : "world!";
        EXPECT_EQ(ReadStored(archive, c.file), expected);
        // Has to come before the next round, which writes case.klv again.
        EXPECT_TRUE(SFileCloseArchive(archive));
    }
}

TEST_F(OpenArchiveTest, SearchesThatDoNotMoveForwardStepOn)
{
    // A user-data header whose offset is 0, alone and before an archive.
    Bytes const stuck = At(UserDataHeader(0, 0), 4096, {});
    // An offset of 0 leads back to the header itself, so following it would read the same place
    // again and again. The search has to step on to the archive at 512.
    Bytes const before = At(UserDataHeader(0, 0), 512, s_archive);
    // An archive whose size is 0, searched for the last archive.
    Bytes empty = s_archive;
    // Clears the archive size. Looking for the last archive means going past each one found, and a
    // size of 0 would not move the search at all.
    std::memset(empty.data() + 8, 0, 4);

    HSARCHIVE archive = nullptr;
    EXPECT_FALSE(Open(Put("stuck.klv", stuck), 0, &archive));
    EXPECT_FALSE(Open(Put("stuck.klv", stuck), 0x8, &archive));
    // The open succeeds at 512 even with 0x8, so the step past the useless header is not part of
    // the search that this flag turns off.
    ASSERT_TRUE(Open(Put("before.klv", before), 0x8, &archive));
    EXPECT_EQ(Start(archive), 512);
    EXPECT_TRUE(SFileCloseArchive(archive));
    ASSERT_TRUE(Open(Put("empty.klv", At(empty, 4096, {})), 0x20, &archive));
    EXPECT_EQ(Start(archive), 0);
    EXPECT_TRUE(SFileCloseArchive(archive));
}

TEST_F(OpenArchiveTest, TablesLoadAtOpenOrOnFirstUse)
{
    Bytes noEntries = s_archive;
    std::memset(noEntries.data() + 0x18, 0, 4);          // 0 hash entries,
    std::memcpy(noEntries.data() + 0x14, noEntries.data() + 0x10, 4); // so the block table starts there too
    std::string const path = Put("none.klv", noEntries);
    HSARCHIVE archive = nullptr;
    // Opens in spite of the unusable tables, because without 0x800 they are not read yet. The
    // damage shows at the first call that needs them.
    ASSERT_TRUE(Open(path, 0, &archive));
    EXPECT_FALSE(SFileArchiveCanEnumerate(archive));
    EXPECT_TRUE(SFileCloseArchive(archive));

    EXPECT_FALSE(SFileOpenArchive(path.c_str(), 0, 0x800, &archive)); // on this thread, for its error stack
    EXPECT_EQ(SFileGetLastError(), k_errorNotArchive);
    auto* errors = Corvenal::File::GetLastErrorStack();
    // Stops the test here, since the next line reads through the pointer.
    ASSERT_NE(errors, nullptr);
    EXPECT_EQ(std::string(errors->text), "OpenArchive - INIT TABLE ERROR - " + path);
    EXPECT_EQ(SFileEnumerateArchiveList(nullptr), nullptr); // nothing left behind

    ASSERT_TRUE(Open(Put("good.klv", s_archive), 0x800, &archive));
    {
        // The inner block ends the life of this reference before the table check and the close
        // run.
        ArchivePtr rec(archive);
        EXPECT_TRUE(rec->tablesLoaded);
        EXPECT_EQ(rec->BlockCount(), 2u);
        // The archive has no "(listfile)": the names come from elsewhere.
        rec->listfile = new Listfile;
        rec->listfile->Add("a.txt");
        rec->listfile->Add("b\\c.txt");
    }
    // Needs the names added above; both files of the archive are covered.
    EXPECT_TRUE(SFileCheckArchiveTables(archive));
    EXPECT_TRUE(SFileCloseArchive(archive));

    // A version-3 archive with HET and BET keeps them when asked to, read-only.
    KalvoTest::TempDir dir;
    Bytes const het = KalvoTest::WriteArchive(
        dir, R"({"version": 3, "het": true, "files": [{"name": "a.txt", "data": "hello"}, {"name": "d.bin", "data": "xy"}]})");
    std::string const hetPath = Put("het.klv", het);
    // The two values differ only in 0x10. Without it the bit-packed table is kept and the plain
    // hash entries stay empty; with it the plain entries are filled and there is no bit-packed
    // table.
    for (unsigned flags : {0xC00u, 0xC10u}) {
        SCOPED_TRACE(flags);
        ASSERT_TRUE(Open(hetPath, flags, &archive));
        ArchivePtrLocked rec(archive);
        bool const bitPacked = !(flags & 0x10);
        EXPECT_EQ(rec->bitHashTable != nullptr, bitPacked);
        EXPECT_EQ(rec->hashEntries.empty(), bitPacked);
        if (bitPacked) {
            // The case differs from the stored a.txt, so the bit-packed lookup has to fold names
            // as the plain one does.
            int const block = rec->bitHashTable->GetEntry("A.TXT", rec->bitBlockTable);
            ASSERT_GE(block, 0);
            EXPECT_EQ(rec->GetBlockEntry(uint32_t(block)).fileSize, 5u);
        }
        // Releases the record's lock first, so the close does not run while this thread still
        // holds it.
        rec.Reset();
        EXPECT_TRUE(SFileCloseArchive(archive));
    }
}

TEST_F(OpenArchiveTest, StoredFilesReadThroughTheArchiveFile)
{
    HSARCHIVE archive = nullptr;
    // With the archive at 1536, a read that forgot to add the archive's start to the block's
    // position would return zeros or the wrong bytes.
    ASSERT_TRUE(Open(Put("a.klv", At({}, 1536, s_archive)), 0x800, &archive));
    ArchivePtrLocked rec(archive);
    int const slot = SearchHashTable(rec.Get(), "a.txt", true);
    ASSERT_GE(slot, 0);
    uint32_t const block = rec->hashEntries[size_t(slot)].blockIndex;
    HSFILERecord* file = nullptr;
    ASSERT_TRUE(System_Kalvo::OpenArchiveFile("a.txt", nullptr, rec.Get(), rec->GetBlockEntry(block), block, 0, &file));
    char buf[16] = {};
    uint32_t got = 0;
    // Ten bytes are asked for at offset 1 of a five-byte file, so four come back. The cursor then
    // stands at 1 + 4 = 5.
    ASSERT_TRUE(file->Read(buf, 1, 10, &got));
    EXPECT_EQ(std::string(buf, got), "ello");
    EXPECT_EQ(file->GetCursor(), 5);
    EXPECT_TRUE(file->Read(buf, 5, 10, &got)); // at the end: nothing
    EXPECT_EQ(got, 0u);
    // Offset 5, the size itself, is still valid and gives nothing; one further is an error that
    // leaves a message with the offset and the allowed range.
    EXPECT_FALSE(file->Read(buf, 6, 1, &got));
    EXPECT_EQ(SFileGetLastError(), k_errorInvalidParameter);
    EXPECT_STREQ(Corvenal::File::GetLastErrorStack()->text, "kalvo_read - offset:6 out of range (0, 5)");
    EXPECT_EQ(file->GetFileSize(), 5);
    EXPECT_EQ(file->GetLogicalArchive(), archive);
    // Copied while the record is still held, because rec gives no access after the reset.
    std::string const name = rec->name;
    rec.Reset(); // the name lookup takes the list mutex, which comes before a record's
    char message[4096] = "failed in ";
    // The name goes behind the text already in the buffer, followed by a line feed. The size
    // passed is that of the whole buffer, not of the free rest.
    AppendArchiveName(*file, message, sizeof message);
    EXPECT_EQ(std::string(message), "failed in " + name + "\n");

    // The open file keeps the record alive past its close; a second close
    // finds no reference left to drop.
    EXPECT_TRUE(SFileCloseArchive(archive));
    EXPECT_FALSE(SFileCloseArchive(archive));
    ASSERT_TRUE(file->Read(buf, 0, 5, &got));
    EXPECT_EQ(std::string(buf, got), "hello");
    delete file;
    // Deleting the file dropped the last reference, so only now is the record gone from the list.
    EXPECT_EQ(SFileEnumerateArchiveList(nullptr), nullptr);
}

TEST_F(OpenArchiveTest, UserDataOpensAsAFile)
{
    Bytes const bytes = At(At(UserDataHeader(5, 1024), 12, {'u', 's', 'e', 'r', '!'}), 1024, s_archive);
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(Open(Put("user.klv", bytes), 0, &archive));
    HSFILERecord* file = nullptr;
    ASSERT_TRUE(SFileOpenArchiveUserData(archive, &file));
    // User data has no entry in the block table, so the file carries a reserved index instead.
    EXPECT_EQ(file->Get()->blockIndex, k_blockIndexUserData);
    char buf[8];
    uint32_t got = 0;
    // Eight bytes are asked for and five come back: the size in the user-data header limits the
    // read, not the 1024 bytes before the archive.
    ASSERT_TRUE(file->Read(buf, 0, sizeof buf, &got));
    EXPECT_EQ(std::string(buf, got), "user!");
    delete file;
    // The header of the file reserves five bytes. A request for five fits, and one for six is
    // refused as a bad parameter.
    EXPECT_TRUE(SFileCreateArchiveUserData(archive, 5, &file));
    delete file;
    EXPECT_FALSE(SFileCreateArchiveUserData(archive, 6, &file));
    EXPECT_EQ(SFileGetLastError(), k_errorInvalidParameter);
    EXPECT_TRUE(SFileCloseArchive(archive));

    ASSERT_TRUE(Open(Put("plain.klv", s_archive), 0, &archive));
    // An archive without a user-data header reports the missing data as a file that is not found.
    EXPECT_FALSE(SFileOpenArchiveUserData(archive, &file));
    EXPECT_EQ(SFileGetLastError(), k_errorFileNotFound);
    EXPECT_TRUE(SFileCloseArchive(archive));
}

TEST_F(OpenArchiveTest, ViewsPointAtTheRealArchive)
{
    HSARCHIVE archive = nullptr, setup = nullptr, agent = nullptr;
    std::string const path = Put("views.klv", s_archive);
    ASSERT_TRUE(Open(path, 0, &archive));
    ASSERT_TRUE(SFileOpenArchiveView(archive, "Setup\\", 0, &setup));
    // A view opened on a view: the sub-paths are joined, and the slash in Agent/ is turned into a
    // backslash in the full name.
    ASSERT_TRUE(SFileOpenArchiveView(setup, "Agent/", 0, &agent));
    char name[2048];
    ASSERT_TRUE(SFileGetArchiveFullName(agent, name, sizeof name));
    EXPECT_EQ(std::string(name), path + "#Setup\\Agent\\");
    {
        ArchivePtr rec(agent);
        // The parent is the real archive and not the view in between, which is why setup can be
        // closed before agent below.
        EXPECT_EQ(rec->parent, archive);
    }
    EXPECT_EQ(Start(agent), 0);
    EXPECT_TRUE(SFileCloseArchive(setup));
    EXPECT_TRUE(SFileCloseArchive(agent));
    ASSERT_TRUE(SFileFlushArchive(archive));
    // The archive must still find and read its files after the flush.
    EXPECT_EQ(ReadStored(archive, "a.txt"), "hello");
    EXPECT_TRUE(SFileCloseArchive(archive));
    EXPECT_EQ(SFileEnumerateArchiveList(nullptr), nullptr);
}

TEST_F(OpenArchiveTest, FoldersOpenAsArchivesAndViewsStayInside)
{
    std::filesystem::create_directories(m_dir.File("root/Agent"));
    HSARCHIVE folder = nullptr, agent = nullptr;
    ASSERT_TRUE(SFileOpenArchive(m_dir.File("root").c_str(), 0, 0, &folder));
    // Set to true beforehand, so the call has to write false for the check to pass.
    bool isArchive = true;
    SFileIsArchiveKLV(folder, &isArchive);
    EXPECT_FALSE(isArchive);
    ASSERT_TRUE(SFileOpenArchiveView(folder, "Agent/", 0, &agent));
    {
        ArchivePtr rec(agent);
        std::string sub = rec->subPath.c_str();
        // The seven characters are Agent with a backslash on each side.
        EXPECT_EQ(sub.substr(sub.size() - 7), "\\Agent\\");
        // Unlike a view of a real archive, a view of a folder has no parent; its own path already
        // leads to the subfolder.
        EXPECT_EQ(rec->parent, nullptr);
    }
    // Steps upward, an absolute path, an empty part and a lone dot are all refused as bad
    // parameters, before it matters whether such a folder exists. Agent/../.. shows that a valid
    // first part does not help.
    for (char const* bad : {"../root", "Agent/../..", "/etc", "a//b", "."}) {
        HSARCHIVE out = nullptr;
        EXPECT_FALSE(SFileOpenArchiveView(folder, bad, 0, &out)) << bad;
        EXPECT_EQ(SFileGetLastError(), k_errorInvalidParameter);
    }
    EXPECT_TRUE(SFileFlushArchive(folder));
    EXPECT_TRUE(SFileCloseArchive(agent));
    EXPECT_TRUE(SFileCloseArchive(folder));
}

TEST_F(OpenArchiveTest, MissingPathsReportTheConvertedPath)
{
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileSetBasePath(m_dir.Path().c_str()));
    EXPECT_FALSE(SFileOpenArchive("missing.klv", 0, 0, &archive));
    EXPECT_EQ(SFileGetLastError(), k_errorFileNotFound);
    // The message holds the path after joining it with the base folder, not the name as it was
    // passed in.
    EXPECT_EQ(std::string(Corvenal::File::GetLastErrorStack()->text),
              "SFileOpenArchive - SFILE_ERROR_FILE_NOT_FOUND - " + m_dir.File("missing.klv"));
    EXPECT_FALSE(SFileOpenArchive("/no/such/archive.klv", 0, 0, &archive));
    EXPECT_EQ(SFileGetLastError(), k_errorFileNotFound);

    // A relative name found below the base folder.
    Put("rel.klv", s_archive);
    ASSERT_TRUE(SFileOpenArchive("rel.klv", 0, 0, &archive));
    // The handle can be looked up by the same relative name that was used for the open.
    EXPECT_EQ(SFileGetArchiveHandle("rel.klv"), archive);
    EXPECT_TRUE(SFileCloseArchive(archive));
    SFileSetBasePath("");
}

TEST_F(OpenArchiveTest, AnArchiveInsideAFileOfAnotherLayer)
{
    // An archive held in a memory file, behind 700 bytes of something else.
    Corvenal::Util::Buffer<0> buffer(0);
    // The buffer is declared before the file and outlives both it and the archive that reads from
    // it.
    HSFILERecord* file = nullptr;
    ASSERT_TRUE(System_Kalvo::CreateMemoryFile(&file, &buffer));
    // 700 bytes of filler and then zeros up to 1024, so the header search has to work inside a
    // memory file as it does on disk.
    Bytes const bytes = At(Bytes(700, 0x55), 1024, s_archive);
    ASSERT_TRUE(file->Write(bytes.data(), 0, uint32_t(bytes.size())));
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileOpenArchive(file, "inner", 5, 0x800, &archive));
    delete file; // the record keeps its own copy
    EXPECT_EQ(Start(archive), 1024);
    // Stored as b\c.txt, so this lookup folds both the case and the slash.
    EXPECT_EQ(ReadStored(archive, "B/C.TXT"), "world!");
    int priority = 0;
    EXPECT_TRUE(SFileGetArchivePriority(archive, &priority));
    EXPECT_EQ(priority, 5);
    // Used here in place of the normal close; afterwards the list of open archives has to be empty
    // just the same.
    SFileAbandonOpenArchive(archive);
    EXPECT_EQ(SFileEnumerateArchiveList(nullptr), nullptr);
}

} // namespace
