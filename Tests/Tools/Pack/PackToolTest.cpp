// The packing tool: archives it makes read back through the engine, the
// independent Python reader and its own extract; unsafe names are refused.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "Corvenal/Kalvo/FileInterface.h"
#include "Corvenal/Kalvo/OpenArchive.h"
#include "Corvenal/Kalvo/SFile.h"
#include "Corvenal/Kalvo/Write.h"
#include "Source/Packages/Kalvo/KalvoTestUtil.h"
#include "Support/RunProgram.h"

namespace fs = std::filesystem;
using KalvoTest::TempDir;
using namespace Corvenal::Kalvo;

namespace {

// The exit code travels as text behind the tool's output, because one command string has to return
// both. PackOutput takes the two apart again.
struct PackRun {
    int status;
    std::string output; // standard output and error
};

// The arguments are pasted into a shell command, so callers put quotes around paths themselves.
// Use this where the messages matter and Pack where the exit code is enough.
PackRun PackOutput(std::string const& args)
{
    // The semicolon runs echo whatever the tool returned, and "$?" must be read by the very next
    // command or it would give another status. The redirect covers the tool alone.
    std::string const out = KalvoTest::RunCommand(std::string("'") + KALVO_PACK + "' " + args + " 2>&1; echo \"=$?\"");
    // Searching from the end finds the shell's mark even when the tool printed a '=' of its own.
    // With "=2\n" at the end, atoi stops at the newline and gives 2, and the output is what
    // precedes the mark.
    size_t const mark = out.rfind('=');
    return {std::atoi(out.c_str() + mark + 1), out.substr(0, mark)};
}

// An archive made by the engine: name -> contents; corrupt names get a wrong MD5.
void MakeArchive(std::string const& path, std::vector<std::pair<std::string, std::string>> const& files,
                 std::vector<std::string> const& corrupt = {})
{
    // ASSERT macros return from the function they stand in and need it to be void. A failure here
    // leaves only this helper: the calling test is marked failed but runs on.
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr));
    SFileSetChecksumFlags(archive, 5);
    for (auto const& [name, data] : files) {
        HSFILERecord* file = nullptr;
        ASSERT_TRUE(SFileCreateFile(archive, name.c_str(), static_cast<unsigned>(data.size()), k_blockCompressed, &file))
            << name;
        // The index is taken while the file is open, since the handle cannot be used after
        // SFileCloseFile and SetMD5 needs it later.
        uint32_t const block = file->Get()->blockIndex;
        ASSERT_TRUE(SFileWriteFile(file, data.data(), static_cast<unsigned>(data.size())));
        ASSERT_TRUE(SFileCloseFile(file));
        if (std::find(corrupt.begin(), corrupt.end(), name) != corrupt.end()) {
            // This pointer ends with the block, so it is gone before SFileCloseArchive gets the
            // handle.
            ArchivePtrLocked rec(archive);
            // The stored digest becomes 01 followed by fifteen zero bytes. The contents stay as
            // written, so only the comparison with the MD5 can fail.
            Corvenal::Util::Digest<16> wrong{};
            wrong.m_data[0] = 1;
            rec->SetMD5(block, wrong);
        }
    }
    ASSERT_TRUE(SFileCloseArchive(archive));
}

// The list goes to the program without a shell, so paths need no quotes here. It is taken by value
// because the program's own path is put in front.
int Pack(std::vector<std::string> args)
{
    args.insert(args.begin(), KALVO_PACK);
    return TestSupport::RunProgram(args);
}

// Without a redirect this holds standard output alone, and the exit code is not seen.
std::string Output(std::string const& args)
{
    return KalvoTest::RunCommand(std::string("'") + KALVO_PACK + "' " + args);
}

// Every file below a folder, by relative name, with its bytes.
std::map<std::string, std::vector<uint8_t>> Tree(fs::path const& folder)
{
    // The map sorts by name, so two trees compare equal whatever order the folders are walked in.
    // Names use forward slashes, and empty folders leave no entry.
    std::map<std::string, std::vector<uint8_t>> out;
    for (auto const& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file())
            out[fs::relative(e.path(), folder).generic_string()] = KalvoTest::ReadAll(e.path());
    return out;
}

} // namespace

