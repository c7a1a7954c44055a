// The listfile, "(attributes)" and the enumerators over archives and folders.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Corvenal/Kalvo/Enumerator.h"
#include "Corvenal/Kalvo/FileInterface.h"
#include "Corvenal/Kalvo/Globals.h"
#include "Corvenal/Kalvo/Listfile.h"
#include "Corvenal/Kalvo/OpenArchive.h"
#include "Corvenal/Kalvo/SFile.h"
#include "KalvoTestUtil.h"

using namespace Corvenal::Kalvo;

namespace {

// The parser gets a writable, null-terminated copy, with a length that leaves out the terminator.
// It yields bare pointers, so the names are copied into strings before the buffer goes away.
std::vector<std::string> Split(std::string text)
{
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back(0);
    std::vector<char const*> names;
    ParseListfileLines(names, buffer.data(), static_cast<long long>(text.size()));
    return std::vector<std::string>(names.begin(), names.end());
}

HSARCHIVE OpenFixture(KalvoTest::TempDir const& dir, std::string const& layout, std::string const& name,
                      unsigned flags = 0)
{
    // WriteArchive uses the same output name each time, so the bytes are copied to a name of the
    // caller's choice and one folder can hold several archives.
    auto bytes = KalvoTest::WriteArchive(dir, layout);
    std::string const path = dir.File(name);
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is opened as an archive.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    HSARCHIVE archive = nullptr;
    // A failed open is only recorded here and the caller gets null, so it has to check before use.
    // It also has to close the archive.
    EXPECT_TRUE(SFileOpenArchive(path.c_str(), 0, flags, &archive));
    return archive;
}

// Results and names until the walk ends, then one more call, which must end too.
std::string Walk(HSARCHIVE archive, char const* subPath, unsigned flags, unsigned long size = 256)
{
    Enumerator* e = nullptr;
    if (!SFileOpenArchiveEnumerator(archive, subPath, flags, &e))
        return "<no enumerator>";
    std::string out;
    std::vector<char> buffer(size);
    // The limit keeps a walk that never ends from hanging the test.
    for (int guard = 0; guard < 100; ++guard) {
        int const r = SFileEnumerateArchive(e, buffer.data(), size);
        // The expected strings show these codes as digits: 2 is a file, 3 a folder, 4 a deleted
        // file, and 6 a buffer that is too small. A walk ends with 0, or with 1 when the listfile
        // is incomplete.
        out += std::to_string(r);
        if (r == k_enumFile || r == k_enumFolder || r == k_enumDeletedFile) {
            out += std::string(" ") + buffer.data() + ", ";
            continue;
        }
        int const again = SFileEnumerateArchive(e, buffer.data(), size);
        // An end code must repeat itself. After a buffer that was too small the walk is over, so
        // the next call has to give 0.
        if (again != (r == k_enumBufferTooSmall ? 0 : r))
            out += " then " + std::to_string(again);
        break;
    }
    SFileCloseArchiveEnumerator(e);
    return out;
}

// The files are stored out of name order, so a sorted walk can be told from one in archive order.
char const* const k_tree = R"({"version":1,"files":[
    {"name":"Other\\c.txt","data":"c"},
    {"name":"Agent\\x\\b.txt","data":"b","method":"zlib"},
    {"name":"Agent\\a.txt","data":"a"},
    {"name":"Agent\\x\\y\\c.txt","data":"cc"},
    {"name":"Agent\\old.txt","deleted":true}],
    "listfile":true})";

} // namespace

TEST(KalvoListfile, SplittingLines)
{
    // Either line-end character splits, and empty lines are dropped wherever they stand. A last
    // line needs no line end, and blanks and backslashes belong to the name.
    struct Case {
        char const* text;
        std::vector<std::string> names;
    } const cases[] = {
        {"a.txt\r\nb.txt\r\n", {"a.txt", "b.txt"}},
        {"a.txt\n\nb.txt\n", {"a.txt", "b.txt"}},
        {"a.txt\r\nb.txt", {"a.txt", "b.txt"}},
        {"a.txt\r\n\r\nb.txt\r\n", {"a.txt", "b.txt"}},
        {"\r\na.txt", {"a.txt"}},
        {"a\rb\rc", {"a", "b", "c"}},
        {"Dir\\x y.txt\n", {"Dir\\x y.txt"}},
        {"", {}},
    };
    for (auto const& c : cases)
        EXPECT_EQ(Split(c.text), c.names) << c.text;
}

