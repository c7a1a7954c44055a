/*
 * Tests the list of open archives: its order, the handles that refer to its records, and the
 * release of a record when the last reference goes. Open builds a bare record and inserts it
 * without reading a file, so the tests set header fields and callbacks directly. Close drops the
 * external reference, and its result includes the final write-back. List and hooks are shared by
 * the process, so a test closes what it opened and resets the hooks it set. The last test does all
 * this from several threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Corvenal/ErrorStack.h"
#include "Corvenal/File.h"
#include "Corvenal/Kalvo/SFile.h"

namespace {

HSARCHIVE Open(char const* name, int priority, char const* subPath = "")
{
    ARCHIVEREC* rec = NewArchiveRecord(priority);
    std::strncpy(rec->name, name, sizeof rec->name - 1);
    rec->subPath = subPath;
    // Name and sub-path must be filled in before this call, since from here on lookups on other
    // threads can find the record.
    InsertArchiveRecord(rec);
    return rec->handle;
}

// False has two meanings: the handle is no longer valid, or the final release reported a failure
// such as an unsuccessful write-back.
bool Close(HSARCHIVE archive)
{
    ARCHIVEREC* rec = GetArchivePtr(archive, false);
    return rec && RemoveExternalArchiveRef(rec);
}

std::vector<std::string> ListNames()
{
    std::vector<std::string> names;
    // Null starts the walk, and each returned handle is passed back to get the next. Closing the
    // current archive inside such a loop would end it early, because a closed handle has no
    // successor.
    for (HSARCHIVE a = SFileEnumerateArchiveList(nullptr); a; a = SFileEnumerateArchiveList(a)) {
        char buf[64];
        SFileGetArchiveFullName(a, buf, sizeof buf);
        names.push_back(buf);
    }
    return names;
}

} // namespace

// Higher priorities come first, and among equal ones the newest. So "second", opened after "first"
// with the same 10, stands before it.
TEST(KalvoArchiveList, OrderedByPriorityThenNewest)
{
    HSARCHIVE a = Open("first", 10);
    HSARCHIVE b = Open("second", 10);
    HSARCHIVE c = Open("third", 11);
    HSARCHIVE d = Open("low", -5);
    EXPECT_EQ(ListNames(), (std::vector<std::string>{"third", "second", "first", "low"}));
    int priority = 0;
    EXPECT_TRUE(SFileGetArchivePriority(c, &priority));
    EXPECT_EQ(priority, 11);
    EXPECT_TRUE(Close(b));
    EXPECT_EQ(ListNames(), (std::vector<std::string>{"third", "first", "low"}));
    // A closed handle is not in the list any more.
    EXPECT_EQ(SFileEnumerateArchiveList(b), nullptr);
    for (HSARCHIVE h : {a, c, d})
        EXPECT_TRUE(Close(h));
    EXPECT_EQ(SFileEnumerateArchiveList(nullptr), nullptr);
}

TEST(KalvoArchiveList, StaleHandlesAreRefused)
{
    HSARCHIVE a = Open("stale.klv", 0);
    ASSERT_TRUE(Close(a));
    // A new record may take the old one's address; the old handle still fails.
    HSARCHIVE b = Open("fresh.klv", 0);
    EXPECT_NE(a, b);
    SFileSetLastError(Corvenal::Kalvo::k_errorNone);
    // The true asks for the failure to be recorded: the last error becomes 6 and a text is put on
    // the error stack. Passing false, as Close does, is for callers to whom a missing archive is
    // normal.
    EXPECT_EQ(GetArchivePtr(a, true), nullptr);
    EXPECT_EQ(SFileGetLastError(), 6);
    ASSERT_NE(Corvenal::File::GetLastErrorStack(), nullptr);
    EXPECT_STREQ(Corvenal::File::GetLastErrorStack()->text, "GetArchivePtr - SFILE_ERROR_INVALID_HANDLE");
    int priority = 7;
    EXPECT_FALSE(SFileGetArchivePriority(a, &priority));
    // Output values are reset on failure, here from 7 to 0 and the name to empty text, so a caller
    // does not go on with old data.
    EXPECT_EQ(priority, 0);
    char name[16] = "junk";
    EXPECT_FALSE(SFileGetArchiveName(a, name, sizeof name));
    EXPECT_STREQ(name, "");
    EXPECT_EQ(SFileGetArchiveSectorSize(a), 4096u);
    bool flag = true;
    // For a stale handle this query still returns true and clears the flag, so the flag has to be
    // read, not just the result.
    EXPECT_TRUE(SFileIsArchiveKLV(a, &flag));
    EXPECT_FALSE(flag);
    // A null handle fails without an error.
    SFileSetLastError(Corvenal::Kalvo::k_errorNone);
    EXPECT_EQ(GetArchivePtr(nullptr, true), nullptr);
    EXPECT_EQ(SFileGetLastError(), 0);
    EXPECT_TRUE(Close(b));
}

TEST(KalvoArchiveList, NamesAndQueries)
{
    HSARCHIVE a = Open("a.klv", 0);
    HSARCHIVE v = Open("a.klv", 0, "Agent\\");
    char buf[64];
    EXPECT_TRUE(SFileGetArchiveFullName(v, buf, sizeof buf));
    EXPECT_STREQ(buf, "a.klv#Agent\\");
    EXPECT_TRUE(SFileGetArchiveFullName(a, buf, sizeof buf));
    EXPECT_STREQ(buf, "a.klv");
    // A buffer of 4 bytes holds three characters and the terminator; the name is cut and the call
    // still succeeds.
    EXPECT_TRUE(SFileGetArchiveName(v, buf, 4));
    EXPECT_STREQ(buf, "a.k");
    EXPECT_EQ(SFileGetArchiveHandle("A.KLV"), v); // the newer first
    // Leaving out the sub-path matches either record and gives the newer. An explicit null asks
    // for the archive that has none, and a given sub-path is compared without regard to case.
    EXPECT_EQ(SFileGetArchiveHandle("a.klv", nullptr), a);
    EXPECT_EQ(SFileGetArchiveHandle("a.klv", "agent\\"), v);
    EXPECT_EQ(SFileGetArchiveHandle("b.klv"), nullptr);

    ARCHIVEREC* rec = GetArchivePtr(a, false);
    // The header is filled by hand. With version 3 the 64-bit size counts, so the 1 in
    // archiveSize32 must not appear until the version is set to 1 below.
    rec->header.version = 3;
    rec->header.headerSize = 208;
    rec->header.md5ChunkSize = 4096;
    rec->header.archiveSize32 = 1;
    rec->header.archiveSize64 = 0x123456789ull;
    rec->header.sectorSizeShift = 3;
    EXPECT_EQ(SFileGetArchiveSize(a), 0x123456789ull);
    EXPECT_EQ(SFileGetArchiveMD5FrequencyFromHeader(a), 4096);
    EXPECT_EQ(SFileGetArchiveSectorSize(a), 4096u);
    EXPECT_FALSE(SFileArchiveCanEnumerate(a));
    // Both tables need entries before the archive can be enumerated; at zero the call above
    // returned false.
    rec->header.hashTableEntries = rec->header.blockTableEntries = 1;
    EXPECT_TRUE(SFileArchiveCanEnumerate(a));
    // A view answers with its parent's header.
    ARCHIVEREC* view = GetArchivePtr(v, false);
    // The parent is stored as a handle. The view's own header was not filled, so the size can only
    // come from the parent.
    view->parent = a;
    EXPECT_EQ(SFileGetArchiveSize(v), 0x123456789ull);
    EXPECT_EQ(SFileGetArchiveSectorSize(v), 4096u);
    EXPECT_TRUE(SFileArchiveCanEnumerate(v));
    bool isView = false;
    EXPECT_TRUE(SFileIsArchiveView(v, &isView));
    EXPECT_TRUE(isView);
    // The chunk size is accepted with a header size of 208; at 209 the field is treated as absent
    // and the result is 0.
    rec->header.headerSize = 209;
    EXPECT_EQ(SFileGetArchiveMD5FrequencyFromHeader(a), 0);
    rec->header.version = 1;
    EXPECT_EQ(SFileGetArchiveSize(a), 1u);

    EXPECT_TRUE(SFileSetArchiveLocale(a, 0x409));
    EXPECT_EQ(SFileGetArchiveLocale(a), 0x409);
    unsigned flags = 0;
    EXPECT_TRUE(SFileGetChecksumFlags(a, &flags));
    EXPECT_EQ(flags, 5u);
    EXPECT_TRUE(SFileEnableArchive(a, false));
    // Disabling is counted rather than stored as a flag, so each disable needs its own enable.
    EXPECT_EQ(rec->disableCount, 1);
    EXPECT_TRUE(SFileEnableArchive(a, true));
    EXPECT_EQ(rec->disableCount, 0);
    int ref = 0;
    EXPECT_TRUE(SFileSetArchiveRefCon(a, &ref));
    EXPECT_EQ(SFileGetArchiveRefCon(a), &ref);
    Corvenal::Util::Buffer<0> meta;
    EXPECT_FALSE(SFileGetPatchMetadata(a, meta));
    EXPECT_EQ(meta.Count(), 0u);
    // Loaded once per record, with a terminating zero byte.
    static int loads;
    loads = 0;
    Corvenal::Kalvo::GetRecordHooks().loadPatchMetadata = [](ARCHIVEREC*, std::vector<uint8_t>& out) {
        ++loads;
        out.assign({'v', '1'});
        return true;
    };
    HSARCHIVE p = Open("patch.klv", 0);
    EXPECT_TRUE(SFileGetPatchMetadata(p, meta));
    EXPECT_TRUE(SFileGetPatchMetadata(p, meta));
    // Two bytes from the hook plus the added zero make three, which is why the data can be read as
    // a C string.
    ASSERT_EQ(meta.Count(), 3u);
    EXPECT_STREQ(reinterpret_cast<char const*>(meta.Ptr()), "v1");
    EXPECT_EQ(loads, 1);
    Corvenal::Kalvo::GetRecordHooks().loadPatchMetadata = nullptr;
    EXPECT_TRUE(Close(p));
    // The view goes before the archive it names as its parent.
    EXPECT_TRUE(Close(v));
    EXPECT_TRUE(Close(a));
}

TEST(KalvoArchiveList, FinalReleaseWritesBackAndReportsIt)
{
    static int writes;
    static int restorePointsDeleted;
    static int keysDestroyed;
    writes = restorePointsDeleted = keysDestroyed = 0;
    auto& hooks = Corvenal::Kalvo::GetRecordHooks();
    hooks.deleteRestorePoint = [](ARCHIVEREC*) { ++restorePointsDeleted; };
    hooks.destroySigningKey = [](DigitalSignatureKey*) { ++keysDestroyed; };

    HSARCHIVE a = Open("changed.klv", 0);
    ARCHIVEREC* rec = GetArchivePtr(a, false);
    rec->pendingChanges = [](ARCHIVEREC*) { return ++writes, true; };
    {
        // An engine reference keeps the record alive: Close succeeds, but the archive stays listed
        // and unwritten until this object leaves the block. The write-back then runs exactly once.
        ArchivePtr held(a); // the engine still works on it
        EXPECT_TRUE(Close(a));
        EXPECT_EQ(writes, 0);
        EXPECT_EQ(SFileEnumerateArchiveList(nullptr), a);
    }
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(restorePointsDeleted, 1);
    EXPECT_EQ(SFileEnumerateArchiveList(nullptr), nullptr);

    // A failed write-back is the close's result and keeps the restore point.
    a = Open("failing.klv", 0);
    GetArchivePtr(a, false)->pendingChanges = [](ARCHIVEREC*) { return ++writes, false; };
    EXPECT_FALSE(Close(a));
    // Still 1 from the first archive, so the failed write did not delete its restore point. The
    // record itself is gone all the same.
    EXPECT_EQ(restorePointsDeleted, 1);
    EXPECT_EQ(GetArchivePtr(a, false), nullptr);

    // An attached signing key is destroyed and makes the close fail.
    a = Open("signed.klv", 0);
    // The address serves as a non-null marker. The hook just counts and does not look at what it
    // points to.
    GetArchivePtr(a, false)->signingKey = reinterpret_cast<DigitalSignatureKey*>(&writes);
    EXPECT_FALSE(Close(a));
    EXPECT_EQ(keysDestroyed, 1);
    hooks = Corvenal::Kalvo::RecordHooks{};
}

TEST(KalvoArchiveList, LockedListIsWalkedWithoutTheMutex)
{
    HSARCHIVE a = Open("locked.klv", 3);
    SFileLockArchiveList();
    EXPECT_FALSE(System_KLVGlobals::ArchiveListMutable());
    EXPECT_EQ(SFileEnumerateArchiveList(nullptr), a);
    EXPECT_NE(GetArchivePtr(a, false), nullptr);
    // Must come before Close, which has to take the record out of the list.
    SFileUnlockArchiveList();
    EXPECT_TRUE(System_KLVGlobals::ArchiveListMutable());
    EXPECT_TRUE(Close(a));
}

// Opens, closes and lookups from several threads at once: references and the
// list stay consistent (run under ThreadSanitizer too).
TEST(KalvoArchiveList, ConcurrentOpensClosesAndLookups)
{
    static std::atomic<int> writes{0};
    writes = 0;
    // Priority 100 is above the 0 to 6 used by the other archives, so this one stays at the head
    // of the list throughout.
    HSARCHIVE shared = Open("shared.klv", 100);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 300; ++i) {
                std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
                HSARCHIVE h = Open(name.c_str(), i % 7);
                GetArchivePtr(h, false)->pendingChanges = [](ARCHIVEREC*) { return ++writes, true; };
                {
                    // The locked form is used because the next lines write to the record while
                    // other threads read the list.
                    ArchivePtrLocked p(h);
                    EXPECT_TRUE(p);
                    p->locale = static_cast<uint16_t>(i);
                }
                EXPECT_EQ(SFileGetArchiveHandle(name.c_str()), h);
                EXPECT_TRUE(Close(h));
            }
        });
    }
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                ArchivePtr p(shared);
                EXPECT_TRUE(p);
                // Starts above any priority in use, so the first comparison holds. After that the
                // values may not rise along the walk.
                int last = 1 << 30;
                for (HSARCHIVE a = SFileEnumerateArchiveList(nullptr); a; a = SFileEnumerateArchiveList(a)) {
                    int priority = 0;
                    // An archive can be closed between the step of the walk and this query. That
                    // is expected, so a failed query is passed over rather than counted as an
                    // error.
                    if (SFileGetArchivePriority(a, &priority)) {
                        EXPECT_LE(priority, last);
                        last = priority;
                    }
                }
            }
        });
    }
    // The four writers are joined first, then stop is set, then the readers are joined. Readers
    // loop until they see stop, so joining them earlier would wait forever.
    for (int t = 0; t < 4; ++t)
        threads[static_cast<size_t>(t)].join();
    stop = true;
    for (size_t t = 4; t < threads.size(); ++t)
        threads[t].join();
    // 4 threads times 300 archives: each was written back once, neither lost nor repeated.
    EXPECT_EQ(writes.load(), 1200);
    EXPECT_EQ(SFileEnumerateArchiveList(nullptr), shared);
    EXPECT_EQ(SFileEnumerateArchiveList(shared), nullptr);
    EXPECT_TRUE(Close(shared));
}
