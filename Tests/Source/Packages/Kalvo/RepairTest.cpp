// Repair on demand against a recording stand-in for the streaming layer whose
// MakeRemote puts the good bytes back, and against writable cache archives.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Corvenal/Kalvo/DeleteCopy.h"
#include "Corvenal/Kalvo/FileInterface.h"
#include "Corvenal/Kalvo/Lookup.h"
#include "Corvenal/Kalvo/OpenArchive.h"
#include "Corvenal/Kalvo/Repair.h"
#include "Corvenal/Kalvo/SFile.h"
#include "Corvenal/Log.h"
#include "FakeStreaming.h"
#include "KalvoTestUtil.h"
#include "RepairReports.h"

using namespace Corvenal::Kalvo;

namespace {

// Builds repeatable text from a fixed seed, so good and damaged archives hold the same data.
// Unsigned wraparound keeps x within 32 bits; the first step leaves 41700 in its upper half, and
// 41700 % 97 = 87 gives "part87 ". The words repeat, which lets zlib shrink them, and need no
// escaping in JSON.
std::string Sample(size_t size)
{
    std::string s;
    uint32_t x = 777;
    while (s.size() < size) {
        x = x * 1103515245u + 12345u;
        s += "part" + std::to_string((x >> 16) % 97) + ' ';
    }
    // The last word usually overshoots the size and is cut here.
    s.resize(size);
    return s;
}

// 20000 bytes in five zlib sectors of 4096 with checksums; the table is 7
// words, so stored offset 40 lies in sector 0.
constexpr size_t k_size = 20000;
// Counted from the start of the file's stored bytes, not of the archive. The 7 table words take 28
// bytes, so 40 lies beyond the table, in compressed data.
constexpr int k_damage = 40;

// `listed`: the MD5 list covers the damaged bytes, so only the sector
// checksum sees the damage.
std::string FileJson(char const* name, std::string const& data, bool damaged, bool listed = false)
{
    // Name and data are pasted in without escaping, so callers must pass text free of quotes,
    // backslashes and control characters.
    std::string f = std::string("{\"name\":\"") + name + "\",\"data\":\"" + data + "\",\"method\":\"zlib\"";
    if (damaged)
        f += ",\"corrupt\":[[" + std::to_string(k_damage) + ",85]]";
    if (listed)
        f += ",\"listDamage\":true";
    return f + "}";
}

// A writable archive needs a listfile that names every file.
std::string Layout(std::vector<std::string> const& files, bool listfile = false)
{
    std::string l = std::string("{\"version\":3,\"sectorShift\":3,\"md5ChunkSize\":4096,") +
                    (listfile ? "\"listfile\":true," : "") + "\"files\":[";
    for (size_t i = 0; i < files.size(); ++i)
        l += (i ? "," : "") + files[i];
    return l + "]}";
}

// Replaces whatever the path held. Binary mode keeps newline bytes as they are, and the temporary
// stream closes at the end of the statement, so the file can be opened right after.
void Save(std::string const& path, std::vector<uint8_t> const& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

using RepairReports::Reported;

// Fixture for the repair tests. The good bytes must be in m_good before Stream() hands them to the
// streaming layer, and archives opened through Open() belong to the fixture, which closes them in
// TearDown().
class Repair : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Sends the logs to the temporary folder, where Log() and LogExists() look for them.
        Corvenal::Log::SetPref(0, Corvenal::Log::k_prefLogFolder, m_dir.Path().c_str());
        RepairReports::Record();
    }
    void TearDown() override
    {
        // Tests must not close these archives themselves, or they would be closed twice.
        for (HSARCHIVE a : m_open)
            SFileCloseArchive(a);
        FakeStreaming::Remove();
        // The repair switch, the callbacks and the log folder outlive a test object, so they are
        // put back here for the next test.
        SFileDisableRepairOnDemand(false);
        RepairReports::Stop();
        // The flush comes while the folder is still set and m_dir, destroyed after TearDown(),
        // still exists.
        Corvenal::Log::Flush(0);
        Corvenal::Log::SetPref(0, Corvenal::Log::k_prefLogFolder, static_cast<char const*>(nullptr));
    }

