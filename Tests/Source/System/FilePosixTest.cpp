/*
 * Runs the file layer against a real temporary folder and checks each outcome twice: through the
 * returned values and error state, and by looking at the disk with stat or plain streams. Faults
 * come in by two routes: replacements for libc calls steered by global counters, and test layers
 * pushed on the operation stack that take over one slot and may pass the call down. The last error
 * code, the error stack, the locking switch, the layer stack and the working directory are shared
 * by the process. Tests therefore clear errors before the step they check, and switches and layers
 * are put back afterwards.
 */
#include "Corvenal/ErrorStack.h"
#include "Corvenal/Filesystem.h"

#include "FileTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/statvfs.h>
#include <vector>

using namespace Corvenal;
namespace S = System_File::Stacked;

// The system calls below are interposed so that tests can force partial
// writes and a full volume without filling a disk.
namespace {
// Number of coming positional writes to cut short. Each write of more than one byte uses up one,
// and at zero the calls go through unchanged.
std::atomic<int> g_splitWrites{0};
std::atomic<int> g_splitReads{0};
// Unlike the two counters this does not run down: while it is nonzero, mkdir keeps failing with
// this errno, so a test has to set it back to 0 itself.
std::atomic<int> g_mkdirErrno{0};
} // namespace

// A definition in the test program is found before the one in libc, so calls made inside the
// library under test land here too. The name, C linkage and signature must match libc's exactly
// for that to work.
extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset)
{
    using Fn = ssize_t (*)(int, const void*, size_t, off_t);
    // RTLD_NEXT looks past this definition to the next one, which is libc's. Calling pwrite by
    // name here would recurse without end. The static keeps the lookup to the first call.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pwrite"));
    // A single byte is left whole, because half of 1 is 0 and a transfer of nothing would look
    // like no progress or, for a read, like the end of the file.
    if (n > 1 && g_splitWrites.load() > 0) {
        g_splitWrites.fetch_sub(1);
        n /= 2;
    }
    return real(fd, buf, n, offset);
}

extern "C" ssize_t pread(int fd, void* buf, size_t n, off_t offset)
{
    using Fn = ssize_t (*)(int, void*, size_t, off_t);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pread"));
    if (n > 1 && g_splitReads.load() > 0) {
        g_splitReads.fetch_sub(1);
        n /= 2;
    }
    return real(fd, buf, n, offset);
}

extern "C" int mkdir(const char* path, mode_t mode)
{
    using Fn = int (*)(const char*, mode_t);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "mkdir"));
    // The failure is pure pretence: errno is set and the real call is skipped, so no folder
    // appears on disk.
    if (int err = g_mkdirErrno.load()) {
        errno = err;
        return -1;
    }
    return real(path, mode);
}

namespace {

// The -1 defaults tell an empty error stack apart from a record that really holds code 0.
struct Top {
    int code = -1;
    int category = -1;
    std::string text;
};

// Copies the top record into plain values, so a test can go on comparing them whatever later
// happens to the stack. A null text becomes an empty string, since a std::string cannot be built
// from null.
Top TopError()
{
    Top t;
    if (Debug::ErrorStackRecord* r = File::GetLastErrorStack()) {
        t.code = r->code;
        t.category = r->category;
        t.text = r->text ? r->text : "";
    }
    return t;
}

// The plain error code and the error stack are separate state, so both are reset. Otherwise a
// check could pass on what an earlier, expected failure left behind.
void ClearErrors()
{
    File::SetLastError(0);
    File::SetLastErrorStack(nullptr);
}

class Posix : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here makes the test framework skip the test body, so no test runs with
        // an empty folder path and writes its files to the root.
        ASSERT_TRUE(dir.ok());
        ClearErrors();
    }
    // Runs even when an ASSERT ended the test early, so an enabled lock switch or a layer still on
    // the stack is not carried into the next test.
    void TearDown() override
    {
        System_File::EnableFileLocking(false);
        S::Reset();
    }
    // Writes with a plain stream rather than the code under test, so a fault in that code cannot
    // spoil the starting state. Returns the full path.
    std::string Make(const std::string& name, const std::string& data)
    {
        std::string p = dir / name;
        FileTest::WriteText(p, data);
        return p;
    }
    FileTest::TempDir dir;
};

} // namespace

