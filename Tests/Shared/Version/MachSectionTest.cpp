/*
 * Builds Mach-O, universal and ELF files byte by byte in memory and checks that ReadMachSection
 * and FindMachSection pick the right section, in 32 and 64 bits and both byte orders. Read is the
 * usual way in: it runs the reader on a string and captures its error text. llvm-objdump, readelf
 * and the test's own executable serve as independent checks on the builders and the reader. ELF
 * sections have no Mach segment, so their flags decide which segment name they answer to.
 */
#include "Shared/Version/MachSection.h"
#include "Shared/Version/ComponentReaders.h"

#include "VersionTestUtil.h"

#include <elf.h>
#include <fcntl.h>

#include <cstring>
#include <sstream>

using namespace VersionTest;

namespace {

// A little writer of numbers in either byte order.
struct Bytes {
    std::string data;
    bool big = false;

    // Writes width bytes, highest first when big is set: 0x0102 with width 2 gives 01 02, or 02 01
    // in little-endian order.
    void Put(uint64_t v, int width)
    {
        for (int i = 0; i < width; ++i) {
            int shift = big ? 8 * (width - 1 - i) : 8 * i;
            data.push_back(static_cast<char>((v >> shift) & 0xFF));
        }
    }
    void U16(uint64_t v) { Put(v, 2); }
    void U32(uint64_t v) { Put(v, 4); }
    void U64(uint64_t v) { Put(v, 8); }
    void Name(const std::string& s) // a 16-character field
    {
        // Longer names are cut and shorter ones padded with zeros, so CORVENALCOMPONENT, with 17
        // characters, is stored without its last T.
        std::string f = s.substr(0, 16);
        f.resize(16, '\0');
        data += f;
    }
    void Set32(std::size_t at, uint32_t v)
    {
        Bytes b;
        b.big = big;
        b.U32(v);
        data.replace(at, 4, b.data);
    }
};

struct Section {
    std::string name, segment, content;
};
struct Segment {
    std::string name;
    std::vector<Section> sections;
};

// A thin Mach-O image: header, one unrelated command, the segments, then the
// sections' contents. Offsets are relative to the image.
std::string MachImage(bool wide, bool big, const std::vector<Segment>& segments, uint32_t cpu = 0)
{
    Bytes b;
    b.big = big;
    // Sizes of the fixed Mach-O structures; the fields written below must add up to them, since
    // the offsets are computed from these before anything is written.
    const std::size_t headerSize = wide ? 32 : 28, segSize = wide ? 72 : 56, sectSize = wide ? 80 : 68;
    std::size_t commands = 24; // an unrelated command first
    for (const Segment& s : segments)
        commands += segSize + sectSize * s.sections.size();
    b.U32(wide ? 0xFEEDFACF : 0xFEEDFACE);
    // Without a cpu the image claims x86 of the chosen width, even when it is big-endian; pass one
    // where the type has to agree with a universal header.
    b.U32(cpu ? cpu : wide ? 0x01000007 : 7);
    b.U32(3);
    b.U32(2); // executable
    b.U32(1 + segments.size());
    b.U32(commands);
    b.U32(0);
    if (wide)
        b.U32(0);
    b.U32(2); // a symbol-table command, skipped
    b.U32(24);
    b.U64(0), b.U64(0);
    // Contents start right after the commands. They are collected separately, so dataAt +
    // contents.size() is the file offset of the next one.
    std::size_t dataAt = headerSize + commands;
    std::string contents;
    for (const Segment& s : segments) {
        std::size_t total = 0;
        for (const Section& sect : s.sections)
            total += sect.content.size();
        b.U32(wide ? 25 : 1);
        b.U32(segSize + sectSize * s.sections.size());
        b.Name(s.name);
        // The memory address is the file offset plus 0x100000, so a reader that mixed up the two
        // would land outside the file.
        uint64_t vm = 0x100000 + (dataAt + contents.size()), fileoff = dataAt + contents.size();
        for (uint64_t v : {vm, uint64_t(total), fileoff, uint64_t(total)})
            wide ? b.U64(v) : b.U32(v);
        b.U32(7), b.U32(5);
        b.U32(s.sections.size());
        b.U32(0);
        for (const Section& sect : s.sections) {
            b.Name(sect.name);
            b.Name(sect.segment);
            std::size_t offset = dataAt + contents.size();
            if (wide) {
                b.U64(0x100000 + offset);
                b.U64(sect.content.size());
                b.U32(offset);
                // Seven unused words fill the 64-bit section to 80 bytes; the 32-bit form needs
                // six to reach 68.
                for (int i = 0; i < 7; ++i)
                    b.U32(0);
            } else {
                b.U32(0x100000 + offset);
                b.U32(sect.content.size());
                b.U32(offset);
                for (int i = 0; i < 6; ++i)
                    b.U32(0);
            }
            contents += sect.content;
        }
    }
    return b.data + contents;
}

struct Arch {
    uint32_t cpu;
    std::string image;
};

std::string FatImage(const std::vector<Arch>& archs)
{
    Bytes b;
    // The universal header is big-endian whatever the images inside use.
    b.big = true;
    b.U32(0xCAFEBABE);
    b.U32(archs.size());
    std::size_t at = 0x1000;
    std::string images;
    for (const Arch& a : archs) {
        b.U32(a.cpu), b.U32(3), b.U32(at + images.size()), b.U32(a.image.size()), b.U32(12);
        images += a.image;
        // Rounds up to the next multiple of 0x1000, matching the alignment exponent 12 above: an
        // image of 500 bytes puts the next one 4096 further on.
        images.resize((images.size() + 0xFFF) & ~std::size_t(0xFFF), '\0');
    }
    b.data.resize(at, '\0');
    return b.data + images;
}

const std::string k_text = "<component><product>Gtal</product><name>Mac</name><version>77</version></component>";

std::vector<Segment> Standard(const std::string& content = k_text)
{
    // The first segment holds a section with the wanted name in the wrong segment, so a match by
    // section name alone returns the wrong text.
    return {{"__DATA", {{"CORVENALCOMPONENT", "__DATA", "wrong segment"}}},
            {"__TEXT", {{"__text", "__TEXT", "code"}, {"CORVENALCOMPONENT", "__TEXT", content}}}};
}

struct Result {
    bool ok;
    std::string text, err;
};

Result Read(const std::string& bytes, const char* segment = "__TEXT", const char* section = "CORVENALCOMPONENT")
{
    std::istringstream in(bytes);
    Result r;
    testing::internal::CaptureStderr();
    r.ok = ReadMachSection(r.text, in, segment, section);
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

} // namespace

TEST(MachSection, ThinImagesOfEveryKind)
{
    for (bool wide : {false, true}) {
        for (bool big : {false, true}) {
            Result r = Read(MachImage(wide, big, Standard()));
            EXPECT_TRUE(r.ok) << wide << big << r.err;
            EXPECT_EQ(r.text, k_text) << wide << big;
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST(MachSection, UniversalImagesPreferTheLastX86)
{
    std::string x86 = MachImage(false, false, Standard("x86 one"));
    std::string x86b = MachImage(true, false, Standard("x86 two"));
    std::string ppc = MachImage(false, true, Standard("ppc"));
    EXPECT_EQ(Read(FatImage({{18, ppc}, {7, x86}})).text, "x86 one");
    // The choice follows the type in the universal header: the third image is 64-bit inside but
    // listed as 7, and being the last such entry it wins.
    EXPECT_EQ(Read(FatImage({{7, x86}, {18, ppc}, {7, x86b}})).text, "x86 two");
    EXPECT_EQ(Read(FatImage({{18, ppc}, {0x01000007, x86b}})).text, "ppc"); // no cpu type 7: the first

    std::string fat = FatImage({{18, ppc}, {7, x86}});
    std::istringstream in(fat);
    uint64_t offset = 0;
    uint32_t size = 0;
    ASSERT_TRUE(FindMachSection(in, "__TEXT", "CORVENALCOMPONENT", offset, size));
    // The first image fills 0x1000 to 0x2000 after padding, so the chosen one starts at 0x2000.
    EXPECT_GT(offset, 0x2000u); // includes the image's own offset
    EXPECT_EQ(fat.substr(offset, size), "x86 one");
}

TEST(MachSection, NamesAndPadding)
{
    // The wanted 17-character name matches a field holding its first 16.
    EXPECT_TRUE(Read(MachImage(true, false, Standard())).ok);
    // Right name, wrong segment only.
    Result wrong = Read(MachImage(true, false, {{"__TEXT", {{"CORVENALCOMPONENT", "__DATA", "x"}}},
                                                {"__DATA", {{"CORVENALCOMPONENT", "__DATA", "y"}}}}));
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.err, "Couldn't find requested segment/section __TEXT/CORVENALCOMPONENT\n");
    // Trailing zeros are dropped, and the next case shows the text ends at the first zero, not the
    // last.
    EXPECT_EQ(Read(MachImage(false, false, Standard(std::string("text\0\0\0\0", 8)))).text, "text");
    EXPECT_EQ(Read(MachImage(false, false, Standard(std::string("ab\0cd\0", 6)))).text, "ab");
    Result empty = Read(MachImage(false, false, Standard("")));
    EXPECT_TRUE(empty.ok);
    EXPECT_EQ(empty.text, "");
}

TEST(MachSection, BadInputGivesOneLine)
{
    std::string good = MachImage(false, false, Standard());
    std::string huge = good;
    // The section's size (offset 36 of the second section of the last segment) grows past the file.
    std::size_t sect = 28 + 24 + 56 + 68 + 56 + 68;
    // Bytes takes a copy, so the damaged image is b.data and huge stays intact. sect is 300:
    // header, unrelated command, the whole __DATA command, then __TEXT up to its second section.
    Bytes b{huge};
    b.Set32(sect + 36, 0xFFFFFFF0u);
    std::string bigCount = MachImage(false, false, {{"__DATA", {{"CORVENALCOMPONENT", "__DATA", "x"}}}});
    Bytes c{bigCount};
    c.Set32(16, 0x7FFFFFFF); // far more commands than the file holds
    std::string smallCmd = good;
    Bytes d{smallCmd};
    // A command size of 4 is less than the 8 bytes of type and size that each command starts with.
    d.Set32(28 + 4, 4);
    std::string fatNone = FatImage({});
    // bytes is the input and err the exact text expected on stderr. Input that isn't a known
    // binary fails in silence, as the XML case shows. The 28-byte universal header names an image
    // at 0x10000, past its own end, so reading that image's magic fails.
    struct Case {
        std::string bytes, err;
        bool ok;
    } cases[] = {
        {"", "Unable to read Mach magic value\n", false},
        {"<?xml version", "", false},
        {std::string("\xCA\xFE\xBA\xBE\0\0", 6), "Unable to read universal binary header\n", false},
        {fatNone.substr(0, 8), "Universal binary has no architectures\n", false},
        {FatImage({{7, good}}).substr(0, 20), "Unable to read fat architecture headers\n", false},
        {std::string("\xCA\xFE\xBA\xBE\0\0\0\1\0\0\0\7\0\0\0\0\0\1\0\0\0\0\0\0\0\0\0\0", 28),
         "Unable to read Mach magic\n", false},
        {good.substr(0, 20), "Unable to read Mach header\n", false},
        {good.substr(0, 30), "Unable to read command header\n", false},
        {good.substr(0, 28 + 24 + 20), "Unable to read command header\n", false},
        {b.data, "Unable to read section contents\n", false},
        {c.data, "Unable to read command header\n", false},
        {d.data, "Unable to read command header\n", false},
    };
    for (const Case& k : cases) {
        Result r = Read(k.bytes);
        EXPECT_EQ(r.ok, k.ok) << k.err;
        EXPECT_EQ(r.err, k.err);
    }
    // Every cut of a good image fails cleanly (the sanitizer build checks the reads).
    for (std::size_t n = 0; n < good.size(); ++n)
        EXPECT_FALSE(Read(good.substr(0, n)).ok) << n;
}

TEST(MachSection, FixturesAgreeWithLlvmObjdump)
{
    TempDir dir;
    std::string path = dir / "image";
    WriteFile(path, MachImage(true, false, Standard()));
    std::string out = dir / "out";
    if (!RunProgram({"sh", "-c", "command -v llvm-objdump >/dev/null"}))
        GTEST_SKIP() << "no llvm-objdump";
    ASSERT_TRUE(RunProgram({"sh", "-c", "llvm-objdump --macho --section-headers \"$1\" > \"$2\"", "sh", path, out}));
    std::string listing = ReadFile(out);
    EXPECT_NE(listing.find("CORVENALCOMPONEN"), std::string::npos) << listing;
    EXPECT_NE(listing.find("__text"), std::string::npos) << listing;

    // A universal file of a big-endian 32-bit image and a 64-bit x86 one.
    WriteFile(path, FatImage({{18, MachImage(false, true, Standard(), 18)}, {0x01000007, MachImage(true, false, Standard())}}));
    ASSERT_TRUE(RunProgram({"sh", "-c", "llvm-objdump --macho --arch=all --section-headers \"$1\" > \"$2\"", "sh",
                            path, out}));
    listing = ReadFile(out);
    // Both images parse, each with the component section of the text's size.
    std::size_t first = listing.find("CORVENALCOMPONEN 00000053");
    ASSERT_NE(first, std::string::npos) << listing;
    EXPECT_NE(listing.find("CORVENALCOMPONEN 00000053", first + 1), std::string::npos) << listing;
}

// ELF

namespace {

// An ELF file with the given sections (name, flags, content) and a name table.
std::string ElfImage(bool wide, bool big, const std::vector<std::tuple<std::string, uint64_t, std::string>>& sects)
{
    // The table starts with a zero byte, so name offset 0 is the empty name that the null section
    // uses.
    std::string names(1, '\0'), contents;
    std::vector<std::pair<uint32_t, uint64_t>> at; // name offset, content offset
    const std::size_t ehsize = wide ? 64 : 52, shsize = wide ? 64 : 40;
    for (const auto& [name, flags, content] : sects) {
        at.push_back({uint32_t(names.size()), ehsize + contents.size()});
        names += name + '\0';
        contents += content;
    }
    uint32_t namesName = uint32_t(names.size());
    names += std::string(".shstrtab") + '\0';
    uint64_t namesAt = ehsize + contents.size();
    contents += names;
    uint64_t shoff = ehsize + contents.size();
    Bytes b;
    b.big = big;
    b.data = std::string(ELFMAG, SELFMAG);
    b.data += char(wide ? ELFCLASS64 : ELFCLASS32);
    b.data += char(big ? ELFDATA2MSB : ELFDATA2LSB);
    b.data += char(EV_CURRENT);
    b.data.resize(EI_NIDENT, '\0');
    b.U16(ET_EXEC), b.U16(EM_X86_64), b.U32(EV_CURRENT);
    auto addr = [&](uint64_t v) { wide ? b.U64(v) : b.U32(v); };
    addr(0), addr(0), addr(shoff);
    b.U32(0), b.U16(ehsize), b.U16(0), b.U16(0), b.U16(shsize);
    // Two extra headers: the null one in front and the name table, which is last and so has index
    // sects.size() + 1.
    b.U16(sects.size() + 2), b.U16(sects.size() + 1);
    b.data += contents;
    auto header = [&](uint32_t name, uint32_t type, uint64_t flags, uint64_t off, uint64_t size) {
        b.U32(name), b.U32(type);
        addr(flags), addr(0), addr(off), addr(size);
        b.U32(0), b.U32(0), addr(1), addr(0);
    };
    header(0, SHT_NULL, 0, 0, 0);
    for (std::size_t i = 0; i < sects.size(); ++i)
        header(at[i].first, SHT_PROGBITS, std::get<1>(sects[i]), at[i].second, std::get<2>(sects[i]).size());
    header(namesName, SHT_STRTAB, 0, namesAt, names.size());
    return b.data;
}

// Placed in the test program itself so the reader has a linker-made file to work on. The used
// attribute keeps the constant from being dropped, since sizeof alone doesn't need it stored.
__attribute__((section("CORVENALCOMPONENT"), used)) const char k_ownSection[] =
    "<component><product>Gtal</product><name>Mac</name><version>own</version></component>";

} // namespace

TEST(ElfSection, OwnExecutable)
{
    Version::ComponentList out;
    ASSERT_TRUE(Version::ComponentsOfGatherhallBundle("/proc/self/exe", out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(S(out.front().m_version), "own");
    EXPECT_EQ(S(out.front().m_path), "/proc/self/exe");

    // readelf is the peer for the offset.
    TempDir dir;
    // The link is resolved first, because in the child /proc/self/exe would mean readelf, not this
    // program.
    ASSERT_TRUE(RunProgram({"sh", "-c", "readelf -SW \"$2\" > \"$1\"", "sh",
                     dir / "out", std::filesystem::read_symlink("/proc/self/exe").string()}));
    std::string listing = ReadFile(dir / "out");
    std::size_t line = listing.find("CORVENALCOMPONENT");
    ASSERT_NE(line, std::string::npos) << listing;
    std::istringstream fields(listing.substr(line));
    // From the name on, readelf prints type, address and offset, with the offset in hexadecimal.
    std::string name, type, address, offset;
    fields >> name >> type >> address >> offset;
    std::ifstream in("/proc/self/exe", std::ios::binary);
    uint64_t found = 0;
    uint32_t size = 0;
    ASSERT_TRUE(FindMachSection(in, "__TEXT", "CORVENALCOMPONENT", found, size));
    EXPECT_EQ(found, std::stoull(offset, nullptr, 16));
    // The size counts the literal's closing zero, which the text reader drops.
    EXPECT_EQ(size, sizeof(k_ownSection));
}

TEST(ElfSection, KindsFlagsAndTruncation)
{
    // Two decoys come first: a longer name that a prefix match would accept, and a writable
    // section that a __TEXT lookup must pass over.
    auto sections = [](const std::string& content) {
        return std::vector<std::tuple<std::string, uint64_t, std::string>>{
            {"CORVENALCOMPONENTX", SHF_ALLOC, "longer name"},
            {"CORVENALCOMPONENT", SHF_ALLOC | SHF_WRITE, "writable"},
            {"CORVENALCOMPONENT", SHF_ALLOC, content},
        };
    };
    for (bool wide : {false, true}) {
        for (bool big : {false, true}) {
            std::string image = ElfImage(wide, big, sections(k_text + std::string(4, '\0')));
            Result r = Read(image);
            EXPECT_TRUE(r.ok) << wide << big << r.err;
            EXPECT_EQ(r.text, k_text);
            // A writable section answers to __DATA, a read-only one to __TEXT, and __LINKEDIT
            // matches neither.
            EXPECT_EQ(Read(image, "__DATA").text, "writable");
            EXPECT_EQ(Read(image, "__LINKEDIT").err,
                      "Couldn't find requested segment/section __LINKEDIT/CORVENALCOMPONENT\n");
            // The section headers end the file, with the name table's header last, so a cut at any
            // length damages the table and has to fail with one line of error text.
            for (std::size_t n = 0; n < image.size(); ++n) {
                Result cut = Read(image.substr(0, n));
                EXPECT_FALSE(cut.ok) << n;
                EXPECT_EQ(std::count(cut.err.begin(), cut.err.end(), '\n'), 1) << n;
            }
        }
    }
    // Only in the writable segment: not taken for __TEXT.
    Result wrong = Read(ElfImage(true, false, {{"CORVENALCOMPONENT", SHF_ALLOC | SHF_WRITE, "x"}}));
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.err, "Couldn't find requested segment/section __TEXT/CORVENALCOMPONENT\n");
}