    // Writes a good and a damaged form; the damaged one goes on disk.
    std::string Write(char const* file, std::string const& goodLayout, std::string const& damagedLayout)
    {
        // Both layouts must differ in damage alone. Tests take positions from the damaged archive
        // and use them to index m_good, which works because the damage changes bytes without
        // moving them.
        m_good = KalvoTest::WriteArchive(m_dir, goodLayout);
        std::string const path = m_dir.File(file);
        Save(path, KalvoTest::WriteArchive(m_dir, damagedLayout));
        return path;
    }

    HSARCHIVE Open(std::string const& path, int priority = 0, unsigned flags = 0)
    {
        HSARCHIVE a = nullptr;
        // An EXPECT is used because the ASSERT macros cannot return from a function with a result.
        // A failed open therefore gives the caller whatever handle was set, normally null, and
        // null is not kept for closing.
        EXPECT_TRUE(SFileOpenArchive(path.c_str(), priority, flags, &a)) << path;
        if (a)
            m_open.push_back(a);
        return a;
    }

    // Marks one path as streamed and supplies the bytes that a fetch puts back. Call it after
    // m_good is filled, and before opening when the open itself may need a repair.
    void Stream(std::string const& path)
    {
        FakeStreaming::Install();
        FakeStreaming::St().streamedPath = path;
        FakeStreaming::St().good = m_good;
    }

    std::string Log()
    {
        // Without the flush, recent messages could be missing from the file. A log that does not
        // exist yet reads as an empty string.
        Corvenal::Log::Flush(0);
        std::ifstream in(m_dir.File(Corvenal::Repair::k_repairLog));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Tells a missing log from an empty one, which Log() cannot do.
    bool LogExists() { return std::ifstream(m_dir.File(Corvenal::Repair::k_repairLog)).good(); }

    KalvoTest::TempDir m_dir;
    std::vector<uint8_t> m_good;
    std::vector<HSARCHIVE> m_open;
};

// Returns the bytes that were delivered and passes success separately, so a caller can check both
// the data and the result of a read.
std::string ReadAll(HSFILERecord* file, unsigned amount, bool* ok)
{
    std::string got(amount, '\0');
    unsigned read = 0;
    *ok = SFileReadFile(file, got.data(), amount, &read);
    // Cuts the buffer to the count reported, so a short read cannot pass as a full one padded with
    // zeros.
    got.resize(read);
    return got;
}

} // namespace

