// Small archives whose entries claim sizes up to 2^32 - 1: single-unit and
// sectored files, the listfile, the attributes, loads and delta patch infos.
// Each is opened, enumerated, loaded and read in pieces in a child process
// with its address space capped; every claim must fail cleanly and quickly.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Corvenal/Kalvo/Enumerator.h"
#include "Corvenal/Kalvo/FileInterface.h"
#include "Corvenal/Kalvo/Listfile.h"
#include "Corvenal/Kalvo/OpenArchive.h"
#include "Corvenal/Kalvo/SFile.h"
#include "KalvoTestUtil.h"
#include "Support/PatchWriter.h"
#include "Support/Sanitizers.h"

#include <zlib.h>

using namespace Corvenal::Kalvo;
using PatchWriter::Bytes;

namespace {

constexpr uint64_t k_mib = 1ull << 20;
// Kept as text because it is spliced into the JSON layouts; it is 2^32 - 1, the largest size a
// 32-bit field can claim.
constexpr char const* k_huge = "4294967295";

using PatchWriter::Difference;
using PatchWriter::Hex;

// One archive with a false claim. When base is not empty it is opened too, at a lower priority,
// and the names are then asked for without giving an archive.
struct Case {
    char const* what;
    std::string layout;            // the claiming archive
    std::string base;              // a lower-priority archive, for deltas
    uint32_t orDeltaSize = 0;      // OR-ed into the first file's patch-info delta size
    std::vector<std::string> names; // what is loaded and read
};

// Puts file entries into a complete layout. The text in more goes between other members and so
// must end with a comma; passing it replaces the default sector shift of 3. Layouts that bring
// their own "(listfile)" entry pass false for listfile.
std::string Layout(std::string const& files, bool listfile = true, std::string const& more = R"("sectorShift": 3,)")
{
    return std::string(R"({"version": 1, "attributes": 5,)") + more +
           (listfile ? R"("listfile": true,)" : "") + R"("files": [)" + files + "]}";
}

// Each layout holds a little real data and one size that does not fit it. The patch is built
// properly from v0 to v1, so in the delta cases the altered size is the only thing wrong.
std::vector<Case> Cases()
{
    std::string const text200(200, 'x');
    std::string const filler = R"({"name": "a.txt", "data": "small"})";
    Bytes const v0 = PatchWriter::RandomBytes(20000, 7);
    Bytes v1 = v0;
    // Changes 20 of the 20000 bytes, from 100 to 19043 in steps of 997, so the two versions differ
    // in scattered places.
    for (size_t i = 100; i < v1.size(); i += 997)
        v1[i] ^= 0x5A;
    Bytes const patch = PatchWriter::V2Patch("BSDP", v0, v1, Difference(v0, v1));
    std::string const base = Layout(R"({"name": "d.bin", "method": "zlib", "hex": ")" + Hex(v0) + "\"}");
    // The text in more is added to the file's own entry, which is how one case claims a result
    // size of 2^32 - 1. The other delta case leaves the layout as it is and changes the written
    // bytes through orDeltaSize.
    auto delta = [&](std::string const& more) {
        return Layout(R"({"name": "d.bin", "hex": ")" + Hex(v1) + R"(", "patch": ")" + Hex(patch) + "\"" + more + "}");
    };
    // A single unit made from 200 real bytes whose entry claims 2^32 - 1, with the small honest
    // file in front of it.
    auto unit = [&](char const* method) {
        return Layout(filler + R"(, {"name": "big.bin", "singleUnit": true, "method": ")" + method +
                      R"(", "data": ")" + text200 + R"(", "fileSize": )" + k_huge + "}");
    };
    // The raw strings that contain "(listfile)" or "(attributes)" need the delimiter j, because
    // the characters )" inside them would end a plain raw string. Sector shift 20 gives sectors of
    // 512 << 20 bytes, which is 512 MiB.
    return {
        {"zlib single unit", unit("zlib"), "", 0, {"big.bin"}},
        {"bzip2 single unit", unit("bzip2"), "", 0, {"big.bin"}},
        {"lzma single unit", unit("lzma"), "", 0, {"big.bin"}},
        {"pkware single unit", unit("pkware"), "", 0, {"big.bin"}},
        {"sectored zlib file",
         Layout(filler + R"(, {"name": "big.bin", "method": "zlib", "data": ")" + text200 + R"(", "fileSize": )" +
                k_huge + "}"),
         "", 0, {"big.bin"}},
        {"plain file whose stored size claims the same",
         Layout(filler + R"(, {"name": "big.bin", "data": ")" + text200 + R"(", "fileSize": )" + k_huge +
                R"(, "storedSize": )" + k_huge + "}"),
         "", 0, {"big.bin"}},
        {"enciphered plain file in sectors of 512 MiB",
         Layout(filler + R"(, {"name": "big.bin", "encrypt": true, "data": ")" + text200 + R"(", "fileSize": )" +
                    k_huge + "}",
                true, R"("sectorShift": 20,)"),
         "", 0, {"big.bin", "a.txt"}},
        {"listfile of a claimed GiB",
         Layout(filler + R"j(, {"name": "(listfile)", "method": "zlib", "singleUnit": true, "data": "a.txt\r\n",
                "fileSize": 1073741000})j",
                false),
         "", 0, {"(listfile)", "a.txt"}},
        {"sectored listfile", Layout(filler + R"j(, {"name": "(listfile)", "method": "zlib", "data": "a.txt\r\n",
                                        "fileSize": 1073741000})j",
                                     false),
         "", 0, {"(listfile)"}},
        {"attributes", Layout(filler + R"j(, {"name": "(attributes)", "method": "zlib", "singleUnit": true,
                                 "data": "12345678", "fileSize": )j" + std::string(k_huge) + "}"),
         "", 0, {"(attributes)", "a.txt"}},
        {"delta result size", delta(std::string(R"(, "fileSize": )") + k_huge), base, 0, {"d.bin"}},
        {"delta size with bit 31", delta(""), base, 0x80000000u, {"d.bin"}},
    };
}

