// Writing archives: created archives and their stored files, read back by the
// engine and by the independent Python reader; reservations and the hash-table
// sizes of the write-back.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Corvenal/Kalvo/Compression.h"
#include "Corvenal/Kalvo/FileInterface.h"
#include "Corvenal/Kalvo/Lookup.h"
#include "Corvenal/Kalvo/OpenArchive.h"
#include "Corvenal/Kalvo/SFile.h"
#include "Corvenal/Kalvo/Write.h"
#include "Corvenal/Util/Digest.h"
#include "KalvoTestUtil.h"

using namespace Corvenal::Kalvo;
using KalvoTest::TempDir;

namespace {

// Text that compresses, then random bytes that do not, so that sectors come
// out both compressed and stored plain.
std::vector<uint8_t> MixedData(size_t size, unsigned seed)
{
    // The kind of data changes every 1500 bytes, which does not divide a 4096-byte sector, so
    // sectors get different mixtures: the first holds text, random bytes and text again. The
    // phrase has 27 characters, so i % 27 stops short of its terminating zero. The fixed seed
    // gives the same bytes in each run.
    std::vector<uint8_t> data(size);
    std::mt19937 rng(seed);
    for (size_t i = 0; i < size; ++i) {
        bool const text = (i / 1500) % 2 == 0;
        data[i] = text ? static_cast<uint8_t>("lorem ipsum dolor sit amet "[i % 27]) : static_cast<uint8_t>(rng());
    }
    return data;
}

std::string Md5Hex(std::vector<uint8_t> const& data)
{
    // Room for 32 hex digits and the terminating zero. They are made lower case to compare as text
    // with the reader's; the cast to unsigned char is needed because tolower is undefined for most
    // negative values.
    char text[33];
    KalvoTest::Md5Of(data).ToAscii(text, sizeof text);
    std::string s(text);
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

nlohmann::json ReadWithPython(std::string const& path)
{
    std::string const out = KalvoTest::RunCommand(std::string("python3 '") + KALVO_FIXTURE_READER + "' '" +
                                                  KALVO_CONSTANTS_HEADER + "' read '" + path + "'");
    return nlohmann::json::parse(out, nullptr, false);
}

// ok tells a failed load from an empty file, which SizeTable() includes; the vector is empty in
// both cases.
std::vector<uint8_t> LoadFromArchive(HSARCHIVE archive, char const* name, bool& ok)
{
    void* data = nullptr;
    unsigned size = 0;
    ok = SFileLoadFile(archive, name, &data, &size, 0, 0);
    std::vector<uint8_t> out;
    if (ok) {
        out.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
        SFileUnloadFile(data);
    }
    return out;
}

// The last piece is cut to what is left. Empty data makes no write at all and counts as success.
bool WriteInPieces(HSFILERecord* file, std::vector<uint8_t> const& data, size_t piece)
{
    size_t at = 0;
    while (at < data.size()) {
        size_t const n = std::min(piece, data.size() - at);
        if (!SFileWriteFile(file, data.data() + at, static_cast<unsigned>(n)))
            return false;
        at += n;
    }
    return true;
}

struct Packed {
    std::string name;
    std::vector<uint8_t> data;
};

constexpr uint32_t S = 4096;

// Sizes around the sector border: empty, one byte, one short of a sector, exactly one, one over,
// and 3 * 4096 + 17 = 12305, three full sectors and a short one. The zero-filled file of 8197
// bytes adds a long run of one value. A new seed for each size makes a mix-up between files show
// in the content.
std::vector<Packed> SizeTable()
{
    std::vector<Packed> files;
    unsigned seed = 1;
    for (size_t size : {size_t(0), size_t(1), size_t(S - 1), size_t(S), size_t(S + 1), size_t(3 * S + 17)})
        files.push_back({"dir\\file" + std::to_string(size), MixedData(size, seed++)});
    files.push_back({"zeros", std::vector<uint8_t>(2 * S + 5, 0)});
    return files;
}

// Creates an archive of the files written in pieces; false at the first failure.
bool CreateArchive(std::string const& path, ArchiveOptions const& options,
                   std::vector<CompressionAlgorithm> const& compression, std::vector<Packed> const& files,
                   size_t piece)
{
    HSARCHIVE archive = nullptr;
    if (!SFileCreateArchive(path.c_str(), 0, 0, &archive, &options))
        return false;
    // Set before the first file is created, so that it holds for all of them. An empty list goes
    // with flags 0 below, which stores the files plain.
    SFileSetArchiveCompressionAlgorithms(archive, static_cast<unsigned>(compression.size()), compression.data());
    bool ok = true;
    for (auto const& f : files) {
        HSFILERecord* file = nullptr;
        uint32_t const flags = compression.empty() ? 0 : k_blockCompressed;
        ok = SFileCreateFile(archive, f.name.c_str(), static_cast<unsigned>(f.data.size()), flags, &file) && file;
        if (!ok)
            break;
        // A piece of 0 stands for one write of the whole file: size + 1 is more than the data, so
        // the first piece takes it all.
        ok = WriteInPieces(file, f.data, piece == 0 ? f.data.size() + 1 : piece);
        // Closed even when a write failed. The loop is left with break and not return, so that the
        // archive is closed as well.
        ok = SFileCloseFile(file) && ok;
        if (!ok)
            break;
    }
    return SFileCloseArchive(archive) && ok;
}

// label becomes part of a file name and has to be unique, because SFileCreateArchive refuses a
// path that exists. An empty compression list means plain storage.
struct Config {
    char const* label;
    std::vector<CompressionAlgorithm> compression;
    bool v3;
    int md5Chunk;
};

} // namespace

// Builds each configuration three times from the same files, in single bytes, in pieces of 1000
// and in one write per file, then checks the last build with both readers.
TEST(WriteTest, StoredFilesReadBackAndDoNotDependOnPieceSize)
{
    using namespace System_SComp;
    std::vector<Config> const configs = {
        {"plain", {}, false, 0},
        {"zlib", {{k_methodZlib, 0}}, false, 0},
        {"bzip2", {{k_methodBzip2, 0}}, false, 0},
        {"lzma", {{k_methodLzma, 0}}, false, 0},
        {"rle-zlib", {{k_methodRLEZeroZlib, 0}, {k_methodZlib, 0}}, false, 0},
        {"zlib-v3", {{k_methodZlib, 0}}, true, 0},
        {"zlib-md5", {{k_methodZlib, 0}}, true, 1024},
        {"plain-md5", {}, true, 512},
    };
    auto const files = SizeTable();
    TempDir dir;
    for (auto const& c : configs) {
        SCOPED_TRACE(c.label);
        ArchiveOptions options;
        options.sectorSize = S;
        options.newFormatTables = c.v3;
        options.md5ChunkSize = c.md5Chunk;
        std::vector<std::vector<uint8_t>> images;
        for (size_t piece : {size_t(1), size_t(1000), size_t(0)}) {
            std::string const path = dir.File(std::string(c.label) + "-" + std::to_string(piece) + ".klv");
            ASSERT_TRUE(CreateArchive(path, options, c.compression, files, piece)) << piece;
            images.push_back(KalvoTest::ReadAll(path));
        }
        // images[2] is the build with whole writes. Pieces of 1000 do not line up with sectors of
        // 4096, so equal bytes show that the way data is gathered across calls leaves no trace in
        // the archive.
        EXPECT_EQ(images[0], images[2]);
        EXPECT_EQ(images[1], images[2]);

        std::string const path = dir.File(std::string(c.label) + "-0.klv");
        nlohmann::json const read = ReadWithPython(path);
        ASSERT_TRUE(read.is_object());
        EXPECT_EQ(read["version"], c.v3 ? 3 : 1);
        EXPECT_EQ(read["sectorSize"], S);
        HSARCHIVE archive = nullptr;
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
        for (auto const& f : files) {
            SCOPED_TRACE(f.name);
            auto const& entry = read["files"][f.name];
            ASSERT_TRUE(entry.is_object());
            EXPECT_EQ(entry["size"], f.data.size());
            EXPECT_EQ(entry["md5"], Md5Hex(f.data));
            uint32_t const flags = entry["flags"];
            if (!c.compression.empty() && f.data.empty()) {
                // Nothing stored: neither a unit nor a sector table, flags as created.
                EXPECT_EQ(flags, 0x84000200u);
                EXPECT_EQ(entry["storedSize"], 0);
            } else if (!c.compression.empty() && f.data.size() <= S) {
                // Up to one sector, here 1, 4095 and 4096 bytes, a compressed file is a single
                // unit. For 4097 and more the flag is not checked.
                EXPECT_TRUE(flags & k_blockSingleUnit);
            }
            bool ok = false;
            EXPECT_EQ(LoadFromArchive(archive, f.name.c_str(), ok), f.data);
            EXPECT_TRUE(ok);
        }
        SFileCloseArchive(archive);
    }
}

TEST(WriteTest, CreatedArchiveHeaderAndTables)
{
    TempDir dir;
    std::string const path = dir.File("empty.klv");
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr));
    EXPECT_EQ(SFileGetArchiveSectorSize(archive), 4096u);
    EXPECT_EQ(SFileGetArchiveHeaderSize(archive), 44u);
    ASSERT_TRUE(SFileCloseArchive(archive));
    auto const read = ReadWithPython(path);
    ASSERT_TRUE(read.is_object());
    EXPECT_EQ(read["version"], 1);
    EXPECT_EQ(read["blocks"], 1); // the empty listfile

    ArchiveOptions options;
    // The chunk size is the only option set here, and the header comes out as 208 bytes of version
    // 3 instead of 44 of version 1.
    options.md5ChunkSize = 16384;
    ASSERT_TRUE(SFileCreateArchive(dir.File("v3.klv").c_str(), 0, 0, &archive, &options));
    EXPECT_EQ(SFileGetArchiveHeaderSize(archive), 208u);
    ASSERT_TRUE(SFileCloseArchive(archive));
    auto const v3 = ReadWithPython(dir.File("v3.klv")); // no HET or BET for an empty listfile
    ASSERT_TRUE(v3.is_object());
    EXPECT_EQ(v3["version"], 3);

    // With user data the archive starts at the next multiple of 512.
    std::string const withUser = dir.File("user.klv");
    // 1000 rounds up to 1024, where the magic is looked for below. The user data is written after
    // a file is already stored, so its space has to be kept free from the start.
    ASSERT_TRUE(SFileCreateArchive(withUser.c_str(), 0, 1000, &archive, nullptr));
    HSFILERecord* file = nullptr;
    ASSERT_TRUE(SFileCreateFile(archive, "inside", 5, k_blockCompressed, &file));
    ASSERT_TRUE(SFileWriteFile(file, "12345", 5));
    ASSERT_TRUE(SFileCloseFile(file));
    ASSERT_TRUE(SFileCreateArchiveUserData(archive, 4, &file));
    ASSERT_TRUE(SFileWriteFile(file, "user", 4));
    ASSERT_TRUE(SFileCloseFile(file));
    ASSERT_TRUE(SFileCloseArchive(archive));
    auto const bytes = KalvoTest::ReadAll(withUser);
    ASSERT_GT(bytes.size(), 1024u);
    EXPECT_EQ(std::string(bytes.begin() + 12, bytes.begin() + 16), "user");
    EXPECT_EQ(std::string(bytes.begin() + 1024, bytes.begin() + 1027), "KLV");
    auto const user = ReadWithPython(withUser);
    ASSERT_TRUE(user.is_object());
    EXPECT_EQ(user["files"]["inside"]["size"], 5);
    ASSERT_TRUE(SFileOpenArchive(withUser.c_str(), 0, 0, &archive));
    bool ok = false;
    auto const inside = LoadFromArchive(archive, "inside", ok);
    EXPECT_EQ(std::string(inside.begin(), inside.end()), "12345");
    SFileCloseArchive(archive);

    // A restore point left by an earlier file of the same name is not this archive's.
    std::string const again = dir.File("again.klv");
    std::ofstream(again + ".writeCacheBackup") << "stale";
    ASSERT_TRUE(SFileCreateArchive(again.c_str(), 0, 0, &archive, nullptr));
    ASSERT_TRUE(SFileCloseArchive(archive));
    EXPECT_FALSE(std::filesystem::exists(again + ".writeCacheBackup"));

    // The form with creation parameters.
    ArchiveOptionsEx ex;
    ex.options.sectorSize = 8192;
    ASSERT_TRUE(SFileCreateArchive(dir.File("ex.klv").c_str(), &archive, ex));
    EXPECT_EQ(SFileGetArchiveSectorSize(archive), 8192u);
    ASSERT_TRUE(SFileCloseArchive(archive));
    auto const withEx = ReadWithPython(dir.File("ex.klv"));
    ASSERT_TRUE(withEx.is_object());
    EXPECT_EQ(withEx["sectorSize"], 8192);

    // An existing file is not overwritten.
    EXPECT_FALSE(SFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr));
}

