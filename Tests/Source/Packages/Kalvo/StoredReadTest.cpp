// Reading stored files of archives made by the independent fixture writer.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Corvenal/Kalvo/FileInterface.h"
#include "Corvenal/Kalvo/Globals.h"
#include "Corvenal/Kalvo/OpenArchive.h"
#include "Corvenal/Kalvo/SFile.h"
#include "Corvenal/Kalvo/StoredFile.h"
#include "KalvoTestUtil.h"

using namespace Corvenal::Kalvo;

namespace {

// Text that compresses, but not to nothing.
std::string Sample(size_t size)
{
    std::string s;
    // The fixed start value gives the same text on every run, so offsets measured in one archive
    // hold for the next one built from it.
    uint32_t x = 12345;
    while (s.size() < size) {
        x = x * 1103515245u + 12345u;
        // The high half of the number is used because the low bits of such a generator repeat
        // after a few steps. The words run from word0 to word49.
        s += "word" + std::to_string((x >> 16) % 50) + ' ';
    }
    s.resize(size);
    return s;
}

// An archive written by the fixture writer and opened.
class FixtureArchive {
public:
    FixtureArchive(KalvoTest::TempDir const& dir, std::string const& layout, std::string const& name = "fixture.klv",
                   int priority = 0)
    {
        bytes = KalvoTest::WriteArchive(dir, layout);
        path = dir.File(name);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        // A constructor cannot use ASSERT, so a failed open is only recorded here and the tests
        // check archive before they go on.
        EXPECT_TRUE(SFileOpenArchive(path.c_str(), priority, 0, &archive)) << layout;
    }
    ~FixtureArchive()
    {
        if (archive)
            SFileCloseArchive(archive);
    }
    std::string Load(char const* name, unsigned flags = 0)
    {
        void* data = nullptr;
        unsigned size = 0;
        // The 1 asks for an extra byte after the contents, which has to be 0 and is checked below.
        // The marker returned on failure keeps a failed load apart from an empty file.
        if (!SFileLoadFile(archive, name, &data, &size, 1, flags))
            return "<failed>";
        std::string s(static_cast<char*>(data), size);
        EXPECT_EQ(static_cast<char*>(data)[size], 0);
        SFileUnloadFile(data);
        return s;
    }