TEST(PackToolTest, ArchiveMadeAtBuildTimeListsAndExtracts)
{
    std::string const listed = Output(std::string("list '") + PACK_FIXTURE_ARCHIVE + "'");
    // Name order without regard to case.
    EXPECT_EQ(listed, "docs\\data.bin\ndocs\\notes\\one.txt\ndocs\\text.txt\nempty.txt\nREADME.txt\n");
    TempDir dir;
    // Nothing here makes the "out" folder; extract has to create it.
    ASSERT_EQ(Pack({"extract", PACK_FIXTURE_ARCHIVE, dir.File("out")}), 0);
    EXPECT_EQ(Tree(dir.File("out")), Tree(PACK_FIXTURE_FOLDER));
}

TEST(PackToolTest, OptionsGiveArchivesThatReadBack)
{
    // The empty list tests the defaults. Encryption runs both with the default compression and
    // with none, and chunked MD5s run with chunks equal to the sector size and smaller than it.
    std::vector<std::vector<std::string>> const variants = {
        {},
        {"--version", "3", "--md5-chunk", "4096", "--sector-size", "4096"},
        {"--compress", "bzip2,zlib", "--sector-size", "4096", "--attributes", "crc"},
        {"--compress", "none", "--attributes", "none"},
        {"--encrypt", "--sector-size", "4096"},
        {"--encrypt", "--compress", "none", "--version", "3", "--md5-chunk", "1024", "--sector-size", "4096"},
        {"--md5-chunk", "512", "--sector-size", "512", "--compress", "zlib,bzip2"},
        {"--compress", "lzma", "--attributes", "crc,md5,time"},
    };
    auto const source = Tree(PACK_FIXTURE_FOLDER);
    for (auto const& options : variants) {
        // This text labels failures and is also searched below to tell whether the archive has
        // MD5s.
        std::string joined;
        for (auto const& o : options)
            joined += o + " ";
        SCOPED_TRACE(joined);
        TempDir dir;
        std::string const archive = dir.File("a.klv");
        std::vector<std::string> args{"create"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(archive);
        args.push_back(PACK_FIXTURE_FOLDER);
        ASSERT_EQ(Pack(args), 0);
        // Leaving out --attributes counts as having MD5s; "crc" and "none" do not, "crc,md5,time"
        // does. The text "--md5-chunk" contains "md5" too, but in this list it stands only in sets
        // without --attributes, where the first half has already decided.
        bool const md5 = joined.find("attributes") == std::string::npos || joined.find("md5") != std::string::npos;
        // Without MD5s the files come out unchecked, which is exit 2 unless accepted.
        ASSERT_EQ(Pack({"extract", archive, dir.File("out")}), md5 ? 0 : 2);
        // The bytes are compared after exit 2 as well, because unchecked files are still written
        // in full.
        EXPECT_EQ(Tree(dir.File("out")), source);
        if (!md5) {
            EXPECT_EQ(Pack({"extract", "--no-verify", archive, dir.File("out2")}), 0);
            EXPECT_EQ(Tree(dir.File("out2")), source);
        }
        std::string const read = KalvoTest::RunCommand(std::string("python3 '") + KALVO_FIXTURE_READER + "' '" +
                                                       KALVO_CONSTANTS_HEADER + "' read '" + archive + "'");
        // With exceptions off, text that is no JSON gives a discarded value, so a failing reader
        // ends in the assertion below and not in a throw.
        auto const json = nlohmann::json::parse(read, nullptr, false);
        ASSERT_TRUE(json.is_object());
        EXPECT_EQ(json["files"].size(), source.size());
        // The test holds in both directions: a missing MD5 fails where one is expected, and a
        // present one fails where none was asked for.
        for (auto const& [name, entry] : json["files"].items())
            EXPECT_EQ(entry["md5Attribute"].is_string(), md5) << name;
    }
}

// Here exit 2 stands for a command line that is refused, and exit 1 for work that could not be
// done or not done completely.
TEST(PackToolTest, BadArgumentsAndUnsafeNames)
{
    TempDir dir;
    EXPECT_EQ(Pack({}), 2);
    // The source folder exists in these three calls, so a missing folder cannot be the reason for
    // the refusal.
    EXPECT_EQ(Pack({"create", "--version", "2", dir.File("a.klv"), dir.Path()}), 2);
    EXPECT_EQ(Pack({"create", "--compress", "gzip", dir.File("a.klv"), dir.Path()}), 2);
    // 512 and 4096 are accepted in the test above; 1000 is not a power of two.
    EXPECT_EQ(Pack({"create", "--sector-size", "1000", dir.File("a.klv"), dir.Path()}), 2);
    EXPECT_EQ(Pack({"list", dir.File("missing.klv")}), 1);

    // An archive whose names would leave the target folder.
    std::string const archivePath = dir.File("evil.klv");
    // The engine writes this archive directly, since no folder could supply such names to the
    // create command.
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileCreateArchive(archivePath.c_str(), 0, 0, &archive, nullptr));
    // The third name goes down one level and up two, so it ends one level above the target.
    // "ok.txt" comes after a bad name to show that extraction goes on past a refusal.
    for (char const* name : {"..\\escape.txt", "ok.txt", "sub\\..\\..\\up.txt", "C:\\drive.txt"}) {
        HSFILERecord* file = nullptr;
        ASSERT_TRUE(SFileCreateFile(archive, name, 2, 0, &file)) << name;
        ASSERT_TRUE(SFileWriteFile(file, "hi", 2));
        ASSERT_TRUE(SFileCloseFile(file));
    }
    ASSERT_TRUE(SFileCloseArchive(archive));
    // The target lies two levels down, so a name that climbs one level would land in "deep", still
    // inside the temporary folder where it can be looked for.
    fs::create_directories(dir.File("deep/out"));
    EXPECT_EQ(Pack({"extract", archivePath, dir.File("deep/out")}), 1);
    EXPECT_TRUE(fs::exists(dir.File("deep/out/ok.txt")));
    EXPECT_FALSE(fs::exists(dir.File("deep/escape.txt")));
    EXPECT_FALSE(fs::exists(dir.File("up.txt")));
    EXPECT_EQ(Tree(dir.File("deep")).size(), 1u);
}