TEST(WriteTest, HashTableSlots)
{
    // The results are powers of two, at least 4, and fit a table filled to three quarters at most:
    // 3 of 4 and 49152 of 65536 are exactly that, while 100 would fill 78% of 128 and gets 256.
    // The exception is 65535, which stays at 65536 almost full; 70000 then takes the next power.
    std::pair<uint64_t, unsigned> const cases[] = {{0, 4},         {3, 4},         {100, 256},    {32768, 65536},
                                                   {49152, 65536}, {65535, 65536}, {40000, 65536}, {70000, 131072}};
    for (auto const& [blocks, slots] : cases)
        EXPECT_EQ(HashTableSlotsFor(blocks), slots) << blocks;
}

TEST(WriteTest, WritesMustBeSequentialAndACloseCutsTheFile)
{
    TempDir dir;
    std::string const path = dir.File("cut.klv");
    HSARCHIVE archive = nullptr;
    ArchiveOptions options;
    options.sectorSize = S;
    ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &archive, &options));
    // 12305 bytes are announced but only half, 6152, get written: one full sector and 2056 bytes,
    // so the close also has to finish a partial sector.
    auto const data = MixedData(3 * S + 17, 9);
    for (uint32_t flags : {0u, k_blockCompressed}) {
        std::string const name = flags ? "packed" : "plain";
        HSFILERecord* file = nullptr;
        ASSERT_TRUE(SFileCreateFile(archive, name.c_str(), static_cast<unsigned>(data.size()), flags, &file));
        ASSERT_TRUE(SFileWriteFile(file, data.data(), 100));
        // The pointer may move, but a write at 50 is refused once 100 bytes are written. The
        // refusal is not final: back at 100 the file takes the next bytes.
        SFileSetFilePointer(file, 50, nullptr, 0);
        EXPECT_FALSE(SFileWriteFile(file, data.data(), 10)) << "not where the last write ended";
        SFileSetFilePointer(file, 100, nullptr, 0);
        ASSERT_TRUE(SFileWriteFile(file, data.data() + 100, static_cast<unsigned>(data.size() / 2 - 100)));
        // 6152 + 12305 is more than the size announced at creation. The write is refused as a
        // whole, so the file keeps its 6152 bytes.
        EXPECT_FALSE(SFileWriteFile(file, data.data(), static_cast<unsigned>(data.size()))) << "past the size";
        ASSERT_TRUE(SFileCloseFile(file));
    }
    ASSERT_TRUE(SFileCloseArchive(archive));

    std::vector<uint8_t> const half(data.begin(), data.begin() + data.size() / 2);
    auto const read = ReadWithPython(path);
    ASSERT_TRUE(read.is_object());
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
    for (char const* name : {"plain", "packed"}) {
        EXPECT_EQ(read["files"][name]["size"], half.size()) << name;
        EXPECT_EQ(read["files"][name]["md5"], Md5Hex(half)) << name;
        bool ok = false;
        EXPECT_EQ(LoadFromArchive(archive, name, ok), half) << name;
    }
    SFileCloseArchive(archive);
}