// Each row opens a file with one mode and states the result and the content left behind. The rows
// pin how bits combine: 0x800 together with 0x400 refuses an existing file, while 0x800 with
// 0x1000 opens it and keeps its content.
TEST_F(Posix, OpenModes)
{
    struct Case {
        unsigned mode;
        bool exists;
        bool ok;
        int code;
        const char* after; // content afterwards, null = no file
    } cases[] = {
        {0x1001, false, false, 4, nullptr}, // never create
        {0x0001, false, true, 0, ""},       // even a read open creates
        {0x0000, true, false, 8, "hello"},  // neither read nor write
        {0x1002, true, true, 0, "hello"},   {0x1102, true, true, 0, ""},     // truncate
        {0x0402, true, true, 0, ""},        {0x0C02, true, false, 4, "hello"}, // exclusive create
        {0x0C02, false, true, 0, ""},       {0x1802, true, true, 0, "hello"}, // exclusive needs create
        {0x1008, true, true, 0, "hello"},   {0x1004, true, true, 0, "hello"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Every row gets its own name, f0, f1 and so on, so a file created or emptied by one row
        // cannot change the outcome of the next.
        std::string path = dir / ("f" + std::to_string(n++));
        if (c.exists)
            FileTest::WriteText(path, "hello");
        ClearErrors();
        File::StreamRecord* rec = nullptr;
        bool ok = File::Open(path.c_str(), static_cast<int>(c.mode), rec);
        EXPECT_EQ(ok, c.ok) << std::hex << c.mode;
        if (ok) {
            EXPECT_EQ(File::GetFileInfo(rec)->kind, File::k_kindFile);
            EXPECT_STREQ(rec->name, path.c_str());
            File::Close(rec);
        } else {
            EXPECT_EQ(rec, nullptr);
            EXPECT_EQ(File::GetLastError(), c.code) << std::hex << c.mode;
            Top t = TopError();
            EXPECT_EQ(t.code, c.code);
            EXPECT_EQ(t.category, 1);
            // Only the refused mode carries a reason, as in "Posix Open - Bad file mode - " plus
            // the path. A failure with code 4 gives just the operation and the path.
            EXPECT_EQ(t.text, (c.code == 8 ? "Posix Open - Bad file mode - " : "Posix Open - ") + path);
        }
        // Checked for refused opens as well: the exclusive open 0x0C02 must leave "hello" alone,
        // which it would not if the file were emptied before the refusal.
        if (c.after)
            EXPECT_EQ(FileTest::ReadText(path), c.after) << std::hex << c.mode;
        else
            EXPECT_FALSE(FileTest::PathExists(path)) << std::hex << c.mode;
    }

    // A folder opens as "not found"; backslashes are separators.
    File::StreamRecord* rec = nullptr;
    // The code here is 2, not the 4 that a missing file gives in the table above, and the message
    // starts with "Posix Read" although the call is an open.
    EXPECT_FALSE(File::Open(dir.path().c_str(), 0x1001, rec));
    EXPECT_EQ(File::GetLastError(), 2);
    EXPECT_EQ(TopError().text, "Posix Read - File not found - " + dir.path());
    std::string f = Make("back", "xy");
    std::string slashed = dir.path() + "\\back";
    ASSERT_TRUE(File::Open(slashed.c_str(), 0x1001, rec));
    // The stored name has the forward slash, so the record holds the converted path and not the
    // string the caller passed.
    EXPECT_STREQ(rec->name, f.c_str());
    File::Close(rec);

    // A link at the name is read through, never written through.
    std::string target = Make("target", "keep");
    ASSERT_EQ(symlink(target.c_str(), (dir / "link").c_str()), 0);
    ASSERT_TRUE(File::Open((dir / "link").c_str(), 0x1001, rec));
    File::Close(rec);
    // Covers plain write, truncation, write with creation, and read-write. The content is read
    // after each attempt because 0x1102 could fail and still have emptied the target on the way.
    for (unsigned mode : {0x1002u, 0x1102u, 0x0002u, 0x1003u}) {
        EXPECT_FALSE(File::Open((dir / "link").c_str(), static_cast<int>(mode), rec)) << std::hex << mode;
        EXPECT_EQ(FileTest::ReadText(target), "keep") << std::hex << mode;
    }
}

TEST_F(Posix, OpenPositionsAndRemoval)
{
    std::string f = Make("f", "hello");
    File::StreamRecord* rec = nullptr;
    // The file holds 5 bytes, so the position starts at 5 and the "!" is appended instead of
    // replacing the "h".
    ASSERT_TRUE(File::Open(f.c_str(), 0x1202, rec)); // at the end
    long long pos = -1;
    EXPECT_TRUE(File::GetPos(rec, pos));
    EXPECT_EQ(pos, 5);
    EXPECT_TRUE(File::Write(rec, "!", 1));
    File::Close(rec);
    EXPECT_EQ(FileTest::ReadText(f), "hello!");

    ASSERT_TRUE(File::Open(f.c_str(), 0x10C1, rec)); // no cache, removed at once
    EXPECT_FALSE(FileTest::PathExists(f));
    char buf[6];
    // The name is already gone, but on POSIX the data lives until the last descriptor closes. The
    // read also takes six bytes into an ordinary buffer, so uncached access must cope without
    // special size or alignment.
    EXPECT_TRUE(File::Read(rec, buf, 6));
    EXPECT_EQ(std::string(buf, 6), "hello!");
    // 0x40 is the same bit that switched caching off in the open mode. Setting it again and then
    // clearing it must both succeed on an open file.
    EXPECT_TRUE(File::SetCacheMode(rec, 0x40));
    EXPECT_TRUE(File::SetCacheMode(rec, 0));
    File::Close(rec);
}

// Both opens happen in one process, so the lock has to belong to the open file; classic fcntl
// record locks never conflict within a process. In the table, two 0x1002 opens clash, 0x1006 on
// either side lifts the conflict, and a 0x1001 open gets in beside a writer.
TEST_F(Posix, AdvisoryLockConflicts)
{
    std::string f = Make("f", "x");
    struct {
        unsigned first, second;
        bool enabled, secondOk;
    } cases[] = {
        {0x1002, 0x1002, true, false}, {0x1002, 0x1006, true, true}, {0x1006, 0x1002, true, true},
        {0x1002, 0x1001, true, true},  {0x100A, 0x1002, true, false}, {0x1002, 0x1002, false, true},
        {0x1008, 0x1002, true, true},
    };
    for (const auto& c : cases) {
        System_File::EnableFileLocking(c.enabled);
        File::StreamRecord* a = nullptr;
        File::StreamRecord* b = nullptr;
        ASSERT_TRUE(File::Open(f.c_str(), static_cast<int>(c.first), a));
        ClearErrors();
        bool ok = File::Open(f.c_str(), static_cast<int>(c.second), b);
        EXPECT_EQ(ok, c.secondOk) << std::hex << c.first << " then " << c.second;
        if (ok)
            File::Close(b);
        else {
            EXPECT_EQ(File::GetLastError(), 4);
            // A lock conflict shares code 4 with other failed opens, but its text has no path,
            // which is how the two differ here.
            EXPECT_EQ(TopError().text, "Posix Open");
        }
        File::Close(a);
    }
    // The lock ends with the file.
    System_File::EnableFileLocking(true);
    EXPECT_TRUE(System_File::EnableFileLocking(true));
    File::StreamRecord* a = nullptr;
    ASSERT_TRUE(File::Open(f.c_str(), 0x1002, a));
    File::Close(a);
    ASSERT_TRUE(File::Open(f.c_str(), 0x1002, a));
    File::Close(a);
}

// Pins the difference between the read forms: a count passed by value must be met in full or the
// call fails, while a count passed by pointer accepts a short read and is updated to the bytes
// received.
TEST_F(Posix, ReadsAndEndOfFile)
{
    std::string f = Make("f", "abcd");
    File::StreamRecord* rec = nullptr;
    ASSERT_TRUE(File::Open(f.c_str(), 0x1001, rec));
    char buf[16] = {};
    EXPECT_FALSE(File::Read(rec, buf, 10));
    EXPECT_EQ(File::GetLastError(), 7);
    EXPECT_EQ(TopError().text, "Posix Read - End of File - " + f);

    // Goes back to the start so the next read does not depend on where the failed one left the
    // position.
    ASSERT_TRUE(File::SetPos(rec, 0, 0));
    int count = 10;
    EXPECT_TRUE(File::Read(rec, buf, &count));
    EXPECT_EQ(count, 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");

    count = 3;
    EXPECT_TRUE(File::Read(rec, buf, 1LL, &count, 0));
    EXPECT_EQ(count, 3);
    EXPECT_EQ(std::string(buf, 3), "bcd");
    // In a file of 4 bytes, 2 bytes from offset 2 end exactly at the end and succeed. Asking for 3
    // would reach 5, so the by-value form fails.
    EXPECT_TRUE(File::Read(rec, buf, 2LL, 2, 0));
    EXPECT_FALSE(File::Read(rec, buf, 2LL, 3, 0));
    count = 0;
    ClearErrors();
    // The position is at the end of the file here, yet asking for zero bytes succeeds and sets no
    // error code.
    EXPECT_TRUE(File::Read(rec, buf, &count));
    EXPECT_EQ(File::GetLastError(), 0);

    // Positional reads leave the position alone; seeks from the end and the middle.
    EXPECT_TRUE(File::SetPos(rec, -1, 2));
    long long pos = 0;
    EXPECT_TRUE(File::GetPos(rec, pos));
    EXPECT_EQ(pos, 3);
    // The last argument is the origin: 0 start, 1 current position, 2 end. From the end, 4 - 1
    // gives 3; from there, 3 - 2 gives 1, where the byte is 'b'.
    EXPECT_TRUE(File::SetPos(rec, -2, 1));
    EXPECT_TRUE(File::Read(rec, buf, 1));
    EXPECT_EQ(buf[0], 'b');
    ClearErrors();
    EXPECT_FALSE(File::SetPos(rec, -100, 0));
    EXPECT_EQ(File::GetLastError(), 8);

    // Writing to a file opened for reading is a system error.
    EXPECT_FALSE(File::Write(rec, "x", 1));
    // System errors without a code of their own are reported as 100 plus errno. The descriptor was
    // opened for reading, so the kernel answers the write with EBADF.
    EXPECT_EQ(File::GetLastError(), 100 + EBADF);
    EXPECT_EQ(TopError().text, "Posix Write - " + f);
    File::Close(rec);
}

TEST_F(Posix, PartialPositionalWritesContinue)
{
    std::string f = dir / "f";
    File::StreamRecord* rec = nullptr;
    ASSERT_TRUE(File::Open(f.c_str(), 0x3, rec));
    // The 10 bytes go out in three calls if the rest is retried each time: 10 is halved to 5, the
    // remaining 5 to 2, and the last 3 pass whole because the counter is used up.
    g_splitWrites = 2;
    int count = 10;
    EXPECT_TRUE(File::Write(rec, "0123456789", 100LL, &count, 0));
    g_splitWrites = 0;
    EXPECT_EQ(count, 10);
    std::string data = FileTest::ReadText(f);
    // Writing 10 bytes at offset 100 of an empty file gives 110 bytes, and POSIX fills the gap
    // before them with zeros. A retry that forgot to advance the offset would show up in this size
    // or in the content.
    ASSERT_EQ(data.size(), 110u);
    EXPECT_EQ(data.substr(100), "0123456789");
    EXPECT_EQ(data.substr(0, 100), std::string(100, '\0'));

    // Partial positional reads continue the same way.
    char buf[8] = {};
    // The same with reading: 8 bytes become 4, the remaining 4 become 2, and the last 2 arrive
    // whole.
    g_splitReads = 2;
    count = 8;
    EXPECT_TRUE(File::Read(rec, buf, 101LL, &count, 0));
    g_splitReads = 0;
    EXPECT_EQ(count, 8);
    EXPECT_EQ(std::string(buf, 8), "12345678");
    File::Close(rec);
}

// /dev/full accepts an open but fails every write with ENOSPC, so a full volume can be tested
// without filling one. The error comes out as 100 plus errno here, while a folder creation reports
// the same cause as 11.
TEST_F(Posix, WriteToFullDevice)
{
    File::StreamRecord* rec = nullptr;
    if (!File::Open("/dev/full", 0x1002, rec))
        GTEST_SKIP() << "no /dev/full";
    int count = 4;
    EXPECT_FALSE(File::Write(rec, "data", &count));
    EXPECT_EQ(File::GetLastError(), 100 + ENOSPC);
    EXPECT_EQ(TopError().text, "Posix Write - /dev/full");
    File::Close(rec);
}

TEST_F(Posix, FileInfoAndTimes)
{
    std::string f = Make("f", "12345");
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    // 946684800 is the Unix time of 2000-01-01 UTC, scaled to nanoseconds. Subtracting it turns a
    // Unix time into the epoch used by the file information.
    const long long k2000 = 946684800LL * 1000000000LL;
    File::FileInfo info{};
    ASSERT_TRUE(File::GetFileInfo(f.c_str(), &info));
    // A lookup by path leaves the name null, whereas the copy taken from an open record further
    // down carries the record's name.
    EXPECT_EQ(info.name, nullptr);
    EXPECT_EQ(info.size, 5);
    EXPECT_EQ(info.attributes, 0x20u);
    EXPECT_EQ(info.kind, 1);
    EXPECT_EQ(info.regular, 1);
    // Only whole seconds are expected: the nanosecond part that stat reports is left out of the
    // comparison value.
    EXPECT_EQ(info.modificationTime, st.st_mtim.tv_sec * 1000000000LL - k2000);
    EXPECT_EQ(info.creationTime, info.modificationTime);

    ASSERT_TRUE(File::GetFileInfo(dir.path().c_str(), &info));
    EXPECT_EQ(info.attributes, 0x40u);
    EXPECT_EQ(info.kind, 2);
    EXPECT_EQ(info.regular, 0);
    ClearErrors();
    EXPECT_FALSE(File::GetFileInfo((dir / "missing").c_str(), &info));
    EXPECT_EQ(File::GetLastError(), 8);

    // 2020-01-01 00:00:00 UTC, in nanoseconds since 2000.
    const long long t2020 = (1577836800LL - 946684800LL) * 1000000000LL;
    File::StreamRecord* rec = nullptr;
    ASSERT_TRUE(File::Open(f.c_str(), 0x1003, rec));
    // The 999 extra nanoseconds must not disturb the whole second. One call sets both the
    // modification and the access time.
    EXPECT_TRUE(File::SetFileModTime(rec, t2020 + 999));
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1577836800);
    EXPECT_EQ(st.st_atim.tv_sec, 1577836800);

    // Writes make the cached information stale; SetEOF cuts the file.
    EXPECT_TRUE(File::Write(rec, "6789", 5LL, 4, 0));
    EXPECT_EQ(File::GetFileInfo(rec)->size, 9);
    // The sizes follow from each other: 4 bytes at offset 5 end at 9, the cut from the start
    // leaves 2, and the cut of -1 from the end leaves 1. That is why the file finally holds just
    // "1".
    EXPECT_TRUE(File::SetEOF(rec, 2, 0));
    EXPECT_EQ(File::GetFileInfo(rec)->size, 2);
    EXPECT_TRUE(File::SetEOF(rec, -1, 2));
    File::FileInfo copy{};
    EXPECT_TRUE(File::GetFileInfo(rec, &copy));
    EXPECT_EQ(copy.size, 1);
    EXPECT_STREQ(copy.name, f.c_str());
    EXPECT_TRUE(File::Flush(rec));
    File::Close(rec);
    EXPECT_EQ(FileTest::ReadText(f), "1");
}

// Bit 1 takes write permission from everyone, so 0644 becomes 0444 and 0777 becomes 0555. Without
// the bit, write permission is given to everyone, whatever the umask: 0600 becomes 0622. Read and
// execute bits stay as they were.
TEST_F(Posix, ReadOnlyAttribute)
{
    std::string f = Make("f", "x");
    struct {
        mode_t before;
        int attributes;
        mode_t after;
    } cases[] = {{0644, 1, 0444}, {0777, 1, 0555}, {0444, 0x20, 0666}, {0600, 0, 0622}};
    for (const auto& c : cases) {
        ASSERT_EQ(chmod(f.c_str(), c.before), 0);
        EXPECT_TRUE(File::SetAttributes(f.c_str(), c.attributes));
        struct stat st;
        ASSERT_EQ(stat(f.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.after) << std::oct << c.before;
    }
    ClearErrors();
    EXPECT_FALSE(File::SetAttributes((dir / "missing").c_str(), 1));
    // A missing file is reported by the return value alone and leaves the error code at 0, so
    // callers cannot rely on the code.
    EXPECT_EQ(File::GetLastError(), 0);

    // Through a link, to a file or a folder, nothing changes: neither the
    // target nor the link; the change fails with code 8.
    std::string folder = dir / "folder";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    for (const auto& [target, mode] : {std::pair{f, mode_t(0644)}, std::pair{folder, mode_t(0755)}}) {
        ASSERT_EQ(chmod(target.c_str(), mode), 0);
        std::string link = target + ".link";
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        // Both directions are needed: 1 would take write bits away and 0x20 would add them, for
        // example 0644 to 0666, so a change that leaked through the link shows either way.
        for (int attributes : {1, 0x20}) {
            ClearErrors();
            EXPECT_FALSE(File::SetAttributes(link.c_str(), attributes)) << link;
            EXPECT_EQ(File::GetLastError(), File::k_errBadParameter);
            struct stat st;
            ASSERT_EQ(stat(target.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, mode) << link << " changed its target";
        }
    }

    // Unknown mask bits make setfileinfo fail.
    S::FileParms p{};
    p.operation = S::op_setfileinfo;
    p.path = f.c_str();
    p.infoMask = 4 | 1;
    EXPECT_FALSE(S::Execute(S::GetStack(), &p));
    // The handled bit 4 has been cleared from the mask and the unknown bit 1 is what remains, so
    // the caller can see which part was not carried out.
    EXPECT_EQ(p.infoMask, 1u);
}

// Root passes permission checks regardless of the mode bits, so these run in a child that gives up
// root. The folder is opened to 0777 first because mkdtemp creates it for its owner only.
TEST_F(Posix, ReadOnlyChecksAsUnprivilegedUser)
{
    std::string rw = Make("rw", "x");
    std::string ro = Make("ro", "x");
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    ASSERT_EQ(chmod(rw.c_str(), 0666), 0);
    ASSERT_EQ(chmod(ro.c_str(), 0444), 0);
    std::string missing = dir / "missing";
    std::string folder = dir.path();
    // Test assertions made in a forked child would be lost with its memory. The child counts
    // failed checks instead and hands the number back as its exit status, where 90 means root
    // could not be dropped and 99 an abnormal end.
    int status = FileTest::AsUnprivileged([&] {
        int failures = 0;
        File::SetLastError(0);
        failures += File::IsReadOnly(rw.c_str()) ? 1 : 0;
        // The answer for a writable file is false and still leaves code 8, so that code does not
        // mean the file is missing.
        failures += File::GetLastError() == 8 ? 0 : 1;
        failures += File::IsReadOnly(ro.c_str()) ? 0 : 1;
        failures += File::IsReadOnly(missing.c_str()) ? 1 : 0;
        failures += File::IsReadOnly(folder.c_str()) ? 1 : 0;
        File::StreamRecord* rec = nullptr;
        failures += File::Open(ro.c_str(), 0x1002, rec) ? 1 : 0;
        failures += File::GetLastError() == 4 ? 0 : 1;
        return failures;
    });
    EXPECT_EQ(status, 0);
}

namespace {

struct Entry {
    std::string name;
    bool folder;
    bool operator<(const Entry& o) const { return name < o.name; }
    bool operator==(const Entry& o) const { return name == o.name && folder == o.folder; }
};

// The vector travels through the untyped parameter, so the cast must match what Walk passes. The
// name is copied into a string, and the entry does not depend on the walk's own storage.
bool Collect(const File::ProcessDirParms& p)
{
    static_cast<std::vector<Entry>*>(p.param)->push_back({p.name, p.isDirectory});
    return true;
}

// Folder order is up to the filesystem, so the entries are sorted before they are compared.
std::vector<Entry> Walk(const std::string& dir, bool noResolve)
{
    std::vector<Entry> out;
    EXPECT_TRUE(File::ProcessDirFast(dir.c_str(), &out, Collect, noResolve));
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

TEST_F(Posix, DirectoryWalk)
{
    Make("file", "x");
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink((dir / "file").c_str(), (dir / "lfile").c_str()), 0);
    ASSERT_EQ(symlink((dir / "sub").c_str(), (dir / "lsub").c_str()), 0);
    ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "ldangling").c_str()), 0);
    // A fifo is neither file nor folder and is expected in neither listing. With links resolved,
    // lsub counts as a folder and the dangling link disappears; unresolved, all three links are
    // listed as non-folders.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);

    EXPECT_EQ(Walk(dir.path(), false),
              (std::vector<Entry>{{"file", false}, {"lfile", false}, {"lsub", true}, {"sub", true}}));
    EXPECT_EQ(Walk(dir.path(), true), (std::vector<Entry>{{"file", false},
                                                          {"ldangling", false},
                                                          {"lfile", false},
                                                          {"lsub", false},
                                                          {"sub", true}}));
    ClearErrors();
    std::vector<Entry> none;
    EXPECT_FALSE(File::ProcessDirFast((dir / "missing").c_str(), &none, Collect, true));
    EXPECT_EQ(File::GetLastError(), 8);
}

TEST_F(Posix, MakeDirectories)
{
    std::string deep = dir / "a/b/c";
    ClearErrors();
    EXPECT_FALSE(File::CreateDirectory(deep.c_str(), false));
    EXPECT_EQ(File::GetLastError(), 8);
    EXPECT_TRUE(File::CreateDirectory(deep.c_str(), true));
    EXPECT_EQ(File::Exists(deep.c_str()), 2);
    // Creating a folder that already exists counts as success, with or without a trailing slash.
    EXPECT_TRUE(File::CreateDirectory(deep.c_str(), true));
    EXPECT_TRUE(File::CreateDirectory((deep + "/").c_str(), false));
    EXPECT_TRUE(File::CreateDirectory((dir.path() + "\\x\\y").c_str(), true, true));
    EXPECT_EQ(File::Exists((dir / "x/y").c_str()), 2);

    Make("plain", "x");
    ClearErrors();
    EXPECT_FALSE(File::CreateDirectory((dir / "plain/sub").c_str(), true));
    EXPECT_EQ(File::GetLastError(), 8);

    std::string tooLong = dir.path() + "/" + std::string(1100, 'n');
    EXPECT_FALSE(File::CreateDirectory(tooLong.c_str(), true));
    EXPECT_EQ(File::GetLastError(), 8);

    // From here the replaced mkdir fails. A full volume has its own code 11, also when parents are
    // being created, while a refusal such as EACCES is folded into the general code 8.
    g_mkdirErrno = ENOSPC;
    EXPECT_FALSE(File::CreateDirectory((dir / "full").c_str(), false));
    EXPECT_EQ(File::GetLastError(), 11);
    EXPECT_FALSE(File::CreateDirectory((dir / "full/deeper").c_str(), true));
    EXPECT_EQ(File::GetLastError(), 11);
    g_mkdirErrno = EACCES;
    EXPECT_FALSE(File::CreateDirectory((dir / "denied").c_str(), false));
    EXPECT_EQ(File::GetLastError(), 8);
    g_mkdirErrno = 0;

    EXPECT_TRUE(File::RemoveDirectory(deep.c_str()));
    EXPECT_FALSE(File::RemoveDirectory((dir / "a").c_str())); // not empty
}

namespace {

// Truncates the source of a copy after its size was taken.
std::string g_shrinkPath;
// Acts just before the read is passed down, when the copy has already taken the size. The name
// check limits it to the source, and an empty path turns it off.
bool ShrinkingReadp(File::Filesystem* self, S::FileParms* p)
{
    if (!g_shrinkPath.empty() && p->stream && g_shrinkPath == p->stream->name)
        truncate(g_shrinkPath.c_str(), 0);
    return S::fs_passthrough(self, p);
}
// The object's address is used inside its own initialiser, which works because LayerWith only
// stores the pointer and does not read through it.
File::Filesystem g_shrinker = FileTest::LayerWith(&g_shrinker, S::op_readp, ShrinkingReadp);

bool FailingCopy(File::Filesystem*, S::FileParms*)
{
    File::SetLastError(4);
    return false;
}
File::Filesystem g_copyFailer = FileTest::LayerWith(&g_copyFailer, S::op_copy, FailingCopy);

std::string Pattern(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 2654435761u) >> 13);
    return s;
}

} // namespace