TEST(KalvoListfile, ArenasAndTheParser)
{
    Listfile listfile;
    // With its terminator this name fills an arena exactly; one more character fits in none, so
    // that Add returns null and names stays at two.
    std::string const longest(Listfile::k_arenaSize - 1, 'n');
    char const* first = listfile.Add("first");
    EXPECT_NE(listfile.Add(longest.c_str()), nullptr); // needs an arena of its own
    EXPECT_EQ(listfile.Add((longest + "n").c_str()), nullptr);
    // Adding an arena must not move the earlier ones, because callers keep the pointers that Add
    // returned.
    EXPECT_STREQ(first, "first");
    ASSERT_EQ(listfile.names.size(), 2u);

    // The text is 16 characters long: 1 + 2 + 10 + 2 + 1. Init also drops the names added before,
    // which is why "first" does not appear below.
    ASSERT_TRUE(listfile.Init("a\r\n(listfile)\r\nb", 16));
    ListFileParser parser(&listfile);
    std::string seen;
    while (!parser.EndOfFile())
        seen += std::string(parser.GetNextFile()) + (parser.IsSpecialFile() ? "*" : "") + " ";
    // After the listed names the parser offers the special ones that the listfile lacks, so
    // (listfile) comes only once. After Reset the listed names come alone, and none is marked
    // special.
    EXPECT_EQ(seen, "a (listfile)* b (signature)* (attributes)* (patch_metadata)* ");
    parser.Reset();
    seen.clear();
    while (!parser.EndOfFile())
        seen += std::string(parser.GetNextFile()) + (parser.IsSpecialFile() ? "*" : "") + " ";
    EXPECT_EQ(seen, "a (listfile) b ");
}

TEST(KalvoListfile, AttributesAcceptance)
{
    // The header takes 8 bytes and the checksums 4 per block, so three blocks with flag 1 need
    // exactly 20. Flags 7 add times of 8 bytes and digests of 16, giving 28 per block and 92 in
    // all. The delta bits leave out one block, the attributes file itself: (3 + 6) / 8 is 1 byte.
    uint32_t const n = 3;
    auto make = [](uint32_t flags, size_t size) {
        std::vector<uint8_t> b(size, 0);
        // A buffer shorter than the header stays all zero, since the flags would not fit in it.
        if (size >= 8) {
            b[0] = 100;
            std::memcpy(b.data() + 4, &flags, 4);
        }
        return b;
    };
    struct Case {
        uint32_t flags;
        size_t size;
        bool accepted;
    } const cases[] = {
        {1, 8 + 4 * n, true},
        {1, 8 + 4 * n + 1, false},
        {1, 8 + 4 * n - 1, false},
        {7, 8 + 28 * n, true},
        {8, 8 + (n + 6) / 8, true},   // delta bits
        {8, 8 + 4 * n, true},         // the older form of the delta section
        {0x11, 8 + 4 * n + 5, true},  // unknown bits allow more bytes
        {0x11, 8 + 4 * n - 1, false}, // but never fewer
        {0, 7, false},
        {0, 8, true},
        {0x10, 512 * n + 9, false},
    };
    for (auto const& c : cases) {
        auto const bytes = make(c.flags, c.size);
        Attributes a;
        EXPECT_EQ(ParseAttributes(bytes.data(), bytes.size(), n, a), c.accepted) << c.flags << " " << c.size;
    }

    // What the write-back builds reads back.
    std::vector<BLOCKENTRY> blocks(2);
    blocks[0].crc32 = 0x11223344;
    blocks[1].delta = true;
    auto const bytes = BuildAttributes(blocks);
    // Two blocks give three entries, the last for the attributes file: 8 + 12 + 1 is 21 bytes.
    // Times and digests are zero in both blocks and get no section.
    ASSERT_EQ(bytes.size(), 8 + 4 * 3 + (3 + 7) / 8);
    Attributes a;
    ASSERT_TRUE(ParseAttributes(bytes.data(), bytes.size(), 3, a));
    EXPECT_EQ(a.crcs, (std::vector<uint32_t>{0x11223344, 0, 0}));
    EXPECT_EQ(a.delta, (std::vector<bool>{false, true}));
    blocks[1].delta = false;
    // Once no block is a delta the bit section goes too, leaving 20 bytes.
    EXPECT_EQ(BuildAttributes(blocks).size(), 8u + 4 * 3);
}