// Writes the layout's archive to a file and opens it. The handle starts out null and the result of
// the open is not looked at, so callers test the handle.
HSARCHIVE OpenAt(KalvoTest::TempDir const& dir, std::string const& layout, char const* file, int priority,
                 uint32_t orDeltaSize = 0)
{
    auto bytes = KalvoTest::WriteArchive(dir, layout);
    // The changed field takes bytes 52 to 55, so the archive must be longer than 56 bytes. The bit
    // is set after writing because the layout has no entry for it.
    if (orDeltaSize && bytes.size() > 44 + 12) {
        uint32_t size = 0; // the first file's patch info follows the 44-byte header
        std::memcpy(&size, bytes.data() + 44 + 8, 4);
        size |= orDeltaSize;
        std::memcpy(bytes.data() + 44 + 8, &size, 4);
    }
    std::string const path = dir.File(file);
    // The stream is a temporary, closed at the end of this statement, so the whole file is written
    // before it is opened below.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    HSARCHIVE archive = nullptr;
    SFileOpenArchive(path.c_str(), priority, 0x800, &archive);
    return archive;
}

// Loads and reads every named file; answers what succeeded that should not
// have, or "" when every claim failed.
std::string Exercise(HSARCHIVE archive, std::vector<std::string> const& names)
{
    std::string wrong;
    Enumerator* e = nullptr;
    // Skipped for the delta cases, which pass no archive. The names found are not kept; the walk
    // only has to end without harm, and 64 steps bound it.
    if (archive && SFileOpenArchiveEnumerator(archive, nullptr, 15, &e)) {
        char name[1024];
        for (int i = 0; i < 64 && SFileEnumerateArchive(e, name, sizeof name) == k_enumFile; ++i)
            ;
        SFileCloseArchiveEnumerator(e);
    }
    for (auto const& name : names) {
        // The honest small file must still read; every claimed size must not.
        bool const honest = name == "a.txt";
        void* data = nullptr;
        unsigned size = 0;
        // A mismatch counts in both directions: a claim that loads is wrong, and so is a.txt
        // failing to load.
        bool const loaded = SFileLoadFile(archive, name.c_str(), &data, &size, 1, 0);
        if (loaded)
            SFileUnloadFile(data);
        if (loaded != honest)
            wrong += " load " + name + (loaded ? " succeeded;" : " failed;");
        HSFILERecord* file = nullptr;
        // A claim may be refused here or only when it is read, so a failed open is not reported.
        if (!SFileOpenFileEx(archive, name.c_str(), 0, &file))
            continue;
        std::vector<char> piece(65536);
        uint64_t total = 0;
        unsigned got = 0;
        // Stops at a failed read, at a read of no bytes, or after 64 MiB, so a claimed 4 GiB
        // cannot keep the loop going.
        while (total < 64 * k_mib && SFileReadFile(file, piece.data(), static_cast<unsigned>(piece.size()), &got) &&
               got)
            total += got;
        // Even the real bytes stored under a false size must not come out.
        if (!honest && total > 0)
            wrong += " read " + name + " gave " + std::to_string(total) + " bytes;";
        SFileCloseFile(file);
    }
    return wrong;
}