// A file whose MD5 does not match never appears under its name, and what was
// there before stays; no temporary file is left behind.
TEST(PackToolTest, AFileFailingItsMD5CheckIsNotPutInPlace)
{
    TempDir dir;
    std::string const archive = dir.File("a.klv");
    MakeArchive(archive, {{"good.txt", "good bytes"}, {"sub\\bad.txt", "bad bytes"}}, {"sub\\bad.txt"});
    fs::create_directories(dir.File("out/sub"));
    // The stream is a temporary, so the file is flushed and closed before the tool runs. Its text
    // differs from the archived bytes, which tells a kept file from a replaced one.
    std::ofstream(dir.File("out/sub/bad.txt")) << "the old file";
    PackRun const r = PackOutput("extract '" + archive + "' '" + dir.File("out") + "'");
    EXPECT_EQ(r.status, 1) << r.output;
    // The message doubles the backslash of the name, and this literal doubles each of them once
    // more.
    EXPECT_NE(r.output.find("\"sub\\\\bad.txt\" failed: its bytes do not match the archive's MD5"), std::string::npos)
        << r.output;
    auto const tree = Tree(dir.File("out"));
    // A third entry would be a leftover temporary file.
    ASSERT_EQ(tree.size(), 2u);
    EXPECT_EQ(tree.at("good.txt"), std::vector<uint8_t>({'g', 'o', 'o', 'd', ' ', 'b', 'y', 't', 'e', 's'}));
    std::string const old = "the old file";
    EXPECT_EQ(tree.at("sub/bad.txt"), std::vector<uint8_t>(old.begin(), old.end()));
}