TEST_F(Posix, CopyFiles)
{
    // More than two copy steps of 10 MiB.
    std::string big = Pattern(2 * 0xA00000 + 12345);
    std::string src = Make("src", big);
    std::string dst = dir / "dst";
    ASSERT_TRUE(File::Copy(src.c_str(), dst.c_str(), false));
    // Compared with EXPECT_TRUE so that a mismatch does not print two strings of about 20 MB.
    EXPECT_TRUE(FileTest::ReadText(dst) == big);

    std::string other = Make("other", "keep");
    ClearErrors();
    EXPECT_FALSE(File::Copy(src.c_str(), other.c_str(), false));
    EXPECT_EQ(File::GetLastError(), 4);
    EXPECT_EQ(FileTest::ReadText(other), "keep");
    // The new content is shorter than "keep", so a copy that overwrote without cutting the file
    // would leave "xyzp".
    EXPECT_TRUE(File::Copy(Make("small", "xyz").c_str(), other.c_str(), true));
    EXPECT_EQ(FileTest::ReadText(other), "xyz");

    ClearErrors();
    EXPECT_FALSE(File::Copy((dir / "missing").c_str(), (dir / "m2").c_str(), true));
    EXPECT_EQ(File::GetLastError(), 2);
    EXPECT_FALSE(FileTest::PathExists(dir / "m2"));

    // Onto itself, also through a link: refused, and the file is left alone.
    std::string self = Make("self", "precious");
    ASSERT_EQ(symlink(self.c_str(), (dir / "selflink").c_str()), 0);
    for (const std::string& to : {self, dir / "selflink"}) {
        ClearErrors();
        // Overwriting is allowed here, and emptying the destination first would destroy the source
        // before it was read. Comparing path strings would not be enough, since the link has a
        // different name.
        EXPECT_FALSE(File::Copy(self.c_str(), to.c_str(), true));
        EXPECT_EQ(File::GetLastError(), 4);
        EXPECT_EQ(FileTest::ReadText(self), "precious");
    }

    EXPECT_TRUE(File::Copy(Make("empty", "").c_str(), (dir / "empty2").c_str(), false));
    EXPECT_EQ(FileTest::ReadText(dir / "empty2"), "");
}