TEST_F(Repair, DamagedStreamedFileIsFetchedAgainUnlessRepairIsOff)
{
    std::string const data = Sample(k_size);
    struct Case {
        char const* label;
        bool listed; // the MD5 list covers the damage: only the sector checksum sees it
        bool off;
    } const cases[] = {{"chunk fails its MD5", false, false},
                       {"sector fails its checksum", true, false},
                       {"repair off", false, true}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        // The label doubles as the file name, which gives each case its own archive while earlier
        // ones stay open until TearDown().
        std::string const path = Write((std::string(c.label) + ".klv").c_str(), Layout({FileJson("data.bin", data, false)}),
                                       Layout({FileJson("data.bin", data, true, c.listed)}));
        Stream(path);
        // Cleared before the open, so the exact lists below also show that opening the archive
        // reports nothing.
        RepairReports::All().clear();
        SFileDisableRepairOnDemand(c.off);
        HSARCHIVE archive = Open(path);
        HSFILERecord* file = nullptr;
        ASSERT_TRUE(SFileOpenFileEx(archive, "data.bin", 0, &file));
        long long const position = static_cast<long long>(SFileGetFileStartingLocation(file));
        long long const stored = static_cast<long long>(SFileGetFileCompressedSize(file));
        // The prefix tells the routes apart: "M-A-" for the MD5 chunk repair here, "S-A-" for the
        // section repair and plain "A-" for the cache repair in later tests.
        std::string const key = std::string("M-A-") + file->GetOwnerArchive()->name + ";F-data.bin;";
        // The cases share one log, so the case with repair off compares against its earlier text
        // instead of expecting it to be empty.
        std::string const before = Log();
        bool ok = false;
        std::string const got = ReadAll(file, k_size, &ok);
        SFileCloseFile(file);
        auto const& calls = FakeStreaming::St().calls;
        if (c.off) {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(calls.empty());
            EXPECT_TRUE(RepairReports::All().empty());
            EXPECT_EQ(Log(), before);
        } else if (!c.listed) {
            // The chunk and its digest are fetched again, in positions of the holding file.
            EXPECT_TRUE(ok);
            // Comparing inside EXPECT_TRUE keeps 20000 characters of data out of a failure
            // message.
            EXPECT_TRUE(got == data);
            // The MD5 list follows the stored bytes, so the digest of chunk 0 is its first 16
            // bytes, at position + stored. The other chunks are intact and cause no calls.
            EXPECT_EQ(calls, (std::vector<FakeStreaming::Call>{{"MakeRemote", position, 4096},
                                                               {"MakeRemote", position + stored, 16}}));
            // The start is reported twice with equal fields, then chunk and digest succeed
            // separately. Offsets here count from the file's first stored byte, while those in the
            // calls count from the start of the archive.
            EXPECT_EQ(RepairReports::All(), (std::vector<Reported>{{"start", "MD5block_corrupted", 0, 4096},
                                                        {"start", "MD5block_corrupted", 0, 4096},
                                                        {"success", key, 0, 4096},
                                                        {"success", "MD5block_repaired", stored, 16}}));
        } else {
            // The read fails; the handle's repair fetches all its stored bytes and their list.
            EXPECT_TRUE(ok);
            EXPECT_TRUE(got == data);
            // One 16-byte digest per started chunk of 4096 stored bytes. With 9000 stored bytes,
            // (9000 + 4095) / 4096 = 3, so the list takes 48 bytes.
            long long const list = 16 * ((stored + 4095) / 4096);
            ASSERT_FALSE(calls.empty());
            // Stored bytes and list adjoin, so one call covers both. Only the first call is pinned
            // down; later ones are allowed.
            EXPECT_EQ(calls[0], (FakeStreaming::Call{"MakeRemote", position, stored + list}));
            EXPECT_NE(Log().find("Repair of data.bin: success, " + std::to_string(position) + ", " +
                                 std::to_string(stored) + "\n"),
                      std::string::npos)
                << Log();
        }
        FakeStreaming::Remove();
    }
}

