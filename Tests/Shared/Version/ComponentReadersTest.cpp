/*
 * Runs the readers that extract components from XML text, Mac bundles, Info.plist files and shader
 * caches, and checks both their results and what they leave behind on failure. ParseVersionXml
 * appends to the caller's list, while the readers that take a path replace it. The bundle and
 * cache readers expect the same XML and differ in where they find it; the plist helpers yield four
 * version numbers instead.
 */
#include "Shared/Version/ComponentReaders.h"
#include "Shared/Version/ComponentLocator.h"
#include "Shared/Version/FileVersion.h"

#include "VersionTestUtil.h"

#include <sys/stat.h>

using namespace VersionTest;
using Version::ComponentList;
using Version::FourCC;

namespace {

// Writes each component as product/name/version@path with a closing semicolon, so one string
// comparison covers order, count and fields.
std::string Describe(const ComponentList& list)
{
    std::string s;
    for (const auto& c : list)
        s += std::string(c.m_product.AsString().c_str()) + "/" + c.m_component.AsString().c_str() + "/" +
             c.m_version.c_str() + "@" + c.m_path.c_str() + ";";
    return s;
}

void WriteComponentFile(const std::string& bundle, const std::string& xml)
{
    WriteFile(bundle + "/Contents/Resources/CorvenalComponent.xml", xml);
}

} // namespace

TEST(ComponentXml, Cases)
{
    struct Case {
        const char* xml;
        bool ok;
        // Compared just when ok is true, so the text beside a failing case isn't checked. Codes
        // keep four characters at most: Resources becomes Reso, Games becomes Game. ZQ5 is
        // expected as Z5. For a&amp;b the last piece of text, b, is what remains.
        const char* components;
    } cases[] = {
        {"<c><component><product>Vex</product><name>Game</name><version>1.2.3</version></component>"
         "<component><product>Gtal</product><name>enUS</name><version>7</version></component></c>",
         true, "Vex/Game/1.2.3@P;Gtal/enUS/7@P;"},
        {"<component><product>Vex</product><version>9</version></component>", true, "Vex//9@P;"},
        {"<component><product>ZQ5</product><name>Mac</name><version>4</version></component>", true, "Z5/Mac/4@P;"},
        {"<component><product>Resources</product><name>Games</name><version>a&amp;b</version></component>", true,
         "Reso/Game/b@P;"},
        {"<x><product>Vex</product></x>", true, ""},
        {"<deep><a><component><b><product>Vex</product></b><name>Mac<i>x</i></name></component></a></deep>", true,
         "Vex/Mac/@P;"},
        {"<component><product>Vex</product>", false, "Vex//@P;"},
        {"not xml", false, ""},
        {"", false, ""},
        {"<!DOCTYPE c [<!ENTITY e \"Vex\">]><component><product>&e;</product></component>", false, ""},
        {"<!DOCTYPE c SYSTEM \"file:///etc/passwd\"><component><product>Vex</product></component>", true,
         "Vex//@P;"},
    };
    for (const Case& c : cases) {
        ComponentList out;
        EXPECT_EQ(Version::ParseVersionXml(out, "P", c.xml), c.ok) << c.xml;
        if (c.ok) {
            EXPECT_EQ(Describe(out), c.components) << c.xml;
        }
    }
    ComponentList kept{{FourCC("Old"), FourCC("One"), "", ""}};
    EXPECT_TRUE(Version::ParseVersionXml(kept, "P", "<component><product>Vex</product></component>"));
    EXPECT_EQ(kept.size(), 2u); // appends
}

TEST(ComponentReaders, MacBundle)
{
    TempDir dir;
    std::string bundle = dir / "Game.app";
    WriteComponentFile(bundle, "<component><product>Vex</product><name>Game</name><version>12</version></component>");
    // The old entry has to disappear: this reader clears the list before it fills it.
    ComponentList out{{FourCC("Old"), FourCC("One"), "", ""}};
    ASSERT_TRUE(Version::ComponentsOfMacBundle(bundle.c_str(), out));
    EXPECT_EQ(Describe(out), "Vex/Game/12@" + bundle + ";");

    // A read-only installation is still read.
    std::string file = bundle + "/Contents/Resources/CorvenalComponent.xml";
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    ASSERT_TRUE(Version::ComponentsOfMacBundle(bundle.c_str(), out));
    EXPECT_EQ(out.size(), 1u);

    // Empty, a folder, missing, or not XML: nothing.
    WriteComponentFile(dir / "Empty.app", "");
    std::filesystem::create_directories(dir / "Folder.app/Contents/Resources/CorvenalComponent.xml");
    WriteComponentFile(dir / "Bad.app", "<component>");
    // The list still holds a component from the read above when the first of these fails, so the
    // emptiness check has something to catch.
    for (const char* name : {"Empty.app", "Folder.app", "Missing.app", "Bad.app"}) {
        EXPECT_FALSE(Version::ComponentsOfMacBundle((dir / name).c_str(), out)) << name;
        EXPECT_TRUE(out.empty());
    }
}

