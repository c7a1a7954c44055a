// The packing tool: archives it makes read back through the engine, the
// independent Python reader and its own extract; unsafe names are refused.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Corvenal/Kalvo/FileInterface.h"
#include "Corvenal/Kalvo/OpenArchive.h"
#include "Corvenal/Kalvo/SFile.h"
#include "Corvenal/Kalvo/Write.h"
#include "Source/Packages/Kalvo/KalvoTestUtil.h"
#include "Support/RunProgram.h"

namespace fs = std::filesystem;
using KalvoTest::TempDir;

namespace {

int Pack(std::vector<std::string> args)
{
    args.insert(args.begin(), KALVO_PACK);
    return TestSupport::RunProgram(args);
}

std::string Output(std::string const& args)
{
    return KalvoTest::RunCommand(std::string("'") + KALVO_PACK + "' " + args);
}

// Every file below a folder, by relative name, with its bytes.
std::map<std::string, std::vector<uint8_t>> Tree(fs::path const& folder)
{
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
    ASSERT_EQ(Pack({"extract", PACK_FIXTURE_ARCHIVE, dir.File("out")}), 0);
    EXPECT_EQ(Tree(dir.File("out")), Tree(PACK_FIXTURE_FOLDER));
}

TEST(PackToolTest, OptionsGiveArchivesThatReadBack)
{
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
        ASSERT_EQ(Pack({"extract", archive, dir.File("out")}), 0);
        EXPECT_EQ(Tree(dir.File("out")), source);
        std::string const read = KalvoTest::RunCommand(std::string("python3 '") + KALVO_FIXTURE_READER + "' '" +
                                                       KALVO_CONSTANTS_HEADER + "' read '" + archive + "'");
        auto const json = nlohmann::json::parse(read, nullptr, false);
        ASSERT_TRUE(json.is_object());
        EXPECT_EQ(json["files"].size(), source.size());
        bool const md5 = joined.find("attributes") == std::string::npos || joined.find("md5") != std::string::npos;
        for (auto const& [name, entry] : json["files"].items())
            EXPECT_EQ(entry["md5Attribute"].is_string(), md5) << name;
    }
}

TEST(PackToolTest, BadArgumentsAndUnsafeNames)
{
    TempDir dir;
    EXPECT_EQ(Pack({}), 2);
    EXPECT_EQ(Pack({"create", "--version", "2", dir.File("a.klv"), dir.Path()}), 2);
    EXPECT_EQ(Pack({"create", "--compress", "gzip", dir.File("a.klv"), dir.Path()}), 2);
    EXPECT_EQ(Pack({"create", "--sector-size", "1000", dir.File("a.klv"), dir.Path()}), 2);
    EXPECT_EQ(Pack({"list", dir.File("missing.klv")}), 1);

    // An archive whose names would leave the target folder.
    std::string const archivePath = dir.File("evil.klv");
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileCreateArchive(archivePath.c_str(), 0, 0, &archive, nullptr));
    for (char const* name : {"..\\escape.txt", "ok.txt", "sub\\..\\..\\up.txt", "C:\\drive.txt"}) {
        HSFILERecord* file = nullptr;
        ASSERT_TRUE(SFileCreateFile(archive, name, 2, 0, &file)) << name;
        ASSERT_TRUE(SFileWriteFile(file, "hi", 2));
        ASSERT_TRUE(SFileCloseFile(file));
    }
    ASSERT_TRUE(SFileCloseArchive(archive));
    fs::create_directories(dir.File("deep/out"));
    EXPECT_EQ(Pack({"extract", archivePath, dir.File("deep/out")}), 1);
    EXPECT_TRUE(fs::exists(dir.File("deep/out/ok.txt")));
    EXPECT_FALSE(fs::exists(dir.File("deep/escape.txt")));
    EXPECT_FALSE(fs::exists(dir.File("up.txt")));
    EXPECT_EQ(Tree(dir.File("deep")).size(), 1u);
}
