/*
 * Runs the file calls against real files in a temporary folder, together with the stack of
 * filesystem layers they pass through and the per-thread error record. A plain call enters at the
 * top layer, while a call that names a layer starts there and skips the ones above. Some tests
 * push a small layer that fails or watches a single operation, and pop it again. The fixture
 * clears the error record before each test and resets the layers after it, so that one test's
 * state does not reach the next.
 */
#include "Corvenal/ErrorStack.h"
#include "Corvenal/Filesystem.h"

#include "FileTestUtil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <vector>

using namespace Corvenal;
namespace S = System_File::Stacked;

namespace {

class FileApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.ok());
        File::SetLastError(0);
        File::SetLastErrorStack(nullptr);
    }
    void TearDown() override { S::Reset(); }
    std::string Make(const std::string& name, const std::string& data)
    {
        std::string p = dir / name;
        FileTest::WriteText(p, data);
        return p;
    }
    FileTest::TempDir dir;
};

bool FailGetFileInfo(File::Filesystem*, S::FileParms*) { return false; }
// The layer is handed its own address during its initialisation, which works because the address
// is fixed before the object has a value.
File::Filesystem g_infoFailer = FileTest::LayerWith(&g_infoFailer, S::op_getfileinfo, FailGetFileInfo);

} // namespace

TEST_F(FileApi, ExistsKinds)
{
    std::string f = Make("f", "x");
    EXPECT_EQ(File::Exists(dir.path().c_str()), 2);
    EXPECT_EQ(File::Exists(f.c_str()), 1);
    EXPECT_EQ(File::Exists((dir / "missing").c_str()), 0);
    EXPECT_EQ(File::Exists(static_cast<const char*>(nullptr)), 0);
    EXPECT_TRUE(File::IsFile(f.c_str()));
    EXPECT_FALSE(File::IsFile(dir.path().c_str()));
    EXPECT_TRUE(File::IsDirectory(dir.path().c_str()));
    EXPECT_EQ(File::Exists(static_cast<File::Filesystem*>(nullptr), f.c_str()), 0);
    EXPECT_EQ(File::Exists(S::Find(&S::s_basestack), f.c_str()), 1);
}

TEST_F(FileApi, ReadAndWriteCountForms)
{
    std::string f = Make("f", "abcd");
    File::StreamRecord* rec = nullptr;
    ASSERT_TRUE(File::Open(f.c_str(), 0x1003, rec));
    char buf[16];
    // This form demands the full count: 10 asked of 4 bytes fails. The pointer form below accepts
    // the short read and writes 4 back to count.
    EXPECT_FALSE(File::Read(rec, buf, 10));
    EXPECT_EQ(File::GetLastError(), 7);
    File::SetPos(rec, 0, 0);
    int count = 10;
    EXPECT_TRUE(File::Read(rec, buf, &count));
    EXPECT_EQ(count, 4);

    // The layer forms bypass layers above the one named.
    S::Push(&S::s_readonly_stack);
    File::Filesystem* base = S::Find(&S::s_basestack);
    count = 2;
    EXPECT_FALSE(File::Write(rec, "XY", 0LL, &count, 0));
    EXPECT_EQ(count, 2); // unchanged on failure
    EXPECT_TRUE(File::Write(base, rec, "XY", 0LL, &count));
    EXPECT_TRUE(File::Write(base, rec, "Z", 3LL, 1));
    count = 4;
    EXPECT_TRUE(File::Read(base, rec, buf, 0LL, &count));
    // abcd becomes XYcd by the write at 0 and XYcZ by the write at 3.
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(count)), "XYcZ");
    EXPECT_TRUE(File::Read(base, rec, buf, 2LL, 100)); // no count comparison
    EXPECT_FALSE(File::Read(static_cast<File::Filesystem*>(nullptr), rec, buf, 0LL, 1));
    EXPECT_TRUE(File::Flush(base, rec));
    EXPECT_TRUE(S::Pop(&S::s_readonly_stack));
    File::Close(rec);
}

TEST_F(FileApi, FileInfoOfFailingStream)
{
    std::string f = Make("f", "abc");
    File::StreamRecord* rec = nullptr;
    ASSERT_TRUE(File::Open(f.c_str(), 0x1001, rec));
    EXPECT_EQ(File::GetFileInfo(rec)->size, 3);
    // The stream was opened before this layer was pushed, yet its queries go through it: the
    // layers are looked up at the call, not fixed at open.
    S::Push(&g_infoFailer);
    const File::FileInfo* info = File::GetFileInfo(rec);
    // The pointer form reports failure through a record with size -1 and no name, not by a null
    // pointer; the other form returns false and leaves out as it was.
    EXPECT_EQ(info->size, -1);
    EXPECT_EQ(info->kind, 0);
    EXPECT_EQ(info->name, nullptr);
    File::FileInfo out{};
    out.size = 42;
    EXPECT_FALSE(File::GetFileInfo(rec, &out));
    EXPECT_EQ(out.size, 42);
    EXPECT_TRUE(S::Pop(&g_infoFailer));
    File::Close(rec);
}