TEST_F(Posix, CopyFromShrinkingSourceFails)
{
    std::string src = Make("src", "some bytes");
    g_shrinkPath = src;
    S::Push(&g_shrinker);
    bool ok = File::Copy(src.c_str(), (dir / "dst").c_str(), false);
    g_shrinkPath.clear();
    EXPECT_TRUE(S::Pop(&g_shrinker));
    EXPECT_FALSE(ok);
    // The incomplete destination must be gone, so a failed copy does not leave a file that looks
    // finished.
    EXPECT_FALSE(FileTest::PathExists(dir / "dst"));
}

TEST_F(Posix, MoveFiles)
{
    std::string a = Make("a", "A");
    std::string b = Make("b", "B");
    ClearErrors();
    // POSIX rename would silently replace the destination, so the refusal has to come from the
    // move itself.
    EXPECT_FALSE(File::Move(a.c_str(), b.c_str()));
    EXPECT_EQ(File::GetLastError(), 8);
    EXPECT_EQ(FileTest::ReadText(a), "A");
    EXPECT_EQ(FileTest::ReadText(b), "B");

    EXPECT_TRUE(File::Move(a.c_str(), (dir / "c").c_str()));
    EXPECT_FALSE(FileTest::PathExists(a));
    EXPECT_EQ(FileTest::ReadText(dir / "c"), "A");
    ClearErrors();
    EXPECT_FALSE(File::Move((dir / "missing").c_str(), (dir / "d").c_str()));
    EXPECT_EQ(File::GetLastError(), 8);
}

