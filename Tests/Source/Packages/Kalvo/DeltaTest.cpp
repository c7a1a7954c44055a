// Delta files over archives of different priorities: a base and two patches
// read back as the newest version; broken links fail cleanly.
#include <gtest/gtest.h>

#include <atomic>
#include <utility>
#include <fstream>
#include <string>
#include <vector>

#include "Corvenal/ErrorStack.h"
#include "Corvenal/File.h"
#include "Corvenal/Kalvo/Delta.h"
#include "Corvenal/Kalvo/Write.h"
#include "Corvenal/Kalvo/FileInterface.h"
#include "Corvenal/Kalvo/Layers.h"
#include "Corvenal/Kalvo/Lookup.h"
#include "Corvenal/Kalvo/OpenArchive.h"
#include "Corvenal/Kalvo/SFile.h"
#include "Corvenal/Kalvo/Globals.h"
#include "Corvenal/Kalvo/Signature.h"
#include "Corvenal/Log.h"
#include "FakeStreaming.h"
#include "KalvoTestUtil.h"
#include "Support/PatchWriter.h"

using namespace Corvenal::Kalvo;
using PatchWriter::Bytes;

namespace {

char const* const k_name = "Data\\file.bin";

using PatchWriter::Difference;
using PatchWriter::Hex;

std::atomic<int> g_applied{0};
std::atomic<int> g_repairs{0};

void CountApplied(void const*, unsigned long long, HSFILERecord*, Corvenal::Util::Digest<16> const&)
{
    ++g_applied;
}

bool CountRepair(HSFILERecord&)
{
    ++g_repairs;
    return true; // claims success, so the read is tried once more
}

// Writes go straight to the container at the handler's base offset.
IOHandler* MakePlainWriter(KlvHandleRecord* rec, std::vector<CompressionAlgorithm> const&)
{
    return new IOHandler(rec, *rec->ownerArchive->file, static_cast<int64_t>(rec->entry.position));
}

// New deltas go behind the archive's end.
bool ReserveAtEnd(ARCHIVEREC* archive, uint64_t size, int64_t& position)
{
    position = archive->file->GetFileSize();
    return position >= 0 && size > 0;
}

bool ErrorTextSeen(char const* part)
{
    for (auto* e = Corvenal::File::GetLastErrorStack(); e; e = e->next)
        if (e->text && std::string(e->text).find(part) != std::string::npos)
            return true;
    return false;
}

class KalvoDelta : public testing::Test {
protected:
    void SetUp() override
    {
        m_v0 = PatchWriter::RandomBytes(20000, 7);
        m_v1 = m_v0;
        for (size_t i = 100; i < m_v1.size(); i += 997)
            m_v1[i] ^= 0x5A;
        m_v1.insert(m_v1.end(), {'n', 'e', 'w', ' ', 't', 'a', 'i', 'l'});
        m_v2 = Bytes(m_v1.begin() + 50, m_v1.end() - 3000);
        m_p1 = PatchWriter::V2Patch("BSDP", m_v0, m_v1, Difference(m_v0, m_v1));
        m_p2 = PatchWriter::V2Patch("BSD0", m_v1, m_v2, PatchWriter::PackRLE(Difference(m_v1, m_v2), 0));
        g_applied = 0;
        g_repairs = 0;
        SetPatchCompleteCallback(CountApplied);
        GetDeltaHooks().repair = CountRepair;
        // Repairs log; keep the log in the test's folder.
        Corvenal::Log::SetPref(0, Corvenal::Log::k_prefLogFolder, m_dir.Path().c_str());
    }
    void TearDown() override
    {
        for (HSARCHIVE a : m_archives)
            SFileCloseArchive(a);
        Corvenal::Log::Flush(0);
        Corvenal::Log::SetPref(0, Corvenal::Log::k_prefLogFolder, static_cast<char const*>(nullptr));
        SetPatchCompleteCallback(nullptr);
        GetDeltaHooks().repair = nullptr;
    }