TEST_F(FileApi, LoadFile)
{
    void* data = reinterpret_cast<void*>(1);
    unsigned size = 77;
    EXPECT_FALSE(System_File::LoadFile(Make("empty", "").c_str(), &data, &size, 0));
    EXPECT_EQ(size, 77u);

    ASSERT_TRUE(System_File::LoadFile(Make("five", "12345").c_str(), &data, &size, 0));
    EXPECT_EQ(size, 5u);
    // Six bytes are compared, the five of the file and the zero that LoadFile puts after them;
    // size does not count that zero.
    EXPECT_EQ(std::memcmp(data, "12345", 6), 0); // with its terminator
    EXPECT_TRUE(System_File::UnloadFile(data));
    EXPECT_TRUE(System_File::UnloadFile(nullptr));

    std::string missing = dir / "missing";
    EXPECT_FALSE(System_File::LoadFile(missing.c_str(), &data, &size, 0));
    EXPECT_FALSE(FileTest::PathExists(missing)); // never created

    // A sparse file too large for the count type is refused, not overflowed.
    std::string huge = dir / "huge";
    int fd = open(huge.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data. The cast comes first because INT_MAX + 10 would
    // overflow as int. If the filesystem refuses the length, the check below is skipped.
    bool sparse = ftruncate(fd, static_cast<off_t>(INT_MAX) + 10) == 0;
    close(fd);
    if (sparse) {
        File::SetLastError(0);
        EXPECT_FALSE(System_File::LoadFile(huge.c_str(), &data, &size, 0));
        EXPECT_EQ(File::GetLastError(), 9);
    }

    // A FIFO that no one writes into is refused at once, not waited on, for
    // reading and for writing.
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_FALSE(System_File::LoadFile(fifo.c_str(), &data, &size, 0));
    File::StreamRecord* rec = nullptr;
    EXPECT_FALSE(File::Open(fifo.c_str(), File::k_modeWrite | File::k_modeNoCreate, rec));
}

namespace {

struct Seen {
    std::vector<std::pair<std::string, bool>> entries;
    std::string folder;
    int stopAfter = 0;
};

// Stores the entry first and then decides, so the entry that stops the walk is counted: with
// stopAfter 3 the calls return true, true, false. A stopAfter of 0 sets no limit.
bool Record(const File::ProcessDirParms& p)
{
    auto* seen = static_cast<Seen*>(p.param);
    seen->entries.emplace_back(p.name, p.isDirectory);
    seen->folder = p.folder;
    return !seen->stopAfter || static_cast<int>(seen->entries.size()) < seen->stopAfter;
}

} // namespace

TEST_F(FileApi, ProcessDirFilesBeforeFolders)
{
    // Files and folders are made in turn, so going by creation order would not give the files
    // first.
    ASSERT_EQ(mkdir((dir / "d1").c_str(), 0755), 0);
    Make("f1", "1");
    ASSERT_EQ(mkdir((dir / "d2").c_str(), 0755), 0);
    Make("f2", "2");
    Make("d1/inner", "not walked");

    Seen seen;
    ASSERT_TRUE(File::ProcessDir(dir.path().c_str(), &seen, Record, false));
    ASSERT_EQ(seen.entries.size(), 4u);
    EXPECT_FALSE(seen.entries[0].second);
    EXPECT_FALSE(seen.entries[1].second);
    EXPECT_TRUE(seen.entries[2].second);
    EXPECT_TRUE(seen.entries[3].second);
    EXPECT_EQ(seen.folder, dir.path()); // folders come with the folder as passed
    std::vector<std::string> files = {seen.entries[0].first, seen.entries[1].first};
    std::vector<std::string> folders = {seen.entries[2].first, seen.entries[3].first};
    // The order within the files and within the folders is left to the filesystem, so the names
    // are sorted before comparing.
    std::sort(files.begin(), files.end());
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(files, (std::vector<std::string>{"f1", "f2"}));
    EXPECT_EQ(folders, (std::vector<std::string>{"d1", "d2"}));

    Seen stopped;
    stopped.stopAfter = 1;
    // Stopping at 1 ends the walk among the files, stopping at 3 ends it at the first folder. Both
    // must come out of ProcessDir as false.
    EXPECT_FALSE(File::ProcessDir(dir.path().c_str(), &stopped, Record, false));
    EXPECT_EQ(stopped.entries.size(), 1u);
    Seen third;
    third.stopAfter = 3;
    EXPECT_FALSE(File::ProcessDir(dir.path().c_str(), &third, Record, false));
    EXPECT_EQ(third.entries.size(), 3u);
    EXPECT_FALSE(File::ProcessDir((dir / "missing").c_str(), &third, Record, false));

    EXPECT_FALSE(File::IsDirectoryEmpty(dir.path().c_str()));
    EXPECT_TRUE(File::IsDirectoryEmpty((dir / "d2").c_str()));
    EXPECT_FALSE(File::IsDirectoryEmpty((dir / "missing").c_str()));
}

TEST_F(FileApi, RemoveTreeRemovesLinksNotTargets)
{
    FileTest::TempDir outside;
    std::string target = outside / "target";
    FileTest::WriteText(target, "keep");
    ASSERT_EQ(chmod(target.c_str(), 0444), 0);
    ASSERT_EQ(mkdir((outside / "tdir").c_str(), 0755), 0);
    FileTest::WriteText(outside / "tdir/inside", "keep too");

    for (bool clearReadOnly : {false, true}) {
        std::string tree = dir / "tree";
        ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((tree + "/a").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((tree + "/a/b").c_str(), 0755), 0);
        FileTest::WriteText(tree + "/a/b/ro", "x");
        // Unlinking needs write permission on the folder, not on the file, so the tree can go away
        // even when clearReadOnly is false.
        ASSERT_EQ(chmod((tree + "/a/b/ro").c_str(), 0444), 0);
        FileTest::WriteText(tree + "/top", "y");
        ASSERT_EQ(symlink(target.c_str(), (tree + "/a/lfile").c_str()), 0);
        ASSERT_EQ(symlink((outside / "tdir").c_str(), (tree + "/ldir").c_str()), 0);

        EXPECT_TRUE(File::RemoveDirectoryAndContents(tree.c_str(), clearReadOnly));
        EXPECT_FALSE(FileTest::PathExists(tree));
        EXPECT_EQ(FileTest::ReadText(target), "keep");
        EXPECT_EQ(FileTest::ReadText(outside / "tdir/inside"), "keep too");
        struct stat st;
        // chmod follows links, so clearing the read-only state through lfile would change this
        // file outside the tree.
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0444u) << "link target's mode changed";
    }
    // A link to a folder given as the tree: the folder's content stays.
    ASSERT_EQ(symlink((outside / "tdir").c_str(), (dir / "treelink").c_str()), 0);
    EXPECT_FALSE(File::RemoveDirectoryAndContents((dir / "treelink").c_str(), true));
    // The trailing slash makes the system resolve the link, so a check of this path as given would
    // see a folder.
    EXPECT_FALSE(File::RemoveDirectoryAndContents((dir / "treelink/").c_str(), true));
    EXPECT_EQ(FileTest::ReadText(outside / "tdir/inside"), "keep too");
    EXPECT_FALSE(File::RemoveDirectoryAndContents((dir / "missing").c_str(), true));
    std::string f = Make("plain", "x");
    EXPECT_FALSE(File::RemoveDirectoryAndContents(f.c_str(), true));
    EXPECT_TRUE(FileTest::PathExists(f));
}