    std::vector<uint8_t> bytes;
    std::string path;
    HSARCHIVE archive = nullptr;
};

// A JSON string.
std::string Quoted(std::string const& text)
{
    // Escapes backslashes and quotes only, which is enough for the names and texts used here; a
    // control character would need more.
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string FileSpec(std::string const& name, std::string const& data, std::string const& extra)
{
    // extra is pasted in as ready JSON members without a leading comma, and may be empty.
    return "{\"name\":" + Quoted(name) + ",\"data\":" + Quoted(data) + (extra.empty() ? "" : "," + extra) + "}";
}

std::string ArchiveSpec(std::vector<std::string> const& files, std::string const& extra = "")
{
    // Sector shift 0 gives 512-byte sectors, which the positions and table offsets in the tests
    // count on.
    std::string layout = "{\"version\":1,\"sectorShift\":0" + (extra.empty() ? "" : "," + extra) + ",\"files\":[";
    for (size_t i = 0; i < files.size(); ++i)
        layout += (i ? "," : "") + files[i];
    return layout + "]}";
}

struct Layout {
    char const* label;
    std::string extra; // the file's layout beyond name and data
};

std::vector<Layout> const& Layouts()
{
    // A file's name in the test carries its index in this list, so a layout added here is tested
    // without further changes.
    static std::vector<Layout> const layouts = {
        {"plain", ""},
        {"zlib", "\"method\":\"zlib\""},
        {"bzip2", "\"method\":\"bzip2\""},
        {"lzma", "\"method\":\"lzma\""},
        {"mixed", "\"method\":\"mixed\""},
        {"plain sectors", "\"method\":\"plain\""},
        {"no checksums", "\"method\":\"zlib\",\"checksums\":false"},
        {"old table", "\"method\":\"bzip2\",\"oldTable\":true"},
        {"single unit", "\"method\":\"zlib\",\"singleUnit\":true"},
        {"enciphered", "\"method\":\"zlib\",\"encrypt\":true"},
        {"enciphered, adjusted key", "\"method\":\"mixed\",\"encrypt\":true,\"fixKey\":true"},
        {"enciphered single unit", "\"method\":\"lzma\",\"singleUnit\":true,\"encrypt\":true,\"fixKey\":true"},
        {"enciphered plain", "\"encrypt\":true"},
        {"enciphered plain, adjusted key", "\"encrypt\":true,\"fixKey\":true"},
    };
    return layouts;
}

} // namespace

TEST(KalvoStoredRead, EveryLayoutReadsWholeAndInUnalignedPieces)
{
    KalvoTest::TempDir dir;
    // 512-byte sectors: 1601 bytes are three whole sectors and one of 65 bytes.
    std::string const data = Sample(1601);
    std::vector<std::string> files;
    for (size_t i = 0; i < Layouts().size(); ++i)
        files.push_back(FileSpec("Dir\\file" + std::to_string(i) + ".txt", data, Layouts()[i].extra));
    FixtureArchive a(dir, ArchiveSpec(files));
    ASSERT_TRUE(a.archive);

    struct Piece {
        int64_t position;
        unsigned amount;
    };
    // The sector edges are at 512, 1024 and 1536. {500, 30} crosses one edge; {300, 1100} takes
    // the end of sector 0, all of sector 1 and the start of sector 2. {511, 1090}, {1024, 577} and
    // {1535, 66} stop exactly at the end of the file, and {1590, 100} asks for more than is left.
    Piece const pieces[] = {{0, 512}, {0, 1601}, {100, 7}, {500, 30}, {300, 1100}, {511, 1090}, {1024, 577},
                            {1535, 66}, {1600, 1}, {1590, 100}};
    for (size_t i = 0; i < Layouts().size(); ++i) {
        SCOPED_TRACE(Layouts()[i].label);
        std::string const name = "Dir\\file" + std::to_string(i) + ".txt";
        EXPECT_EQ(a.Load(name.c_str()), data);

        HSFILERecord* file = nullptr;
        ASSERT_EQ(SFileOpenFileEx(a.archive, name.c_str(), 0, &file), k_openedFromArchive) << SFileGetLastError();
        EXPECT_EQ(SFileGetFileSize(file), data.size());
        for (auto const& p : pieces) {
            std::string buffer(p.amount, '\0');
            unsigned got = 0;
            SFileSetFilePointer(file, static_cast<int>(p.position), nullptr, 0);
            ASSERT_TRUE(SFileReadFile(file, buffer.data(), p.amount, &got)) << p.position;
            // A read past the end succeeds with what there is: 100 bytes at 1590 give 11.
            size_t const expected = std::min<size_t>(p.amount, data.size() - static_cast<size_t>(p.position));
            ASSERT_EQ(got, expected) << p.position;
            EXPECT_EQ(buffer.substr(0, got), data.substr(static_cast<size_t>(p.position), got)) << p.position;
        }
        // Short pieces in a row reuse the partly read sector.
        SFileSetFilePointer(file, 3, nullptr, 0);
        std::string joined;
        char chunk[37];
        unsigned got = 0;
        // Chunks of 37 bytes do not line up with 512-byte sectors, so some cross an edge. A failed
        // read ends the loop like the end of the file does, and the comparison below then shows
        // the missing rest.
        while (SFileReadFile(file, chunk, sizeof chunk, &got) && got)
            joined.append(chunk, got);
        EXPECT_EQ(joined, data.substr(3));
        SFileCloseFile(file);
    }
}

TEST(KalvoStoredRead, PkwareSectorsAndEmptyFiles)
{
    KalvoTest::TempDir dir;
    // The same text is stored once in sectors and once as a single unit. The empty files must load
    // as a success with size 0, which Load tells apart from a failure.
    FixtureArchive a(dir, ArchiveSpec({FileSpec("p.txt", "AIAIAIAIAIAIA", "\"method\":\"pkware\""),
                                       FileSpec("p1.txt", "AIAIAIAIAIAIA", "\"method\":\"pkware\",\"singleUnit\":true"),
                                       FileSpec("empty.txt", "", "\"atZero\":true"),
                                       FileSpec("empty2.txt", "", "\"method\":\"zlib\"")}));
    ASSERT_TRUE(a.archive);
    EXPECT_EQ(a.Load("p.txt"), "AIAIAIAIAIAIA");
    EXPECT_EQ(a.Load("p1.txt"), "AIAIAIAIAIAIA");
    EXPECT_EQ(a.Load("empty.txt"), "");
    EXPECT_EQ(a.Load("empty2.txt"), "");
}

TEST(KalvoStoredRead, SectorChecksumsCatchAFlippedByte)
{
    KalvoTest::TempDir dir;
    std::string const data = Sample(1601);
    // Mixed sectors: sector 1 is stored plain, so only its checksum can tell.
    std::string layout = ArchiveSpec({FileSpec("good.txt", data, "\"method\":\"mixed\""),
                                    FileSpec("bad.txt", data, "\"method\":\"mixed\",\"corrupt\":[[-1,0]]")});
    // Find sector 1 of bad.txt from its offset table (entry 1).
    FixtureArchive plain(dir, layout, "probe.klv");
    ASSERT_TRUE(plain.archive);
    HSFILERecord* f = nullptr;
    // With flag 0x400 reads return the stored bytes and not the decoded text, so the file begins
    // with its sector offset table.
    ASSERT_EQ(SFileOpenFileEx(plain.archive, "bad.txt", 0x400, &f), k_openedFromArchive);
    uint32_t table[6];
    unsigned got = 0;
    ASSERT_TRUE(SFileReadFile(f, table, sizeof table, &got));
    SFileCloseFile(f);
    // A stored length equal to the sector size means that the sector is not compressed. A changed
    // byte in it would decode without complaint, so the checksum has to catch it.
    ASSERT_EQ(table[2] - table[1], 512u) << "sector 1 is stored plain";

    // Only the corrupt list differs from the probe archive, so table[1] still holds. Adding 10
    // hits the eleventh byte of sector 1, which is byte 522 of the text.
    layout = ArchiveSpec({FileSpec("good.txt", data, "\"method\":\"mixed\""),
                        FileSpec("bad.txt", data,
                                 "\"method\":\"mixed\",\"corrupt\":[[" + std::to_string(table[1] + 10) + ",1]]")});
    FixtureArchive a(dir, layout);
    ASSERT_TRUE(a.archive);
    EXPECT_EQ(a.Load("good.txt"), data);
    EXPECT_EQ(a.Load("bad.txt"), "<failed>");
    HSFILERecord* file = nullptr;
    // The damage does not stop the file from opening; it shows at the read that reaches sector 1.
    ASSERT_EQ(SFileOpenFileEx(a.archive, "bad.txt", 0, &file), k_openedFromArchive);
    char buffer[512];
    EXPECT_TRUE(SFileReadFile(file, buffer, 512, &got)); // sector 0 is intact
    EXPECT_EQ(std::string(buffer, 512), data.substr(0, 512));
    EXPECT_FALSE(SFileReadFile(file, buffer, 20, &got));
    // A failed partial sector is decoded again, not served from the buffer.
    SFileSetFilePointer(file, 520, nullptr, 0);
    // Bytes 520 to 539 lie in the sector that has just failed. If its decoded bytes had been kept
    // as valid, this read would succeed with the damaged byte at 522.
    EXPECT_FALSE(SFileReadFile(file, buffer, 20, &got));
    SFileCloseFile(file);
}

TEST(KalvoStoredRead, BadOffsetTablesFailBeforeAnySectorIsRead)
{
    KalvoTest::TempDir dir;
    std::string const data = Sample(1601);
    // Four sectors: entries 0 to 3 start them, 4 ends the last, 5 ends the
    // checksums. With plain sectors entry 0 is 24 and entry 1 is 536.
    struct Case {
        char const* label;
        char const* method;
        // A JSON object that maps a table entry's index to the value written in its place. In the
        // plain layout entry 0 is 24, six entries of four bytes, and entry 1 is 24 + 512 = 536, so
        // 537 makes sector 0 513 bytes long.
        std::string offsets;
    } const cases[] = {
        // In order and in bounds, but sector 0 is one byte longer than 512.
        {"sector longer than its plain size", "plain", "{\"1\":537}"},
        {"entries out of order", "mixed", "{\"2\":40}"},
        {"entry past the stored size", "mixed", "{\"4\":100000}"},
        {"checksum table before its start", "mixed", "{\"5\":10}"},
        {"checksum table too long", "mixed", "{\"5\":100000}"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        std::string const method = std::string("\"method\":\"") + c.method + "\",\"offsets\":" + c.offsets;
        // The second file has the same bad entry under encryption, so its table has to be
        // deciphered before it can be judged.
        FixtureArchive a(dir, ArchiveSpec({FileSpec("f.txt", data, method),
                                           FileSpec("f2.txt", data, method + ",\"encrypt\":true")}));
        ASSERT_TRUE(a.archive);
        for (char const* name : {"f.txt", "f2.txt"}) {
            HSFILERecord* file = nullptr;
            ASSERT_EQ(SFileOpenFileEx(a.archive, name, 0, &file), k_openedFromArchive);
            std::vector<char> buffer(1601);
            // The whole file, the first sector alone, and a piece of it.
            for (auto [position, amount] : {std::pair{0, 1601}, std::pair{0, 512}, std::pair{5, 10}}) {
                unsigned got = 0;
                SFileSetFilePointer(file, position, nullptr, 0);
                // Bytes 5 to 14 lie in sector 0, yet reading them must fail even when the bad
                // entry is number 4 or 5. The table is judged as a whole, not entry by entry as
                // sectors are needed.
                EXPECT_FALSE(SFileReadFile(file, buffer.data(), static_cast<unsigned>(amount), &got));
                EXPECT_EQ(got, 0u);
            }
            SFileCloseFile(file);
        }
    }
}

TEST(KalvoStoredRead, SectorChecksumIsAdlerFromZero)
{
    // zlib's adler32 with a starting value of 0 is the peer.
    std::string const text = Sample(700);
    // The usual starting value for Adler-32 is 1; from 0 the sums differ, so a plain Adler-32
    // would not match.
    uLong const peer = adler32(0, reinterpret_cast<Bytef const*>(text.data()), static_cast<uInt>(text.size()));
    EXPECT_EQ(SectorChecksum(text.data(), static_cast<unsigned>(text.size())), peer);
    // Adding up nothing from 0 leaves 0, and so do the sixteen zero bytes below, since both halves
    // of the sum stay 0. SectorChecksum gives 0xFFFFFFFF in these cases, where zlib's value would
    // be 0.
    EXPECT_EQ(SectorChecksum("", 0), 0xFFFFFFFFu);
    uint8_t zeros[16] = {};
    EXPECT_EQ(SectorChecksum(zeros, sizeof zeros), 0xFFFFFFFFu);
}
