// The manifest text the configuration writes, read by the streaming layer.
#include "Shared/ZunConfig/ZunConfig.h"

#include "Corvenal/Streaming/FileManifest.h"
#include "Support/PatchComponents.h"
#include "Support/StandInPatchService.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Takes the first 32 characters printed by md5sum, which are the hex digest. A failed start or a
// short read gives an empty string, so callers must check the length. The path is put in single
// quotes and must not contain one.
std::string Md5Of(const std::string& path)
{
    std::string cmd = "md5sum '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    char buf[33] = {};
    if (!p || std::fread(buf, 1, 32, p) != 32)
        buf[0] = '\0';
    if (p)
        pclose(p);
    return buf;
}

} // namespace

TEST(ManifestReadBack, StreamingReadsTheWrittenManifest)
{
    TestSupport::TempFolder temp;
    TestSupport::WriteFile(temp / "part", "version=2\r\nparameter=from-partial\r\nvalue=yes\r\n");
    const std::string md5 = Md5Of(temp / "part");
    ASSERT_EQ(md5.size(), 32u);
    TestSupport::StandInPatchService files({"--static", temp.Path(), "--config", temp / "c.xml"});
    // The configuration asks for the partial manifest by product, build and hash, so this name has
    // to agree with the build 81 and the md5 given to the patch service below.
    std::rename((temp / "part").c_str(), (temp / ("xq7k-81-" + md5 + ".mfil")).c_str());
    // Written after the file service has started, because the server address in it contains that
    // service's port.
    TestSupport::WriteFile(temp / "c.xml", "<c><version product=\"XQ7K\"><server id=\"s1\" url=\"" + files.Base() +
                                               "/\"/></version></c>");
    TestSupport::StandInPatchService service(
        {"--manifest", files.Base() + "/c.xml", "--torrent-md5", "t", "--manifest-md5", md5, "--build", "81"});

    Version::Versioner versioner(0);
    Zun::ZunConfig config(&versioner, "XQ7K");
    ASSERT_TRUE(config.InitConfig(TestSupport::SetupComponents(), service.PatchURL().c_str()));
    Corvenal::string text;
    ASSERT_TRUE(config.GetManifest("XQ7K", "Mac", "1", text));
    ASSERT_TRUE(config.IsVersionInfoValid());

    auto* manifest = Corvenal::Streaming::ManifestInfo::Get();
    EXPECT_TRUE(manifest->ReadDirectFileFromBuffer(text.c_str(), static_cast<int>(text.size())));
    EXPECT_EQ(manifest->GetVersion(), 2);
    ASSERT_NE(manifest->GetServerItem("s1"), nullptr);
    EXPECT_EQ(manifest->GetServerItem("s1")->location, (files.Base() + "/").c_str());
    // This parameter occurs only in the partial file, so finding it proves that the
    // manifest_partial line was followed and the file was fetched and read.
    EXPECT_EQ(manifest->GetParameter("from-partial"), "yes");
    // The manifest object is shared, so its servers and parameters are dropped here before another
    // test can meet them.
    Corvenal::Streaming::ManifestInfo::Shutdown();
}