namespace {

// Notes the permission bits of each file as it is unlinked.
std::vector<unsigned> g_unlinkModes;
bool SpyUnlink(File::Filesystem* self, S::FileParms* p)
{
    struct stat st;
    // lstat gives the mode of a link itself, not of its target. The call is then passed on, so the
    // file is really removed.
    if (p->path && lstat(p->path, &st) == 0)
        g_unlinkModes.push_back(st.st_mode & 07777);
    return S::fs_passthrough(self, p);
}
File::Filesystem g_unlinkSpy = FileTest::LayerWith(&g_unlinkSpy, S::op_unlink, SpyUnlink);

} // namespace

TEST_F(FileApi, RemoveTreeClearsReadOnlyFirst)
{
    S::Push(&g_unlinkSpy);
    for (bool clearReadOnly : {false, true}) {
        std::string tree = dir / "tree";
        ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
        FileTest::WriteText(tree + "/ro", "x");
        ASSERT_EQ(chmod((tree + "/ro").c_str(), 0444), 0);
        g_unlinkModes.clear();
        EXPECT_TRUE(File::RemoveDirectoryAndContents(tree.c_str(), clearReadOnly));
        // One file gives one entry. With clearReadOnly, 0444 has become 0444 | 0222 = 0666 by the
        // time of the unlink.
        EXPECT_EQ(g_unlinkModes, std::vector<unsigned>{clearReadOnly ? 0666u : 0444u});
        EXPECT_FALSE(FileTest::PathExists(tree));
    }
    EXPECT_TRUE(S::Pop(&g_unlinkSpy));
}