// A rename cannot cross devices, so this move has to copy the file and then delete the source. It
// is only tested where /dev/shm and the temporary folder are on different devices.
TEST_F(Posix, MoveAcrossVolumes)
{
    struct stat shm, tmp;
    FileTest::TempDir other("/dev/shm");
    if (!other.ok() || stat(other.path().c_str(), &shm) != 0 || stat(dir.path().c_str(), &tmp) != 0 ||
        shm.st_dev == tmp.st_dev)
        GTEST_SKIP() << "/dev/shm and the temporary folder share a device";

    std::string src = Make("src", "across");
    std::string dst = other / "dst";
    EXPECT_TRUE(File::Move(src.c_str(), dst.c_str()));
    EXPECT_FALSE(FileTest::PathExists(src));
    EXPECT_EQ(FileTest::ReadText(dst), "across");

    // A move whose copy fails reports the failure and keeps the source.
    S::Push(&g_copyFailer);
    // The pushed layer fails only the copy operation, so the failure proves that a move between
    // volumes sends its copy through the stack.
    EXPECT_FALSE(File::Move(dst.c_str(), (dir / "back").c_str()));
    EXPECT_TRUE(S::Pop(&g_copyFailer));
    EXPECT_EQ(FileTest::ReadText(dst), "across");
    EXPECT_FALSE(FileTest::PathExists(dir / "back"));
}

