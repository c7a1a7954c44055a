// The make-local request of a delta walks its patch chain: when the delta's
// own bytes are local, the base in the archive below is fetched as well.
#include "StreamingTestUtil.h"

#include "Source/Packages/Kalvo/KalvoTestUtil.h"
#include "Support/PatchWriter.h"

#include "Corvenal/Kalvo/Locality.h"
#include "Corvenal/Kalvo/Lookup.h"
#include "Corvenal/Kalvo/OpenArchive.h"
#include "Corvenal/Kalvo/SFile.h"
#include "Corvenal/Streaming/Streaming.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace S = Corvenal::Streaming;
using namespace StreamTest;
using namespace Corvenal::Kalvo;

namespace {

// Writes two lower-case digits for each byte, so 0x0A gives "0a". The loop variable is unsigned
// because a negative char would widen to an int with leading f digits.
std::string Hex(std::string const& bytes)
{
    std::string out;
    // Two digits and the terminator.
    char h[3];
    for (unsigned char c : bytes) {
        std::snprintf(h, sizeof h, "%02x", c);
        out += h;
    }
    return out;
}

// The range of the file's stored bytes in its archive file.
bool StoredRange(HSARCHIVE archive, char const* name, long long& position, long long& size)
{
    ARCHIVEREC* rec = nullptr;
    BLOCKENTRY entry{};
    HSARCHIVE found = nullptr;
    if (!SFileGetFileDetails(archive, name, {}, 0, &found, rec, entry))
        return false;
    // The details are already copied into entry, so the reference to the archive record can be
    // given back at once.
    RemoveInternalArchiveRef(rec);
    long long start = 0;
    SFileGetArchiveStartingLocation(archive, &start);
    // The entry's position counts from the start of the archive, while IsLocal takes offsets in
    // the file, so the archive's own start is added.
    position = start + static_cast<long long>(entry.position);
    size = static_cast<long long>(entry.storedSize);
    return size > 0;
}

} // namespace

// Builds a base archive and a delta archive over it, streams both, and asks for the file by name.
// Before the request the base's bytes must not be local; afterwards both stored ranges must be.
TEST(DeltaCompletion, MakingADeltaLocalFetchesItsBaseToo)
{
    if (!TestSupport::HaveNginx())
        GTEST_SKIP() << "nginx is not installed";
    TestSupport::TempFolder tmp;
    for (const char* sub : {"www", "work", "nginx", "src"})
        std::filesystem::create_directories(tmp / sub);
    std::string const base = RandomBytes(60000, 3);
    // Every 1000th byte differs, at offsets 0, 1000 and so on up to 59000, which makes 60 changed
    // bytes in 60000.
    std::string changed = base;
    for (size_t i = 0; i < changed.size(); i += 1000)
        changed[i] = static_cast<char>(changed[i] ^ 0x33);
    PatchWriter::Bytes const from(base.begin(), base.end()), to(changed.begin(), changed.end());
    PatchWriter::Bytes const patch = PatchWriter::V2Patch("COPY", from, to, to);
    char const* const name = "Data\\file.bin";

    // The base below in plain sectors, the delta above it; both streamed in
    // blocks of 4096 from nginx.
    std::vector<FileSpec> files;
    // The loop below makes the base first as a0.klv and the delta second as a1.klv, so files[0] is
    // the base and files[1] the delta from here on.
    std::string const work = tmp / "work";
    int index = 0;
    for (std::string const& file :
         {R"({"name":"Data\\file.bin","hex":")" + Hex(base) + R"("})",
          R"({"name":"Data\\file.bin","hex":")" + Hex(changed) + R"(","patch":")" +
              Hex(std::string(patch.begin(), patch.end())) + R"("})"}) {
        KalvoTest::TempDir dir;
        auto const bytes = KalvoTest::WriteArchive(dir, R"({"version":1,"attributes":13,"files":[)" + file + "]}");
        std::string const id = "a" + std::to_string(index++) + ".klv";
        std::string const source = tmp / ("src/" + id);
        WriteFile(source, std::string(bytes.begin(), bytes.end()));
        ASSERT_TRUE(MakeBlocks(source, tmp / ("www/" + id), 4096, 0));
        files.push_back({work + "/" + id, id, static_cast<long long>(bytes.size()), 4096, 0});
    }
    TestSupport::NginxServer server(tmp / "nginx", ServeFolder(tmp / "www"));
    ASSERT_TRUE(server.Running());
    std::string const manifest = tmp / "manifest.txt";
    WriteFile(manifest, Manifest({{"s", server.Url("/")}}, files));
    ASSERT_TRUE(S::InitializeStreaming(manifest.c_str(), work.c_str(), nullptr));

    HSARCHIVE lower = nullptr, upper = nullptr;
    // The second argument orders the archives: 1 for the base and 2 for the delta, which puts the
    // delta on top when the file is looked up by name.
    ASSERT_TRUE(SFileOpenArchive(files[0].identifier.c_str(), 1, 0, &lower));
    ASSERT_TRUE(SFileOpenArchive(files[1].identifier.c_str(), 2, 0, &upper));
    long long basePosition = 0, baseSize = 0, deltaPosition = 0, deltaSize = 0;
    ASSERT_TRUE(StoredRange(lower, name, basePosition, baseSize));
    ASSERT_TRUE(StoredRange(upper, name, deltaPosition, deltaSize));
    // A large base makes the next check meaningful, since a small one could have arrived along
    // with the tables read at the open.
    ASSERT_GT(baseSize, 50000);
    // Without this check the test could pass although the request never fetched the base.
    EXPECT_FALSE(S::IsLocal(files[0].identifier.c_str(), basePosition, baseSize));

    // Asynchronous: the delta's callback asks for the base once the delta is local.
    ASSERT_TRUE(SFileMakeFileLocal(name, false, nullptr, nullptr));
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // The base is requested last, so its arrival ends the wait. When the deadline passes the loop
    // just stops, and the expectations below report the failure.
    while (!S::IsLocal(files[0].identifier.c_str(), basePosition, baseSize) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(S::IsLocal(files[1].identifier.c_str(), deltaPosition, deltaSize));
    EXPECT_TRUE(S::IsLocal(files[0].identifier.c_str(), basePosition, baseSize));

    // Closed in the reverse order of opening, and both before streaming shuts down.
    SFileCloseArchive(upper);
    SFileCloseArchive(lower);
    S::ShutdownStreaming();
}
