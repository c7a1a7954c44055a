// Lookups, insertions, deletions and rebuilds over an archive's tables, and the
// conversion from the classic to the bit-packed form.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "Corvenal/Kalvo/ArchiveRec.h"
#include "Corvenal/Kalvo/Encrypt.h"
#include "Corvenal/Kalvo/Globals.h"
#include "Corvenal/Kalvo/Listfile.h"

using namespace Corvenal::Kalvo;
using System_KLVEncrypt::Hash;
namespace HashType = System_KLVEncrypt::HashType;

namespace {

// A missing load hook counts as failure. Nothing is marked here, so unless the hook sets
// tablesLoaded, it runs again on the next call.
bool EnsureTables(ARCHIVEREC* rec)
{
    if (rec->tablesLoaded)
        return true;
    auto load = GetRecordHooks().loadTables;
    return load && load(rec);
}

bool IsSpecialName(char const* name)
{
    return strcasecmp(name, k_listfileName) == 0 || strcasecmp(name, k_attributesName) == 0 ||
           strcasecmp(name, k_signatureName) == 0;
}

// First slot free for insertion on the probe of `name`, or -1.
long FindFreeSlot(std::vector<HASHENTRY> const& table, char const* name)
{
    size_t const n = table.size();
    if (n == 0)
        return -1;
    // The mask stands in for a modulo, which holds only when the table size is a power of two:
    // with 8 slots, a hash of 21 starts at 21 & 7 = 5.
    size_t const mask = n - 1;
    size_t i = Hash(name, HashType::TableOffset) & mask;
    for (size_t step = 0; step < n; ++step, i = (i + 1) & mask) {
        // Deleted and empty slots both lie at or above k_hashSlotDeleted, so one comparison
        // accepts either and tombstones get used again. Names are not compared here, so a
        // duplicate name would receive a slot of its own.
        if (table[i].blockIndex >= k_hashSlotDeleted)
            return static_cast<long>(i);
    }
    return -1;
}

void ClearDigestMap(ARCHIVEREC* rec)
{
    rec->md5Map.clear();
}

} // namespace

// ---- block entries ----------------------------------------------------------

uint32_t ARCHIVEREC::BlockCount() const
{
    // The classic vector wins while it has rows; the packed table answers only once that vector is
    // empty. The accessors below choose in the same way, so both forms may exist side by side.
    if (!blockEntries.empty() || !bitBlockTable)
        return static_cast<uint32_t>(blockEntries.size());
    return bitBlockTable->entryCount;
}

BLOCKENTRY ARCHIVEREC::GetBlockEntry(uint32_t index) const
{
    // A bad index is not reported: the caller gets this zeroed entry, also when UnpackEntry
    // refuses and leaves it untouched.
    BLOCKENTRY e{};
    if (!blockEntries.empty() || !bitBlockTable) {
        if (index < blockEntries.size())
            e = blockEntries[index];
        return e;
    }
    bitBlockTable->UnpackEntry(index, &e);
    return e;
}

void ARCHIVEREC::UpdateBlockEntry(uint32_t index, BLOCKENTRY const& entry)
{
    if (index < blockEntries.size())
        blockEntries[index] = entry;
}

// In the packed form the length of the column is the range check. A column that is not kept has
// length zero, so the value is then dropped silently. SetTimestamp and SetMD5 follow the same
// rule.
void ARCHIVEREC::SetCrc(uint32_t index, uint32_t crc)
{
    if (index < blockEntries.size())
        blockEntries[index].crc32 = crc;
    else if (blockEntries.empty() && bitBlockTable && index < bitBlockTable->crcs.size())
        bitBlockTable->crcs[index] = crc;
}

void ARCHIVEREC::SetTimestamp(uint32_t index, uint64_t fileTime)
{
    if (index < blockEntries.size())
        blockEntries[index].fileTime = fileTime;
    else if (blockEntries.empty() && bitBlockTable && index < bitBlockTable->times.size())
        bitBlockTable->times[index] = fileTime;
}

void ARCHIVEREC::SetMD5(uint32_t index, Corvenal::Util::Digest<16> const& md5)
{
    if (index < blockEntries.size())
        blockEntries[index].md5 = md5;
    else if (blockEntries.empty() && bitBlockTable && index < bitBlockTable->md5s.size())
        bitBlockTable->md5s[index] = md5;
}

void ARCHIVEREC::SetMD5Check(uint32_t index, bool checked)
{
    if (index < blockEntries.size())
        blockEntries[index].md5Check = checked;
    else if (blockEntries.empty() && bitBlockTable && index < bitBlockTable->entryCount)
        bitBlockTable->SetMD5Check(index, checked);
}

