/*
 * Checks the classic hash and block tables of an archive record: choosing an entry by locale and
 * platform, probing, deleting, growing and clearing, then the block entries in their full and
 * bit-packed forms. ListedArchive puts a record in the archive list, and its Add sends names
 * through SetupHashEntry; tests then call the search, delete or rebuild functions and look
 * straight into the record's vectors. Block numbers follow the order of the Add calls, which is
 * how the tests tell entries apart. Some tests need no listed record and use a bare ARCHIVEREC.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "Corvenal/Kalvo/ArchiveRec.h"
#include "Corvenal/Kalvo/Encrypt.h"
#include "Corvenal/Kalvo/Globals.h"
#include "Corvenal/Kalvo/Listfile.h"

using namespace Corvenal::Kalvo;
using System_KLVEncrypt::Hash;

namespace {

// A record in the archive list with an empty classic table of `slots` slots.
class ListedArchive {
public:
    explicit ListedArchive(unsigned slots)
    {
        rec = NewArchiveRecord(0);
        std::strcpy(rec->name, "tables.klv");
        ClearTables(rec, slots);
        InsertArchiveRecord(rec);
    }
    ~ListedArchive() { RemoveExternalArchiveRef(rec); }

    // SetupHashEntry takes no locale argument, so the record's own locale carries it and is put
    // back to 0 afterwards; a test that searches under another locale sets it after its last Add.
    // The new block's number is the current block count, so the first Add makes block 0 and the
    // second block 1.
    bool Add(char const* name, uint16_t locale = 0, uint64_t position = 0)
    {
        ArchivePtrLocked ptr(rec->handle);
        ptr->locale = locale;
        BLOCKENTRY b{};
        b.position = position;
        b.storedSize = 10;
        b.flags = k_blockExists;
        bool ok = SetupHashEntry(ptr, name, b, static_cast<int>(ptr->blockEntries.size()));
        ptr->locale = 0;
        return ok;
    }
    // The names of the archive's listfile.
    void Name(std::deque<std::string> const& names)
    {
        delete rec->listfile;
        rec->listfile = new Listfile;
        for (auto const& n : names)
            rec->listfile->Add(n.c_str());
    }
    // A search result must be checked before it comes here, because -1 would turn into a huge
    // index.
    uint32_t BlockOf(int slot) const { return rec->hashEntries[static_cast<size_t>(slot)].blockIndex; }

    ARCHIVEREC* rec;
};

// Names whose probes start at the same slot of a table of `slots` slots.
std::vector<std::string> Colliding(unsigned slots, size_t count, unsigned slot = 1)
{
    std::vector<std::string> names;
    for (int i = 0; names.size() < count; ++i) {
        std::string n = "name" + std::to_string(i);
        // The mask equals a modulo only when the slot count is a power of two. For 8 slots it
        // keeps the low three bits, so a hash ending in binary 001 starts at slot 1.
        if ((Hash(n.c_str(), System_KLVEncrypt::HashType::TableOffset) & (slots - 1)) == slot)
            names.push_back(n);
    }
    return names;
}

} // namespace

TEST(KalvoClassicTable, LocaleAndPlatformChoice)
{
    ListedArchive a(16);
    ASSERT_TRUE(a.Add("file.txt", 0));
    ASSERT_TRUE(a.Add("file.txt", 0x409));
    // Block 0 is the neutral entry and block 1 the one for 0x409. Locale 0x407 has no entry of its
    // own, so it gets block 0 when neutral entries are allowed and nothing otherwise.
    struct {
        uint16_t locale;
        bool allowNeutral;
        int block; // -1: absent
    } const cases[] = {
        {0x409, false, 1}, {0x409, true, 1}, {0x407, true, 0}, {0x407, false, -1}, {0, false, 0}, {0, true, 0},
    };
    for (auto const& c : cases) {
        a.rec->locale = c.locale;
        int slot = SearchHashTable(a.rec, "FILE.TXT", c.allowNeutral);
        if (c.block < 0) {
            EXPECT_EQ(slot, -1) << c.locale;
        } else {
            ASSERT_GE(slot, 0) << c.locale;
            EXPECT_EQ(a.BlockOf(slot), static_cast<uint32_t>(c.block)) << c.locale;
        }
    }
    // A platform-specific entry is not neutral for another platform.
    a.rec->locale = 0;
    // The strict search under locale 0 repeats the {0, false} case and finds block 0, so its
    // result is a valid index here.
    a.rec->hashEntries[static_cast<size_t>(SearchHashTable(a.rec, "file.txt", false))].platform = 3;
    a.rec->platform = 2;
    EXPECT_EQ(SearchHashTable(a.rec, "file.txt", true), -1);
    a.rec->platform = 3;
    EXPECT_GE(SearchHashTable(a.rec, "file.txt", false), 0);
}

TEST(KalvoClassicTable, LastNeutralCandidateInProbeOrderWins)
{
    ListedArchive a(16);
    ASSERT_TRUE(a.Add("twice", 0));
    ASSERT_TRUE(a.Add("twice", 0));
    // Neither entry is for 0x409, so both are merely neutral candidates and the search does not
    // stop at the first. Adding one name and locale twice is accepted and makes blocks 0 and 1.
    a.rec->locale = 0x409;
    int slot = SearchHashTable(a.rec, "twice", true);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(a.BlockOf(slot), 1u);
}

TEST(KalvoClassicTable, TombstonesKeepProbesGoingAndEmptySlotsStopThem)
{
    auto names = Colliding(8, 3);
    ListedArchive a(8);
    for (auto const& n : names)
        ASSERT_TRUE(a.Add(n.c_str()));
    // Slots 1, 2, 3 hold the three names in order.
    EXPECT_TRUE(InternalDeleteFile(a.rec, names[0].c_str(), 0xFFFFFFFFu));
    // Slot 2 is still in use, so slot 1 must not become empty: searches for the other two names
    // start there and would stop at once.
    EXPECT_EQ(a.rec->hashEntries[1].blockIndex, k_hashSlotDeleted);
    EXPECT_EQ(a.rec->blockEntries[0].flags & k_blockExists, 0u);
    EXPECT_EQ(SearchHashTable(a.rec, names[0].c_str(), true), -1);
    EXPECT_EQ(SearchHashTable(a.rec, names[2].c_str(), true), 3);
    // The last of a run becomes empty: nothing probes past it.
    EXPECT_TRUE(InternalDeleteFile(a.rec, names[2].c_str(), 0xFFFFFFFFu));
    EXPECT_EQ(a.rec->hashEntries[3].blockIndex, k_hashSlotEmpty);
    EXPECT_FALSE(InternalDeleteFile(a.rec, names[2].c_str(), 0xFFFFFFFFu));
    // A new name reuses the tombstone.
    ASSERT_TRUE(a.Add(names[0].c_str()));
    // Deleted blocks stay in the block vector, so its size is still 3 and the new entry gets block
    // 3, not 0.
    EXPECT_EQ(a.BlockOf(1), 3u);
    // An empty start slot means absent even when the name lies further on.
    a.rec->hashEntries[1].blockIndex = k_hashSlotEmpty;
    EXPECT_EQ(SearchHashTable(a.rec, names[1].c_str(), true), -1);
}

TEST(KalvoClassicTable, DeletionDropsListfileNamesAndGivesSpaceBack)
{
    // Static, so that the lambda can use it without a capture; cleared because it outlives a
    // single run of the test.
    static std::vector<std::vector<uint64_t>> calls;
    calls.clear();
    GetRecordHooks().adjustWriteReservation = [](ARCHIVEREC*, uint64_t pos, uint64_t size, uint64_t newSize) {
        calls.push_back({pos, size, newSize});
        return true;
    };
    ListedArchive a(16);
    ASSERT_TRUE(a.Add("keep", 0, 100));
    ASSERT_TRUE(a.Add("gone", 0, 200));
    std::deque<std::string> names = {"gone", "keep", "GONE"};
    a.Name(names);
    EXPECT_TRUE(a.rec->AcquireListfile());
    EXPECT_TRUE(InternalDeleteFile(a.rec, "gone", 0xFFFFFFFFu));
    // Both spellings leave the list, as names are compared without regard to case.
    ASSERT_EQ(a.rec->listfileNames.size(), 1u);
    EXPECT_STREQ(a.rec->listfileNames[0].name, "keep");
    a.rec->ReleaseListfile();
    ASSERT_EQ(calls.size(), 1u);
    // Add gives each block a stored size of 10, and position 200 identifies the deleted one. The
    // new size of 0 gives the whole range back.
    EXPECT_EQ(calls[0], (std::vector<uint64_t>{200, 10, 0}));
    GetRecordHooks().adjustWriteReservation = nullptr;
}

TEST(KalvoClassicTable, RebuildDropsTombstonesAndNeedsEveryName)
{
    auto names = Colliding(8, 3);
    ListedArchive a(8);
    for (auto const& n : names)
        ASSERT_TRUE(a.Add(n.c_str()));
    ASSERT_TRUE(InternalDeleteFile(a.rec, names[0].c_str(), 0xFFFFFFFFu));
    // The deleted name is left out: the rebuild needs names only for entries that still exist.
    std::deque<std::string> listed(names.begin() + 1, names.end());
    a.Name(listed);
    ASSERT_TRUE(RebuildHashTable(a.rec, 32));
    EXPECT_EQ(a.rec->header.hashTableEntries, 32u);
    int used = 0;
    for (auto const& e : a.rec->hashEntries) {
        EXPECT_NE(e.blockIndex, k_hashSlotDeleted);
        used += e.blockIndex != k_hashSlotEmpty;
    }
    EXPECT_EQ(used, 2);
    a.Name(listed);
    EXPECT_GE(SearchHashTable(a.rec, names[2].c_str(), false), 0);

    // A stored entry whose name the listfile lacks: the old table stays.
    std::deque<std::string> const partial = {listed[0]};
    a.Name(partial);
    auto before = a.rec->hashEntries;
    // 64 slots are plenty for two entries, so only the missing name can cause this failure.
    EXPECT_FALSE(RebuildHashTable(a.rec, 64));
    EXPECT_EQ(a.rec->hashEntries.size(), before.size());
    EXPECT_EQ(0, std::memcmp(a.rec->hashEntries.data(), before.data(), 16 * before.size()));
    // Too few slots for the entries.
    a.Name(listed);
    // The list is complete again, so the refusal comes from putting two entries into one slot.
    EXPECT_FALSE(RebuildHashTable(a.rec, 1));
}

namespace {

// Fills every slot, then adds one name more to force growth. An ASSERT that fails in here leaves
// only this helper, and the calling test goes on.
void FillAndGrow(unsigned slots, unsigned expected, bool warns)
{
    ListedArchive a(slots);
    std::deque<std::string> names;
    for (unsigned i = 0; i < slots; ++i) {
        names.push_back("f" + std::to_string(i));
        ASSERT_TRUE(a.Add(names.back().c_str()));
    }
    names.push_back("one more");
    // The hash table holds hashes and no names, so the rebuild inside the last Add can place the
    // old entries only with the full list at hand.
    a.Name(names);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(a.Add("one more"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(a.rec->hashEntries.size(), expected);
    EXPECT_EQ(err.find("hash table about to exceed 2^24 items") != std::string::npos, warns) << err;
    a.Name(names);
    // One entry that had to move and the one that caused the move.
    EXPECT_GE(SearchHashTable(a.rec, "f0", false), 0);
    EXPECT_GE(SearchHashTable(a.rec, "one more", false), 0);
}

} // namespace

TEST(KalvoClassicTable, FullTableGrows)
{
    // 1024 slots jump to 65536, while 2^19 slots only double to 2^20; just the second growth
    // prints the warning.
    FillAndGrow(1024, 65536, false);
    FillAndGrow(1u << 19, 1u << 20, true);

    // Without a complete listfile the table cannot be rebuilt.
    ListedArchive a(4);
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(a.Add(("x" + std::to_string(i)).c_str()));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(a.Add("x4"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("unable to insert an entry into the hash table"),
              std::string::npos);
    // The refused Add leaves no block behind.
    EXPECT_EQ(a.rec->blockEntries.size(), 4u);
}

TEST(KalvoClassicTable, ClearedTablesAreEmptyAndLoaded)
{
    ARCHIVEREC rec;
    // Both forms of the block table are filled first, so that their clearing shows.
    rec.blockEntries.resize(3);
    rec.bitBlockTable = new BlockEntryTable(3, 0);
    ClearTables(&rec, 65536);
    EXPECT_TRUE(rec.tablesLoaded);
    EXPECT_TRUE(rec.md5MapBuilt);
    EXPECT_TRUE(rec.blockEntries.empty());
    EXPECT_EQ(rec.bitBlockTable, nullptr);
    EXPECT_EQ(rec.header.hashTableEntries, 65536u);
    ASSERT_EQ(rec.hashEntries.size(), 65536u);
    EXPECT_EQ(rec.hashEntries[123].nameCheckA, 0xFFFFFFFFu);
    EXPECT_EQ(rec.hashEntries[123].locale, 0xFFFF);
    EXPECT_EQ(SearchHashTable(&rec, "anything", true), -1);
    // Without tables and without a loader nothing is found.
    ARCHIVEREC unloaded;
    EXPECT_EQ(SearchHashTable(&unloaded, "anything", true), -1);
}

TEST(KalvoBlockEntries, MD5MapKeepsTheFirstBlock)
{
    ARCHIVEREC rec;
    // Set by hand, since nothing in this test loads or clears the tables.
    rec.tablesLoaded = true;
    rec.blockEntries.resize(4);
    Corvenal::Util::Digest<16> d1{}, d2{};
    d1.m_data[0] = 1;
    d2.m_data[0] = 2;
    rec.blockEntries[1].md5 = d1;
    rec.blockEntries[2].md5 = d2;
    rec.blockEntries[3].md5 = d1;
    EXPECT_EQ(SearchMD5MapTable(&rec, d1), 1);
    EXPECT_EQ(SearchMD5MapTable(&rec, d2), 2);
    Corvenal::Util::Digest<16> d3{};
    d3.m_data[0] = 3;
    EXPECT_EQ(SearchMD5MapTable(&rec, d3), -1);
}

TEST(KalvoBlockEntries, BitPackedFormKeepsOnlyItsColumns)
{
    ARCHIVEREC rec;
    rec.tablesLoaded = true;
    // No time column is asked for, so timestamps last only as long as the full entries do. Nine
    // blocks make the one-bit delta column spill into a second byte.
    rec.openFlags = k_columnCrc | k_columnDelta | k_columnMd5Check;
    rec.blockEntries.resize(9);
    for (uint32_t i = 0; i < 9; ++i) {
        rec.blockEntries[i].position = 512 * i;
        rec.blockEntries[i].flags = k_blockExists;
        rec.SetCrc(i, 0xAB00 + i);
        rec.SetTimestamp(i, 77);
    }
    EXPECT_EQ(rec.GetBlockEntry(4).crc32, 0xAB04u);
    EXPECT_EQ(rec.GetBlockEntry(4).fileTime, 77u);
    ASSERT_TRUE(rec.ConvertToNewBlockTableFormat(true));
    EXPECT_TRUE(rec.blockEntries.empty());
    EXPECT_EQ(rec.BlockCount(), 9u);
    BLOCKENTRY e = rec.GetBlockEntry(4);
    EXPECT_EQ(e.position, 2048u);
    EXPECT_EQ(e.crc32, 0xAB04u); // kept by the open flags
    EXPECT_EQ(e.fileTime, 0u);   // not kept
    rec.SetIsDelta(8, true);
    rec.SetMD5Check(3, true);
    rec.SetTimestamp(3, 99); // dropped
    EXPECT_TRUE(rec.GetBlockEntry(8).delta);
    EXPECT_FALSE(rec.GetBlockEntry(7).delta);
    EXPECT_EQ(rec.bitBlockTable->deltaBits[1], 0x80); // block 8 is the top bit of byte 1
    EXPECT_TRUE(rec.GetBlockEntry(3).md5Check);
    EXPECT_EQ(rec.GetBlockEntry(3).fileTime, 0u);
    EXPECT_EQ(rec.GetBlockEntry(9).position, 0u); // out of range: an empty entry
}

TEST(KalvoBlockEntries, ClearingMD5ChecksReachesEveryListedArchive)
{
    // ClearBlockTableMD5Checks takes no record and works through the archive list, so both must be
    // listed. One keeps full entries, the other is converted to the bit-packed form.
    ListedArchive a(4), b(4);
    a.rec->blockEntries.resize(2);
    a.rec->blockEntries[1].md5Check = true;
    b.rec->openFlags = k_columnMd5Check;
    b.rec->blockEntries.resize(2);
    b.rec->blockEntries[0].md5Check = true;
    ASSERT_TRUE(b.rec->ConvertToNewBlockTableFormat(true));
    EXPECT_TRUE(b.rec->GetBlockEntry(0).md5Check);
    ClearBlockTableMD5Checks();
    EXPECT_FALSE(a.rec->GetBlockEntry(1).md5Check);
    EXPECT_FALSE(b.rec->GetBlockEntry(0).md5Check);
}