    std::string Base() const
    {
        return R"({"name":"Data\\file.bin","method":"zlib","hex":")" + Hex(m_v0) + R"("})";
    }
    // The first delta is stored plain, the second in zlib sectors.
    std::string Delta1(std::string const& more = "") const
    {
        return R"({"name":"Data\\file.bin","hex":")" + Hex(m_v1) + R"(","patch":")" + Hex(m_p1) + "\"" + more + "}";
    }
    std::string Delta2() const
    {
        return R"({"name":"Data\\file.bin","method":"zlib","hex":")" + Hex(m_v2) + R"(","patch":")" + Hex(m_p2) +
               R"("})";
    }

    HSARCHIVE Open(std::string const& file, int priority, unsigned flags = 0)
    {
        // A writable archive carries the listfile its write-back needs.
        std::string const listfile = (flags & k_archiveWritable) ? R"("listfile":true,)" : "";
        auto bytes = KalvoTest::WriteArchive(m_dir, R"({"version":1,"attributes":13,)" + listfile + R"("files":[)" + file + "]}");
        std::string const path = m_dir.File("p" + std::to_string(priority) + ".klv");
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        HSARCHIVE archive = nullptr;
        EXPECT_TRUE(SFileOpenArchive(path.c_str(), priority, flags, &archive));
        m_archives.push_back(archive);
        return archive;
    }
    void OpenChain()
    {
        Open(Base(), 1);
        Open(Delta1(), 2);
        Open(Delta2(), 3);
    }

    KalvoTest::TempDir m_dir;
    std::vector<HSARCHIVE> m_archives;
    Bytes m_v0, m_v1, m_v2, m_p1, m_p2;
};

TEST_F(KalvoDelta, ChainReadsAsTheNewestVersionWholeAndInHalves)
{
    OpenChain();
    struct Case {
        unsigned flags;
        bool halves;
    };
    // 0x20 puts the lock layer above the metadata layer; 0x2000 rebuilds at open.
    for (Case c : {Case{0, false}, Case{0, true}, Case{0x20, false}, Case{0x20, true}, Case{0x2020, true}}) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << (c.halves ? " halves" : " whole"));
        g_applied = 0;
        HSFILERecord* file = nullptr;
        ASSERT_EQ(SFileOpenFileEx(nullptr, k_name, c.flags, &file), k_openedFromArchive);
        Corvenal::Lock::Mutex* const lock = file->Get()->lock;
        EXPECT_EQ(lock != nullptr, (c.flags & 0x20) != 0);
        ASSERT_EQ(SFileGetFileSize(file), m_v2.size());
        Bytes got(m_v2.size());
        unsigned read = 0;
        if (c.halves) {
            unsigned const half = unsigned(got.size() / 2);
            ASSERT_TRUE(SFileReadFile(file, got.data(), half, &read));
            ASSERT_EQ(read, half);
            ASSERT_TRUE(SFileReadFile(file, got.data() + half, unsigned(got.size()) - half, &read));
            ASSERT_EQ(read, got.size() - half);
        } else {
            ASSERT_TRUE(SFileReadFile(file, got.data(), unsigned(got.size()), &read));
            ASSERT_EQ(read, got.size());
        }
        EXPECT_TRUE(got == m_v2);
        EXPECT_EQ(g_applied.load(), 1);
        auto const* rec = file->Get();
        EXPECT_EQ(rec->lock, lock); // the rebuilt stack kept the handle's own mutex
        EXPECT_TRUE(rec->stack->bits & k_layerDelta);
        EXPECT_FALSE(rec->stack->bits & k_layerMetadata);
        EXPECT_EQ((rec->stack->bits & k_layerLock) != 0, (c.flags & 0x20) != 0);
        // Past the end nothing is read; a second pass applies nothing again.
        EXPECT_TRUE(SFileReadFile(file, got.data(), 10, &read));
        EXPECT_EQ(read, 0u);
        SFileCloseFile(file);
    }

    void* data = nullptr;
    unsigned size = 0;
    ASSERT_TRUE(SFileLoadFile(nullptr, k_name, &data, &size, 0, 0));
    EXPECT_TRUE(Bytes(static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + size) == m_v2);
    SFileUnloadFile(data);
}

