// Repair on demand end to end: an archive streamed from Debian's nginx on
// loopback whose local partial file was damaged is fetched again where the
// checks fail, and the repair log and callbacks record it.
#include "StreamingTestUtil.h"

#include "Source/Packages/Kalvo/RepairReports.h"

#include "Corvenal/Kalvo/FileInterface.h"
#include "Corvenal/Kalvo/DeleteCopy.h"
#include "Corvenal/Kalvo/Locality.h"
#include "Corvenal/Kalvo/OpenArchive.h"
#include "Corvenal/Kalvo/Repair.h"
#include "Corvenal/Kalvo/SFile.h"
#include "Corvenal/Kalvo/Write.h"
#include "Corvenal/Log.h"
#include "Corvenal/Streaming/Streaming.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace S = Corvenal::Streaming;
using namespace StreamTest;
using namespace Corvenal::Kalvo;

namespace {

using RepairReports::Reported;

// Damages one byte in place by XOR with 0x5A. The mask is not zero, so the byte is sure to change:
// 0x00 becomes 0x5A, for example. A second call at the same offset would undo the damage, so each
// place is flipped just once in the test.
void Flip(const std::string& path, long long offset)
{
    // Opening for both reading and writing keeps the rest of the file; an output-only open would
    // truncate it.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(offset);
    char c = 0;
    f.read(&c, 1);
    c = static_cast<char>(c ^ 0x5A);
    // The read moved the position on by one, so it has to be set back. A file stream also needs a
    // seek between a read and a write.
    f.seekp(offset);
    f.write(&c, 1);
}

class ArchiveRepair : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip here also skips the test body, but TearDown still runs, so its calls must cope
        // with a fixture that was never set up.
        if (!TestSupport::HaveNginx())
            GTEST_SKIP() << "nginx is not installed";
        for (const char* sub : {"www", "work", "nginx", "logs"})
            std::filesystem::create_directories(m_tmp / sub);
        std::string const logs = m_tmp / "logs";
        Corvenal::Log::SetPref(0, Corvenal::Log::k_prefLogFolder, logs.c_str());
        RepairReports::Record();
    }
    void TearDown() override
    {
        // A failed ASSERT leaves the test early with streaming still up, so it is shut down here
        // as well. The repair switch, the recorder and the log folder are process-wide and are put
        // back for the tests that follow.
        S::ShutdownStreaming();
        SFileDisableRepairOnDemand(false);
        RepairReports::Stop();
        Corvenal::Log::Flush(0);
        Corvenal::Log::SetPref(0, Corvenal::Log::k_prefLogFolder, static_cast<char const*>(nullptr));
    }

    std::string Log()
    {
        // Log lines may still be buffered, so they are flushed before the file is read.
        Corvenal::Log::Flush(0);
        std::string const logs = m_tmp / "logs";
        return ReadAll(logs + "/" + Corvenal::Repair::k_repairLog);
    }

    // Loads data.bin whole and reports success through ok. On failure the result is an empty
    // string, so a caller has to check ok to tell a failed load from an empty file.
    std::string Load(HSARCHIVE archive, bool* ok)
    {
        void* data = nullptr;
        unsigned size = 0;
        *ok = SFileLoadFile(archive, "data.bin", &data, &size, 0, 0);
        // The length is passed explicitly because random data can contain zero bytes. The copy is
        // made before the buffer is released on the next line.
        std::string s = *ok ? std::string(static_cast<char*>(data), size) : std::string();
        SFileUnloadFile(data);
        return s;
    }

    TestSupport::TempFolder m_tmp;
};

} // namespace

