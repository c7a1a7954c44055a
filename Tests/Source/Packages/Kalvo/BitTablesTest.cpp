/*
 * Checks the bit-packed tables from single bit fields up to whole archives: BitPacked, then
 * HashEntryTable (HET) and BlockEntryTable (BET) in memory, as stored bytes, and through the open,
 * list and read functions. A BET takes its column widths from the blocks first and is then filled
 * entry by entry; a HET lookup is handed the BET along with the name. An independent writer
 * supplies archives that hold classic and bit tables for the same files, so one form can be held
 * against the other. The last test runs the same twelve files through three archives.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Corvenal/Kalvo/ArchiveRec.h"
#include "Corvenal/Kalvo/Enumerator.h"
#include "Corvenal/Kalvo/FileInterface.h"
#include "Corvenal/Kalvo/OpenArchive.h"
#include "Corvenal/Kalvo/SFile.h"
#include "Corvenal/Kalvo/TableIO.h"
#include "Corvenal/Kalvo/Write.h"
#include "Corvenal/Util/Digest.h"
#include "KalvoTestUtil.h"

using namespace Corvenal::Kalvo;

TEST(KalvoBitPacked, MovesValuesLeastSignificantBitFirst)
{
    BitPacked bits(100, 0);
    // 0x55 shifted left by 3 is 0x2A8: 0xA8 lands in byte 0 and the remaining 0x02 in byte 1.
    EXPECT_TRUE(bits.Set(3, 7, 0x55));
    EXPECT_EQ(bits.Bytes()[0], 0xA8); // 0x55 << 3, low byte
    EXPECT_EQ(bits.Bytes()[1], 0x02);
    EXPECT_EQ(bits.Get(3, 7), 0x55u);
    // Bits 36 to 99 end exactly at the size of 100. The field starts in the middle of byte 4, so
    // its 64 bits touch nine bytes, one more than a 64-bit word holds.
    EXPECT_TRUE(bits.Set(36, 64, 0xFEDCBA9876543210ull));
    EXPECT_EQ(bits.Get(36, 64), 0xFEDCBA9876543210ull);
    EXPECT_EQ(bits.Get(3, 7), 0x55u);

    // Preset to 0xEE to show that ReadBits also clears the output beyond the seven bits it copies.
    uint8_t out[2] = {0xEE, 0xEE};
    EXPECT_TRUE(bits.ReadBits(3, 7, out, 2));
    EXPECT_EQ(out[0], 0x55);
    EXPECT_EQ(out[1], 0x00);
    // Nothing past the end is read or written.
    EXPECT_FALSE(bits.ReadBits(95, 6, out, 2));
    EXPECT_FALSE(bits.WriteBits(95, 6, out, 2));
    EXPECT_FALSE(bits.Set(37, 64, 1));
    EXPECT_EQ(bits.Get(99, 2), 0u);
    // 92 + 8 is exactly 100, so this fits. The byte written is still the 0x55 from the first
    // ReadBits, because the refused calls left the buffer alone.
    EXPECT_TRUE(bits.WriteBits(92, 8, out, 1));
    EXPECT_EQ(bits.Get(92, 8), 0x55u);
}

TEST(KalvoBitTables, FreshHetHasItsIndexArrayAllOnes)
{
    HashEntryTable het(4, 64);
    EXPECT_EQ(het.slotCount, 5u);
    EXPECT_EQ(het.indexSize, 3u);
    std::vector<char> buffer(het.GetHashEntryTableBytes());
    // A 32-byte header, one name byte for each of the five slots, and 5 * 3 = 15 index bits
    // rounded up to two bytes.
    ASSERT_EQ(buffer.size(), 32u + 5 + 2);
    ASSERT_TRUE(het.SaveHashEntryTableToBuffer(buffer.data(), static_cast<unsigned>(buffer.size())));
    // The index array starts at 32 + 5 = 37. All ones make a three-bit index of 7, above the last
    // entry number 3, and the spare sixteenth bit is set too.
    EXPECT_EQ(static_cast<uint8_t>(buffer[37]), 0xFF);
    EXPECT_EQ(static_cast<uint8_t>(buffer[38]), 0xFF);
}

TEST(KalvoBitTables, BetColumnsFollowTheLargestValues)
{
    std::vector<BLOCKENTRY> blocks(1000);
    for (size_t i = 0; i < blocks.size(); ++i) {
        blocks[i].position = 0x20 + i * 997;
        blocks[i].storedSize = i * 3;
        blocks[i].fileSize = i * 5;
        blocks[i].flags = k_blockExists;
    }
    BlockEntryTable bet(1000, 0);
    // The column widths and the list of flag values come from this pass, so it has to see every
    // block before the first PackEntry.
    bet.InitializeBlockTable(blocks);
    // The largest position is 32 + 999 * 997 = 996035, just below 2^20 = 1048576, so 20 bits are
    // enough.
    EXPECT_LE(bet.bitCounts[BlockEntryTable::Position], 20u);
    // With one distinct flag value the index is 0 for every block and takes no bits.
    EXPECT_EQ(bet.bitCounts[BlockEntryTable::FlagIndex], 0u);
    EXPECT_EQ(bet.flagValues.size(), 1u);
    for (uint32_t i = 0; i < 1000; ++i)
        ASSERT_TRUE(bet.PackEntry(i, &blocks[i]));
    BLOCKENTRY e;
    ASSERT_TRUE(bet.UnpackEntry(999, &e));
    EXPECT_EQ(e.position, blocks[999].position);
    EXPECT_EQ(e.storedSize, blocks[999].storedSize);
    EXPECT_EQ(e.fileSize, blocks[999].fileSize);
    EXPECT_EQ(e.flags, k_blockExists);

    // A flag value that is not in the list cannot be packed; without any flag
    // value nothing unpacks.
    BLOCKENTRY other = blocks[0];
    other.flags = k_blockExists | k_blockCompressed;
    EXPECT_FALSE(bet.PackEntry(0, &other));
    BlockEntryTable empty(3, 0);
    EXPECT_FALSE(empty.UnpackEntry(0, &e));
}

namespace {

// The stored bytes of a version-3 fixture's HET and BET tables.
struct Fixture {
    // Holds the whole archive from its first byte, so the table positions in the header serve
    // directly as offsets into it.
    std::vector<uint8_t> bytes;
    ARCHIVEHEADER header{};
};

Fixture WriteV3(KalvoTest::TempDir const& dir, bool compress)
{
    Fixture f;
    // The second raw string needs its own delimiter J, because the text "(listfile)" contains a
    // parenthesis followed by a quote, which would end a plain raw string. The backslashes reach
    // the writer untouched as JSON escapes.
    f.bytes = KalvoTest::WriteArchive(dir, std::string(R"({"version": 3, "het": true, "compress": )") +
                                               (compress ? "true" : "false") + R"J(, "hashEntries": 16, "files": [
        {"name": "(listfile)", "data": "a.txt\r\nsub\\b.bin\r\nc\r\n"},
        {"name": "a.txt", "data": "alpha", "flags": 2147484160},
        {"name": "sub\\b.bin", "data": "bravo bravo", "flags": 2164260864},
        {"name": "c", "data": ""}]})J");
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and this function
    // returns a Fixture.
    EXPECT_EQ(AcceptArchiveHeader(f.bytes.data(), f.bytes.size(), 0, f.bytes.size(), f.header),
              HeaderVerdict::Accepted);
    return f;
}

// In block order: the index of a name here is also its block number in the fixture.
char const* const k_names[] = {"(listfile)", "a.txt", "sub\\b.bin", "c"};

} // namespace

TEST(KalvoBitTables, ReadsHetAndBetOfTheIndependentWriter)
{
    KalvoTest::TempDir dir;
    for (bool compress : {false, true}) {
        Fixture f = WriteV3(dir, compress);
        MemorySource source(f.bytes.data(), f.bytes.size());
        ClassicTables classic;
        // The same archive carries classic tables for the same four files; they are the reference
        // for what the BET unpacks.
        ASSERT_EQ(ReadClassicTables(source, f.header, f.bytes.size(), classic), TableError::None);
        HashEntryTable* hetRaw = nullptr;
        BlockEntryTable* betRaw = nullptr;
        bool hetCompressed = false;
        ASSERT_EQ(ReadHetTable(source, f.header, f.bytes.size(), hetRaw, hetCompressed), TableError::None);
        ASSERT_EQ(ReadBetTable(source, f.header, f.bytes.size(), k_columnCrc, betRaw), TableError::None);
        // The readers hand back raw pointers that the caller must free. Wrapping them at once
        // covers the early return of a later ASSERT.
        std::unique_ptr<HashEntryTable> het(hetRaw);
        std::unique_ptr<BlockEntryTable> bet(betRaw);
        EXPECT_EQ(hetCompressed, compress);
        // The four blocks share two flag values; the table keeps each value once and the entries
        // refer to it by index.
        EXPECT_EQ(bet->flagValues.size(), 2u);
        for (uint32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(het->GetEntry(k_names[i], bet.get()), static_cast<int>(i)) << k_names[i];
            BLOCKENTRY e;
            ASSERT_TRUE(bet->UnpackEntry(i, &e));
            EXPECT_EQ(e.position, classic.blocks[i].position);
            EXPECT_EQ(e.storedSize, classic.blocks[i].storedSize);
            EXPECT_EQ(e.fileSize, classic.blocks[i].fileSize);
            EXPECT_EQ(e.flags, classic.blocks[i].flags);
        }
        // Lookup ignores case and takes a forward slash for a backslash, so this is again the name
        // of block 2.
        EXPECT_EQ(het->GetEntry("SUB/B.BIN", bet.get()), 2);
        EXPECT_EQ(het->GetEntry("missing", bet.get()), -1);
    }
}

TEST(KalvoBitTables, ConvertedTablesStoreTheWritersBytes)
{
    KalvoTest::TempDir dir;
    Fixture f = WriteV3(dir, false);
    MemorySource source(f.bytes.data(), f.bytes.size());
    ClassicTables classic;
    ASSERT_EQ(ReadClassicTables(source, f.header, f.bytes.size(), classic), TableError::None);

    ARCHIVEREC rec;
    rec.hashEntries = classic.hash;
    rec.blockEntries = classic.blocks;
    rec.tablesLoaded = true;
    // Blocks are converted before names, because adding a name to the HET also records its hash
    // check in the BET.
    ASSERT_TRUE(rec.ConvertToNewBlockTableFormat(false));
    // Classic hash entries hold no names, so the new table is built from this list, which names
    // all four files, the listfile included.
    std::string listfile = "(listfile)\r\na.txt\r\nsub\\b.bin\r\nc\r\n";
    ASSERT_TRUE(rec.ConvertToNewHashTableFormat(listfile.data(), static_cast<int>(listfile.size()), false));

    StoredTable het, bet;
    // Neither side is compressed, so the byte comparison depends on the table layout alone.
    ASSERT_TRUE(StoreHetTable(*rec.bitHashTable, false, het));
    ASSERT_TRUE(StoreBetTable(*rec.bitBlockTable, false, bet));
    std::vector<uint8_t> writerHet(f.bytes.begin() + f.header.hetTablePos,
                                   f.bytes.begin() + f.header.hetTablePos + f.header.hetTableSize);
    std::vector<uint8_t> writerBet(f.bytes.begin() + f.header.betTablePos,
                                   f.bytes.begin() + f.header.betTablePos + f.header.betTableSize);
    EXPECT_EQ(het.bytes, writerHet);
    EXPECT_EQ(bet.bytes, writerBet);
    EXPECT_EQ(0, std::memcmp(het.md5, f.header.md5HetTable, 16));
    EXPECT_EQ(0, std::memcmp(bet.md5, f.header.md5BetTable, 16));

    // A name the tables lack makes the conversion fail and keeps no HET.
    std::string unknown = "a.txt\r\nnot-there\r\n";
    // The table from the successful conversion stays in place: a failed one does not replace it,
    // even though its first name was found.
    HashEntryTable* before = rec.bitHashTable;
    EXPECT_FALSE(rec.ConvertToNewHashTableFormat(unknown.data(), static_cast<int>(unknown.size()), false));
    EXPECT_EQ(rec.bitHashTable, before);
    // A name twice is a duplicate.
    std::string twice = "a.txt\r\nA.TXT\r\n";
    EXPECT_FALSE(rec.ConvertToNewHashTableFormat(twice.data(), static_cast<int>(twice.size()), false));
}

TEST(KalvoBitTables, RoundTripFieldByField)
{
    std::vector<BLOCKENTRY> blocks(37);
    for (size_t i = 0; i < blocks.size(); ++i) {
        // Steps of 2^29 reach 4 GiB at block 8, and block 36 lies at 18 GiB + 0x200. The cast
        // keeps the shift in 64 bits whatever the width of size_t.
        blocks[i].position = 0x200 + (uint64_t(i) << 29); // past 4 GiB
        blocks[i].storedSize = 1000 + i;
        blocks[i].fileSize = 3000 + i * i;
        // Yields four different flag values: block 0 is encrypted, block 1 compressed, block 3
        // neither and block 5 both.
        blocks[i].flags = k_blockExists | (i % 3 ? k_blockCompressed : 0) | (i % 5 ? 0 : k_blockEncrypted);
        blocks[i].crc32 = 0xC0DE0000u + uint32_t(i);
    }
    BlockEntryTable bet(37, k_columnCrc);
    bet.InitializeBlockTable(blocks);
    // Comes before the AddEntry calls, which store the hash check of each name in the BET under
    // the index they are given.
    bet.InitializeHashCheckTable(64);
    HashEntryTable het(37, 64);
    for (uint32_t i = 0; i < 37; ++i) {
        ASSERT_TRUE(bet.PackEntry(i, &blocks[i]));
        ASSERT_TRUE(het.AddEntry(("file" + std::to_string(i)).c_str(), i, &bet));
    }
    // Another spelling does not make the name new, and passing its own index again does not help.
    EXPECT_FALSE(het.AddEntry("FILE7", 7, &bet)); // the same name again

    for (bool compress : {false, true}) {
        StoredTable storedHet, storedBet;
        ASSERT_TRUE(StoreHetTable(het, compress, storedHet));
        ASSERT_TRUE(StoreBetTable(bet, compress, storedBet));
        // Lay the two out as a version-3 archive would and read them back.
        ARCHIVEHEADER h{};
        // The BET follows the HET directly. Sizes and digests are taken from the stored form,
        // since compression changes the length of the bytes.
        h.hetTablePos = 0x100;
        h.hetTableSize = storedHet.bytes.size();
        h.betTablePos = h.hetTablePos + h.hetTableSize;
        h.betTableSize = storedBet.bytes.size();
        h.md5ChunkSize = 1;
        std::memcpy(h.md5HetTable, storedHet.md5, 16);
        std::memcpy(h.md5BetTable, storedBet.md5, 16);
        std::vector<uint8_t> file(h.betTablePos + h.betTableSize);
        std::memcpy(file.data() + h.hetTablePos, storedHet.bytes.data(), h.hetTableSize);
        std::memcpy(file.data() + h.betTablePos, storedBet.bytes.data(), h.betTableSize);
        MemorySource source(file.data(), file.size());
        HashEntryTable* hetRaw = nullptr;
        BlockEntryTable* betRaw = nullptr;
        bool wasCompressed = false;
        ASSERT_EQ(ReadHetTable(source, h, file.size(), hetRaw, wasCompressed), TableError::None);
        ASSERT_EQ(ReadBetTable(source, h, file.size(), 0, betRaw), TableError::None);
        std::unique_ptr<HashEntryTable> het2(hetRaw);
        std::unique_ptr<BlockEntryTable> bet2(betRaw);
        EXPECT_EQ(wasCompressed, compress);
        EXPECT_EQ(het2->nameBytes, het.nameBytes);
        EXPECT_EQ(het2->slotCount, het.slotCount);
        EXPECT_EQ(het2->indexSize, het.indexSize);
        EXPECT_EQ(bet2->flagValues, bet.flagValues);
        // Both members are arrays, so sizeof covers every column at once.
        EXPECT_EQ(0, std::memcmp(bet2->bitCounts, bet.bitCounts, sizeof bet.bitCounts));
        EXPECT_EQ(0, std::memcmp(bet2->bitOffsets, bet.bitOffsets, sizeof bet.bitOffsets));
        for (uint32_t i = 0; i < 37; ++i) {
            BLOCKENTRY e;
            ASSERT_TRUE(bet2->UnpackEntry(i, &e));
            EXPECT_EQ(e.position, blocks[i].position);
            EXPECT_EQ(e.storedSize, blocks[i].storedSize);
            EXPECT_EQ(e.fileSize, blocks[i].fileSize);
            EXPECT_EQ(e.flags, blocks[i].flags);
            EXPECT_EQ(e.crc32, 0u); // in memory only
            // The hash checks have to survive the trip as well, since the reloaded HET is searched
            // together with the reloaded BET.
            EXPECT_EQ(bet2->GetHashCheck(i), bet.GetHashCheck(i));
            EXPECT_EQ(het2->GetEntry(("File" + std::to_string(i)).c_str(), bet2.get()), static_cast<int>(i));
        }
    }
}

TEST(KalvoBitTables, RefusesTablesWithImpossibleWidths)
{
    HashEntryTable het(10, 64);
    std::vector<char> good(het.GetHashEntryTableBytes());
    ASSERT_TRUE(het.SaveHashEntryTableToBuffer(good.data(), static_cast<unsigned>(good.size())));
    // The unpatched buffer has to be accepted first, or the refusals below would prove nothing.
    std::unique_ptr<HashEntryTable> ok(
        HashEntryTable::CreateHashEntryTableFromBuffer(good.data(), static_cast<unsigned>(good.size())));
    EXPECT_TRUE(ok);
    // One field to spoil: four bytes at a byte offset into the saved table, with a text that names
    // the case when it fails.
    struct Patch {
        char const* what;
        size_t offset;
        uint32_t value;
    } const hetPatches[] = {
        {"key width 65", 12, 65}, {"key width 7", 12, 7},   {"no slots", 8, 0},
        {"index of 33 bits", 16, 33}, {"index wider than its slot", 24, 5}, {"table size past the buffer", 0, 9999},
        {"index array of the wrong size", 28, 1},
    };
    for (auto const& p : hetPatches) {
        // A fresh copy for each case, so that one field is wrong at a time and the refusal can be
        // laid to it.
        std::vector<char> bad = good;
        std::memcpy(bad.data() + p.offset, &p.value, 4);
        EXPECT_EQ(HashEntryTable::CreateHashEntryTableFromBuffer(bad.data(), static_cast<unsigned>(bad.size())),
                  nullptr)
            << p.what;
    }
    // One byte short of the 32-byte header.
    EXPECT_EQ(HashEntryTable::CreateHashEntryTableFromBuffer(good.data(), 31), nullptr);

    std::vector<BLOCKENTRY> blocks(3);
    // Three distinct flag values need an index of two bits, so the entries take up space before
    // any patch.
    blocks[0].flags = 1;
    blocks[1].flags = 2;
    blocks[2].flags = 3;
    BlockEntryTable bet(3, 0);
    bet.InitializeBlockTable(blocks);
    bet.InitializeHashCheckTable(64);
    std::vector<char> betGood(bet.GetBlockTableBytes());
    ASSERT_TRUE(bet.SaveBlockTableToBuffer(betGood.data(), static_cast<unsigned>(betGood.size())));
    std::unique_ptr<BlockEntryTable> betOk(
        BlockEntryTable::CreateBlockTableFromBuffer(betGood.data(), static_cast<unsigned>(betGood.size()), 0));
    EXPECT_TRUE(betOk);
    Patch const betPatches[] = {
        {"column of 65 bits", 36, 65},         {"column past the entry", 28, 200},
        {"hash check of 65 bits", 56, 65},     {"flag list past the buffer", 72, 100000},
        {"entries past the buffer", 4, 1000000}, {"empty entries of great number", 12, 0},
    };
    for (auto const& p : betPatches) {
        std::vector<char> bad = betGood;
        std::memcpy(bad.data() + p.offset, &p.value, 4);
        // With every width zero an entry takes no bits, so even 4294967280 entries fit into any
        // buffer. The MD5 column requested below would still need 16 bytes for each, about 64 GiB,
        // so the count itself has to be refused. The patch has already cleared offset 12, and the
        // loop clears the fields from 16 to 68.
        if (p.offset == 12) { // no bits at all, with no hash checks either
            uint32_t zero = 0, count = 0xFFFFFFF0u;
            for (size_t o = 16; o < 72; o += 4)
                std::memcpy(bad.data() + o, &zero, 4);
            std::memcpy(bad.data() + 4, &count, 4);
        }
        EXPECT_EQ(BlockEntryTable::CreateBlockTableFromBuffer(bad.data(), static_cast<unsigned>(bad.size()),
                                                              k_columnMd5),
                  nullptr)
            << p.what;
    }
}

namespace {

std::string Md5Of(std::vector<uint8_t> const& data)
{
    Corvenal::Util::Digest<16> const d = KalvoTest::Md5Of(data);
    // The length is given explicitly because a digest may contain zero bytes.
    return std::string(reinterpret_cast<char const*>(d.m_data), 16);
}

// Sorts the names so that the order of enumeration does not matter. If the enumerator cannot be
// opened the list is empty, which the caller's comparison with twelve names catches.
std::vector<std::string> Enumerated(HSARCHIVE archive)
{
    std::vector<std::string> names;
    Enumerator* e = nullptr;
    if (!SFileOpenArchiveEnumerator(archive, nullptr, k_enumRecursive | k_enumFiles, &e))
        return names;
    char buffer[1024];
    // The first result that is not a file ends the loop, and the guard stops it after 1000 calls
    // if the end never comes. Each name is copied, as the buffer is reused.
    for (int guard = 0; guard < 1000 && SFileEnumerateArchive(e, buffer, sizeof buffer) == k_enumFile; ++guard)
        names.emplace_back(buffer);
    SFileCloseArchiveEnumerator(e);
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

// Opened through the bit-packed tables, an archive lists every file, reads it
// whole and still has the MD5 of each from "(attributes)": the engine's own
// version-3 archive, one of the independent writer, and a classic archive
// whose tables are converted at open.
TEST(KalvoBitTables, ArchivesOpenedWithBitTablesListReadAndCheckEveryFile)
{
    KalvoTest::TempDir dir;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    for (int i = 0; i < 12; ++i) {
        // Sizes run from 3 to 16503 bytes. With sectors of 4096 bytes, files 0 to 2 fit into one,
        // file 3 with 4503 bytes needs two and file 11 needs five.
        std::vector<uint8_t> data(static_cast<size_t>(i) * 1500 + 3);
        // Odd files get computed bytes and are stored compressed; even files repeat a text of ten
        // characters and are stored as they are.
        for (size_t j = 0; j < data.size(); ++j)
            data[j] = static_cast<uint8_t>(i % 2 ? j * 7 + i : "some text "[j % 10]);
        files.emplace_back("dir\\f" + std::to_string(i) + (i % 3 ? ".bin" : ".txt"), data);
    }
    std::string const own = dir.File("own.klv");
    {
        ArchiveOptions options;
        options.sectorSize = 4096;
        options.newFormatTables = true;
        HSARCHIVE archive = nullptr;
        ASSERT_TRUE(SFileCreateArchive(own.c_str(), 0, 0, &archive, &options));
        for (size_t i = 0; i < files.size(); ++i) {
            HSFILERecord* file = nullptr;
            auto const& [name, data] = files[i];
            ASSERT_TRUE(SFileCreateFile(archive, name.c_str(), static_cast<unsigned>(data.size()),
                                        i % 2 ? k_blockCompressed : 0u, &file));
            ASSERT_TRUE(SFileWriteFile(file, data.data(), static_cast<unsigned>(data.size())));
            ASSERT_TRUE(SFileCloseFile(file));
        }
        // Closed before the reader script opens the same file from disk.
        ASSERT_TRUE(SFileCloseArchive(archive));
        std::string const read = KalvoTest::RunCommand(std::string("python3 '") + KALVO_FIXTURE_READER + "' '" +
                                                       KALVO_CONSTANTS_HEADER + "' read '" + own + "'");
        EXPECT_NE(read.find("\"bitTables\": true"), std::string::npos) << read;
    }
    std::string layout = R"({"version": VERSION, "het": true, "listfile": true, "attributes": 5, "files": [)";
    for (size_t i = 0; i < files.size(); ++i) {
        // Hex carries arbitrary bytes through JSON. The small buffer holds two digits and the
        // terminator.
        std::string hex;
        for (uint8_t b : files[i].second) {
            char h[3];
            std::snprintf(h, sizeof h, "%02x", b);
            hex += h;
        }
        std::string name = files[i].first;
        // JSON needs the backslash doubled: a single one in dir\f0 would be read as the escape for
        // a form feed.
        name.insert(name.find('\\'), "\\");
        layout += std::string(i ? ", " : "") + R"({"name": ")" + name + R"(", "hex": ")" + hex + "\"" +
                  (i % 2 ? R"(, "method": "zlib"})" : "}");
    }
    layout += "]}";
    std::vector<std::string> paths = {own};
    for (char const* version : {"3", "1"}) {
        // This directory lasts for one pass only, so the archive's bytes are written again into
        // dir, which lives as long as the test.
        KalvoTest::TempDir sub;
        std::string text = layout;
        // The placeholder stands at the very start of the layout, ahead of all file data, and is 7
        // characters long.
        text.replace(text.find("VERSION"), 7, version);
        auto const bytes = KalvoTest::WriteArchive(sub, text);
        paths.push_back(dir.File(std::string("writer-v") + version + ".klv"));
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before it is opened below.
        std::ofstream(paths.back(), std::ios::binary)
            .write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    std::vector<std::string> want;
    for (auto const& f : files)
        want.push_back(f.first);
    // Text order, the same as in Enumerated: dir\f10.bin comes before dir\f2.bin.
    std::sort(want.begin(), want.end());
    for (auto const& path : paths) {
        SCOPED_TRACE(path);
        HSARCHIVE archive = nullptr;
        // Bit tables that keep the MD5 and CRC-32 columns.
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0x400 | 0x40 | 0x80, &archive));
        // The listing holds just the twelve files; "(attributes)" can be opened by name further
        // down but must not appear here.
        EXPECT_EQ(Enumerated(archive), want);
        for (auto const& [name, data] : files) {
            SCOPED_TRACE(name);
            HSFILERecord* file = nullptr;
            ASSERT_EQ(SFileOpenFileEx(archive, name.c_str(), 0, &file), k_openedFromArchive);
            // One byte larger than the file, so that surplus data would show up in the comparison.
            std::vector<uint8_t> got(data.size() + 1);
            unsigned read = 0;
            // The request runs past the end of the file, so the call may return false although it
            // delivered bytes; a count above zero is accepted as well.
            EXPECT_TRUE(SFileReadFile(file, got.data(), static_cast<unsigned>(got.size()), &read) || read);
            got.resize(read);
            EXPECT_EQ(got, data);
            Corvenal::Util::Digest<16> md5{};
            EXPECT_TRUE(SFileGetFileMD5(file, &md5)); // from "(attributes)"
            // The expected digest is computed from the source data, not from what was read.
            EXPECT_EQ(std::string(reinterpret_cast<char const*>(md5.m_data), 16), Md5Of(data));
            SFileCloseFile(file);
        }
        HSFILERecord* special = nullptr;
        EXPECT_EQ(SFileOpenFileEx(archive, "(attributes)", 0, &special), k_openedFromArchive);
        SFileCloseFile(special);
        SFileCloseArchive(archive);
    }
}
