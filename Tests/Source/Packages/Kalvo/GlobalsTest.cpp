#include <gtest/gtest.h>

#include <zlib.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Corvenal/ErrorStack.h"
#include "Corvenal/File.h"
#include "Corvenal/Kalvo/SFile.h"
#include "Corvenal/Kalvo/FileInterface.h"
#include "Corvenal/Kalvo/Globals.h"
#include "Corvenal/Kalvo/Lookup.h"
#include "Corvenal/Kalvo/OpenArchive.h"
#include "Corvenal/Using.h"
#include "KalvoTestUtil.h"

TEST(KalvoSettings, BasePathLimits)
{
    std::string path258 = "/" + std::string(257, 'p');
    EXPECT_TRUE(SFileSetBasePath(path258.c_str()));
    char buf[300];
    EXPECT_TRUE(SFileGetBasePath(buf, sizeof buf));
    EXPECT_EQ(std::string(buf), path258 + "/");
    EXPECT_TRUE(SFileGetBasePath(buf, 4));
    EXPECT_STREQ(buf, "/pp");
    EXPECT_TRUE(SFileGetBasePath(nullptr, 10));

    std::string path259 = path258 + "q";
    EXPECT_FALSE(SFileSetBasePath(path259.c_str()));
    EXPECT_EQ(SFileGetLastError(), 161);
    Corvenal::Debug::ErrorStackRecord* top = Corvenal::File::GetLastErrorStack();
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->code, 161);
    EXPECT_EQ(top->category, 4);
    EXPECT_STREQ(top->text, "SFileSetBasePath - SFILE_ERROR_BAD_PATHNAME");
    // The last error stays after later successes.
    EXPECT_TRUE(SFileSetBasePath("/tmp/base/"));
    EXPECT_EQ(SFileGetLastError(), 161);
    SFileGetBasePath(buf, sizeof buf);
    EXPECT_STREQ(buf, "/tmp/base/");

    // Empty restores the process folder: the test program's own folder.
    EXPECT_TRUE(SFileSetBasePath(""));
    SFileGetBasePath(buf, sizeof buf);
    std::string folder = buf;
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '/');
    EXPECT_NE(folder.find("Kalvo"), std::string::npos);
}

TEST(KalvoSettings, DefaultOpenFlags)
{
    struct {
        unsigned direct, flags;
    } const cases[] = {{0x0, 0x0}, {0x1, 0x1}, {0x2, 0x2}, {0x3, 0x3}, {0x6, 0x2}, {0x7, 0x3}, {0xFC, 0x0}};
    for (auto const& c : cases) {
        EXPECT_TRUE(SFileEnableDirectAccess(c.direct));
        EXPECT_EQ(BuildDefaultOpenFlags(), c.flags) << c.direct;
    }
    SFileEnableDirectAccess(0);
}

namespace {

// The CRC-32 that "(attributes)" gives the file of an archive opened now; 0
// when the attributes were not read, ~0 when the file cannot be looked up.
uint32_t CrcFromAttributes(KalvoTest::TempDir const& dir, std::string const& name)
{
    auto const bytes =
        KalvoTest::WriteArchive(dir, R"({"version":1,"attributes":1,"files":[{"name":"a.txt","data":"hello"}]})");
    std::string const path = dir.File(name);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    HSARCHIVE archive = nullptr;
    if (!SFileOpenArchive(path.c_str(), 0, 0, &archive))
        return ~0u;
    HSARCHIVE found = nullptr;
    ARCHIVEREC* rec = nullptr;
    BLOCKENTRY entry{};
    uint32_t crc = ~0u;
    if (SFileGetFileDetails(archive, "a.txt", Corvenal::Util::Digest<16>{}, 0, &found, rec, entry)) {
        crc = entry.crc32;
        RemoveInternalArchiveRef(rec);
    }
    SFileCloseArchive(archive);
    return crc;
}

} // namespace

TEST(KalvoSettings, SwitchesAndShutdown)
{
    // Switched off, the attributes are not read when an archive opens; a
    // shutdown makes the globals afresh, with the attributes on again.
    KalvoTest::TempDir dir;
    uint32_t const crc = uint32_t(crc32(0, reinterpret_cast<Bytef const*>("hello"), 5));
    EXPECT_EQ(CrcFromAttributes(dir, "on.klv"), crc);
    EXPECT_TRUE(SFileEnableLoadAdditionalAttributes(false));
    EXPECT_EQ(CrcFromAttributes(dir, "off.klv"), 0u);
    EXPECT_TRUE(SFileEnableRawRead(false));
    EXPECT_TRUE(System_KLVGlobals::GetKalvoGlobals().rawReadOff);
    SetSignatureCheckMode(2);
    EXPECT_EQ(GetSignatureCheckMode(), 2u);

    // After a shutdown the globals are made afresh.
    SFileShutdown();
    EXPECT_EQ(CrcFromAttributes(dir, "again.klv"), crc);
    EXPECT_FALSE(System_KLVGlobals::GetKalvoGlobals().rawReadOff);
    EXPECT_EQ(GetSignatureCheckMode(), 0u);
    EXPECT_TRUE(System_KLVGlobals::GetArchiveList().empty());

    System_SFile::SetRawRead(true);
    EXPECT_TRUE(System_SFile::GetRawReadInfo());
    bool other = true;
    std::thread([&] { other = System_SFile::GetRawReadInfo(); }).join();
    EXPECT_FALSE(other);
    System_SFile::SetRawRead(false);
}

TEST(KalvoSettings, RegisteredAsAModuleInUse)
{
    // A module nobody uses would stop at the next stop of any module and take
    // the archive list with it.
    SFileEnableDirectAccess(3);
    Corvenal::Using::StopUsing("KalvoTest::Unrelated");
    EXPECT_EQ(BuildDefaultOpenFlags(), 3u);
    SFileEnableDirectAccess(0);
}