// Returns a memory figure of the calling process in bytes, or 0 when the field is not found. The
// kernel writes lines such as "VmRSS: 2048 kB"; stoull skips the blanks and stops at the unit, and
// 2048 x 1024 gives 2097152. Pass the name with its colon, since it is matched at the start of the
// line.
uint64_t StatusField(char const* field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return std::stoull(line.substr(std::strlen(field))) * 1024;
    return 0;
}

} // namespace

// Forks once per case, so that a crash, a hang or a memory limit stays within one child. The child
// sends its findings through a pipe and the parent checks how it ended, then what it reported.
TEST(HostileSizes, ClaimedSizesNeverDriveMemoryAndFailCleanly)
{
    for (Case const& c : Cases()) {
        SCOPED_TRACE(c.what);
        KalvoTest::TempDir dir;
        int pipefd[2];
        ASSERT_EQ(pipe(pipefd), 0);
        pid_t const pid = fork();
        if (pid == 0) {
            close(pipefd[0]);
            // Room for the engine and the honest files; a claim that sized
            // an allocation would not fit. The sanitizers reserve their own
            // shadow, so under them the peak resident size is checked instead.
            uint64_t const start = StatusField("VmRSS:");
            if (!TestSupport::SanitizerOwnsFaultSignals()) {
                // The address space in use now plus 192 MiB, far less than a claim of 1 GiB or 4
                // GiB. It is set before any archive is opened, so opening falls under the limit
                // too.
                rlim_t const cap = StatusField("VmSize:") + 192 * k_mib;
                rlimit const limit{cap, cap};
                setrlimit(RLIMIT_AS, &limit);
            }
            std::string wrong;
            // An allocation that does not fit throws std::bad_alloc; catching it here turns it
            // into a line of the report instead of ending the child.
            try {
                std::vector<HSARCHIVE> archives;
                if (!c.base.empty())
                    archives.push_back(OpenAt(dir, c.base, "base.klv", 1));
                // Opened last and with the higher priority, so archives.back() is the one with the
                // claim.
                archives.push_back(OpenAt(dir, c.layout, "claims.klv", 2, c.orDeltaSize));
                wrong = archives.back() ? Exercise(c.base.empty() ? archives.back() : nullptr, c.names)
                                        : " the archive did not open;";
                for (HSARCHIVE a : archives)
                    if (a)
                        SFileCloseArchive(a);
            } catch (std::exception const& x) {
                wrong += std::string(" threw ") + x.what() + ";";
            }
            uint64_t const peak = StatusField("VmHWM:");
            // The peak is compared with the resident size noted at the start, with the same
            // allowance of 192 MiB as the address-space limit.
            if (peak > start + 192 * k_mib)
                wrong += " peak resident size grew by " + std::to_string((peak - start) / k_mib) + " MiB;";
            (void)!write(pipefd[1], wrong.data(), wrong.size());
            // _exit runs no destructors or exit handlers and flushes no stdio buffers, so the
            // child leaves its copies of the parent's objects and pending output alone. Status 0
            // means only that it got this far; failures are in the report.
            _exit(0);
        }
        // While the parent held the write end open, the read loop below would never see the end of
        // the pipe.
        close(pipefd[1]);
        // A generous deadline: a claim that is zero-filled or decoded ahead
        // takes far longer than the honest work.
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        int status = 0;
        pid_t done = 0;
        // WNOHANG returns 0 while the child is running, so this polls every 20 ms until the child
        // ends or the deadline passes.
        while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (done == 0) {
            kill(pid, SIGKILL);
            // Collects the killed child, so no zombie is left and status holds a value for the
            // check below.
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "did not finish within two minutes";
        }
        std::string report;
        char buf[4096];
        ssize_t n;
        // The pipe is emptied only after the child has ended, so a report has to fit into the
        // pipe's buffer. A longer one would block the child in write until the deadline.
        while ((n = read(pipefd[0], buf, sizeof buf)) > 0)
            report.append(buf, static_cast<size_t>(n));
        close(pipefd[0]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "child ended with " << (WIFSIGNALED(status) ? "signal " : "status ")
            << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
        EXPECT_EQ(report, "");
    }
}

TEST(HostileSizes, AttributesOfAnArchiveWithoutBlocks)
{
    // Every section flag set, but no block to describe.
    uint32_t const bytes[2] = {100, 0xF};
    Attributes out;
    // With 0 blocks each section is 0 bytes long, so these 8 bytes are complete even with the
    // flags set.
    EXPECT_TRUE(ParseAttributes(bytes, sizeof bytes, 0, out));
    EXPECT_EQ(out.flags, 0xFu);
    EXPECT_TRUE(out.crcs.empty() && out.times.empty() && out.md5s.empty() && out.delta.empty());
}

TEST(HostileSizes, LargeUnitsThatReallyDecodeReadBackWholeAndInPieces)
{
    // Units of a few MiB that compress far below a quarter of their size, so
    // their buffer grows several times while they decode.
    std::string const text = "growing buffers ";
    // The text is 16 bytes, so the plain size is 3,200,000 bytes.
    int const repeat = 200000;
    std::vector<char> want;
    for (int i = 0; i < repeat; ++i)
        want.insert(want.end(), text.begin(), text.end());
    // The RLE-zero and deflate unit is made here: its RLE stream is a
    // literal run of the text, then zeros, for a plain size of 3 MiB.
    std::vector<char> rlePlain(text.begin(), text.end());
    rlePlain.resize(3 << 20, 0);
    // The plain size in big-endian order: 0x00300000 is 3145728, the same as 3 << 20. The two must
    // change together.
    Bytes rle = {0x00, 0x30, 0x00, 0x00};
    // A set top bit marks a literal run and the rest is its length minus one, so 16 bytes give
    // 0x8F.
    rle.push_back(static_cast<unsigned char>(0x80 | (text.size() - 1)));
    rle.insert(rle.end(), text.begin(), text.end());
    for (size_t zeros = rlePlain.size() - text.size(); zeros > 0;) {
        size_t const n = std::min<size_t>(zeros, 130);
        // A clear top bit marks a run of zeros, coded as the length minus 3, so one byte covers 3
        // to 130 zeros. A last run of 1 or 2 would underflow into a literal code; here 3145712
        // zeros make 24197 full runs and a last one of 102. Check that remainder when changing the
        // sizes.
        rle.push_back(static_cast<unsigned char>(n - 3));
        zeros -= n;
    }
    uLongf packedSize = compressBound(static_cast<uLong>(rle.size()));
    // One byte more than the zlib stream, for the method byte 0x22 in front of it.
    Bytes unit(packedSize + 1);
    unit[0] = 0x22;
    ASSERT_EQ(compress2(unit.data() + 1, &packedSize, rle.data(), static_cast<uLong>(rle.size()), 9), Z_OK);
    // compress2 has replaced the bound in packedSize with the real length, so the unused tail is
    // cut off.
    unit.resize(packedSize + 1);
    // The unit is already packed, so the layout uses the method "plain" and states the unpacked
    // size itself.
    std::string const rleFile = R"({"name": "big.bin", "singleUnit": true, "method": "plain", "flags": 2164261376, "hex": ")" +
                                Hex(unit) + R"(", "fileSize": )" + std::to_string(rlePlain.size()) + "}";
    struct Unit {
        char const* what;
        std::string file;
        std::vector<char> const* want;
    };
    // The "repeat" entry has the writer multiply the text, which keeps the layout short for
    // 3,200,000 bytes of data.
    auto const made = [&](char const* method) {
        return std::string(R"({"name": "big.bin", "singleUnit": true, "method": ")") + method + R"(", "data": ")" +
               text + R"(", "repeat": )" + std::to_string(repeat) + "}";
    };
    for (Unit const& u : {Unit{"zlib", made("zlib"), &want}, Unit{"bzip2", made("bzip2"), &want},
                          Unit{"lzma", made("lzma"), &want}, Unit{"RLE-zero and zlib", rleFile, &rlePlain}}) {
        SCOPED_TRACE(u.what);
        std::vector<char> const& want = *u.want;
        KalvoTest::TempDir dir;
        HSARCHIVE archive = OpenAt(dir, Layout(u.file), "large.klv", 0);
        ASSERT_TRUE(archive);
        void* data = nullptr;
        unsigned size = 0;
        ASSERT_TRUE(SFileLoadFile(archive, "big.bin", &data, &size, 0, 0));
        EXPECT_TRUE(size == want.size() && std::memcmp(data, want.data(), size) == 0);
        SFileUnloadFile(data);

        HSFILERecord* file = nullptr;
        ASSERT_EQ(SFileOpenFileEx(archive, "big.bin", 0, &file), k_openedFromArchive);
        // Starts with the first byte in place and the file pointer at 1, so the 64 KiB pieces
        // begin at odd offsets and the result can still be compared with the whole.
        std::vector<char> got(1, want[0]);
        SFileSetFilePointer(file, 1, nullptr, 0);
        std::vector<char> piece(65536);
        unsigned n = 0;
        while (SFileReadFile(file, piece.data(), static_cast<unsigned>(piece.size()), &n) && n)
            got.insert(got.end(), piece.begin(), piece.begin() + n);
        EXPECT_TRUE(got == want);
        SFileCloseFile(file);
        SFileCloseArchive(archive);
    }
}
