// A process that stops anywhere in a change of an archive: killed at a chosen
// write (the write itself cut short), after a crash left a broken restore
// point, or with no room for the restore point. Every archive must open
// afterwards and hold either all of the old files or all of the new ones.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Corvenal/ErrorStack.h"
#include "Corvenal/File.h"
#include "Corvenal/Filesystem.h"
#include "Corvenal/Kalvo/DeleteCopy.h"
#include "Corvenal/Kalvo/FileInterface.h"
#include "Corvenal/Kalvo/Format.h"
#include "Corvenal/Kalvo/OpenArchive.h"
#include "Corvenal/Kalvo/SFile.h"
#include "Corvenal/Kalvo/Write.h"
#include "KalvoTestUtil.h"

using namespace Corvenal::Kalvo;
using KalvoTest::TempDir;
namespace fs = std::filesystem;
namespace S = System_File::Stacked;

namespace {

using Files = std::map<std::string, std::vector<uint8_t>>;

using KalvoTest::k_writeBackLayout;
using KalvoTest::Random;

std::vector<uint8_t> Bytes(std::string const& text, int repeat)
{
    std::vector<uint8_t> out;
    for (int i = 0; i < repeat; ++i)
        out.insert(out.end(), text.begin(), text.end());
    return out;
}

Files OldFiles()
{
    std::vector<uint8_t> two;
    for (int i = 0; i < 50; ++i)
        for (uint8_t b : {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99})
            two.push_back(b);
    return {{"keep\\one.txt", Bytes("the first file ", 300)}, {"two.bin", two}, {"three.txt", Bytes("third", 1)}};
}

// The change: two.bin replaced, three.txt deleted, two files added (one
// larger than a sector, so the change writes many times).
Files NewFiles()
{
    Files f = OldFiles();
    f["two.bin"] = Random(3000, 11);
    f.erase("three.txt");
    f["added.bin"] = Random(20000, 3);
    f["more\\text.txt"] = Bytes("new text ", 2000);
    return f;
}

// ---- a file-system layer that stops the process at the Nth write ----------

long g_killAt = 0; // 0: never
long g_writes = 0;

bool CountWrite(Corvenal::File::Filesystem* self, S::FileParms* p)
{
    if (++g_writes == g_killAt) {
        // Half of the last write reaches the disk, as when power goes.
        p->count /= 2;
        if (p->count > 0)
            S::fs_passthrough(self, p);
        kill(getpid(), SIGKILL);
    }
    return S::fs_passthrough(self, p);
}

bool CountSetEof(Corvenal::File::Filesystem* self, S::FileParms* p)
{
    if (++g_writes == g_killAt)
        kill(getpid(), SIGKILL);
    return S::fs_passthrough(self, p);
}

Corvenal::File::Filesystem MakeKillLayer(Corvenal::File::Filesystem* self)
{
    Corvenal::File::Filesystem t{};
    t.identity = self;
    S::Slot(&t, S::op_write) = CountWrite;
    S::Slot(&t, S::op_writep) = CountWrite;
    S::Slot(&t, S::op_seteof) = CountSetEof;
    return t;
}
Corvenal::File::Filesystem g_killLayer = MakeKillLayer(&g_killLayer);

bool AddFile(HSARCHIVE archive, char const* name, std::vector<uint8_t> const& data, uint32_t flags)
{
    HSFILERecord* file = nullptr;
    if (!SFileCreateFile(archive, name, static_cast<unsigned>(data.size()), flags, &file) || !file)
        return false;
    // In pieces, so that a kill can land inside a file as well.
    bool ok = true;
    for (size_t done = 0; ok && done < data.size(); done += 997)
        ok = SFileWriteFile(file, data.data() + done, static_cast<unsigned>(std::min<size_t>(997, data.size() - done)));
    return SFileCloseFile(file) && ok;
}

// Makes the change on an archive file; answers an exit status.
int Change(std::string const& path)
{
    HSARCHIVE archive = nullptr;
    if (!SFileOpenArchive(path.c_str(), 0, k_archiveWritable, &archive))
        return 1;
    Files const next = NewFiles();
    bool ok = SFileDeleteFile(archive, "two.bin", 0) == k_deletedFromArchive &&
              SFileDeleteFile(archive, "three.txt", 0) == k_deletedFromArchive;
    ok = ok && AddFile(archive, "two.bin", next.at("two.bin"), 0) &&
         AddFile(archive, "added.bin", next.at("added.bin"), k_blockCompressed) &&
         AddFile(archive, "more\\text.txt", next.at("more\\text.txt"), k_blockCompressed);
    ok = SFileCloseArchive(archive) && ok;
    return ok ? 0 : 2;
}

// Runs the change in a child stopped at its Nth write (0: not stopped).
// Answers the number of writes it made, or -1 when it was killed.
long ChangeInChild(std::string const& path, long killAt)
{
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return -2;
    pid_t const pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        g_killAt = killAt;
        g_writes = 0;
        S::Push(&g_killLayer);
        int const status = Change(path);
        long const writes = g_writes;
        (void)!write(pipefd[1], &writes, sizeof writes);
        _exit(status);
    }
    close(pipefd[1]);
    long writes = -1;
    if (read(pipefd[0], &writes, sizeof writes) != sizeof writes)
        writes = -1;
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        return -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? writes : -2;
}