void ARCHIVEREC::SetIsDelta(uint32_t index, bool delta)
{
    if (index < blockEntries.size())
        blockEntries[index].delta = delta;
    else if (blockEntries.empty() && bitBlockTable && index < bitBlockTable->entryCount)
        bitBlockTable->SetDelta(index, delta);
}

// ---- classic hash table -------------------------------------------------------

int SearchHashTable(ARCHIVEREC* rec, char const* name, bool allowNeutral)
{
    // The result is a slot of hashEntries, not a block index. Loading has to come first because it
    // may fill the table read below.
    if (!rec || !name || !EnsureTables(rec))
        return -1;
    auto const& table = rec->hashEntries;
    size_t const n = table.size();
    if (n == 0)
        return -1;
    size_t const mask = n - 1;
    size_t const start = Hash(name, HashType::TableOffset) & mask;
    if (table[start].blockIndex == k_hashSlotEmpty)
        return -1;
    uint32_t const a = Hash(name, HashType::NameA);
    uint32_t const b = Hash(name, HashType::NameB);
    int candidate = -1;
    size_t i = start;
    // The step bound keeps a table whose size is not a power of two finite.
    for (size_t step = 0; step < n; ++step) {
        HASHENTRY const& e = table[i];
        // Tombstones fail this test but do not stop the walk, because names stored beyond them
        // must stay reachable.
        if (e.nameCheckA == a && e.nameCheckB == b && e.blockIndex != k_hashSlotDeleted) {
            if (e.locale == rec->locale && e.platform == rec->platform)
                return static_cast<int>(i);
            // An exact match returns at once, while a neutral one is only remembered, since an
            // exact one may still follow. With rec->locale 5 and a fitting platform, locale 0
            // becomes the candidate and locale 7 is passed over. The last candidate on the probe
            // wins.
            if (allowNeutral && (e.locale == 0 || e.locale == rec->locale) &&
                (e.platform == 0 || e.platform == rec->platform))
                candidate = static_cast<int>(i);
        }
        i = (i + 1) & mask;
        if (i == start || table[i].blockIndex == k_hashSlotEmpty)
            break;
    }
    return candidate;
}

bool SetupHashEntry(ArchivePtrLocked& ptr, char const* name, BLOCKENTRY const& block, int blockIndex)
{
    ARCHIVEREC* rec = ptr.Get();
    if (!rec || !name || blockIndex < 0)
        return false;
    long slot = FindFreeSlot(rec->hashEntries, name);
    if (slot < 0) {
        size_t const n = rec->hashEntries.size();
        // Doubling keeps the size a power of two, which RebuildHashTable demands. A full table of
        // 4096 slots becomes 65536, one of 131072 becomes 262144.
        size_t grown = std::max<size_t>(2 * n, 65536);
        if (grown > 0xFFFFF)
            std::fputs("SFileCreateFile: warning - hash table about to exceed 2^24 items!\n", stderr);
        // A rebuild swaps in a new table, so the slot must be searched again and no reference into
        // hashEntries may be held across it. If the rebuild fails, nothing is inserted.
        if (grown <= 0x80000000u && RebuildHashTable(rec, static_cast<unsigned>(grown)))
            slot = FindFreeSlot(rec->hashEntries, name);
    }
    if (slot < 0) {
        std::fputs("SFileCreateFile: unable to insert an entry into the hash table!\n", stderr);
        return false;
    }
    HASHENTRY& e = rec->hashEntries[static_cast<size_t>(slot)];
    e.nameCheckA = Hash(name, HashType::NameA);
    e.nameCheckB = Hash(name, HashType::NameB);
    e.locale = rec->locale;
    e.platform = rec->platform;
    e.reserved = 0;
    e.blockIndex = static_cast<uint32_t>(blockIndex);
    // The block goes to the end, so blockIndex must equal the size of blockEntries before this
    // call; otherwise the slot would name another row.
    rec->blockEntries.push_back(block);
    return true;
}