TEST_F(KalvoDelta, ChainLinksWalkDownToTheBase)
{
    OpenChain();
    FileDetails details;
    ARCHIVEREC* record = nullptr;
    ASSERT_TRUE(SFileGetFileDetails(nullptr, k_name, {}, 0, &details.archive, record, details.entry));
    RemoveInternalArchiveRef(record);
    EXPECT_EQ(details.archive, m_archives[2]);
    EXPECT_EQ(NextLinkInPatchChain(details, k_name), k_chainNextLink);
    EXPECT_EQ(details.archive, m_archives[1]);
    EXPECT_TRUE(details.entry.md5 == PatchWriter::Md5(m_v1));
    EXPECT_EQ(NextLinkInPatchChain(details, k_name), k_chainNextLink);
    EXPECT_EQ(details.archive, m_archives[0]);
    EXPECT_EQ(details.entry.fileSize, m_v0.size());
    EXPECT_EQ(NextLinkInPatchChain(details, k_name), k_chainEnd);

    // A delta that claims to turn a file into itself links nowhere.
    Bytes const same = PatchWriter::V2Patch("COPY", m_v0, m_v0, m_v0);
    HSARCHIVE loop = Open(R"({"name":"Data\\file.bin","hex":")" + Hex(m_v0) + R"(","patch":")" + Hex(same) + R"("})",
                          4);
    ASSERT_TRUE(SFileGetFileDetails(loop, k_name, {}, 0, &details.archive, record, details.entry));
    RemoveInternalArchiveRef(record);
    EXPECT_EQ(NextLinkInPatchChain(details, k_name), k_chainError);
}

TEST_F(KalvoDelta, ArchiveWithRawDeltasExposesThePatchData)
{
    Open(Base(), 1);
    HSARCHIVE raw = Open(Delta1(), 2, 0x2000);
    HSFILERecord* file = nullptr;
    ASSERT_EQ(SFileOpenFileEx(raw, k_name, 0, &file), k_openedFromArchive);
    ASSERT_EQ(SFileGetFileSize(file), m_p1.size());
    Bytes got(m_p1.size());
    unsigned read = 0;
    ASSERT_TRUE(SFileReadFile(file, got.data(), unsigned(got.size()), &read));
    EXPECT_TRUE(got == m_p1);
    EXPECT_EQ(g_applied.load(), 0);
    SFileCloseFile(file);
}

// With stand-ins for the writer and the reservation, or with the engine's own.
class KalvoDeltaWrite : public KalvoDelta, public ::testing::WithParamInterface<bool> {};