// Without a usable "(attributes)" nothing can be checked: the files come out
// with a warning and exit 2, or 0 with --no-verify.
TEST(PackToolTest, FilesWithoutAnMD5AreExtractedWithAWarning)
{
    TempDir dir;
    // The delimiter j is needed because "(attributes)" followed by a quote would end a plain raw
    // string. The \r\n stays as typed for the JSON parser to decode.
    KalvoTest::WriteArchive(dir, R"j({"version": 1, "listfile": "a.txt\r\n", "files": [
        {"name": "a.txt", "data": "alpha", "method": "zlib"},
        {"name": "(attributes)", "hex": "64000000040000"}]})j");
    std::string const archive = dir.File("fixture.klv");
    PackRun const r = PackOutput("extract '" + archive + "' '" + dir.File("out") + "'");
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find("warning: \"a.txt\" has no MD5"), std::string::npos) << r.output;
    EXPECT_EQ(Tree(dir.File("out")).at("a.txt"), std::vector<uint8_t>({'a', 'l', 'p', 'h', 'a'}));
    PackRun const accepted = PackOutput("extract --no-verify '" + archive + "' '" + dir.File("out2") + "'");
    EXPECT_EQ(accepted.status, 0) << accepted.output;
    // The option silences the warning as well as changing the exit code.
    EXPECT_EQ(accepted.output.find("warning"), std::string::npos) << accepted.output;
    // Only "a.txt" comes out; the archive's "(listfile)" and "(attributes)" are not written as
    // files.
    EXPECT_EQ(Tree(dir.File("out2")).size(), 1u);
}

// Both commands depend on the list of names, so they must report its absence and not pass the
// archive off as empty.
TEST(PackToolTest, AnArchiveWithoutListfileIsAnError)
{
    TempDir dir;
    KalvoTest::WriteArchive(dir, R"({"version": 1, "files": [{"name": "a.txt", "data": "alpha"}]})");
    std::string const archive = dir.File("fixture.klv");
    for (std::string const& args : {"list '" + archive + "'", "extract '" + archive + "' '" + dir.File("out") + "'"}) {
        PackRun const r = PackOutput(args);
        EXPECT_EQ(r.status, 1) << args;
        EXPECT_NE(r.output.find("has no \"(listfile)\""), std::string::npos) << r.output;
    }
    EXPECT_FALSE(fs::exists(dir.File("out/a.txt")));
}

// Messages give the reason and show names escaped and cut.
TEST(PackToolTest, MessagesSayWhyAndEscapeNames)
{
    TempDir dir;
    std::string const archive = dir.File("a.klv");
    // Linux file systems commonly allow 255 bytes in a file name, so this entry can be stored in
    // the archive but not created on disk.
    std::string const longName(5000, 'n');
    MakeArchive(archive, {{"bell\x07\x1b[31m.txt", "x"}, {longName, "y"}, {"fine.txt", "z"}});
    // A file where a folder is needed.
    std::ofstream(dir.File("blocked")) << "a file";
    PackRun const r = PackOutput("extract '" + archive + "' '" + dir.File("out") + "'");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("File name too long"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("nnn... ("), std::string::npos) << r.output.substr(0, 400); // cut, with its length
    // The shown part must stay under 300 characters in every message, so no message may repeat the
    // whole name.
    EXPECT_EQ(r.output.find(std::string(300, 'n')), std::string::npos);
    // A raw escape byte would let a file name send commands to the terminal.
    EXPECT_EQ(r.output.find('\x1b'), std::string::npos);
    EXPECT_TRUE(fs::exists(dir.File("out/fine.txt")));
    // Escaping is for messages alone; the file on disk keeps the name's real bytes.
    EXPECT_TRUE(fs::exists(dir.File("out/bell\x07\x1b[31m.txt")));
    // Listing creates no files, so the name that is too long does no harm here and the exit code
    // is 0.
    PackRun const list = PackOutput("list '" + archive + "'");
    EXPECT_EQ(list.status, 0);
    EXPECT_NE(list.output.find("bell\\x07\\x1b[31m.txt\n"), std::string::npos) << list.output;

    // This archive goes into the temporary folder itself, where "blocked" already exists as a
    // plain file.
    MakeArchive(dir.File("b.klv"), {{"blocked\\inner.txt", "x"}});
    PackRun const blocked = PackOutput("extract '" + dir.File("b.klv") + "' '" + dir.Path() + "'");
    EXPECT_EQ(blocked.status, 1);
    EXPECT_NE(blocked.output.find("cannot make the folder of \"blocked\\\\inner.txt\": Not a directory"),
              std::string::npos)
        << blocked.output;
}