bool InternalDeleteFile(ARCHIVEREC* rec, char const* name, unsigned int hashIndex)
{
    if (!rec || !name)
        return false;
    if (hashIndex == 0xFFFFFFFFu) {
        int found = SearchHashTable(rec, name, true);
        if (found < 0)
            return false;
        hashIndex = static_cast<unsigned>(found);
    }
    auto& table = rec->hashEntries;
    if (hashIndex >= table.size() || table[hashIndex].blockIndex >= k_hashSlotDeleted)
        return false;

    auto& names = rec->listfileNames;
    for (size_t i = 0; i < names.size();) {
        if (names[i].name && strcasecmp(names[i].name, name) == 0) {
            // The last name fills the gap, so the list loses its order. The index stays put so
            // that the moved name is tested too.
            names[i] = names.back();
            names.pop_back();
        } else {
            ++i;
        }
    }

    uint32_t const blockIndex = table[hashIndex].blockIndex;
    BLOCKENTRY block{};
    if (blockIndex < rec->blockEntries.size()) {
        // The row stays in place with its flag cleared, because removing it would shift the block
        // indexes that other hash slots hold.
        rec->blockEntries[blockIndex].flags &= ~k_blockExists;
        block = rec->blockEntries[blockIndex];
    }
    // A tombstone only where a probe could run on past this slot.
    size_t const next = (hashIndex + 1) & (table.size() - 1);
    // If slot 5 is cleared while slot 6 is in use or a tombstone, slot 5 becomes a tombstone. If
    // slot 6 is empty, a probe would end there anyway, so slot 5 can be empty too.
    table[hashIndex].blockIndex = table[next].blockIndex != k_hashSlotEmpty ? k_hashSlotDeleted : k_hashSlotEmpty;

    if (auto adjust = GetRecordHooks().adjustWriteReservation)
        adjust(rec, block.position, block.storedSize, 0);
    return true;
}

bool RebuildHashTable(ARCHIVEREC* rec, unsigned int slots)
{
    if (!rec || slots == 0 || (slots & (slots - 1)) != 0)
        return false;
    // Hash slots hold two check values but no name, and a new start slot can be computed only from
    // the name, so the listfile has to supply it.
    if (!rec->AcquireListfile()) {
        rec->ReleaseListfile();
        return false;
    }
    // The pairs borrow their name pointers from listfileNames, so the listfile is released only
    // after the placing loop.
    std::vector<std::pair<uint64_t, char const*>> checks;
    checks.reserve(rec->listfileNames.size());
    for (auto const& entry : rec->listfileNames)
        if (entry.name)
            checks.emplace_back(ComputeHashCheck(entry.name), entry.name);
    std::sort(checks.begin(), checks.end(),
              [](auto const& x, auto const& y) { return x.first < y.first; });

    std::vector<HASHENTRY> rebuilt(slots);
    std::memset(rebuilt.data(), 0xFF, sizeof(HASHENTRY) * rebuilt.size());
    bool ok = true;
    for (HASHENTRY const& old : rec->hashEntries) {
        if (old.blockIndex >= k_hashSlotDeleted)
            continue;
        // The key must have the same layout as the result of ComputeHashCheck, or the search finds
        // nothing. A of 0x11111111 and B of 0x22222222 give 0x2222222211111111.
        uint64_t const key = old.nameCheckA | (static_cast<uint64_t>(old.nameCheckB) << 32);
        auto it = std::lower_bound(checks.begin(), checks.end(), key,
                                   [](auto const& x, uint64_t k) { return x.first < k; });
        // A live entry without a known name cannot be placed. Giving up here leaves the old table
        // as it was, since only rebuilt has changed.
        if (it == checks.end() || it->first != key) {
            ok = false;
            break;
        }
        long slot = FindFreeSlot(rebuilt, it->second);
        if (slot < 0) {
            ok = false;
            break;
        }
        rebuilt[static_cast<size_t>(slot)] = old;
    }
    if (ok) {
        rec->hashEntries.swap(rebuilt);
        rec->header.hashTableEntries = slots;
    }
    rec->ReleaseListfile();
    return ok;
}

void ClearTables(ARCHIVEREC* rec, unsigned int hashSlots)
{
    rec->blockEntries.clear();
    ClearNewBlockHashTables(rec);
    rec->header.blockTableEntries = 0;
    rec->hashEntries.assign(hashSlots, HASHENTRY{});
    std::memset(rec->hashEntries.data(), 0xFF, sizeof(HASHENTRY) * rec->hashEntries.size());
    rec->header.hashTableEntries = hashSlots;
    ClearDigestMap(rec);
    // An emptied archive counts as loaded, or the next lookup would call the load hook. The empty
    // MD5 map is complete too, as there are no blocks.
    rec->tablesLoaded = true;
    rec->md5MapBuilt = true;
}

void ClearNewBlockHashTables(ARCHIVEREC* rec)
{
    delete rec->bitBlockTable;
    rec->bitBlockTable = nullptr;
    delete rec->bitHashTable;
    rec->bitHashTable = nullptr;
}