TEST_F(Posix, FreeSpace)
{
    struct statvfs vfs;
    ASSERT_EQ(statvfs(dir.path().c_str(), &vfs), 0);
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. The cast makes
    // the product 64 bits wide before it can overflow.
    unsigned long long expected = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
    unsigned long long got = File::GetFreeSpace(dir.path().c_str());
    // Other processes write meanwhile; allow a little drift.
    EXPECT_NEAR(static_cast<double>(got), static_cast<double>(expected), 64.0 * 1024 * 1024);
    // None of these folders exist, so the answer has to come from the nearest existing parent. A
    // relative name without a separator has no parent to climb to and gives 0.
    unsigned long long climbed = File::GetFreeSpace((dir / "not/yet/there").c_str());
    EXPECT_NEAR(static_cast<double>(climbed), static_cast<double>(expected), 64.0 * 1024 * 1024);
    ClearErrors();
    EXPECT_EQ(File::GetFreeSpace(""), 0u);
    EXPECT_EQ(File::GetLastError(), 8);
    EXPECT_EQ(File::GetFreeSpace(nullptr), 0u);
    EXPECT_EQ(File::GetFreeSpace("relative-without-separator"), 0u);
}

TEST_F(Posix, WorkingDirectory)
{
    char saved[4096];
    ASSERT_TRUE(File::GetWorkingDirectory(saved, sizeof(saved)));
    ASSERT_TRUE(File::SetWorkingDirectory(dir.path().c_str()));
    char now[4096];
    EXPECT_TRUE(File::GetWorkingDirectory(now, sizeof(now)));
    char real[4096];
    // The system reports the working directory with links resolved, and the temporary folder may
    // be reached through one, so the comparison uses the resolved path.
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    EXPECT_STREQ(now, real);
    char abs[1024];
    ASSERT_TRUE(File::MakeAbsolutePath("x/../y", abs, sizeof(abs), false));
    // The folder x does not exist, so ".." is resolved in the text of the path and not by asking
    // the filesystem.
    EXPECT_EQ(std::string(abs), std::string(real) + "/y");
    EXPECT_EQ(System_File::GetLocalPath("Name"), Corvenal::string(real) + "/Name");
    Corvenal::string key = Corvenal::string(real) + "/mixed";
    for (char& c : key)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The key is the absolute path in lower case, so names differing only in case share one key.
    EXPECT_EQ(System_File::GetInode("MiXed"), key);
    EXPECT_TRUE(File::SetWorkingDirectory(saved));
    // The key stays what it was at the first lookup.
    EXPECT_EQ(System_File::GetInode("MiXed"), key);

    ClearErrors();
    EXPECT_FALSE(File::SetWorkingDirectory((dir / "missing").c_str()));
    EXPECT_EQ(File::GetLastError(), 8);
    EXPECT_FALSE(File::GetWorkingDirectory(now, 2));
    EXPECT_FALSE(File::GetWorkingDirectory(nullptr, 10));
}

