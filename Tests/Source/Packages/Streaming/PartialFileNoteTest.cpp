// The worked example of doc/streaming-files.md is the partial file the engine
// leaves.
#include "StreamingTestUtil.h"

#include "Corvenal/Streaming/PartialFile.h"
#include "Corvenal/Streaming/StorageInfo.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace St = Corvenal::Storage;

namespace {

// The bytes of the note's first ```hex block.
std::string NoteBytes()
{
    std::ifstream in(STREAMING_NOTE);
    // A row is an eight-digit offset, a colon and groups of hex digits. Only the second capture,
    // the digits, is used; the offset's value is not checked.
    std::regex const row(R"(^([0-9a-f]{8}): ((?:[0-9a-f]{2,4} ?)+)$)");
    std::string bytes;
    bool inBlock = false;
    for (std::string line; std::getline(in, line);) {
        if (line == "```hex") {
            inBlock = true;
            continue;
        }
        if (!inBlock)
            continue;
        if (line == "```")
            break;
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, row)) << line;
        std::string hex;
        for (char c : m[2].str())
            if (c != ' ')
                hex += c;
        // Two digits make one byte, so "6368" gives 0x63 0x68, or "ch".
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes += static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

} // namespace

TEST(StreamingNote, PartialFileExampleIsWhatTheEngineLeaves)
{
    TestSupport::TempFolder tmp;
    std::string const path = tmp / "data.bin";
    int const chunk = St::GetChunkSize();
    // The chunk size is process-wide, so it is put back right after the file is created. The 40
    // bytes form chunks of 16, 16 and 8.
    St::SetChunkSize(16);
    St::PartialFile* pf = St::PartialFile::CreateShared(path.c_str(), 40, 7);
    St::SetChunkSize(chunk);
    ASSERT_NE(pf, nullptr);
    std::string const data = "chunk one, 16 b.";
    // The text is exactly 16 bytes, filling the second chunk and leaving the others missing.
    ASSERT_TRUE(pf->Write(data.data(), 16, 16));
    // Deleting the object comes first, so the file is compared as it is left after closing.
    delete pf;
    EXPECT_EQ(StreamTest::ReadAll(path), NoteBytes());
}