std::optional<std::vector<uint8_t>> Load(HSARCHIVE archive, std::string const& name)
{
    void* data = nullptr;
    unsigned size = 0;
    if (!SFileLoadFile(archive, name.c_str(), &data, &size, 0, 0))
        return std::nullopt;
    std::vector<uint8_t> out(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    SFileUnloadFile(data);
    return out;
}

// "old", "new", or what went wrong.
std::string StateOf(std::string const& path)
{
    HSARCHIVE archive = nullptr;
    if (!SFileOpenArchive(path.c_str(), 0, k_archiveWritable | 0x800, &archive))
        return "does not open";
    Files const old = OldFiles(), next = NewFiles();
    std::string detail;
    auto matches = [archive, &detail](Files const& want, Files const& other) {
        for (auto const& [name, bytes] : want)
            if (Load(archive, name) != bytes) {
                detail += " " + name + (Load(archive, name) ? " differs;" : " missing;");
                return false;
            }
        for (auto const& [name, bytes] : other)
            if (!want.count(name) && Load(archive, name)) {
                detail += " " + name + " present;";
                return false;
            }
        return true;
    };
    std::string const state = matches(old, next) ? "old" : matches(next, old) ? "new" : "mixed:" + detail;
    SFileCloseArchive(archive);
    return state;
}

std::string RestorePoint(std::string const& path)
{
    return path + ".writeCacheBackup";
}

void WriteFile(std::string const& path, std::vector<uint8_t> const& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class WriteBackKill : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_original = KalvoTest::WriteArchive(m_dir, k_writeBackLayout);
        m_path = m_dir.File("fixture.klv");
        ASSERT_EQ(StateOf(m_path), "old");
        TempDir probe;
        std::string const copy = probe.File("a.klv");
        WriteFile(copy, m_original);
        m_writes = ChangeInChild(copy, 0);
        ASSERT_GT(m_writes, 10) << "the change should write many times";
        ASSERT_EQ(StateOf(copy), "new");
    }

    // At least 30 stopping points: the first and last writes and random
    // ones between.
    std::vector<long> StopPoints(unsigned seed) const
    {
        std::vector<long> points{1, 2, m_writes - 1, m_writes};
        std::mt19937 rng(seed);
        std::uniform_int_distribution<long> pick(1, m_writes);
        while (points.size() < 32)
            points.push_back(pick(rng));
        return points;
    }

    TempDir m_dir;
    std::string m_path;
    std::vector<uint8_t> m_original;
    long m_writes = 0;
};

} // namespace

TEST_F(WriteBackKill, AProcessKilledAtAnyWriteLeavesTheOldOrTheNewArchive)
{
    unsigned const seed = std::random_device{}();
    SCOPED_TRACE(testing::Message() << "seed " << seed << ", " << m_writes << " writes");
    int olds = 0, news = 0;
    for (long at : StopPoints(seed)) {
        SCOPED_TRACE(testing::Message() << "killed at write " << at);
        WriteFile(m_path, m_original);
        fs::remove(RestorePoint(m_path));
        EXPECT_EQ(ChangeInChild(m_path, at), -1);
        std::string const state = StateOf(m_path);
        EXPECT_TRUE(state == "old" || state == "new") << state;
        olds += state == "old";
        news += state == "new";
        EXPECT_FALSE(fs::exists(RestorePoint(m_path)));
    }
    // Stopped at the first write the change is undone.
    EXPECT_GT(olds, 0);
}

TEST_F(WriteBackKill, ABrokenLeftoverRestorePointIsMovedAsideAndTheNextChangeIsProtected)
{
    // What a process leaves that was killed while writing its restore point:
    // the 24-byte header is written last, so it is still zero.
    std::vector<uint8_t> broken(24 + 44 + 300, 0);
    std::copy(m_original.begin(), m_original.begin() + 44, broken.begin() + 24);
    std::string const aside = RestorePoint(m_path) + ".invalid";
    unsigned const seed = std::random_device{}();
    SCOPED_TRACE(testing::Message() << "seed " << seed << ", " << m_writes << " writes");
    for (long at : StopPoints(seed)) {
        SCOPED_TRACE(testing::Message() << "killed at write " << at);
        WriteFile(m_path, m_original);
        fs::remove(aside);
        WriteFile(RestorePoint(m_path), broken);
        EXPECT_EQ(ChangeInChild(m_path, at), -1);
        // Kept for a person to look at, out of the way of the next change.
        EXPECT_EQ(KalvoTest::ReadAll(aside), broken);
        std::string const state = StateOf(m_path);
        EXPECT_TRUE(state == "old" || state == "new") << state;
    }
}