namespace {

std::vector<int> g_writeSizes;
int g_failWritesWith = 0;
bool RecordingWritep(File::Filesystem* self, S::FileParms* p)
{
    // The size is noted before the forced failure, so the list holds attempted writes and not only
    // successful ones.
    g_writeSizes.push_back(p->count);
    if (g_failWritesWith) {
        // A volume that has filled up.
        File::SetLastError(g_failWritesWith);
        File::AddToLastErrorStack(g_failWritesWith, "test layer - volume full", 1);
        return false;
    }
    return S::fs_passthrough(self, p);
}
File::Filesystem g_writeRecorder = FileTest::LayerWith(&g_writeRecorder, S::op_writep, RecordingWritep);

std::vector<long long> g_progress;
long long g_cancelAfter = 0;
// Receives the running total, not the size of the last chunk. Returning false cancels, which
// happens once the total reaches g_cancelAfter; 0 turns cancelling off.
bool Progress(long long bytes, void* arg)
{
    EXPECT_EQ(arg, &g_progress);
    g_progress.push_back(bytes);
    return !g_cancelAfter || bytes < g_cancelAfter;
}

} // namespace

TEST_F(Posix, CreateWithPreallocation)
{
    std::string fast = dir / "fast";
    File::CreateParms parms;
    parms.size = 3 * 1000 * 1000 + 7;
    ASSERT_TRUE(File::Create(fast.c_str(), 0x2003, &parms));
    // The result field tells how the file came about: 4 for the fast form, 3 for the slow fill, 2
    // for a plain creation and 1 for failure.
    EXPECT_EQ(parms.result, 4u);
    struct stat st;
    ASSERT_EQ(stat(fast.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, parms.size);

    File::CreateParms plain;
    ASSERT_TRUE(File::Create((dir / "plain").c_str(), 0x3, &plain));
    EXPECT_EQ(plain.result, 2u);
    EXPECT_TRUE(File::Create((dir / "plain2").c_str(), 0x3, nullptr));
    ClearErrors();
    EXPECT_FALSE(File::Create((dir / "nodir/x").c_str(), 0x3, &plain));
    EXPECT_EQ(plain.result, 1u);
    EXPECT_EQ(File::GetLastError(), 4);
    EXPECT_FALSE(System_File::PreallocateFast("", 0, &plain));
    EXPECT_FALSE(System_File::PreallocateSlow(fast.c_str(), 0, nullptr));

    // The fast form failing falls back to a plain creation.
    File::CreateParms fallback;
    fallback.size = 10;
    ClearErrors();
    EXPECT_FALSE(File::Create((dir / "nodir/y").c_str(), 0x2003, &fallback));
    EXPECT_EQ(TopError().text, "Posix Open - " + dir.path() + "/nodir/y");
    // The newest record comes first: the plain open that failed last is on top, and the failed
    // fast attempt lies below it. Wrapping one side in std::string compares the text instead of
    // the pointers.
    EXPECT_EQ(File::GetLastErrorStack()->next->text, std::string("PreallocateFast/Posix - preallocate - ") +
                                                         dir.path() + "/nodir/y");
}

TEST_F(Posix, SlowFillWritesChunksWithProgress)
{
    std::string f = dir / "slow";
    S::Push(&g_writeRecorder);
    g_writeSizes.clear();
    g_progress.clear();
    File::CreateParms parms;
    parms.size = 2500000;
    parms.chunkSize = 0;
    parms.progress = Progress;
    parms.progressArg = &g_progress;
    // A chunk size of 0 stands for 1,000,000 bytes, so 2,500,000 is written as two full chunks and
    // a rest of 500,000, with one progress call after each.
    EXPECT_TRUE(File::Create(f.c_str(), 0x4003, &parms));
    EXPECT_EQ(parms.result, 3u);
    EXPECT_EQ(g_writeSizes, (std::vector<int>{1000000, 1000000, 500000}));
    EXPECT_EQ(g_progress, (std::vector<long long>{1000000, 2000000, 2500000}));
    EXPECT_EQ(FileTest::ReadText(f), std::string(2500000, '\0'));

    // Cancelled after the first chunk: code 9, the part written stays.
    g_progress.clear();
    g_cancelAfter = 1000000;
    ClearErrors();
    EXPECT_FALSE(File::Create(f.c_str(), 0x4003, &parms));
    g_cancelAfter = 0;
    EXPECT_EQ(File::GetLastError(), 9);
    EXPECT_EQ(TopError().text, "PreallocateSlow - canceled - " + f);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    // The file held 2,500,000 bytes before this call, so a size of 1,000,000 also shows that
    // creating it again emptied it first.
    EXPECT_EQ(st.st_size, 1000000);

    // A full volume under the fill.
    g_failWritesWith = 11;
    ClearErrors();
    EXPECT_FALSE(File::Create(f.c_str(), 0x4003, &parms));
    g_failWritesWith = 0;
    EXPECT_EQ(File::GetLastError(), 9);
    Top t = TopError();
    EXPECT_EQ(t.text, "PreallocateSlow - filewrite - " + f);
    EXPECT_EQ(t.category, 1);
    // The top record carries the general code 9, and the real cause, 11 from the failing layer,
    // can still be found further down the stack.
    EXPECT_TRUE(File::GetLastErrorStack()->FindCategoryCode(1, 11));

    // Chunk sizes are clamped to 100,000,000 bytes at most.
    g_writeSizes.clear();
    parms.size = 1500000;
    parms.chunkSize = 200000000;
    parms.progress = nullptr;
    EXPECT_TRUE(File::Create(f.c_str(), 0x4003, &parms));
    // 1,500,000 bytes fit into one clamped chunk, so a single write is expected instead of the two
    // that the default chunk size would give.
    EXPECT_EQ(g_writeSizes, (std::vector<int>{1500000}));
    EXPECT_TRUE(S::Pop(&g_writeRecorder));
}

TEST_F(Posix, CreateSlotAndUnlink)
{
    S::FileParms p{};
    p.operation = S::op_create;
    // The create operation has no implementation at the bottom of the stack, and executing it
    // directly fails with code 9.
    EXPECT_FALSE(S::Execute(S::GetStack(), &p));
    EXPECT_EQ(File::GetLastError(), 9);
    ClearErrors();
    EXPECT_FALSE(File::Delete((dir / "missing").c_str()));
    // Deleting a missing file returns false but leaves the error code at 0, as with setting
    // attributes.
    EXPECT_EQ(File::GetLastError(), 0);
    std::string f = Make("f", "x");
    EXPECT_TRUE(File::Delete(f.c_str()));
    EXPECT_FALSE(FileTest::PathExists(f));
}
