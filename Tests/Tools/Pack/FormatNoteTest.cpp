// The worked example of doc/archive-format.md: the bytes in the note are the
// bytes the engine writes for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "Source/Packages/Kalvo/KalvoTestUtil.h"
#include "Support/RunProgram.h"

using KalvoTest::TempDir;

namespace {

// The bytes of the note's ```hex block, read from its xxd-style lines.
std::vector<uint8_t> ExampleBytes(std::string const& notePath)
{
    std::ifstream in(notePath);
    std::string line;
    bool inBlock = false;
    std::vector<uint8_t> bytes;
    std::regex const row(R"(^([0-9a-f]{8}): ((?:[0-9a-f]{2,4} ?)+)$)");
    while (std::getline(in, line)) {
        if (line == "```hex") {
            inBlock = true;
            continue;
        }
        if (inBlock && line == "```")
            break;
        if (!inBlock)
            continue;
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, row)) << line;
        if (m.empty())
            continue;
        EXPECT_EQ(std::stoul(m[1].str(), nullptr, 16), bytes.size()) << line;
        std::string hex;
        for (char c : m[2].str())
            if (c != ' ')
                hex += c;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

} // namespace

TEST(FormatNote, WorkedExampleIsWhatTheEngineWrites)
{
    std::vector<uint8_t> const expected = ExampleBytes(FORMAT_NOTE);
    ASSERT_EQ(expected.size(), 186u);

    TempDir dir;
    std::filesystem::create_directories(dir.File("src"));
    std::ofstream(dir.File("src/a.txt"), std::ios::binary) << "hi\n";
    ASSERT_EQ(TestSupport::RunProgram({KALVO_PACK, "create", "--version", "1", "--compress", "none",
                                       "--attributes", "crc", dir.File("t.klv"), dir.File("src")}),
              0);
    EXPECT_EQ(KalvoTest::ReadAll(dir.File("t.klv")), expected);
}