// Every block count the delta section's rounding can trip over: what the
// write-back builds is as long as the layout of the file says and reads back
// whole with the archive's block count (the attributes file included).
TEST(KalvoListfile, AttributesRoundTripOverBlockCounts)
{
    // The counts lie on both sides of 8, 16 and 64, where the bit section gains a byte.
    std::vector<size_t> counts;
    for (size_t b = 0; b <= 17; ++b)
        counts.push_back(b);
    for (size_t b = 63; b <= 65; ++b)
        counts.push_back(b);
    for (bool withDelta : {false, true}) {
        for (size_t const b : counts) {
            SCOPED_TRACE(testing::Message() << b << " blocks, delta " << withDelta);
            std::vector<BLOCKENTRY> blocks(b);
            for (size_t i = 0; i < b; ++i) {
                blocks[i].crc32 = 0x1000u + uint32_t(i);
                blocks[i].fileTime = 0x01D0000000000000ull + i;
                blocks[i].md5.m_data[0] = uint8_t(i + 1);
                blocks[i].md5.m_data[15] = 0xA5;
                // The last block is always marked, so a section that is one bit short loses a mark
                // at every count.
                blocks[i].delta = withDelta && (i % 3 == 0 || i + 1 == b);
            }
            auto const bytes = BuildAttributes(blocks);
            // With no blocks there is nothing to describe, and the result is empty instead of a
            // bare header.
            if (b == 0) {
                EXPECT_TRUE(bytes.empty());
                continue;
            }
            // 8 + 28 per block with the file itself, and one bit per block before it.
            size_t const want = 8 + 28 * (b + 1) + (withDelta ? (b + 7) / 8 : 0);
            // For 8 blocks with delta this is 8 + 252 + 1 = 261 bytes; for 9 it is 8 + 280 + 2 =
            // 290.
            ASSERT_EQ(bytes.size(), want);
            Attributes a;
            ASSERT_TRUE(ParseAttributes(bytes.data(), bytes.size(), uint32_t(b + 1), a));
            EXPECT_EQ(a.flags, withDelta ? 15u : 7u);
            ASSERT_EQ(a.crcs.size(), b + 1);
            ASSERT_EQ(a.times.size(), b + 1);
            ASSERT_EQ(a.md5s.size(), b + 1);
            // The checksum, time and digest lists have an entry for the attributes file, but the
            // delta list does not.
            EXPECT_EQ(a.delta.size(), withDelta ? b : 0u);
            for (size_t i = 0; i < b; ++i) {
                EXPECT_EQ(a.crcs[i], blocks[i].crc32);
                EXPECT_EQ(a.times[i], blocks[i].fileTime);
                EXPECT_TRUE(a.md5s[i] == blocks[i].md5);
                if (withDelta) {
                    EXPECT_EQ(a.delta[i], blocks[i].delta) << i;
                }
            }
            // The file cannot hold a checksum or digest of itself, so its own entry is left at
            // zero.
            EXPECT_EQ(a.crcs[b], 0u);
            EXPECT_EQ(a.times[b], 0u);
            EXPECT_TRUE(a.md5s[b] == Corvenal::Util::Digest<16>{});
        }
    }
}

TEST(KalvoListfile, GatheringNamesAndCompleteness)
{
    KalvoTest::TempDir dir;
    HSARCHIVE a = OpenFixture(dir, R"({"version":1,"files":[{"name":"x.txt","data":"x"},{"name":"y.txt","data":"y"}],
        "listfile":"y.txt\r\nghost.txt\r\nx.txt\r\nX.TXT","attributes":1})", "a.klv");
    // rec holds a reference of its own, which is dropped by Reset before the archive is closed.
    ArchivePtr rec(a);
    ASSERT_TRUE(rec);
    testing::internal::CaptureStderr();
    // Every stored file is named; the specials need no name.
    EXPECT_TRUE(rec->AcquireListfile());
    std::string const err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Listfile references unknown file \"ghost.txt\"!"), std::string::npos) << err;
    std::string names;
    // An index of 0xFFFFFFFF means that no block was assigned, and it is printed as a dash.
    for (auto const& e : rec->listfileNames)
        names += std::string(e.name) + ":" + (e.blockIndex == 0xFFFFFFFFu ? "-" : std::to_string(e.blockIndex)) + " ";
    // The list is sorted, ghost.txt is gone because the archive lacks it, and X.TXT has merged
    // with x.txt because case does not count. The text built from the list leaves out the special
    // files.
    EXPECT_EQ(names, "(attributes):- (listfile):- x.txt:0 y.txt:1 ");
    EXPECT_EQ(BuildListfileText(rec.Get()), "x.txt\r\ny.txt\r\n");
    rec->ReleaseListfile();
    EXPECT_TRUE(rec->listfileNames.empty());
    rec.Reset();
    SFileCloseArchive(a);

    HSARCHIVE b = OpenFixture(dir, R"({"version":1,"files":[{"name":"x.txt","data":"x"},{"name":"y.txt","data":"y"}],
        "listfile":"x.txt"})", "b.klv");
    testing::internal::CaptureStderr();
    // y.txt is stored but not listed, so the walk gives what it knows and ends with 1 instead of
    // 0.
    EXPECT_EQ(Walk(b, nullptr, 7), "2 x.txt, 1");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("has an incomplete listfile"), std::string::npos);
    SFileCloseArchive(b);
}

