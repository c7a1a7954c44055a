/*
 * Exercises partial files on a real disk: data, then a bitfield with one bit per chunk, then a
 * 24-byte trailer. The tests write through PartialFile, delete the object and inspect the raw
 * bytes, or prepare the bytes and open them. The opener that holds the ".lock" file beside the
 * data may write, and others are read-only until the lock is free. Forked children play the second
 * process and the holder that dies. With 40000 bytes and 16384-byte chunks, most tests work on
 * three chunks, the last one 7232 bytes long.
 */
#include "StreamingTestUtil.h"

#include "Corvenal/Filesystem.h"
#include "Corvenal/Streaming/PartialFile.h"

#include <gtest/gtest.h>

#include <atomic>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace F = Corvenal::File;
namespace St = Corvenal::Storage;
namespace Stk = System_File::Stacked;
using namespace StreamTest;

namespace {

// Copies the last 24 bytes of the file image, which must be at least that long. Copying avoids
// reading the header through a pointer that may be misaligned.
St::PART_FILE_MASTER_HEADER Trailer(const std::string& disk)
{
    St::PART_FILE_MASTER_HEADER h{};
    std::memcpy(&h, disk.data() + disk.size() - 24, 24);
    return h;
}

struct PartialFileTest : ::testing::Test {
    TestSupport::TempFolder tmp;
    // Built from tmp, so it must stay declared after it. The "sub" folder does not exist yet;
    // CreateShared has to cope with that.
    std::string path = tmp / "sub/data.bin";
};

TEST_F(PartialFileTest, NewFileLayoutAndTrailer)
{
    St::PartialFile* pf = St::PartialFile::CreateShared(path.c_str(), 40000, 9);
    ASSERT_NE(pf, nullptr);
    EXPECT_FALSE(pf->IsReadOnly());
    EXPECT_EQ(pf->ChunkCount(), 3);
    EXPECT_TRUE(std::filesystem::exists(path + ".lock"));
    std::string data = RandomBytes(16384, 3);
    EXPECT_FALSE(pf->Write(data.data(), 100, 16384)); // not chunk-aligned
    EXPECT_FALSE(pf->Write(data.data(), 16384, 100)); // short, and not at the end
    EXPECT_TRUE(pf->Write(data.data(), 16384, 16384));
    EXPECT_TRUE(pf->IsAvailable(16384, 16384));
    EXPECT_FALSE(pf->IsAvailable(0, 1));
    // The range runs from 10000 to 30000. Chunk 0 is missing, so only the bytes from 16384 on
    // count, 13616 of them; the gap at the start does not end the count.
    EXPECT_EQ(pf->AmountAvailable(10000, 20000), 30000 - 16384);
    delete pf;
    EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
    std::string disk = ReadAll(path);
    // 40000 data bytes, one bitfield byte for three chunks and the 24-byte trailer.
    ASSERT_EQ(disk.size(), 40025u);
    // The lowest bit stands for chunk 0, so chunk 1 alone gives 0x02.
    EXPECT_EQ(static_cast<unsigned char>(disk[40000]), 0x02);
    St::PART_FILE_MASTER_HEADER h = Trailer(disk);
    EXPECT_EQ(std::string(h.magic, 4), "ptv3");
    EXPECT_EQ(h.formatVersion, 3u);
    EXPECT_EQ(h.fileVersion, 9u);
    EXPECT_EQ(static_cast<long long>(h.dataSize), 40000);
    EXPECT_EQ(h.chunkSize, 16384u);
    EXPECT_EQ(disk.substr(16384, 16384), data);

    // The same version adopts the bitfield; another starts over.
    pf = St::PartialFile::CreateShared(path.c_str(), 40000, 9);
    ASSERT_NE(pf, nullptr);
    EXPECT_TRUE(pf->IsAvailable(1));
    delete pf;
    pf = St::PartialFile::CreateShared(path.c_str(), 40000, 10);
    ASSERT_NE(pf, nullptr);
    EXPECT_FALSE(pf->IsAvailable(1));
    delete pf;
    EXPECT_EQ(Trailer(ReadAll(path)).fileVersion, 10u);
}

TEST_F(PartialFileTest, PlainFileOfTheDataSizeIsComplete)
{
    std::filesystem::create_directories(tmp / "sub");
    std::string data = RandomBytes(40000, 4);
    WriteFile(path, data);
    // The file has no trailer; its size, equal to the data size, is what makes it count as
    // complete.
    St::PartialFile* pf = St::PartialFile::CreateShared(path.c_str(), 40000, 1);
    ASSERT_NE(pf, nullptr);
    EXPECT_TRUE(pf->IsCompleted());
    EXPECT_EQ(pf->GetTotalLocalSize(), 40000);
    std::string got(40000, '\0');
    EXPECT_TRUE(pf->Read(got.data(), 0, 40000));
    EXPECT_EQ(got, data);
    // The rebuilt field pads its byte with ones; only the three real bits count.
    EXPECT_TRUE(pf->Invalidate(0, 1));
    // The total is counted in whole chunks: two remain, giving 32768, although chunks 1 and 2 hold
    // only 23616 bytes. The complete file above reports 40000, not three full chunks.
    EXPECT_EQ(pf->GetTotalLocalSize(), 2 * 16384);
    EXPECT_FALSE(pf->Read(got.data(), 0, 10));
    delete pf;
    std::string disk = ReadAll(path);
    ASSERT_EQ(disk.size(), 40025u);
    // Only the bit of chunk 0 was cleared; the five padding bits keep their ones.
    EXPECT_EQ(static_cast<unsigned char>(disk[40000]), 0xFE);
}

TEST_F(PartialFileTest, UnalignedWritesCompleteChunksByTally)
{
    St::PartialFile* pf = St::PartialFile::CreateShared(path.c_str(), 40000, 1);
    ASSERT_NE(pf, nullptr);
    std::string data = RandomBytes(40000, 5);
    EXPECT_TRUE(pf->WriteUnaligned(data.data(), 0, 10000));
    EXPECT_FALSE(pf->IsAvailable(0));
    // 10000 + 6384 = 16384, which completes chunk 0.
    EXPECT_TRUE(pf->WriteUnaligned(data.data() + 10000, 10000, 6384));
    EXPECT_TRUE(pf->IsAvailable(0));
    // Across a boundary up to the short last chunk.
    EXPECT_TRUE(pf->WriteUnaligned(data.data() + 20000, 20000, 20000));
    EXPECT_FALSE(pf->IsAvailable(1));
    EXPECT_TRUE(pf->IsAvailable(2));
    // The missing front of chunk 1: 3616 + 12768 = 16384.
    EXPECT_TRUE(pf->WriteUnaligned(data.data() + 16384, 16384, 3616));
    EXPECT_TRUE(pf->IsAvailable(1));
    EXPECT_TRUE(pf->IsCompleted());
    // The range would end at 40001, one byte past the data.
    EXPECT_FALSE(pf->WriteUnaligned(data.data(), 39999, 2));
    delete pf;
    EXPECT_EQ(ReadAll(path).substr(0, 40000), data);
}

TEST_F(PartialFileTest, CompleteTailTable)
{
    // A 260-byte trailer of the caller's own sits before the data's end.
    struct Case {
        long long dataSize;
        std::vector<unsigned char> bits;
        long long tailBack; // tail start = data size - tailBack
        bool complete;
    };
    // Twenty chunks need three bitfield bytes, with chunks 16 to 19 in the low four bits of the
    // last. 0x0F is therefore complete and 0x07 lacks chunk 19. For three chunks both 0x07 and
    // 0xFF are complete, so padding bits are ignored.
    const Case cases[] = {
        {40000, {0x07}, 0, true},         {40000, {0x03}, 0, false},
        {40000, {0xFF}, 0, true},         {20 * 16384, {0xFF, 0xFF, 0x0F}, 0, true},
        {20 * 16384, {0xFF, 0xFF, 0x07}, 0, false}, {40000, {0x07}, 260, true},
        {40000, {0x05}, 260, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dataSize);
        std::string disk(static_cast<std::size_t>(c.dataSize), 'x');
        // The order must be data, bitfield, header, as in the files the engine leaves.
        disk.append(c.bits.begin(), c.bits.end());
        St::PART_FILE_MASTER_HEADER h{{'p', 't', 'v', '3'}, 3, 1, c.dataSize, 16384};
        disk.append(reinterpret_cast<const char*>(&h), 24);
        WriteFile(tmp / "tail.bin", disk);
        F::StreamRecord* rec = nullptr;
        ASSERT_TRUE(F::Open((tmp / "tail.bin").c_str(), F::k_modeRead, rec));
        // With tailBack 260 the tail start passed is 39740 instead of 40000, and the bitfield must
        // still be found.
        EXPECT_EQ(St::PartialFile::FileIsCompletePartialFile(rec, c.dataSize - c.tailBack,
                                                             static_cast<long long>(disk.size())),
                  c.complete);
        // Holds for the incomplete cases too: having a header says nothing about completeness.
        EXPECT_TRUE(St::PartialFile::FileHasPartHeader(rec));
        F::Close(rec);
    }
}

// A layer that fails writes as a full disk would, counting the tries.
std::atomic<int> s_fullDiskTries{0};
// The false return reports the failure, and the last error set before it tells the caller that the
// disk is full.
bool FullDisk(F::Filesystem*, Stk::FileParms*)
{
    ++s_fullDiskTries;
    F::SetLastError(F::k_errDiskFull);
    return false;
}

TEST_F(PartialFileTest, FullDiskStopsTheOpenAtOnce)
{
    F::Filesystem full{};
    F::Filesystem* top = Stk::GetStack();
    ASSERT_NE(top, nullptr);
    // Every operation first passes through to the next layer. The two overrides below must come
    // after this loop, which would otherwise overwrite them.
    for (int i = 0; i < Stk::k_operationCount; ++i)
        Stk::Slot(&full, i) = Stk::fs_passthrough;
    full.next = top;
    full.writep = FullDisk;
    full.seteof = FullDisk;
    F::SetLastErrorStack(nullptr);
    s_fullDiskTries = 0;
    EXPECT_EQ(St::PartialFile::CreateShared(&full, path.c_str(), 40000, 1), nullptr);
    EXPECT_LE(s_fullDiskTries, 2); // no retries of a write the disk refused
    EXPECT_TRUE(StackHasText("Insufficient disk space"));
    // A failed open must not leave its lock file behind.
    EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
}

TEST_F(PartialFileTest, SecondProcessIsReadOnlyUntilTheLockGoes)
{
    St::PartialFile* first = St::PartialFile::CreateShared(path.c_str(), 40000, 1);
    ASSERT_NE(first, nullptr);
    int toChild[2], toParent[2];
    // One pipe for each direction. The child reports single letters because a failed expectation
    // in its own process would not reach the parent's results.
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(toParent), 0);
    // Forked only after the parent has opened the file, so the child finds the lock already held.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The second process.
        St::PartialFile* second = St::PartialFile::CreateShared(path.c_str(), 40000, 1);
        // 'r' means the open succeeded read-only; a failed open also reports 'w'.
        char r = second && second->IsReadOnly() ? 'r' : 'w';
        std::string data(16384, 'z');
        if (second)
            second->Write(data.data(), 16384, 16384);
        // The flush leaves the file alone while the lock is held.
        if (second && (!second->Flush() || (static_cast<unsigned char>(ReadAll(path)[40000]) & 2)))
            r = 'x';
        write(toParent[1], &r, 1);
        char go;
        // Blocks until the parent has deleted its object, so the takeover below cannot run too
        // early.
        read(toChild[0], &go, 1);
        // The holder is gone: the next flush takes the lock over.
        char after = 'n';
        if (second && second->Flush() && !second->IsReadOnly() && (ReadAll(path)[40000] & 2))
            after = 'y';
        write(toParent[1], &after, 1);
        delete second;
        // Leaves without running the destructors of the parent's copied objects, such as the one
        // of the temporary folder.
        _exit(0);
    }
    char r = 0, after = 0;
    ASSERT_EQ(read(toParent[0], &r, 1), 1);
    EXPECT_EQ(r, 'r');
    // Must come before the "go" byte, since the child expects the lock to be free once it reads
    // it.
    delete first; // closes and deletes the lock file
    char go = 'g';
    write(toChild[1], &go, 1);
    ASSERT_EQ(read(toParent[0], &after, 1), 1);
    EXPECT_EQ(after, 'y');
    waitpid(child, nullptr, 0);
}

