// The whole-file checksum layer: its sums against zlib and Python's hashlib,
// the in-order rule, and the signature check with its single retry.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "Corvenal/Kalvo/ChecksumLayer.h"
#include "Corvenal/Kalvo/FileInterface.h"
#include "Corvenal/Kalvo/Globals.h"
#include "Corvenal/Kalvo/Layers.h"
#include "Corvenal/Kalvo/OpenArchive.h"
#include "Corvenal/Kalvo/SFile.h"
#include "Corvenal/Kalvo/Signature.h"
#include "Corvenal/Kalvo/Write.h"
#include "Corvenal/Log.h"
#include "FakeStreaming.h"
#include "KalvoTestUtil.h"

using namespace Corvenal::Kalvo;
using Corvenal::Util::Digest;

namespace {

// Repeatable pseudo-random bytes from a linear congruential generator. The top byte of the state
// is taken because the low bits of such a generator modulo 2^32 repeat after short periods.
std::string Data(size_t size)
{
    std::string s(size, '\0');
    uint32_t x = 99;
    for (char& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// Sixteen bytes give 32 digits, and the terminator makes 33.
std::string Hex(Digest<16> const& d)
{
    char text[33];
    d.ToAscii(text, sizeof text);
    return text;
}

// hashlib's digest of a file, upper case.
std::string HashlibMd5(std::string const& path)
{
    // The path reaches the script as sys.argv[1] and is quoted for the shell with single quotes,
    // so it must not contain one itself.
    std::string out = KalvoTest::RunCommand("python3 -c 'import hashlib,sys; "
                                            "print(hashlib.md5(open(sys.argv[1],\"rb\").read()).hexdigest().upper())' '" +
                                            path + "'");
    // print ends its line with a newline, which would spoil the comparison with Hex.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Writes an archive with data as its one file sig.bin, opens it, and closes it on destruction. The
// tests declare it after their TempDir, so it is destroyed first.
struct Archive {
    explicit Archive(KalvoTest::TempDir const& dir, std::string const& data)
    {
        path = dir.File("sums.klv");
        auto bytes = KalvoTest::WriteArchive(
            dir, "{\"version\":1,\"files\":[{\"name\":\"sig.bin\",\"hex\":\"" + ToHex(data) + "\"}]}");
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the archive is opened.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // A non-fatal check, because the fatal gtest ones contain a return statement that a
        // constructor does not accept.
        EXPECT_TRUE(SFileOpenArchive(path.c_str(), 0, k_archiveLoadTables, &handle));
    }
    ~Archive() { SFileCloseArchive(handle); }
    static std::string ToHex(std::string const& s)
    {
        static char const* digits = "0123456789abcdef";
        std::string h;
        for (unsigned char c : s) {
            // High digit first, so 'x' (0x78) becomes 78.
            h += digits[c >> 4];
            h += digits[c & 15];
        }
        return h;
    }
    std::string path;
    HSARCHIVE handle = nullptr;
};

// A memory file of `size` bytes with the checksum layer, standing for block 0
// of the archive.
HSFILERecord* OpenSummed(HSARCHIVE archive, uint64_t size, Corvenal::Util::Buffer<0>* buffer)
{
    // Comes before the open below, which asks for the layer by its flag.
    System_Kalvo::EnsureChecksumLayer();
    KlvHandleRecord* rec = KlvHandleRecord::Allocate("sig.bin", 0);
    // Owner and block index tie the record to the archive's real block table; the test later reads
    // the sums back from entry 0 there.
    rec->ownerArchive = GetArchivePtr(archive, false);
    rec->blockIndex = 0;
    BLOCKENTRY entry{};
    // This is the size of the summed data, not of the one-byte file the archive was built with.
    entry.fileSize = size;
    KlvParams params{};
    params.blockEntry = &entry;
    params.buffer = buffer;
    HSFILERecord* out = nullptr;
    EXPECT_TRUE(System_Kalvo::OpenOnStack(k_layerMemory | k_layerChecksum, rec, params, &out));
    return out;
}

} // namespace

// Runs five orders of access under four flag settings, each on a fresh memory file. With 30000
// bytes summed, the overlapping read at 20000 adds just its last 20000 bytes. A first read at
// 30000 adds nothing, so reading the first half afterwards leaves the sums unfinished until the
// second half is read again.
TEST(KalvoChecksumLayer, SumsEqualZlibAndHashlibWhateverThePieces)
{
    KalvoTest::TempDir dir;
    std::string const data = Data(70001);
    std::ofstream(dir.File("plain.bin"), std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    std::string const md5 = HashlibMd5(dir.File("plain.bin"));
    auto const crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<Bytef const*>(data.data()), data.size()));
    Archive archive(dir, "x");

    struct Piece {
        size_t at, size;
    };
    struct Case {
        char const* label;
        bool write;
        std::vector<Piece> pieces;
        bool stored; // whether the sums are stored after the pieces
    } const cases[] = {
        {"written whole", true, {{0, 70001}}, true},
        {"written in two pieces", true, {{0, 30000}, {30000, 40001}}, true},
        {"read in three pieces, one overlapping", false, {{0, 30000}, {20000, 30000}, {50000, 20001}}, true},
        {"second half read first", false, {{30000, 40001}, {0, 30000}}, false},
        {"second half read again after the first", false, {{30000, 40001}, {0, 30000}, {30000, 40001}}, true},
    };
    // Bit value 1 asks for the CRC and 4 for the MD5, so 5 is both and 0 neither.
    for (unsigned flags : {5u, 1u, 4u, 0u}) {
        for (Case const& c : cases) {
            SCOPED_TRACE(std::string(c.label) + ", checksum flags " + std::to_string(flags));
            ASSERT_TRUE(SFileSetChecksumFlags(archive.handle, flags));
            Corvenal::Util::Buffer<0> buffer(0);
            // Reads need their content in the buffer beforehand, while writes begin with an empty
            // one.
            if (!c.write) {
                buffer.Resize(static_cast<unsigned>(data.size()));
                std::memcpy(buffer.Ptr(), data.data(), data.size());
            }
            HSFILERecord* file = OpenSummed(archive.handle, data.size(), &buffer);
            ASSERT_TRUE(file);
            std::string scratch(data.size(), '\0');
            for (Piece const& p : c.pieces) {
                if (c.write) {
                    EXPECT_TRUE(file->Write(data.data() + p.at, static_cast<int64_t>(p.at), static_cast<uint32_t>(p.size)));
                } else {
                    uint32_t got = 0;
                    EXPECT_TRUE(file->Read(scratch.data(), static_cast<int64_t>(p.at), static_cast<uint32_t>(p.size), &got));
                }
            }
            // A sum is expected only if the pieces reached the end in order and its flag was set;
            // otherwise the getters must answer 0 and a default digest.
            bool const withCrc = c.stored && (flags & 1);
            bool const withMd5 = c.stored && (flags & 4);
            EXPECT_EQ(file->GetCrc(), withCrc ? crc : 0u);
            EXPECT_EQ(Hex(file->GetMD5()), withMd5 ? md5 : Hex(Digest<16>{}));
            // Taken while the file is still open, since the archive is reached through its record.
            BLOCKENTRY const entry = file->GetOwnerArchive()->GetBlockEntry(0);
            if (c.stored && flags) {
                EXPECT_EQ(entry.crc32, file->GetCrc());
                EXPECT_EQ(Hex(entry.md5), Hex(file->GetMD5()));
            }
            SFileCloseFile(file);
            // Leave the block as it was for the next case.
            BLOCKENTRY clean = entry;
            // Sums left in entry 0 could hide that a later case stored nothing.
            clean.crc32 = 0;
            clean.md5 = {};
            GetArchivePtr(archive.handle, false)->UpdateBlockEntry(0, clean);
        }
    }
}

namespace {
// Kept at namespace scope because the callback below captures nothing.
std::vector<std::pair<std::string, std::string>> g_signatureReports;
}

// Takes one file through four reads: twice with a wrong digest, once with none and once with the
// right one. Each failing read adds exactly one report, so the count goes 1, 2, 3, and the passing
// read leaves it at 3.
TEST(KalvoChecksumLayer, SignatureMismatchFailsRepairsFailsOnceAndStaysChecked)
{
    KalvoTest::TempDir dir;
    Corvenal::Log::SetPref(0, Corvenal::Log::k_prefLogFolder, dir.Path().c_str());
    std::string const data = Data(5000);
    std::ofstream(dir.File("plain.bin"), std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    std::string const md5 = HashlibMd5(dir.File("plain.bin"));
    Archive archive(dir, data);
    FakeStreaming::Install();
    // Names this archive to the fake, whose recorded calls show below that a repair was asked for.
    FakeStreaming::St().streamedPath = archive.path;
    SetSignatureCheckMode(1);
    g_signatureReports.clear();
    SetSignatureErrorCallback([](char const* name, char const* report) { g_signatureReports.push_back({name, report}); });

    // Opens and closes the file for each read, as the check is made anew per open. ok receives the
    // result of the read alone; the open has to succeed even with a wrong digest.
    auto readWhole = [&](bool* ok) {
        HSFILERecord* file = nullptr;
        EXPECT_EQ(SFileOpenFileEx(archive.handle, "sig.bin", 0, &file), 1);
        std::string got(data.size(), '\0');
        unsigned read = 0;
        *ok = SFileReadFile(file, got.data(), static_cast<unsigned>(got.size()), &read);
        SFileCloseFile(file);
        return got;
    };
    Digest<16> wrong{};
    // Byte 0 is 1 and the rest are zero, which differs from the digest of the data.
    wrong.m_data[0] = 1;
    ASSERT_TRUE(SetFileSignature("sig.bin", wrong));
    bool ok = true;
    readWhole(&ok);
    EXPECT_FALSE(ok);
    // The first failure was repaired and read again; then one report.
    ASSERT_FALSE(FakeStreaming::St().calls.empty());
    EXPECT_EQ(FakeStreaming::St().calls[0].op, "MakeRemote");
    ASSERT_EQ(g_signatureReports.size(), 1u);
    char archiveName[1024];
    SFileGetArchiveFullName(archive.handle, archiveName, sizeof archiveName);
    EXPECT_EQ(g_signatureReports[0].first, "sig.bin");
    // The report begins with the digest computed from the data, not the one expected, followed by
    // its size of 5000 bytes.
    EXPECT_EQ(g_signatureReports[0].second, md5 + " 5000 1\n" + archiveName + "\n");
    // The flag stays set: the next open checks again and fails again.
    EXPECT_TRUE(GetArchivePtr(archive.handle, false)->GetBlockEntry(0).md5Check);
    readWhole(&ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(g_signatureReports.size(), 2u);

    // A name the table does not know counts as a mismatch.
    GetSignatureHashTable().DelEntry("sig.bin");
    // The block is still marked for checking after the earlier failures, so the read needs a
    // digest and finds no entry.
    readWhole(&ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(g_signatureReports.size(), 3u);

    // The right digest passes and clears the flag.
    Digest<16> right;
    // Assigning text turns hashlib's 32 hex digits into the 16 bytes of the digest.
    right = md5.c_str();
    ASSERT_TRUE(SetFileSignature("sig.bin", right));
    EXPECT_TRUE(readWhole(&ok) == data);
    EXPECT_TRUE(ok);
    EXPECT_FALSE(GetArchivePtr(archive.handle, false)->GetBlockEntry(0).md5Check);
    EXPECT_EQ(g_signatureReports.size(), 3u);

    // The table entry, callback, mode and fake are shared state that outlives this test, so each
    // is put back by hand.
    GetSignatureHashTable().DelEntry("sig.bin");
    SetSignatureErrorCallback(nullptr);
    SetSignatureCheckMode(0);
    FakeStreaming::Remove();
    // The flush comes before the folder setting is cleared, while the log still points into the
    // temporary directory.
    Corvenal::Log::Flush(0);
    Corvenal::Log::SetPref(0, Corvenal::Log::k_prefLogFolder, static_cast<char const*>(nullptr));
}

// Writes the same data in one call and in two, then lets a separate Python reader take the
// finished archive apart, so the stored sums are not judged by the code that wrote them.
TEST(KalvoChecksumLayer, WrittenFilesRecordTheSumsThatZlibAndHashlibCompute)
{
    KalvoTest::TempDir dir;
    std::string const data = Data(50001);
    std::string const path = dir.File("written.klv");
    ArchiveOptions options;
    // 50001 bytes make 13 sectors: twelve full ones and a last one of 849 bytes.
    options.sectorSize = 4096;
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &archive, &options));
    for (unsigned pieces : {1u, 2u}) {
        HSFILERecord* file = nullptr;
        std::string const name = "file" + std::to_string(pieces);
        // The whole size is declared at creation, even when the data arrives in two writes.
        ASSERT_TRUE(SFileCreateFile(archive, name.c_str(), static_cast<unsigned>(data.size()), k_blockCompressed, &file));
        // 12345 is 3 * 4096 + 57, so the second write starts inside the fourth sector.
        size_t const first = pieces == 1 ? data.size() : 12345;
        EXPECT_TRUE(SFileWriteFile(file, data.data(), static_cast<unsigned>(first)));
        if (pieces == 2) {
            EXPECT_TRUE(SFileWriteFile(file, data.data() + first, static_cast<unsigned>(data.size() - first)));
        }
        SFileCloseFile(file);
    }
    // The archive is closed first because the reader opens the file by its path in another
    // process.
    ASSERT_TRUE(SFileCloseArchive(archive));
    // With exceptions turned off, output that is not JSON gives a discarded value, and the
    // is_object check below fails without a throw.
    nlohmann::json const read = nlohmann::json::parse(
        KalvoTest::RunCommand(std::string("python3 '") + KALVO_FIXTURE_READER + "' '" + KALVO_CONSTANTS_HEADER +
                              "' read '" + path + "'"),
        nullptr, false);
    ASSERT_TRUE(read.is_object());
    auto const crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<Bytef const*>(data.data()), data.size()));
    for (char const* name : {"file1", "file2"}) {
        SCOPED_TRACE(name);
        auto const& f = read["files"][name];
        EXPECT_EQ(f["crc"].get<uint32_t>(), crc);
        // The reader reports each sum twice, under its own key and as an attribute, and the two
        // must agree.
        EXPECT_EQ(f["crcAttribute"], f["crc"]);
        EXPECT_EQ(f["md5Attribute"], f["md5"]);
    }
}