TEST_F(FileApi, ReopenKeepsContent)
{
    std::string f = dir / "f";
    File::StreamRecord* rec = nullptr;
    ASSERT_TRUE(File::Open(f.c_str(), 0x0503, rec)); // create and truncate
    ASSERT_TRUE(File::Write(rec, "content", 7));
    ASSERT_TRUE(File::Reopen(rec));
    ASSERT_NE(rec, nullptr);
    EXPECT_STREQ(rec->name, f.c_str());
    // 0x0503 comes back as 0x0003: the create and truncate bits are dropped, as truncating again
    // would empty the file that was just written.
    EXPECT_EQ(rec->mode, 0x0003u);
    char buf[7];
    EXPECT_TRUE(File::Read(rec, buf, 0LL, 7, 0));
    EXPECT_EQ(std::string(buf, 7), "content");
    File::Close(rec);

    ASSERT_TRUE(File::Open(f.c_str(), 0x1001, rec));
    ASSERT_EQ(unlink(f.c_str()), 0);
    // Reopening goes by name, and the name is gone. On failure rec is set to null, so the caller
    // has no stream left to close.
    EXPECT_FALSE(File::Reopen(rec));
    EXPECT_EQ(rec, nullptr);
    File::StreamRecord* none = nullptr;
    EXPECT_FALSE(File::Reopen(none));
}

TEST_F(FileApi, ErrorStackRecords)
{
    File::SetLastError(3);
    File::AddToLastErrorStack(4, "first", 1);
    File::AddToLastErrorStack(22, nullptr, 22);
    // Adding to the stack leaves the last error alone: it is still 3 after codes 4 and 22.
    EXPECT_EQ(File::GetLastError(), 3);
    Debug::ErrorStackRecord* top = File::GetLastErrorStack();
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->code, 22);
    EXPECT_EQ(top->category, 22);
    EXPECT_STREQ(top->text, "");
    ASSERT_NE(top->next, nullptr);
    EXPECT_EQ(top->next->code, 4);
    EXPECT_EQ(top->next->category, 1);

    // Replacing the stack frees the old one; installing the same one keeps it.
    File::SetLastErrorStack(top);
    EXPECT_EQ(File::GetLastErrorStack(), top);
    Debug::ErrorStackRecord* other = Debug::AddErrorToStack(nullptr, 5, "other", 1);
    // The thread's error record takes over other and frees the old chain, so top must not be used
    // from here on.
    File::SetLastErrorStack(other);
    EXPECT_EQ(File::GetLastErrorStack()->code, 5);

    File::SetLastExternalError(-17);
    EXPECT_EQ(File::GetLastExternalError(), -17);
    EXPECT_EQ(System_File::GetFileError()->lastExternalError, -17);

    // Each thread has its own record.
    int otherThreadError = -1;
    Debug::ErrorStackRecord* otherThreadStack = reinterpret_cast<Debug::ErrorStackRecord*>(1);
    std::thread t([&] {
        otherThreadError = File::GetLastError();
        otherThreadStack = File::GetLastErrorStack();
        File::SetLastError(99);
        File::AddToLastErrorStack(1, "thread", 1);
    });
    t.join();
    EXPECT_EQ(otherThreadError, 0);
    EXPECT_EQ(otherThreadStack, nullptr);
    EXPECT_EQ(File::GetLastError(), 3);
}

TEST_F(FileApi, ThreadsShareTheLazilyBuiltStack)
{
    // Drops the stack so that the threads below race to build it on first use.
    S::Reset();
    std::vector<std::string> files;
    for (int i = 0; i < 8; ++i)
        files.push_back(Make("f" + std::to_string(i), std::string(static_cast<std::size_t>(i + 1), 'a')));
    // Sized up front so that each thread writes its own element without a lock; -1 remains where a
    // load failed.
    std::vector<int> sizes(8, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            void* data = nullptr;
            unsigned size = 0;
            if (System_File::LoadFile(files[static_cast<std::size_t>(i)].c_str(), &data, &size, 0)) {
                sizes[static_cast<std::size_t>(i)] = static_cast<int>(size);
                System_File::UnloadFile(data);
            }
        });
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(sizes[static_cast<std::size_t>(i)], i + 1);
    // Exactly two layers must be there, with the base on top. Had two threads both built the
    // stack, there could be more.
    EXPECT_EQ(S::GetStack()->identity, &S::s_basestack);
    EXPECT_EQ(S::GetStack()->next->next, nullptr);
}