TEST(ComponentReaders, InfoPlistKeyCombinations)
{
    struct Case {
        std::map<std::string, std::string> keys;
        bool ok;
        // Numbers are expected even when ok is false: 1.2 alone in CorvenalFileVersion fails but
        // leaves 1, 2, 0, 0. A full quad there wins over CFBundleVersion; a shorter one is
        // overwritten number by number, so 1.2 with 5 gives 5, 2, 0, 0.
        int numbers[4];
    } cases[] = {
        {{{"CorvenalFileVersion", "1.2.3.4"}, {"CFBundleVersion", "9.9"}}, true, {1, 2, 3, 4}},
        {{{"CorvenalFileVersion", "1.2"}, {"CFBundleVersion", "5"}}, true, {5, 2, 0, 0}},
        {{{"CFBundleVersion", "3.1"}}, true, {3, 1, 0, 0}},
        {{{"CFBundleVersion", "0.1.2.77"}}, true, {0, 1, 2, 77}},
        {{{"CFBundleVersion", "beta"}}, false, {0, 0, 0, 0}},
        {{{"CorvenalFileVersion", "1.2"}}, false, {1, 2, 0, 0}},
        {{{"CFBundleName", "X"}}, false, {0, 0, 0, 0}},
    };
    TempDir dir;
    int i = 0;
    for (const Case& c : cases) {
        std::string bundle = dir / ("B" + std::to_string(i++) + ".app");
        ASSERT_TRUE(WriteInfoPlist(bundle, c.keys));
        // The -5 filler shows up in the comparison if a number isn't written, on failure too.
        int n[4] = {-5, -5, -5, -5};
        EXPECT_EQ(GetVersionDataMacOS(bundle.c_str(), n), c.ok) << bundle;
        EXPECT_EQ(std::vector<int>(n, n + 4), std::vector<int>(c.numbers, c.numbers + 4)) << bundle;
    }
    int n[4];
    EXPECT_FALSE(GetVersionDataMacOS((dir / "None.app").c_str(), n));
}

TEST(ComponentReaders, FileVersionHelpers)
{
    TempDir dir;
    std::string app = dir / "Setup.app";
    ASSERT_TRUE(WriteInfoPlist(app, {{"CorvenalFileVersion", "2.10.3.4567"}}));
    Version::Quad q(9, 9, 9, 9);
    ASSERT_TRUE(Version::FileVersion(app.c_str(), &q));
    EXPECT_EQ(q, Version::Quad(2, 10, 3, 4567));
    EXPECT_TRUE(Version::FileVersion(Corvenal::string(app.c_str()), &q));
    Version::Quad kept(9, 9, 9, 9);
    EXPECT_FALSE(Version::FileVersion((dir / "none.app").c_str(), &kept));
    EXPECT_EQ(kept, Version::Quad(9, 9, 9, 9));
    EXPECT_FALSE(Version::FileVersion("", &kept));
    EXPECT_FALSE(Version::FileVersion(app.c_str(), nullptr));

    int n[4] = {};
    EXPECT_TRUE(FileVersion(app.c_str(), n));
    EXPECT_EQ(n[3], 4567);
    char buf[32];
    // The helper asks for more room than the text needs: 2.10.3.4567 takes 12 bytes with its
    // terminator, yet 22 is refused and 23 is the smallest size accepted. The other two helpers
    // have their own limits, 6 and 24.
    EXPECT_FALSE(FileVersionString(app.c_str(), buf, 22));
    ASSERT_TRUE(FileVersionString(app.c_str(), buf, 23));
    EXPECT_STREQ(buf, "2.10.3.4567");
    EXPECT_FALSE(FileBuildNumberString(app.c_str(), buf, 5));
    ASSERT_TRUE(FileBuildNumberString(app.c_str(), buf, 6));
    EXPECT_STREQ(buf, "4567");
    EXPECT_FALSE(ProductVersionString(app.c_str(), buf, 23));
    ASSERT_TRUE(ProductVersionString(app.c_str(), buf, 24));
    EXPECT_STREQ(buf, "2.10.3.4567");
    EXPECT_FALSE(ProductVersionString((dir / "none.app").c_str(), buf, 24));
    EXPECT_STREQ(buf, "0.0.0.0");
}