// ---- MD5 map ----------------------------------------------------------------

int SearchMD5MapTable(ARCHIVEREC* rec, Corvenal::Util::Digest<16> const& md5)
{
    if (!rec)
        return -1;
    // The lock covers the test of md5MapBuilt as well as the build, so two callers cannot fill the
    // map together. A load hook called here runs with recordMutex held.
    Corvenal::Lock::ScopedMutex lock(rec->recordMutex);
    if (!rec->md5MapBuilt) {
        if (!EnsureTables(rec))
            return -1;
        rec->md5Map.clear();
        uint32_t const count = rec->BlockCount();
        for (uint32_t i = 0; i < count; ++i)
            rec->md5Map.emplace(rec->GetBlockEntry(i).md5, i); // the first block of a digest stays
        rec->md5MapBuilt = true;
    }
    auto it = rec->md5Map.find(md5);
    return it == rec->md5Map.end() ? -1 : static_cast<int>(it->second);
}

void ClearBlockTableMD5Checks()
{
    bool const locked = System_KLVGlobals::ArchiveListMutable();
    if (locked)
        Corvenal::Lock::MutexEnter(System_KLVGlobals::GetArchiveLock());
    for (ARCHIVEREC* rec : System_KLVGlobals::GetArchiveList()) {
        if (rec->IsView())
            continue;
        // The order is archive list lock first, then record; code that takes both must keep it to
        // avoid a deadlock.
        Corvenal::Lock::ScopedMutex recordLock(rec->recordMutex);
        for (auto& b : rec->blockEntries)
            b.md5Check = false;
        if (rec->bitBlockTable && !rec->bitBlockTable->md5Checks.Empty())
            rec->bitBlockTable->md5Checks.Init(rec->bitBlockTable->md5Checks.BitLength(), 0);
    }
    if (locked)
        Corvenal::Lock::MutexLeave(System_KLVGlobals::GetArchiveLock());
}

// ---- conversion to the bit-packed form ------------------------------------------

bool ARCHIVEREC::ConvertToNewBlockTableFormat(bool clearOld)
{
    uint32_t const count = static_cast<uint32_t>(blockEntries.size());
    auto* bet = new BlockEntryTable(count, openFlags);
    // This pass fixes the column widths and the list of flag values, so it has to see the rows
    // before the first PackEntry.
    bet->InitializeBlockTable(blockEntries);
    for (uint32_t i = 0; i < count; ++i) {
        if (!bet->PackEntry(i, &blockEntries[i])) {
            delete bet;
            return false;
        }
    }
    // The old table goes only after each row has been packed, so a failure leaves the record
    // unchanged. Hash checks are added later by ConvertToNewHashTableFormat.
    delete bitBlockTable;
    bitBlockTable = bet;
    if (clearOld)
        blockEntries.clear();
    return true;
}

bool ARCHIVEREC::ConvertToNewHashTableFormat(char* listfileText, int size, bool clearOld)
{
    if (!bitBlockTable)
        return false;
    uint32_t const count = bitBlockTable->entryCount;
    // Both widths must agree: of a 64-bit key, 8 bits go to the hash table's name byte and 56 to
    // this check column.
    bitBlockTable->InitializeHashCheckTable(64);
    auto* het = new HashEntryTable(count, 64);

    // The names come from the given text, else from the archive's listfile;
    // the parser adds the special files, which the listfile never names.
    Listfile own;
    Listfile* source = listfile;
    if (listfileText && size > 0) {
        if (!own.Init(listfileText, size)) {
            delete het;
            return false;
        }
        source = &own;
    } else if (!source) {
        own.Init(this);
        source = &own;
    }

    bool ok = true;
    ListFileParser parser(source);
    while (ok && !parser.EndOfFile()) {
        char const* name = parser.GetNextFile();
        // Block indexes come from the classic hash table, so it must still be filled. Each name
        // yields one slot, chosen by the record's locale and platform.
        int const slot = SearchHashTable(this, name, true);
        if (slot < 0) {
            // A special file may be absent from the hash table, but a missing ordinary name fails
            // the conversion.
            ok = parser.IsSpecialFile() || IsSpecialName(name);
            continue;
        }
        uint32_t const blockIndex = hashEntries[static_cast<size_t>(slot)].blockIndex;
        if (!het->AddEntry(name, blockIndex, bitBlockTable) && !het->UpdateHashKeyWidth())
            ok = false;
    }
    if (!ok) {
        delete het;
        return false;
    }
    delete bitHashTable;
    bitHashTable = het;
    if (clearOld)
        hashEntries.clear();
    return true;
}