// One file at a time can grow at the end of the archive. A thread that waited for an end it holds
// itself would wait for ever, so it gets a refusal, while another thread can wait.
TEST(WriteTest, ASecondGrowingFileOfTheSameThreadIsRefused)
{
    TempDir dir;
    HSARCHIVE archive = nullptr;
    ArchiveOptions options;
    options.sectorSize = S;
    ASSERT_TRUE(SFileCreateArchive(dir.File("two.klv").c_str(), 0, 0, &archive, &options));
    auto const a = MixedData(3 * S, 3);
    auto const b = MixedData(2 * S, 4);
    HSFILERecord* first = nullptr;
    HSFILERecord* second = nullptr;
    ASSERT_TRUE(SFileCreateFile(archive, "a", static_cast<unsigned>(a.size()), k_blockCompressed, &first));
    ASSERT_TRUE(SFileCreateFile(archive, "b", static_cast<unsigned>(b.size()), k_blockCompressed, &second));
    ASSERT_TRUE(SFileWriteFile(first, a.data(), S + 1)); // placed: it holds the archive's end
    EXPECT_FALSE(SFileWriteFile(second, b.data(), S + 1));
    // With its last announced byte "a" gives up the end, even before it is closed. The refused
    // write to "b" left no trace, so that file starts again from its first byte below.
    ASSERT_TRUE(SFileWriteFile(first, a.data() + S + 1, static_cast<unsigned>(a.size() - S - 1)));

    // Another thread waits for the end instead of being refused.
    HSFILERecord* third = nullptr;
    ASSERT_TRUE(SFileCreateFile(archive, "c", static_cast<unsigned>(b.size()), k_blockCompressed, &third));
    ASSERT_TRUE(SFileWriteFile(second, b.data(), S + 1)); // "b" now grows
    bool threadOk = false;
    // threadOk is read only after the join. The sleep gives the thread time to reach its wait;
    // should it come later, it finds the end free and the result is the same.
    std::thread other([&] { threadOk = SFileWriteFile(third, b.data(), static_cast<unsigned>(b.size())); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Completes "b", which frees the end for the waiting thread. This has to come before the join,
    // or the two threads would wait for each other.
    ASSERT_TRUE(SFileWriteFile(second, b.data() + S + 1, static_cast<unsigned>(b.size() - S - 1)));
    other.join();
    EXPECT_TRUE(threadOk);
    SFileCloseFile(first);
    SFileCloseFile(second);
    SFileCloseFile(third);
    ASSERT_TRUE(SFileCloseArchive(archive));
    auto const read = ReadWithPython(dir.File("two.klv"));
    ASSERT_TRUE(read.is_object());
    EXPECT_EQ(read["files"]["a"]["md5"], Md5Hex(a));
    EXPECT_EQ(read["files"]["b"]["md5"], Md5Hex(b));
    EXPECT_EQ(read["files"]["c"]["md5"], Md5Hex(b));
}

TEST(WriteTest, Reservations)
{
    ARCHIVEREC rec;
    rec.header.version = 3;
    rec.options.md5ChunkSize = 16384;
    // Ends at 8900 + 100 = 9000, the highest end of a block that exists. The next one ends at
    // 5000, so the last place in the table does not decide.
    rec.blockEntries.push_back({9000 - 100, 100, 100, k_blockExists});
    rec.blockEntries.push_back({4000, 1000, 1000, k_blockExists});
    rec.blockEntries.push_back({20000, 1, 1, 0}); // gone: not counted
    // 100 bytes make one chunk with one MD5 of 16 bytes, so the free space starts at 9000 + 16.
    // The 208 bytes passed in lie far below that and do not matter here.
    InitializeWriteReservations(&rec, 208);
    EXPECT_EQ(rec.nextWritePosition, 9016u); // 9000 and the MD5 list of the last block
    // 40000 bytes at 16384 a chunk are three chunks, and their three digests add 48 bytes. With
    // true as the last argument nothing is added.
    EXPECT_EQ(ReservationRoom(&rec, 40000, false), 40048u);
    EXPECT_EQ(ReservationRoom(&rec, 40000, true), 40000u);

    // Reservations follow each other: the first takes 40048 bytes from 9016, the second begins at
    // 49064, and the next free position is 50064.
    int64_t const a = RequestWriteReservation(&rec, 40000, false);
    int64_t const b = RequestWriteReservation(&rec, 1000, true);
    EXPECT_EQ(a, 9016);
    EXPECT_EQ(b, 9016 + 40048);
    // Another reservation already lies behind this one, so pulling the end back would give its
    // space away twice. The last reservation can shrink: that moves the end from 50064 to 49074.
    AdjustWriteReservation(&rec, a, 40000, 100, false); // not the last one: nothing moves
    EXPECT_EQ(rec.nextWritePosition, uint64_t(b + 1000));
    AdjustWriteReservation(&rec, b, 1000, 10, true);
    EXPECT_EQ(rec.nextWritePosition, uint64_t(b + 10));

    ARCHIVEREC old;
    old.header.version = 0;
    InitializeWriteReservations(&old, 32);
    // The limit tried here lies 65536 below 4 GiB. With 32 bytes in use the first request would
    // pass it, while the second would end one byte short of it. The version 3 record accepts even
    // 2^40 bytes.
    EXPECT_FALSE(PreRequestWriteReservation(&old, (int64_t(1) << 32) - 65536));
    EXPECT_TRUE(PreRequestWriteReservation(&old, (int64_t(1) << 32) - 65536 - 32 - 1));
    EXPECT_TRUE(PreRequestWriteReservation(&rec, int64_t(1) << 40));
}

// A version-0 archive has 32-bit positions: a file that cannot fit is refused
// when it is created, and the archive stays as it was.
TEST(WriteTest, AFileThatCannotFitIsRefusedAtCreation)
{
    TempDir dir;
    KalvoTest::WriteArchive(dir, R"({"version": 0, "listfile": true, "files": [{"name": "a", "data": "first"}]})");
    std::string const path = dir.File("fixture.klv");
    auto const before = KalvoTest::ReadAll(path);
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, k_archiveWritable, &archive));
    HSFILERecord* file = nullptr;
    // 0xFFFFF000 is 4096 short of 4 GiB, too much even for an empty archive of this version. The
    // refusal may leave neither a handle nor a name behind.
    EXPECT_FALSE(SFileCreateFile(archive, "huge", 0xFFFFF000u, k_blockCompressed, &file));
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(SFileFileExists(archive, "huge", 0, nullptr), 0);
    // Two files that fit alone but not together: the second is refused.
    HSFILERecord* first = nullptr;
    // Each file announces 2^31 bytes, together 2^32. The announced size counts from creation on,
    // before a byte is written, so the second creation finds the room taken.
    ASSERT_TRUE(SFileCreateFile(archive, "half1", 0x80000000u, 0, &first));
    EXPECT_FALSE(SFileCreateFile(archive, "half2", 0x80000000u, 0, &file));
    ASSERT_TRUE(SFileCloseFile(first));
    // Closed without a byte written, the first gives its room back.
    ASSERT_TRUE(SFileCreateFile(archive, "half2", 0x80000000u, 0, &file));
    ASSERT_TRUE(SFileCloseFile(file));
    // A small file after the refusals shows that the archive can still be changed and written
    // back.
    ASSERT_TRUE(SFileCreateFile(archive, "b", 6, k_blockCompressed, &file));
    ASSERT_TRUE(SFileWriteFile(file, "second", 6));
    ASSERT_TRUE(SFileCloseFile(file));
    ASSERT_TRUE(SFileCloseArchive(archive));
    EXPECT_NE(KalvoTest::ReadAll(path), before);

    auto const read = ReadWithPython(path);
    ASSERT_TRUE(read.is_object());
    EXPECT_EQ(read["version"], 0);
    EXPECT_EQ(read["files"]["a"]["size"], 5);
    EXPECT_EQ(read["files"]["b"]["size"], 6);
    EXPECT_FALSE(read["files"].contains("huge"));
}