TEST_F(Repair, SectionRepairRefillsTheBufferAndReportsWithItsKeys)
{
    std::string const data = Sample(k_size);
    std::string const path = Write("section.klv", Layout({FileJson("data.bin", data, false)}),
                                   Layout({FileJson("data.bin", data, true)}));
    HSARCHIVE archive = Open(path);
    HSFILERecord* file = nullptr;
    ASSERT_TRUE(SFileOpenFileEx(archive, "data.bin", 0, &file));
    KlvHandleRecord* rec = file->Get();
    // An ordinary open already installs the repairing handler, so the test can call it directly
    // without a failing read.
    ASSERT_TRUE(dynamic_cast<KlvRepairOnDemandErrorHandler*>(rec->errorHandler));
    auto const position = static_cast<size_t>(SFileGetFileStartingLocation(file));
    auto const stored = static_cast<long long>(SFileGetFileCompressedSize(file));
    std::string const key = std::string("S-A-") + file->GetOwnerArchive()->name + ";F-data.bin;";

    // Not streamed: nothing is fetched.
    FakeStreaming::Install();
    std::vector<uint8_t> buffer(64);
    // Offset 32 and length 64 count within the stored bytes, and the length must fit the buffer.
    // The streaming layer is installed, but no path is marked as streamed yet, so the repair is
    // refused.
    EXPECT_FALSE(rec->errorHandler->HandleInitSectorTableError(rec, buffer.data(), 32, 64));
    EXPECT_NE(Log().find("Could not repair because the storage file is not streamed.\n"), std::string::npos);

    // The archive is already open, so this also shows that the handler asks whether the file is
    // streamed at the time of the repair.
    Stream(path);
    EXPECT_TRUE(rec->errorHandler->HandleInitSectorTableError(rec, buffer.data(), 32, 64));
    // The damaged byte at 40 falls inside the section from 32 to 95, as byte 8 of the buffer, so
    // equality proves that it was replaced.
    EXPECT_EQ(0, std::memcmp(buffer.data(), m_good.data() + position + 32, 64));
    auto const p = static_cast<long long>(position);
    // The section is fetched by itself, followed by the file's whole MD5 list.
    EXPECT_EQ(FakeStreaming::St().calls, (std::vector<FakeStreaming::Call>{{"MakeRemote", p + 32, 64},
                                                                          {"MakeRemote", p + stored, 16 * ((stored + 4095) / 4096)}}));
    // Nothing has cleared the record since SetUp(), so the exact match also proves that the
    // refused attempt above reported nothing.
    EXPECT_EQ(RepairReports::All(), (std::vector<Reported>{{"start", "Section_corrupted", 32, 64}, {"success", key, 32, 64}}));
    std::string const log = Log();
    for (char const* line : {"Detected KLV sector table error: offset = 32, length = 64\n",
                             "Detected corruption of data.bin in section: offset = 32, length = 64\n",
                             "Successfully made remote the section: offset = 32, length = 64\n",
                             "Successfully re-read the bad section: offset = 32, length = 64\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line;

    // A refused MakeRemote falls back to the cache repair, which cannot
    // delete from a read-only archive.
    RepairReports::All().clear();
    FakeStreaming::St().remoteOk = false;
    EXPECT_FALSE(rec->errorHandler->HandleInitSectorTableError(rec, buffer.data(), 0, 16));
    std::string const cacheKey = std::string("A-") + file->GetOwnerArchive()->name + ";F-data.bin;";
    // The start still comes from the section repair, while the failure carries the cache repair's
    // key, without the "S-" prefix.
    EXPECT_EQ(RepairReports::All(),
              (std::vector<Reported>{{"start", "Section_corrupted", 0, 16}, {"fail delete_file_error", cacheKey, 0, 16}}));
    SFileCloseFile(file);
}

TEST_F(Repair, DamagedCacheFileIsDroppedAndTheNextCopyServesTheRange)
{
    std::string const data = Sample(k_size);
    Save(m_dir.File("low.klv"), KalvoTest::WriteArchive(m_dir, Layout({FileJson("data.bin", data, false),
                                                                      FileJson("SOUND.WAV", data, false)})));
    // The MD5 list covers the damage, so the sector checksum has to find it. The listfile is there
    // because this archive is opened writable and files are deleted from it.
    Save(m_dir.File("cache.klv"), KalvoTest::WriteArchive(m_dir, Layout({FileJson("data.bin", data, true, true),
                                                                        FileJson("SOUND.WAV", data, true, true)},
                                                                       true)));
    // Both archives hold both names. The cache has the higher priority, 10 against 0, so a search
    // across open archives finds its damaged copy first.
    HSARCHIVE low = Open(m_dir.File("low.klv"), 0);
    HSARCHIVE cache = Open(m_dir.File("cache.klv"), 10, k_archiveWritable);
    ASSERT_TRUE(low && cache);
    char cacheName[1024];
    SFileGetArchiveName(cache, cacheName, sizeof cacheName);

    HSFILERecord* file = nullptr;
    ASSERT_EQ(SFileOpenFileEx(nullptr, "data.bin", 0, &file), 1);
    HSARCHIVE owner = nullptr;
    ASSERT_TRUE(SFileGetFileArchive(file, &owner));
    // Confirms that the damaged copy was picked; otherwise the read below could succeed without
    // any repair.
    EXPECT_EQ(owner, cache);
    // The damage lies in sector 0.
    SFileSetFilePointer(file, 100, nullptr, 0);
    bool ok = false;
    // The same handle delivers the range although its copy is dropped during the read; the caller
    // does not have to open the file again.
    std::string const got = ReadAll(file, 5000, &ok);
    SFileCloseFile(file);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(got == data.substr(100, 5000));
    // This route reports a success without a start, and its range is the one asked for in unpacked
    // bytes, not in stored ones.
    EXPECT_EQ(RepairReports::All(), (std::vector<Reported>{{"success", std::string("A-") + cacheName + ";F-data.bin;", 100, 5000}}));
    // The file is gone from the cache alone, so later searches reach the copy in the low archive.
    EXPECT_EQ(SFileFileExists(cache, "data.bin", 0, nullptr), 0);
    EXPECT_EQ(SFileFileExists(low, "data.bin", 0, nullptr), 1);

    // A sound file is dropped and never reloaded, whatever the case of its name.
    ASSERT_EQ(SFileOpenFileEx(nullptr, "SOUND.WAV", 0, &file), 1);
    ReadAll(file, 100, &ok);
    SFileCloseFile(file);
    // The read fails even though the low archive has a good copy, because sound files are not
    // switched over in mid-read.
    EXPECT_FALSE(ok);
    EXPECT_EQ(SFileFileExists(cache, "SOUND.WAV", 0, nullptr), 0);
    std::string const log = Log();
    EXPECT_NE(log.find("Successfully deleted data.bin\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Successfully reloaded data.bin\n"), std::string::npos);
    EXPECT_NE(log.find("Deleted and skipped reloading cached WAV file SOUND.WAV\n"), std::string::npos);
    // The skip message says "reloading", so this search matches only a real reload of the sound
    // file.
    EXPECT_EQ(log.find("reloaded SOUND.WAV"), std::string::npos);
}

TEST_F(Repair, ReadOutOfRangeRepairsNothing)
{
    std::string const data = Sample(k_size);
    Save(m_dir.File("cache.klv"), KalvoTest::WriteArchive(m_dir, Layout({FileJson("data.bin", data, false)}, true)));
    // Writable and with a listfile, so a mistaken repair could really delete the file and the
    // checks below would notice.
    HSARCHIVE cache = Open(m_dir.File("cache.klv"), 0, k_archiveWritable);
    HSFILERecord* file = nullptr;
    ASSERT_EQ(SFileOpenFileEx(cache, "data.bin", 0, &file), 1);
    // Position 20010 lies past the 20000 bytes, so the read must fail although nothing is damaged.
    // Treating that failure as damage would cost the cache a good file.
    SFileSetFilePointer(file, static_cast<int>(k_size) + 10, nullptr, 0);
    bool ok = true;
    ReadAll(file, 10, &ok);
    SFileCloseFile(file);
    EXPECT_FALSE(ok);
    EXPECT_EQ(SFileFileExists(cache, "data.bin", 0, nullptr), 1);
    // Even the log file must not exist, which shows that no repair was begun and then abandoned.
    EXPECT_FALSE(LogExists());
}

TEST_F(Repair, StandaloneHandlerCollectsBadSectors)
{
    std::string const data = Sample(k_size);
    Save(m_dir.File("bad.klv"), KalvoTest::WriteArchive(m_dir, Layout({FileJson("data.bin", data, true, true)})));
    HSARCHIVE archive = Open(m_dir.File("bad.klv"));
    HSFILERecord* file = nullptr;
    // With this flag the read passes over a bad sector and notes its number instead of failing; no
    // streaming layer or second copy is involved.
    ASSERT_EQ(SFileOpenFileEx(archive, "data.bin", k_openStandaloneRepair, &file), 1);
    bool ok = false;
    std::string const got = ReadAll(file, k_size, &ok);
    EXPECT_TRUE(ok);
    // The first 4096 bytes belong to the damaged sector 0, so their content is left unchecked. The
    // other four sectors must be exact.
    EXPECT_TRUE(got.substr(4096) == data.substr(4096));
    std::vector<unsigned> bad;
    EXPECT_TRUE(SFileGetBadSectorList(file, bad));
    EXPECT_EQ(bad, std::vector<unsigned>{0});
    SFileCloseFile(file);
    // A null handle is answered with false.
    EXPECT_FALSE(SFileGetBadSectorList(nullptr, bad));
}

TEST_F(Repair, DamagedHeaderAndTablesAreFetchedAgainOnOpen)
{
    std::string const data = Sample(k_size);
    m_good = KalvoTest::WriteArchive(m_dir, Layout({FileJson("data.bin", data, false)}));
    uint32_t hashPosition;
    // The header keeps the hash table's position as 32 bits at offset 16. Copying it out avoids an
    // unaligned read from the byte vector.
    std::memcpy(&hashPosition, m_good.data() + 16, 4);
    struct Case {
        char const* label;
        // Byte 150 lies within the 208-byte header, and hashPosition + 3 is the fourth byte of the
        // hash table. A repair refetches the whole structure, not just the byte that was hit.
        size_t offset; // a byte of the holding file to flip
        long long repairAt, repairSize;
    } const cases[] = {
        {"header digest", 150, 0, 208},
        {"hash table", hashPosition + 3, hashPosition, 16 * 16},
    };
    for (Case const& c : cases) {
        for (bool off : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (off ? ", repair off" : ""));
            // Starts from the good bytes each time, so one flipped bit is the only damage in each
            // run.
            std::vector<uint8_t> damaged = m_good;
            damaged[c.offset] ^= 0x40;
            std::string const path = m_dir.File(std::string(off ? "off-" : "on-") + std::to_string(c.offset));
            Save(path, damaged);
            // Header and tables are read during the open, so the path has to be marked as streamed
            // beforehand.
            Stream(path);
            SFileDisableRepairOnDemand(off);
            HSARCHIVE archive = nullptr;
            // Opened directly because Open() expects success, while the runs with repair off must
            // fail. The handle is closed at once for the same reason: the fixture does not know
            // it.
            bool const opened = SFileOpenArchive(path.c_str(), 0, k_archiveLoadTables, &archive);
            if (archive)
                SFileCloseArchive(archive);
            EXPECT_EQ(opened, !off);
            // The exact list means that one fetch was enough and that the intact structure was
            // left alone.
            if (!off)
                EXPECT_EQ(FakeStreaming::St().calls,
                          (std::vector<FakeStreaming::Call>{{"MakeRemote", c.repairAt, c.repairSize}}));
            else
                EXPECT_TRUE(FakeStreaming::St().calls.empty());
            FakeStreaming::Remove();
        }
    }
}

TEST_F(Repair, MD5ChunkAndHeaderRepairsRefetchAndCheckWhatTheyRead)
{
    std::string const data = Sample(k_size);
    // Damage in the first chunk's bytes and in the header's digest fields.
    std::string const path = Write("chunks.klv", Layout({FileJson("data.bin", data, false)}),
                                   Layout({FileJson("data.bin", data, true)}));
    // Keeps the bytes as they are on disk; the header part below damages this copy further.
    std::vector<uint8_t> damaged = KalvoTest::ReadAll(path);
    HSARCHIVE archive = Open(path);
    HSFILERecord* file = nullptr;
    ASSERT_TRUE(SFileOpenFileEx(archive, "data.bin", 0, &file));
    KlvHandleRecord* rec = file->Get();
    auto const position = static_cast<long long>(SFileGetFileStartingLocation(file));
    auto const stored = static_cast<long long>(SFileGetFileCompressedSize(file));
    Stream(path);

    // The MD5-verification handle: stored bytes of the file through a plain
    // handler on the container.
    KlvHandleRecord* verify = KlvHandleRecord::Allocate("data.bin", 0);
    verify->ownerArchive = rec->ownerArchive;
    verify->entry = rec->entry;
    IOHandler handler(verify, *rec->ownerArchive->file, position);
    verify->ioHandler = &handler;
    std::vector<uint8_t> chunk(4096), digest(16);
    KlvRepairOnDemandErrorHandler repair;
    // Both buffers start as zeros. The repair has to refill the chunk and its digest, since either
    // could be the damaged one.
    EXPECT_TRUE(repair.HandleMD5BlockError(verify, chunk.data(), stored, 0, 4096, 4096, digest.data()));
    // The handler lives on this function's stack, so it is detached before the record is freed and
    // the record keeps no pointer to it.
    verify->ioHandler = nullptr;
    KlvHandleRecord::Free(verify);
    EXPECT_EQ(0, std::memcmp(chunk.data(), m_good.data() + position, 4096));
    EXPECT_EQ(0, std::memcmp(digest.data(), m_good.data() + position + stored, 16));
    EXPECT_EQ(FakeStreaming::St().calls,
              (std::vector<FakeStreaming::Call>{{"MakeRemote", position, 4096}, {"MakeRemote", position + stored, 16}}));
    std::string const key = std::string("M-A-") + file->GetOwnerArchive()->name + ";F-data.bin;";
    // The same sequence that an ordinary read produced in the first test, here from a direct call
    // to the handler.
    EXPECT_EQ(RepairReports::All(), (std::vector<Reported>{{"start", "MD5block_corrupted", 0, 4096},
                                                {"start", "MD5block_corrupted", 0, 4096},
                                                {"success", key, 0, 4096},
                                                {"success", "MD5block_repaired", stored, 16}}));
    std::string const log = Log();
    EXPECT_NE(log.find("Detected corruption for MD5 block #0, amount = 4096\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Corruption in archive = "), std::string::npos);
    EXPECT_NE(log.find("Succeeded to re-read MD5 (offset = " + std::to_string(stored) + ", length = 16)\n"),
              std::string::npos);
    SFileCloseFile(file);

    // The header: a copy that stays bad is tried three times and refused; a
    // good one passes its digest check.
    HSFILERecord* container = nullptr;
    // This handle covers the archive file itself, so offset 0 is the start of the header.
    ASSERT_TRUE(SFileGetArchiveFileHandle(archive, &container));
    std::vector<uint8_t> header(208);
    damaged[150] ^= 1;
    Save(path, damaged);
    // The source now supplies the same bad header, so fetching it again cannot help and the check
    // must keep failing.
    FakeStreaming::St().good = damaged;
    FakeStreaming::St().calls.clear();
    EXPECT_FALSE(KlvRepairOnDemandErrorHandler::HandleKLVHeaderV3Error(container, header.data(), 0, 208));
    EXPECT_NE(Log().find("Failed to re-read and verify the bad klv header: offset = 0, length = 208\n"),
              std::string::npos);
    // Only the source changes. The file on disk is still bad, so success proves that the header
    // was fetched again and then read into the buffer.
    FakeStreaming::St().good = m_good;
    EXPECT_TRUE(KlvRepairOnDemandErrorHandler::HandleKLVHeaderV3Error(container, header.data(), 0, 208));
    EXPECT_EQ(0, std::memcmp(header.data(), m_good.data(), 208));
    // The source is still good, so the refusal comes from the length: 100 bytes do not make up the
    // 208-byte header.
    EXPECT_FALSE(KlvRepairOnDemandErrorHandler::HandleKLVHeaderV3Error(container, header.data(), 0, 100));
    SFileCloseFile(container);
}
