/*
 * Builds archives from a JSON layout, hands them to ComponentsOfKLV and compares the result with
 * one line from Describe. A path may carry a folder after '#'; without one, the component file at
 * the archive's root is read. A real folder on disk works in place of an archive.
 */
#include "Shared/Version/ComponentReaders.h"

#include "Corvenal/ErrorStack.h"
#include "Corvenal/File.h"
#include "Source/Packages/Kalvo/KalvoTestUtil.h"
#include "VersionTestUtil.h"

using namespace VersionTest;
using Version::ComponentList;

namespace {

std::string Describe(const ComponentList& list)
{
    std::string s;
    for (const auto& c : list)
        s += S(c.m_product.AsString()) + "/" + S(c.m_component.AsString()) + "/" + S(c.m_version) + "@" +
             S(c.m_path) + ";";
    return s;
}

} // namespace

TEST(ArchiveComponents, ReadFromTheArchiveRootAndFolders)
{
    TempDir dir;
    KalvoTest::TempDir scratch;
    // Entries are stored with backslashes and asked for below with forward slashes, so the lookup
    // has to treat both alike.
    std::string layout = R"({"version":1,"files":[
        {"name":"CorvenalComponent.xml","data":"<component><product>Gtal</product><name>base</name><version>9</version></component>"},
        {"name":"Campaigns\\Core.ZQ5Campaign\\Base.ZQ5Data\\CorvenalComponent.xml","method":"zlib",
         "data":"<component><product>ZQ5</product><name>1Plr</name><version>3.1</version></component>"},
        {"name":"Broken\\CorvenalComponent.xml","data":"<component>"},
        {"name":"Empty\\CorvenalComponent.xml","data":""}]})";
    std::vector<uint8_t> bytes = KalvoTest::WriteArchive(scratch, layout);
    ASSERT_FALSE(bytes.empty());
    std::string archive = dir / "patch.ZQ5Archive";
    WriteFile(archive, std::string(bytes.begin(), bytes.end()));

    ComponentList out;
    ASSERT_TRUE(Version::ComponentsOfKLV(archive.c_str(), out));
    EXPECT_EQ(Describe(out), "Gtal/base/9@" + archive + ";");
    std::string inner = archive + "#Campaigns/Core.ZQ5Campaign/Base.ZQ5Data";
    // The same list is passed again without clearing it: had the call appended, the root's
    // component would still head the description. The product ZQ5 is expected back as Z5.
    ASSERT_TRUE(Version::ComponentsOfKLV(inner.c_str(), out));
    EXPECT_EQ(Describe(out), "Z5/1Plr/3.1@" + inner + ";");

    for (const std::string& bad : {archive + "#Broken", archive + "#Empty", archive + "#Missing",
                                   dir / "none.KLV", std::string()}) {
        // Planting a record first makes the null check below cover older errors too, not just
        // those the failing call adds.
        Corvenal::File::AddToLastErrorStack(1, "earlier", 4);
        EXPECT_FALSE(Version::ComponentsOfKLV(bad.c_str(), out)) << bad;
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(Corvenal::File::GetLastErrorStack(), nullptr) << bad; // no records left behind
    }
}

TEST(ArchiveComponents, AFolderServesAsAnArchive)
{
    TempDir dir;
    std::string data = dir / "Mods/Core.ZQ5Mod/enUS.ZQ5Data";
    WriteFile(data + "/CorvenalComponent.xml",
              "<component><product>Z5</product><name>enUS</name><version>11</version></component>");
    ComponentList out;
    ASSERT_TRUE(Version::ComponentsOfKLV(data.c_str(), out));
    EXPECT_EQ(Describe(out), "Z5/enUS/11@" + data + ";");
}