TEST(ComponentReaders, AppWithoutComponentFile)
{
    TempDir dir;
    ASSERT_TRUE(WriteInfoPlist(dir / "A.app", {{"CFBundleVersion", "3.1"}}));
    ASSERT_TRUE(WriteInfoPlist(dir / "T.app", {{"CFBundleVersion", "0.4.0.88"}}));
    ComponentList out;
    ASSERT_TRUE(Version::VersionMacAppWithoutCorvenalComponent((dir / "A.app").c_str(), out));
    EXPECT_EQ(Describe(out), "Vex/Game/0@" + dir / "A.app;");
    ASSERT_TRUE(Version::VersionMacAppWithoutCorvenalComponent((dir / "T.app").c_str(), out));
    EXPECT_EQ(Describe(out), "VexT/Game/88@" + dir / "T.app;");
    EXPECT_FALSE(Version::VersionMacAppWithoutCorvenalComponent((dir / "none.app").c_str(), out));
    EXPECT_TRUE(out.empty());
}

TEST(ComponentReaders, ShaderCache)
{
    TempDir dir;
    std::string xml = "<component><product>Vex</product><name>Shdr</name><version>3</version></component>";
    // The file starts with a four-byte offset to the XML, counted from the start of the file. The
    // bytes are written in the host's order.
    auto cache = [&](uint32_t offset, const std::string& body) {
        std::string bytes(reinterpret_cast<const char*>(&offset), 4);
        WriteFile(dir / "cache", bytes + body);
    };
    ComponentList out;
    // Offset 8 skips the four offset bytes and the four padding characters, and the XML ends at
    // the zero byte. The explicit length 9 is needed because a plain literal would stop at that
    // zero.
    cache(8, "pad." + xml + std::string("\0trailing", 9));
    ASSERT_TRUE(Version::ComponentsOfShaderCache((dir / "cache").c_str(), out));
    EXPECT_EQ(Describe(out), "Vex/Shdr/3@" + dir / "cache;");
    cache(4, xml); // to the end of the file
    EXPECT_TRUE(Version::ComponentsOfShaderCache((dir / "cache").c_str(), out));
    // The first bad offset is exactly the file's size, 86 for this 82-byte XML, so no text is
    // left; the second lies far beyond the end.
    for (uint32_t bad : {uint32_t(4 + xml.size()), 0xFFFFFFF0u}) {
        cache(bad, xml);
        EXPECT_FALSE(Version::ComponentsOfShaderCache((dir / "cache").c_str(), out)) << bad;
        EXPECT_TRUE(out.empty());
    }
    WriteFile(dir / "short", "ab");
    EXPECT_FALSE(Version::ComponentsOfShaderCache((dir / "short").c_str(), out));
    EXPECT_FALSE(Version::ComponentsOfShaderCache((dir / "missing").c_str(), out));
}

TEST(ComponentReaders, ArchivePathsSplitAtTheFirstHash)
{
    Corvenal::string archive, inner;
    ASSERT_TRUE(Version::SplitArchivePath("/a/b.KLV#Mods/x#y", archive, inner));
    EXPECT_EQ(archive, "/a/b.KLV");
    EXPECT_EQ(inner, "Mods/x#y");
    // inner still holds Mods/x#y here, so the empty result shows it is cleared when the path has
    // no hash.
    ASSERT_TRUE(Version::SplitArchivePath("/a/b.KLV", archive, inner));
    EXPECT_EQ(archive, "/a/b.KLV");
    EXPECT_EQ(inner, "");
    EXPECT_FALSE(Version::SplitArchivePath("", archive, inner));
}

TEST(ComponentReaders, WindowsReadersYieldNothing)
{
    ComponentList out{{FourCC("Old"), FourCC("One"), "", ""}};
    EXPECT_FALSE(Version::ComponentsOfWindowsBinary("/x.exe", out));
    EXPECT_TRUE(out.empty());
    out.emplace_back(FourCC("Old"), FourCC("One"), "", "");
    EXPECT_FALSE(Version::VersionWindowsBinaryWithoutCorvenalComponent("/x.exe", out));
    EXPECT_TRUE(out.empty());
    for (int interpreter : {0, 1, 3, 5, 11, -1}) {
        // The list is refilled each time, because a call that returned false without clearing it
        // would otherwise pass unnoticed.
        out.emplace_back(FourCC("Old"), FourCC("One"), "", "");
        EXPECT_FALSE(Version::ComponentsOf("/x", interpreter, out));
        EXPECT_TRUE(out.empty());
    }
}