TEST_F(PartialFileTest, LockOfADeadHolderIsTakenOver)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        St::PartialFile* pf = St::PartialFile::CreateShared(path.c_str(), 40000, 1);
        _exit(pf ? 0 : 1); // dies holding it: the lock file stays
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Exit code 0 confirms that the child really opened the file; otherwise a leftover lock file
    // would prove nothing.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(std::filesystem::exists(path + ".lock"));
    // The lock died with its holder.
    St::PartialFile* pf = St::PartialFile::CreateShared(path.c_str(), 40000, 1);
    ASSERT_NE(pf, nullptr);
    // The lock file's existence alone does not make the file taken; it has to be held by a living
    // process.
    EXPECT_FALSE(pf->IsReadOnly());
    delete pf;
}

} // namespace

namespace {

TEST_F(PartialFileTest, SharedLocalityIsSeenByEveryOpener)
{
    // Has to precede both opens, so that both objects use the shared bits.
    St::InitializeLocalityMap(St::k_localityShared);
    St::PartialFile* writer = St::PartialFile::CreateShared(path.c_str(), 40000, 1);
    ASSERT_NE(writer, nullptr);
    St::PartialFile* reader = St::PartialFile::CreateShared(path.c_str(), 40000, 1);
    ASSERT_NE(reader, nullptr);
    EXPECT_TRUE(reader->IsReadOnly());
    std::string data(16384, 'k');
    ASSERT_TRUE(writer->Write(data.data(), 0, 16384));
    // The reader sees the chunk with no flush or reopening in between.
    EXPECT_TRUE(reader->IsAvailable(0));
    delete reader;
    delete writer;
    // Called only after both users of the map are deleted. The factory is cleared as well, since
    // both settings would otherwise carry over to later opens in this process.
    St::ShutdownLocalityMap();
    St::SetLocalityFactory(nullptr);
    // The last user removed the shared bits: a new opener reads the file's own.
    St::PartialFile* again = St::PartialFile::CreateShared(path.c_str(), 40000, 1);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->IsAvailable(0));
    EXPECT_FALSE(again->IsAvailable(1));
    delete again;
}

} // namespace