TEST(KalvoEnumerator, WalksByFlagsAndBufferSizes)
{
    KalvoTest::TempDir dir;
    HSARCHIVE a = OpenFixture(dir, k_tree, "tree.klv");
    ASSERT_TRUE(a);
    // The flags add up: 1 goes into subfolders, 2 reports files, 4 folders and 8 deleted files,
    // and 16 keeps archive order instead of sorting. Thus 6 lists one level only, and 19 gives
    // every file as stored. Sizes include the terminator: "a.txt" fits in 6 bytes but not in 4,
    // and "Agent" does not fit in 5.
    struct Case {
        char const* subPath;
        unsigned flags;
        unsigned long size;
        char const* results;
    } const cases[] = {
        {"Agent", 7, 256, "2 a.txt, 3 x, 2 x\\b.txt, 3 x\\y, 2 x\\y\\c.txt, 0"},
        {"Agent", 6, 256, "2 a.txt, 3 x, 0"},
        {"Agent", 15, 256, "2 a.txt, 4 old.txt, 3 x, 2 x\\b.txt, 3 x\\y, 2 x\\y\\c.txt, 0"},
        {"agent/", 3, 256, "2 a.txt, 2 x\\b.txt, 2 x\\y\\c.txt, 0"},
        {"", 5, 256, "3 Agent, 3 Agent\\x, 3 Agent\\x\\y, 3 Other, 0"},
        {"", 4, 256, "3 Agent, 3 Other, 0"},
        {nullptr, 2, 256, "0"},
        {"Agent\\x", 7, 256, "2 b.txt, 3 y, 2 y\\c.txt, 0"},
        {"", 19, 256, "2 Other\\c.txt, 2 Agent\\x\\b.txt, 2 Agent\\a.txt, 2 Agent\\x\\y\\c.txt, 0"},
        {"Agent", 2, 4, "6"},
        {"Agent", 2, 6, "2 a.txt, 0"},
        {"", 4, 5, "6"},
        {"Nothing", 7, 256, "0"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(Walk(a, c.subPath, c.flags, c.size), c.results)
            << (c.subPath ? c.subPath : "(null)") << " flags " << c.flags << " size " << c.size;

    // The error is cleared first so that an old code cannot pass for the one expected. Flag 1
    // alone is refused because it asks for neither files nor folders.
    SFileSetLastError(k_errorNone);
    EXPECT_EQ(Walk(a, "Agent", 1), "<no enumerator>");
    EXPECT_EQ(SFileGetLastError(), k_errorInvalidParameter);

    // A view walks its folder; a reset starts over.
    HSARCHIVE view = nullptr;
    ASSERT_TRUE(SFileOpenArchiveView(a, "Agent", 1, &view));
    // The path is relative to the view, so "x" means Agent\x in the archive.
    EXPECT_EQ(Walk(view, "x", 7), "2 b.txt, 3 y, 2 y\\c.txt, 0");
    Enumerator* e = nullptr;
    ASSERT_TRUE(SFileOpenArchiveEnumerator(a, "Agent", 6, &e));
    char buffer[64];
    EXPECT_EQ(SFileEnumerateArchive(e, buffer, sizeof buffer), k_enumFile);
    // The reset drops the rest of the walk through Agent but keeps the flags, so files and folders
    // of Other follow from the start.
    EXPECT_TRUE(SFileResetArchiveEnumerator(e, "Other"));
    EXPECT_EQ(SFileEnumerateArchive(e, buffer, sizeof buffer), k_enumFile);
    EXPECT_STREQ(buffer, "c.txt");
    EXPECT_EQ(SFileEnumerateArchive(e, buffer, sizeof buffer), k_enumEnd);
    SFileCloseArchiveEnumerator(e);
    SFileCloseArchive(view);
    SFileCloseArchive(a);
}

TEST(KalvoEnumerator, FolderArchivesWalkSortedAndDoNotFollowLinks)
{
    KalvoTest::TempDir dir;
    std::string const root = dir.File("tree");
    for (char const* f : {"b.txt", "a.txt", "z/c.txt", "z/d/e.txt", "m/f.txt"}) {
        std::filesystem::create_directories(std::filesystem::path(root + "/" + f).parent_path());
        std::ofstream(root + "/" + f) << f;
    }
    // The link leads back to the root, so a walk that followed it would go round in circles. It is
    // reported as a folder and not entered.
    ASSERT_EQ(symlink(root.c_str(), (root + "/loop").c_str()), 0);
    HSARCHIVE folder = nullptr;
    ASSERT_TRUE(SFileOpenArchive(root.c_str(), 0, 0, &folder));
    EXPECT_EQ(Walk(folder, nullptr, 7),
              "2 a.txt, 2 b.txt, 3 loop, 3 m, 2 m\\f.txt, 3 z, 2 z\\c.txt, 3 z\\d, 2 z\\d\\e.txt, 0");
    EXPECT_EQ(Walk(folder, "z", 6), "2 c.txt, 3 d, 0");
    EXPECT_EQ(Walk(folder, nullptr, 2, 5), "6");
    // A folder archive refuses to open a walk on a missing path, whereas a packed archive opens
    // one that ends at once.
    EXPECT_EQ(Walk(folder, "missing", 7), "<no enumerator>");
    SFileCloseArchive(folder);
}

TEST(KalvoEnumerator, BitPackedTablesOfAVersionThreeArchive)
{
    KalvoTest::TempDir dir;
    HSARCHIVE a = OpenFixture(dir, R"({"version":3,"het":true,"sectorShift":0,"listfile":"Dir\\l.bin\r\na.txt\r\nmissing.txt","files":[
        {"name":"a.txt","data":"plain text here"},
        {"name":"Dir\\l.bin","data":"lzma lzma lzma ","repeat":50,"method":"lzma"}]})", "v3.klv",
                              k_archiveBitTables | k_archiveLoadTables);
    ASSERT_TRUE(a);
    {
        // The inner block drops this reference before the archive is used further. The empty
        // hashEntries prove that the names below are found through the bit-packed table.
        ArchivePtr rec(a);
        ASSERT_TRUE(rec);
        EXPECT_TRUE(rec->hashEntries.empty());
        EXPECT_TRUE(rec->bitHashTable);
    }
    // Names the tables lack are skipped; bit-packed tables count as complete.
    EXPECT_EQ(Walk(a, nullptr, 7), "2 a.txt, 3 Dir, 2 Dir\\l.bin, 0");
    void* data = nullptr;
    unsigned size = 0;
    // The lookup ignores case, and the size is that of the unpacked data: 15 characters times 50.
    ASSERT_TRUE(SFileLoadFile(a, "dir\\L.BIN", &data, &size, 0, 0));
    EXPECT_EQ(size, 750u);
    SFileUnloadFile(data);
    SFileCloseArchive(a);
}

TEST(KalvoEnumerator, SeveralThreadsWalkAndReadOneArchive)
{
    KalvoTest::TempDir dir;
    HSARCHIVE a = OpenFixture(dir, k_tree, "tree.klv");
    ASSERT_TRUE(a);
    std::vector<std::thread> threads;
    // The threads only count failures, and the main thread checks the total after the joins.
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                // Each walk has its own enumerator and buffer, so the threads share nothing but
                // the archive.
                if (Walk(a, "Agent", 7) != "2 a.txt, 3 x, 2 x\\b.txt, 3 x\\y, 2 x\\y\\c.txt, 0")
                    ++bad;
                void* data = nullptr;
                unsigned size = 0;
                // No archive is passed, so the name has to be found through the one that is open.
                // The file holds the single byte "b".
                if (!SFileLoadFile(nullptr, "Agent\\x\\b.txt", &data, &size, 0, 0) || size != 1)
                    ++bad;
                SFileUnloadFile(data);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    SFileCloseArchive(a);
}