TEST_F(WriteBackKill, ABrokenRestorePointThatAppearsAfterTheOpenIsMovedAsideToo)
{
    WriteFile(RestorePoint(m_path), std::vector<uint8_t>(68, 0));
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileOpenArchive(m_path.c_str(), 0, k_archiveWritable, &archive));
    fs::rename(RestorePoint(m_path) + ".invalid", RestorePoint(m_path));
    EXPECT_TRUE(AddFile(archive, "added.bin", Random(100, 1), 0));
    // The change made its own restore point: it starts with the archive start
    // and the header size, and saves the header with its magic.
    auto const point = KalvoTest::ReadAll(RestorePoint(m_path));
    ASSERT_GT(point.size(), 24u + 44u);
    uint32_t headerSize = 0, magic = 0;
    std::memcpy(&headerSize, point.data() + 8, 4);
    std::memcpy(&magic, point.data() + 24, 4);
    EXPECT_EQ(headerSize, 44u);
    EXPECT_EQ(magic, k_archiveMagic);
    EXPECT_EQ(KalvoTest::ReadAll(RestorePoint(m_path) + ".invalid"), std::vector<uint8_t>(68, 0));
    EXPECT_TRUE(SFileCloseArchive(archive));
    EXPECT_FALSE(fs::exists(RestorePoint(m_path)));
}

TEST_F(WriteBackKill, APendingRestorePointIsNeverReplaced)
{
    // Killed at its first write (the header magic): a valid restore point
    // that an open through a handle does not apply must stay, and the change
    // is refused before anything is written.
    ASSERT_EQ(ChangeInChild(m_path, 1), -1);
    auto bytes = KalvoTest::ReadAll(m_path);
    ASSERT_EQ(bytes.size(), m_original.size());
    EXPECT_TRUE(std::equal(bytes.begin() + 4, bytes.end(), m_original.begin() + 4));
    auto const point = KalvoTest::ReadAll(RestorePoint(m_path));
    ASSERT_FALSE(point.empty());
    WriteFile(m_path, m_original);
    HSFILERecord* file = nullptr;
    ASSERT_TRUE(System_Kalvo::OpenDiskFile(m_path.c_str(), 0x9 | k_openWrite, m_path.c_str(), nullptr, &file));
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileOpenArchive(file, m_path.c_str(), 0, k_archiveWritable, &archive));
    HSFILERecord* added = nullptr;
    EXPECT_FALSE(SFileCreateFile(archive, "x", 1, 0, &added));
    EXPECT_TRUE(SFileCloseArchive(archive));
    delete file;
    EXPECT_EQ(KalvoTest::ReadAll(m_path), m_original);
    EXPECT_EQ(KalvoTest::ReadAll(RestorePoint(m_path)), point);
}

TEST_F(WriteBackKill, NoRoomForTheRestorePointRefusesTheChangeAndLeavesTheArchive)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small volume needs root";
    // In a child with its own mount namespace, so the volume goes with it.
    pid_t const pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(77);
        TempDir volume;
        if (mount("kalvotest", volume.Path().c_str(), "tmpfs", 0, "size=256k") != 0)
            _exit(77);
        std::string const path = volume.File("fixture.klv");
        WriteFile(path, m_original);
        // Fill what is left of the volume.
        {
            std::ofstream fill(volume.File("filler"), std::ios::binary);
            std::vector<char> block(4096, 'f');
            while (fill.write(block.data(), static_cast<std::streamsize>(block.size())) && fill.flush())
                ;
        }
        int status = 0;
        HSARCHIVE archive = nullptr;
        if (!SFileOpenArchive(path.c_str(), 0, k_archiveWritable, &archive))
            status = 10;
        else {
            HSFILERecord* file = nullptr;
            if (SFileCreateFile(archive, "added.bin", 100, 0, &file)) {
                status = 11;
                SFileCloseFile(file);
            }
            bool reason = false;
            for (auto* e = Corvenal::File::GetLastErrorStack(); e; e = e->next)
                reason |= e->text && std::strstr(e->text, "restore point") && std::strstr(e->text, "No space");
            if (!status && !reason)
                status = 12;
            SFileCloseArchive(archive);
        }
        if (!status && KalvoTest::ReadAll(path) != m_original)
            status = 13;
        if (!status && fs::exists(RestorePoint(path)))
            status = 14;
        if (!status && StateOf(path) != "old")
            status = 15;
        // With room again the change goes through.
        fs::remove(volume.File("filler"));
        if (!status && (ChangeInChild(path, 0) < 0 || StateOf(path) != "new"))
            status = 16;
        umount(volume.Path().c_str());
        _exit(status);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 no open, 11 change allowed, 12 no reason given, 13 archive changed, "
                                         "14 restore point left, 15 archive lost, 16 no change with room";
}
