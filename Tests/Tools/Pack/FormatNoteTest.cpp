// The worked examples of doc/archive-format.md are the bytes the engine
// writes, its known-answer values are the engine's, and a reader written from
// the note alone reads what kalvo-pack writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "Corvenal/Kalvo/Encrypt.h"
#include "Corvenal/Kalvo/Tables.h"
#include "Source/Packages/Kalvo/KalvoTestUtil.h"
#include "Support/RunProgram.h"

using KalvoTest::TempDir;

namespace {

// The bytes of the note's ```hex block number `which`, read from its
// xxd-style lines.
std::vector<uint8_t> ExampleBytes(std::string const& notePath, int which)
{
    std::ifstream in(notePath);
    std::string line;
    bool inBlock = false;
    std::vector<uint8_t> bytes;
    // An eight-digit offset, a colon, then groups of two to four hex digits. A text column at the
    // end of the line would not match.
    std::regex const row(R"(^([0-9a-f]{8}): ((?:[0-9a-f]{2,4} ?)+)$)");
    while (std::getline(in, line)) {
        if (line == "```hex") {
            // Counts down one per hex block: with which = 1, the first block compares 1 with 0 and
            // is skipped, and the second compares 0 with 0 and is read.
            inBlock = which-- == 0;
            continue;
        }
        // Only the fence that closes the wanted block ends the search; those of other blocks are
        // passed over.
        if (inBlock && line == "```")
            break;
        if (!inBlock)
            continue;
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, row)) << line;
        // The expectation above records a failure but does not stop, so a bad row is skipped here
        // instead of being parsed.
        if (m.empty())
            continue;
        // The printed offset must equal the number of bytes read so far, which catches a row that
        // was dropped, repeated or cut short.
        EXPECT_EQ(std::stoul(m[1].str(), nullptr, 16), bytes.size()) << line;
        std::string hex;
        for (char c : m[2].str())
            if (c != ' ')
                hex += c;
        // The spaces are gone by now, so bytes are taken as digit pairs however the row was
        // grouped.
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::string Md5Hex(std::string const& bytes)
{
    auto const d = KalvoTest::Md5Of(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    std::string hex;
    // Two digits and the terminator snprintf writes.
    char two[3];
    for (uint8_t b : d.m_data) {
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

// What the reader written from the note alone makes of an archive: name -> MD5.
nlohmann::json NoteReader(std::string const& archive)
{
    // This goes through a command string, so the single quotes keep spaces in paths intact; a path
    // with a single quote in it would break it.
    std::string const out = KalvoTest::RunCommand(std::string("python3 '") + NOTE_READER + "' '" +
                                                  KALVO_CONSTANTS_HEADER + "' '" + archive + "'");
    // With exceptions off, output that is not JSON gives a discarded value, which compares unequal
    // to the expected object and fails the test without a throw.
    return nlohmann::json::parse(out, nullptr, false);
}

void WriteFile(std::string const& path, std::string const& bytes)
{
    // Names may contain folders, such as "src/sub/f1.bin", so the parents are made first.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Options go between the subcommand and the two paths. The arguments are passed as a vector, so no
// quoting is needed.
int Pack(std::vector<std::string> const& options, std::string const& archive, std::string const& folder)
{
    std::vector<std::string> args{KALVO_PACK, "create"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(archive);
    args.push_back(folder);
    return TestSupport::RunProgram(args);
}

// The command-line options and the source files, as name and content, behind one hex block of the
// note.
struct Example {
    std::vector<std::string> options;
    std::vector<std::pair<std::string, std::string>> files;
};

} // namespace

// Each example's bytes are what kalvo-pack writes, and the note's reader
// decodes them to the source files.
TEST(FormatNote, WorkedExamplesAreWhatTheEngineWrites)
{
    // The order must follow the note's hex blocks, since the index picks the block. In the second
    // example z.bin is 3 + 507 + 2 = 512 bytes and a 9-byte tail: one full sector and a short one.
    std::vector<Example> const examples = {
        {{"--version", "1", "--compress", "none", "--attributes", "crc"}, {{"a.txt", "hi\n"}}},
        {{"--version", "1", "--sector-size", "512", "--compress", "rle", "--attributes", "crc"},
         {{"empty.txt", ""}, {"z.bin", "KLV" + std::string(507, '\0') + "ab" + "tail of z"}}},
        {{"--version", "3", "--encrypt", "--compress", "none", "--attributes", "crc"}, {{"k.txt", "secret!\n"}}},
    };
    for (size_t i = 0; i < examples.size(); ++i) {
        SCOPED_TRACE("example " + std::to_string(i + 1));
        std::vector<uint8_t> const expected = ExampleBytes(FORMAT_NOTE, static_cast<int>(i));
        // A block the note lacks would come back empty, and comparing against it would only give a
        // confusing failure later.
        ASSERT_FALSE(expected.empty());
        TempDir dir;
        nlohmann::json want = nlohmann::json::object();
        for (auto const& [name, bytes] : examples[i].files) {
            WriteFile(dir.File("src/" + name), bytes);
            want[name] = Md5Hex(bytes);
        }
        ASSERT_EQ(Pack(examples[i].options, dir.File("t.klv"), dir.File("src")), 0);
        EXPECT_EQ(KalvoTest::ReadAll(dir.File("t.klv")), expected);
        // The reader gets the note's bytes, not the archive just packed, so its result does not
        // depend on kalvo-pack.
        std::ofstream(dir.File("note.klv"), std::ios::binary)
            .write(reinterpret_cast<char const*>(expected.data()), static_cast<std::streamsize>(expected.size()));
        EXPECT_EQ(NoteReader(dir.File("note.klv")), want);
    }
}

// The note's known answers are what the engine computes (the note's reader
// computes the same hashes on its own to read the examples).
TEST(FormatNote, KnownAnswersAreTheEngines)
{
    std::ifstream in(FORMAT_NOTE);
    // A table row with a name, four 32-bit values and one 64-bit value, in upper-case hex between
    // backquotes.
    std::regex const row(R"(^\| `([^`]+)` \| `([0-9A-F]{8})` \| `([0-9A-F]{8})` \| `([0-9A-F]{8})` \| `([0-9A-F]{8})` \| `([0-9A-F]{16})` \|$)");
    int rows = 0;
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, row))
            continue;
        ++rows;
        std::string const name = m[1].str();
        SCOPED_TRACE(name);
        // Kinds 0 to 3 match captures 2 to 5; capture 6 is the 64-bit hash checked after the loop.
        for (unsigned kind = 0; kind < 4; ++kind)
            EXPECT_EQ(System_KLVEncrypt::Hash(name.c_str(), static_cast<System_KLVEncrypt::HashType::HashKind>(kind)),
                      std::stoul(m[2 + kind].str(), nullptr, 16));
        EXPECT_EQ(HashEntryTable::CalculateHash(name.c_str()), std::stoull(m[6].str(), nullptr, 16));
    }
    // Without this count, a change to the table's layout would match no row and the test would
    // pass without checking anything.
    EXPECT_EQ(rows, 2);
    // The two calls differ only in the last argument. The second key is the first plus 0xD0, then
    // xor 8: 0x031CC643 becomes 0x031CC713, then 0x031CC71B.
    EXPECT_EQ(System_KLVEncrypt::FileKey("Sub\\k.txt", 0xD0, 8, 0x00010000), 0x031CC643u);
    EXPECT_EQ(System_KLVEncrypt::FileKey("Sub\\k.txt", 0xD0, 8, 0x00030000), 0x031CC71Bu);
}

// A reader written from the note alone reads every kind of archive kalvo-pack
// writes, empty files included.
TEST(FormatNote, TheNotesReaderReadsWhatKalvoPackWrites)
{
    TempDir dir;
    nlohmann::json want = nlohmann::json::object();
    // A fixed seed, so every run packs the same 30 files and a failure can be repeated. The order
    // of the draws below is part of that.
    uint32_t seed = 7;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        // The upper half is used because the low bits of such a generator repeat after short
        // periods.
        return seed >> 16;
    };
    // Sizes on both sides of the 512-byte sector and well beyond 4096; zero is listed twice to
    // make empty files more likely.
    size_t const sizes[] = {0, 0, 1, 3, 511, 512, 513, 5000, 70000};
    for (int i = 0; i < 30; ++i) {
        std::string bytes(sizes[next() % 9], '\0');
        // About a quarter of the bytes get a random value and the rest stay zero, which gives the
        // compressors runs to work on.
        for (auto& c : bytes)
            if (next() % 4 == 0)
                c = static_cast<char>(next());
        // Two files in three go into a subfolder: 0 gives "f0.bin", 1 gives "sub\f1.bin". The
        // expected key keeps the backslash, while the path on disk uses a slash.
        std::string const name = (i % 3 ? "sub\\" : "") + std::string("f") + std::to_string(i) + ".bin";
        std::string path = name;
        std::replace(path.begin(), path.end(), '\\', '/');
        WriteFile(dir.File("src/" + path), bytes);
        want[name] = Md5Hex(bytes);
    }
    std::vector<std::vector<std::string>> const variants = {
        {},
        {"--compress", "bzip2,zlib", "--sector-size", "4096"},
        {"--compress", "none"},
        {"--compress", "lzma", "--attributes", "crc,md5,time"},
        {"--compress", "rle", "--sector-size", "512", "--encrypt"},
        {"--compress", "zlib-best,rle", "--version", "3", "--sector-size", "512"},
        {"--encrypt", "--sector-size", "4096"},
        {"--encrypt", "--compress", "none", "--version", "3", "--md5-chunk", "1024", "--sector-size", "4096"},
        {"--version", "3", "--md5-chunk", "4096", "--sector-size", "4096"},
    };
    // Must stay a reference into variants: the archive name below takes its number from the
    // element's address.
    for (auto const& options : variants) {
        std::string joined;
        for (auto const& o : options)
            joined += o + " ";
        SCOPED_TRACE(joined);
        std::string const archive = dir.File("a" + std::to_string(&options - variants.data()) + ".klv");
        ASSERT_EQ(Pack(options, archive, dir.File("src")), 0);
        // All variants pack the same folder, so one expected map serves them all; options may
        // change the archive's bytes but not the contents read back.
        EXPECT_EQ(NoteReader(archive), want);
    }
}