TEST_P(KalvoDeltaWrite, WrittenDeltaReadsBackAsThePatchedFile)
{
    bool const standIns = GetParam();
    Open(Base(), 1);
    // The placeholder's block takes the new delta.
    HSARCHIVE top = Open(R"({"name":"Data\\file.bin","data":"placeholder"})", 2, 0x10);
    HandlerMaker const previous = GetHandlerMaker(HandlerKind::KalvoReadWrite);
    auto const previousReserve = GetDeltaHooks().reserve;
    if (standIns) {
        SetHandlerMaker(HandlerKind::KalvoReadWrite, MakePlainWriter);
        GetDeltaHooks().reserve = ReserveAtEnd;
    }
    {
        ArchivePtr archive(top);
        ASSERT_TRUE(archive && EnsureTables(archive.Get()));
        if (!standIns) {
            ASSERT_TRUE(PrepareArchiveForWriting(archive.Get()));
        }
        BLOCKENTRY entry{};
        entry.flags = 0x80000000u | 0x01000000u | k_blockDeltaFile;
        entry.fileSize = entry.storedSize = m_p1.size();
        // No digest from the caller: the delta layer takes its own of the patch.
        entry.md5 = {};
        HSFILERecord* file = nullptr;
        // A first write without its patch header is refused.
        ASSERT_TRUE(System_Kalvo::CreateArchiveFile(k_name, archive.Get(), 0, entry, 0, &file));
        EXPECT_FALSE(file->Write(m_p1.data() + 16, 0, 40));
        SFileCloseFile(file);
        ASSERT_TRUE(System_Kalvo::CreateArchiveFile(k_name, archive.Get(), 0, entry, 0, &file));
        ASSERT_TRUE(file->Write(m_p1.data(), 0, 100));
        ASSERT_TRUE(file->Write(m_p1.data() + 100, 100, unsigned(m_p1.size()) - 100));
        SFileCloseFile(file);
        BLOCKENTRY const stored = archive->GetBlockEntry(0);
        EXPECT_EQ(stored.fileSize, m_v1.size());
        EXPECT_EQ(stored.storedSize, m_p1.size() + 28);
        EXPECT_TRUE(stored.md5 == PatchWriter::Md5(m_v1));
        EXPECT_TRUE(stored.delta);
    }
    SetHandlerMaker(HandlerKind::KalvoReadWrite, previous);
    GetDeltaHooks().reserve = previousReserve;

    void* data = nullptr;
    unsigned size = 0;
    ASSERT_TRUE(SFileLoadFile(nullptr, k_name, &data, &size, 0, 0));
    EXPECT_TRUE(Bytes(static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + size) == m_v1);
    SFileUnloadFile(data);
    EXPECT_EQ(g_applied.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Writers, KalvoDeltaWrite, ::testing::Values(true, false),
                         [](auto const& info) { return info.param ? "StandIns" : "Engine"; });

TEST_F(KalvoDelta, BrokenLinksFailTheRead)
{
    struct Case {
        char const* what;
        bool base;
        std::string delta;
        char const* error;
        int repairs;
        bool failsOpen; // with the info read at open
    };
    // The patch data starts at stored offset 28; byte 4..7 hold the info's flags.
    std::vector<Case> const cases = {
        {"missing base", false, Delta1(), "OpenSrcFile - fail to open", 0, true},
        {"corrupt patch", true, Delta1(R"(,"corrupt":[[200,255]])"), "Read delta error", 1, false},
        {"info flags", true, Delta1(R"(,"corrupt":[[7,128]])"), "meta corrupted", 0, true},
        {"short stored size", true, Delta1(R"(,"storedSize":20)"), "read incomplete", 0, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        for (HSARCHIVE a : m_archives)
            SFileCloseArchive(a);
        m_archives.clear();
        if (c.base)
            Open(Base(), 1);
        Open(c.delta, 2);
        g_repairs = 0;
        for (unsigned flags : {0u, 0x20u}) {
            HSFILERecord* file = nullptr;
            ASSERT_EQ(SFileOpenFileEx(nullptr, k_name, flags, &file), k_openedFromArchive);
            Bytes got(m_v1.size());
            unsigned read = 0;
            EXPECT_FALSE(SFileReadFile(file, got.data(), 100, &read));
            EXPECT_TRUE(ErrorTextSeen(c.error));
            EXPECT_FALSE(SFileReadFile(file, got.data(), unsigned(got.size()), &read));
            EXPECT_EQ(read, 0u);
            SFileCloseFile(file);
            // Read at open, a broken link fails the open itself.
            if (c.failsOpen) {
                EXPECT_EQ(SFileOpenFileEx(nullptr, k_name, flags | 0x2000, &file), 0);
            }
        }
        EXPECT_EQ(g_repairs.load(), 2 * c.repairs); // once per handle, the caller's retry included
        EXPECT_EQ(g_applied.load(), 0);
    }
}

} // namespace

// A patch info without a digest (all zero) has nothing its patch data could be
// checked against: the delta is not applied.
TEST_F(KalvoDelta, APatchInfoWithoutDigestIsNotApplied)
{
    Open(Base(), 1);
    Open(Delta1(R"(,"zeroPatchMd5":true)"), 2);
    void* data = nullptr;
    unsigned size = 0;
    EXPECT_FALSE(SFileLoadFile(nullptr, k_name, &data, &size, 0, 0));
    EXPECT_EQ(g_applied.load(), 0);
    EXPECT_EQ(g_repairs.load(), 1); // the patch bytes were fetched again once
}

// The signature report of a delta names the archive of every source down its
// patch chain, and marks a link that has no source.
TEST_F(KalvoDelta, TheSignatureReportNamesEveryArchiveOfTheChain)
{
    OpenChain();
    HSFILERecord* file = nullptr;
    ASSERT_EQ(SFileOpenFileEx(nullptr, k_name, 0, &file), k_openedFromArchive);
    Bytes got(m_v2.size());
    unsigned read = 0;
    ASSERT_TRUE(SFileReadFile(file, got.data(), unsigned(got.size()), &read)); // opens the chain
    char report[4096] = "";
    AppendPatchChainArchiveNames(*file, report, sizeof report);
    SFileCloseFile(file);
    std::string want;
    for (int i : {1, 0}) {
        char name[1024];
        ASSERT_TRUE(SFileGetArchiveFullName(m_archives[i], name, sizeof name));
        want += std::string(name) + "\n";
    }
    EXPECT_EQ(std::string(report), want);

    // A delta of an archive that exposes raw deltas never opens its source:
    // its link is broken.
    for (HSARCHIVE a : m_archives)
        SFileCloseArchive(a);
    m_archives.clear();
    HSARCHIVE raw = Open(Delta1(), 2, 0x2000);
    ASSERT_EQ(SFileOpenFileEx(raw, k_name, 0x2000, &file), k_openedFromArchive);
    ASSERT_TRUE(file->Get()->stack->bits & k_layerDelta);
    report[0] = 0;
    AppendPatchChainArchiveNames(*file, report, sizeof report);
    SFileCloseFile(file);
    EXPECT_EQ(std::string(report), "<<Broken Delta File Found>>\n");
}

// With signature checks on, a delta is checked as its reader gets it: the
// patched result, over the result's size. A wrong digest fails the read and is
// reported with every archive of the chain; the right one passes.
TEST_F(KalvoDelta, SignatureCheckCoversThePatchedChain)
{
    OpenChain();
    // Streamed, so that the retry after a first mismatch repairs and reads again.
    FakeStreaming::Install();
    FakeStreaming::St().streamedPath = m_dir.File("p3.klv");
    static std::vector<std::pair<std::string, std::string>> s_reports;
    s_reports.clear();
    SetSignatureErrorCallback([](char const* name, char const* report) { s_reports.push_back({name, report}); });
    SetSignatureCheckMode(1);

    std::string const resultPath = m_dir.File("v2.bin");
    std::ofstream(resultPath, std::ios::binary)
        .write(reinterpret_cast<char const*>(m_v2.data()), static_cast<std::streamsize>(m_v2.size()));
    std::string md5 = KalvoTest::RunCommand(
        "python3 -c 'import hashlib,sys; print(hashlib.md5(open(sys.argv[1],\"rb\").read()).hexdigest().upper())' '" +
        resultPath + "'");
    while (!md5.empty() && md5.back() == '\n')
        md5.pop_back();
    ASSERT_EQ(md5.size(), 32u);
    Corvenal::Util::Digest<16> right;
    right = md5.c_str();
    Corvenal::Util::Digest<16> wrong = right;
    wrong.m_data[5] ^= 0x40;
    std::string chain;
    for (int i : {2, 1, 0}) {
        char name[1024];
        ASSERT_TRUE(SFileGetArchiveFullName(m_archives[i], name, sizeof name));
        chain += std::string(name) + "\n";
    }

    struct Case {
        char const* what;
        bool rightDigest;
        unsigned flags;
        bool halves;
    };
    // 0x2000 rebuilds the stack at open, 0x20 puts the lock layer on top.
    Case const cases[] = {
        {"right, whole", true, 0, false},
        {"right, halves, info at open", true, 0x2000, true},
        {"wrong, whole (repaired and read again)", false, 0, false},
        {"wrong, halves", false, 0, true},
        {"wrong, whole, locked, info at open", false, 0x2020, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        s_reports.clear();
        ASSERT_TRUE(SetFileSignature(k_name, c.rightDigest ? right : wrong));
        HSFILERecord* file = nullptr;
        ASSERT_EQ(SFileOpenFileEx(nullptr, k_name, c.flags, &file), k_openedFromArchive);
        void* const sums = file->Get()->checksumData;
        ASSERT_NE(sums, nullptr);
        Bytes got(m_v2.size());
        unsigned read = 0;
        bool ok;
        if (c.halves) {
            unsigned const half = unsigned(got.size() / 2);
            EXPECT_TRUE(SFileReadFile(file, got.data(), half, &read));
            ok = SFileReadFile(file, got.data() + half, unsigned(got.size()) - half, &read);
        } else {
            ok = SFileReadFile(file, got.data(), unsigned(got.size()), &read);
        }
        // The sums made at open run on over the rebuilt stack.
        EXPECT_EQ(file->Get()->checksumData, sums);
        SFileCloseFile(file);
        bool const checked = ArchivePtr(m_archives[2])->GetBlockEntry(0).md5Check;
        if (c.rightDigest) {
            EXPECT_TRUE(ok);
            EXPECT_TRUE(got == m_v2);
            EXPECT_TRUE(s_reports.empty());
            EXPECT_FALSE(checked);
        } else {
            EXPECT_FALSE(ok);
            ASSERT_EQ(s_reports.size(), 1u);
            EXPECT_EQ(s_reports[0].first, k_name);
            EXPECT_EQ(s_reports[0].second, md5 + " " + std::to_string(m_v2.size()) + " 1\n" + chain);
            EXPECT_TRUE(checked); // checked again at the next open
        }
    }

    // Without its middle link the chain fails at the first read, or at the open
    // that reads the patch info; there is no file to check, so no report.
    SFileCloseArchive(m_archives[1]);
    m_archives.erase(m_archives.begin() + 1);
    s_reports.clear();
    ASSERT_TRUE(SetFileSignature(k_name, wrong));
    HSFILERecord* file = nullptr;
    ASSERT_EQ(SFileOpenFileEx(nullptr, k_name, 0, &file), k_openedFromArchive);
    Bytes got(m_v2.size());
    unsigned read = 0;
    EXPECT_FALSE(SFileReadFile(file, got.data(), unsigned(got.size()), &read));
    EXPECT_TRUE(ErrorTextSeen("OpenSrcFile - fail to open"));
    SFileCloseFile(file);
    EXPECT_EQ(SFileOpenFileEx(nullptr, k_name, 0x2000, &file), 0);
    EXPECT_TRUE(s_reports.empty());

    SetSignatureCheckMode(0);
    SetSignatureErrorCallback(nullptr);
    GetSignatureHashTable().DelEntry(k_name);
    FakeStreaming::Remove();
}

// In an archive with MD5 chunks the patch info itself is read through the MD5
// check: a delta reads back, and a damaged patch info is caught there, before
// its patch data is ever read.
TEST_F(KalvoDelta, WithMD5ChunksThePatchInfoIsChecked)
{
    Open(Base(), 1);
    auto openV3 = [&](std::string const& delta, char const* file) {
        KalvoTest::TempDir sub;
        auto bytes = KalvoTest::WriteArchive(
            sub, R"({"version":3,"md5ChunkSize":512,"attributes":13,"files":[)" + delta + "]}");
        std::string const path = m_dir.File(file);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        HSARCHIVE archive = nullptr;
        EXPECT_TRUE(SFileOpenArchive(path.c_str(), 2, 0, &archive));
        return archive;
    };
    for (unsigned flags : {0u, 0x2000u}) {
        SCOPED_TRACE(flags);
        HSARCHIVE good = openV3(Delta1(), "good.klv");
        HSFILERecord* file = nullptr;
        ASSERT_EQ(SFileOpenFileEx(good, k_name, flags, &file), k_openedFromArchive);
        Bytes got(m_v1.size());
        unsigned read = 0;
        EXPECT_TRUE(SFileReadFile(file, got.data(), unsigned(got.size()), &read));
        EXPECT_TRUE(got == m_v1);
        SFileCloseFile(file);
        SFileCloseArchive(good);

        // A byte of the patch info's digest flipped after the chunk list was made.
        HSARCHIVE bad = openV3(Delta1(R"(,"corrupt":[[20,1]])"), "bad.klv");
        g_repairs = 0;
        void* data = nullptr;
        unsigned size = 0;
        EXPECT_FALSE(SFileLoadFile(bad, k_name, &data, &size, 0, flags));
        EXPECT_EQ(g_repairs.load(), 0);
        EXPECT_TRUE(ErrorTextSeen("fail in readFunc"));
        SFileCloseArchive(bad);
    }
}