namespace {

// A partial file made in an open folder: whatever stood at its name or its
// lock's name and was not a plain file of ours is removed without being
// followed, and the file starts afresh there, even once the folder's path
// names another folder.
TEST_F(PartialFileTest, MadeInAnOpenFolderNeverFollowsWhatStandsThere)
{
    namespace fs = std::filesystem;
    std::string outside = tmp / "outside";
    fs::create_directories(outside);
    // The victim has exactly the data size, and a plain file of that size normally counts as
    // complete. Adopting it would therefore show up in IsCompleted below.
    TestSupport::WriteFile(outside + "/victim", std::string(40000, 'v'));
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas cannot capture and get the outside folder as an
        // argument. Each runs twice, for the data name and for the lock name.
        void (*place)(const std::string& at, const std::string& outside);
    } cases[] = {
        {"a link", [](const std::string& at, const std::string& o) { fs::create_symlink(o + "/victim", at); }},
        {"a FIFO", [](const std::string& at, const std::string&) { ASSERT_EQ(mkfifo(at.c_str(), 0666), 0); }},
        {"a second name", [](const std::string& at, const std::string& o) { fs::create_hard_link(o + "/victim", at); }},
        {"a file others may write",
         [](const std::string& at, const std::string&) {
             TestSupport::WriteFile(at, std::string(40000, 'w'));
             // Set explicitly because the umask may strip write bits when the file is created.
             chmod(at.c_str(), 0666);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string folder = tmp / "folder";
        fs::remove_all(folder);
        // The folder moved aside in the previous round must go, as the rename below fails onto a
        // folder that is not empty.
        fs::remove_all(folder + ".aside");
        fs::create_directories(folder);
        c.place(folder + "/data.bin", outside);
        c.place(folder + "/data.bin.lock", outside);
        // Opened before the rename, because from then on only the descriptor leads to the original
        // folder.
        int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        // The path now names a link to the outside folder; the descriptor
        // still holds the folder.
        fs::rename(folder, folder + ".aside");
        fs::create_directory_symlink(outside, folder);
        St::PartialFile* pf = St::PartialFile::CreateSharedAt(nullptr, fd, (folder + "/data.bin").c_str(), 40000, 1);
        // The caller's descriptor is closed while the object lives on, yet the lock file must
        // still be removed from the right folder later.
        close(fd);
        ASSERT_NE(pf, nullptr);
        EXPECT_FALSE(pf->IsReadOnly());
        EXPECT_FALSE(pf->IsCompleted()); // nothing that stood there counts
        std::string made = folder + ".aside/data.bin";
        struct stat st;
        // lstat does not follow links, so a link left at the name would fail the regular-file
        // check.
        ASSERT_EQ(lstat(made.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // A count of 1 shows a new file, not the hard link that shared the victim's data.
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_size, 40000 + 1 + 24);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(made + ".lock")));
        delete pf;
        EXPECT_FALSE(fs::exists(fs::symlink_status(made + ".lock"))); // removed in the folder it was made in
        EXPECT_EQ(TestSupport::ReadFile(outside + "/victim"), std::string(40000, 'v'));
        // The victim is still the only entry, so neither the data file nor its lock was created
        // through the link.
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
        // Removes the link itself and not the outside folder, freeing the name for the next round.
        fs::remove(folder);
    }
}

} // namespace