TEST_F(ArchiveRepair, DamagedLocalBytesAreFetchedAgainFromTheServer)
{
    // A version-3 archive with one compressed file, served in blocks of 16384.
    std::string const data = RandomBytes(30000, 5) + std::string(30000, 'z');
    std::string const source = m_tmp / "source.klv";
    {
        ArchiveOptions options;
        options.sectorSize = 4096;
        options.newFormatTables = true;
        HSARCHIVE created = nullptr;
        ASSERT_TRUE(SFileCreateArchive(source.c_str(), 0, 0, &created, &options));
        HSFILERecord* file = nullptr;
        ASSERT_TRUE(SFileCreateFile(created, "data.bin", static_cast<unsigned>(data.size()), k_blockCompressed, &file));
        ASSERT_TRUE(SFileWriteFile(file, data.data(), static_cast<unsigned>(data.size())));
        SFileCloseFile(file);
        ASSERT_TRUE(SFileCloseArchive(created));
    }
    long long const size = static_cast<long long>(std::filesystem::file_size(source));
    std::string const work = m_tmp / "work";
    FileSpec const layout{work + "/archive.klv", "archive.klv", size, 16384, 0};
    std::string const www = m_tmp / "www";
    ASSERT_TRUE(MakeBlocks(source, www + "/archive.klv", 16384, 0));
    TestSupport::NginxServer server(m_tmp / "nginx", ServeFolder(www));
    ASSERT_TRUE(server.Running());
    std::string const manifest = m_tmp / "manifest.txt";
    WriteFile(manifest, Manifest({{"s", server.Url("/")}}, {layout}));
    std::string const local = layout.identifier;

    // Everything made local once, then written out.
    ASSERT_TRUE(S::InitializeStreaming(manifest.c_str(), work.c_str(), nullptr));
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileOpenArchive(local.c_str(), 0, 0, &archive));
    HSFILERecord* file = nullptr;
    ASSERT_EQ(SFileOpenFileEx(archive, "data.bin", 0, &file), 1);
    // Both values are kept after the file is closed: position places the damage later, and the two
    // together form the expected log line.
    long long const position = static_cast<long long>(SFileGetFileStartingLocation(file));
    long long const stored = static_cast<long long>(SFileGetFileCompressedSize(file));
    SFileCloseFile(file);
    bool ok = false;
    EXPECT_TRUE(Load(archive, &ok) == data);
    SFileCloseArchive(archive);
    // The partial file has to be closed and written out before Flip changes it behind the
    // streaming layer's back.
    S::ShutdownStreaming();

    // A byte of a sector in the second chunk of the partial file damaged
    // (the random part is stored as it is): with repair off the read fails
    // and nothing is logged.
    ASSERT_GT(position + 24000, 16384 + 208);
    // Offset 24000 falls within the first 30000 bytes, the random part. With a position of 208,
    // for instance, the damaged byte is at 24208, past the first chunk's end at 16384.
    Flip(local, position + 24000);
    ASSERT_TRUE(S::InitializeStreaming(manifest.c_str(), work.c_str(), nullptr));
    SFileDisableRepairOnDemand(true);
    ASSERT_TRUE(SFileOpenArchive(local.c_str(), 0, 0, &archive));
    Load(archive, &ok);
    EXPECT_FALSE(ok);
    SFileCloseArchive(archive);
    EXPECT_EQ(Log(), "");
    S::ShutdownStreaming();

    // With repair on, a damaged header is fetched again at the open and the
    // damaged sector at the read.
    Flip(local, 150);
    ASSERT_TRUE(S::InitializeStreaming(manifest.c_str(), work.c_str(), nullptr));
    SFileDisableRepairOnDemand(false);
    server.ClearLog();
    ASSERT_TRUE(SFileOpenArchive(local.c_str(), 0, 0, &archive));
    std::string const key = "S-A-" + local + ";F-" + local + ";";
    // The whole list is compared before data.bin is loaded, so it must hold just the header's
    // start and success, in that order.
    EXPECT_EQ(RepairReports::All(), (std::vector<Reported>{{"start", "Section_corrupted", 0, 208}, {"success", key, 0, 208}}));
    EXPECT_TRUE(Load(archive, &ok) == data);
    EXPECT_TRUE(ok);
    SFileCloseArchive(archive);
    std::string const log = Log();
    EXPECT_NE(log.find("Detected bad section: offset = 0, length = 208\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Repaired bad section: offset = 0, length = 208\n"), std::string::npos);
    EXPECT_NE(log.find("Repair of data.bin: success, " + std::to_string(position) + ", " + std::to_string(stored) + "\n"),
              std::string::npos);
    S::ShutdownStreaming();
    // Compared after shutdown, this shows that both repairs reached the disk and not just the
    // caller's buffer.
    EXPECT_TRUE(SamePrefix(local, source, size));
}