TEST(WriteTest, RewriteInPlaceStaysInTheOldSpace)
{
    TempDir dir;
    std::string const path = dir.File("inplace.klv");
    ArchiveOptions options;
    options.sectorSize = S;
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &archive, &options));
    auto const original = MixedData(3 * S + 17, 11);
    for (char const* name : {"packed", "plain"}) {
        HSFILERecord* file = nullptr;
        uint32_t const flags = std::string(name) == "packed" ? k_blockCompressed : 0;
        ASSERT_TRUE(SFileCreateFile(archive, name, static_cast<unsigned>(original.size()), flags, &file));
        ASSERT_TRUE(SFileWriteFile(file, original.data(), static_cast<unsigned>(original.size())));
        ASSERT_TRUE(SFileCloseFile(file));
    }
    ASSERT_TRUE(SFileCloseArchive(archive));

    std::vector<uint8_t> const smaller(2 * S, 'z');           // compresses far better
    std::vector<uint8_t> const larger = MixedData(3 * S + 17, 12); // random where text was
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, k_archiveWritable, &archive));
    for (char const* name : {"packed", "plain"}) {
        HSFILERecord* file = nullptr;
        // A file opened this way takes one write, which replaces its whole content: the size
        // becomes 8192 in place of 12305. The plain file fits because it is shorter, the packed
        // one because equal letters compress to very little.
        ASSERT_EQ(SFileOpenFileEx(archive, name, k_openRewriteInPlace, &file), k_openedFromArchive) << name;
        EXPECT_TRUE(SFileWriteFile(file, smaller.data(), static_cast<unsigned>(smaller.size()))) << name;
        EXPECT_FALSE(SFileWriteFile(file, smaller.data(), 1)) << "one write only";
        SFileCloseFile(file);
    }
    HSFILERecord* file = nullptr;
    std::vector<uint8_t> shifted(larger);
    // Rotating by 1500 puts a random stretch first, so the first 8192 bytes hold 4500 random ones.
    // These cannot be squeezed into the little space that the 8192 equal letters take up now.
    std::rotate(shifted.begin(), shifted.begin() + 1500, shifted.end());
    ASSERT_EQ(SFileOpenFileEx(archive, "packed", k_openRewriteInPlace, &file), k_openedFromArchive);
    EXPECT_FALSE(SFileWriteFile(file, shifted.data(), 2 * S)) << "larger than the space the file has now";
    SFileCloseFile(file);
    ASSERT_TRUE(SFileCloseArchive(archive));

    auto const read = ReadWithPython(path);
    ASSERT_TRUE(read.is_object());
    // Also shows that the refused write left the content of the first rewrite as it was.
    EXPECT_EQ(read["files"]["packed"]["md5"], Md5Hex(smaller));
    EXPECT_EQ(read["files"]["plain"]["md5"], Md5Hex(smaller));
}
