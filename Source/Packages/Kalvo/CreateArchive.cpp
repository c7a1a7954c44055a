// Creating archives, preparing an opened archive for its first change, and the
// write-back of listfile, attributes, tables and header at the final release.
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "Corvenal/Kalvo/Delta.h"
#include "Corvenal/Kalvo/FileInterface.h"
#include "Corvenal/Kalvo/Globals.h"
#include "Corvenal/Kalvo/Listfile.h"
#include "Corvenal/Kalvo/OpenArchive.h"
#include "Corvenal/Kalvo/TableIO.h"
#include "Corvenal/Kalvo/Delta.h"
#include "Corvenal/Kalvo/Write.h"
#include "Md5.h"

using namespace Corvenal::Kalvo;
namespace F = Corvenal::File;

namespace {

// Builds new archives and carries an archive from its first change to its stored final state.
// Creation and PrepareArchiveForWriting both take a restore point, start the write reservations
// and set pendingChanges to WriteArchiveChanges, which marks the record as changed. The write-back
// then compacts the blocks, adds the listfile and attributes, and stores the tables, each of which
// records its position, size and digest in the shared rec->header. The header goes out after them
// because it describes them all. InstallWriteSupport has to run first, since other modules reach
// this code through the hooks it sets.
uint32_t HeaderSizeFor(uint16_t version)
{
    switch (version) {
    case 0: return k_headerSizeV0;
    case 1: return k_headerSizeV1;
    case 2: return k_headerSizeV2;
    default: return k_headerSizeV3;
    }
}

// Counts the halvings from sectorSize / 512 down to 1: 4096 gives 8, then 4, 2, 1, so the shift is
// 3. The result is exact for powers of two alone, which CreateInFile demands; 512 gives 0.
uint16_t SectorShift(uint32_t sectorSize)
{
    uint16_t shift = 0;
    for (uint32_t v = sectorSize / 512; v > 1; v >>= 1)
        ++shift;
    return shift;
}

// Positions count from the archive start: the handle carries that offset.
bool WriteAt(ARCHIVEREC* rec, uint64_t position, void const* data, size_t size)
{
    // An empty write succeeds without touching the file, but still needs one. The size is narrowed
    // to 32 bits, so a single write must stay below 4 GiB.
    return rec->file && (size == 0 || rec->file->Write(data, static_cast<int64_t>(position), static_cast<uint32_t>(size)));
}

void Message(char const* text)
{
    std::fputs(text, stderr);
}

// A classic table at a new exact reservation; the unused part is given back.
bool WriteReservedTable(ARCHIVEREC* rec, StoredTable const& t, uint64_t plainSize, uint64_t& position)
{
    // The request is for the uncompressed size. A hash table of 1024 slots asks for 16 * 1024 =
    // 16384 bytes even if it is stored in fewer.
    int64_t const at = RequestWriteReservation(rec, static_cast<int64_t>(plainSize), true);
    if (at < 0)
        return false;
    position = static_cast<uint64_t>(at);
    bool const ok = WriteAt(rec, position, t.bytes.data(), t.bytes.size());
    // Shrinks the reservation to the bytes really stored, or to 0 after a failed write, so that a
    // later reservation can use the rest.
    AdjustWriteReservation(rec, at, static_cast<int64_t>(plainSize), ok ? static_cast<int64_t>(t.bytes.size()) : 0,
                           true);
    return ok;
}

// Splits a 48-bit position into its low 32 and next 16 bits: 0x123456789 is kept as 0x23456789 and
// 0x0001. Higher bits would be lost.
void SetHashPosition(ARCHIVEHEADER& h, uint64_t position)
{
    h.hashTablePos = static_cast<uint32_t>(position);
    h.hashTablePosHi = static_cast<uint16_t>(position >> 32);
}

void SetBlockPosition(ARCHIVEHEADER& h, uint64_t position)
{
    h.blockTablePos = static_cast<uint32_t>(position);
    h.blockTablePosHi = static_cast<uint16_t>(position >> 32);
}

// The header fields change only once the table is on disk, so a failed store or write leaves the
// header describing the earlier table. The changed fields reach the file later, through
// WriteArchiveHeader.
bool WriteHashTable(ARCHIVEREC* rec)
{
    StoredTable t;
    if (!StoreHashTable(rec->hashEntries, rec->options.compressTables, t))
        return false;
    uint64_t position = 0;
    if (!WriteReservedTable(rec, t, 16ull * rec->hashEntries.size(), position))
        return false;
    ARCHIVEHEADER& h = rec->header;
    std::memcpy(h.md5HashTable, t.md5, 16);
    SetHashPosition(h, position);
    h.hashTableEntries = static_cast<uint32_t>(rec->hashEntries.size());
    h.hashTableSize = t.bytes.size();
    return true;
}

// Works in two modes. With reserve set, the table gets new space and the archive size moves to its
// end; without it, the table is written over the stored one and must fit there. The upper parts of
// large offsets come back in hi, and writing them is left to the caller, which learns from
// needsHiBlock whether there are any.
bool WriteBlockTable(ARCHIVEREC* rec, bool& needsHiBlock, bool reserve, StoredTable& hi)
{
    StoredTable t;
    needsHiBlock = false;
    if (!StoreBlockTable(rec->blockEntries, rec->options.compressTables, t, hi))
        return false;
    needsHiBlock = !hi.bytes.empty();
    ARCHIVEHEADER& h = rec->header;
    if (reserve) {
        uint64_t position = 0;
        if (!WriteReservedTable(rec, t, 16ull * rec->blockEntries.size(), position))
            return false;
        SetBlockPosition(h, position);
        // The archive size is taken from the end of this table, and WriteExtendedBlockTable sets
        // it again when it follows. These two must stay the last reservations of a write-back,
        // because no later step raises the size.
        h.archiveSize64 = position + t.bytes.size();
    } else {
        // In place, a longer table would run over whatever is stored behind it. A recorded size of
        // 0 means the header does not give one, so the limit then comes from
        // ClassicBlockTableStoredSize.
        if (t.bytes.size() > h.blockTableSize && h.blockTableSize != 0)
            return false;
        if (h.blockTableSize == 0 && t.bytes.size() > ClassicBlockTableStoredSize(h))
            return false;
        if (!WriteAt(rec, h.BlockTablePos64(), t.bytes.data(), t.bytes.size()))
            return false;
    }
    std::memcpy(h.md5BlockTable, t.md5, 16);
    h.blockTableEntries = static_cast<uint32_t>(rec->blockEntries.size());
    h.blockTableSize = t.bytes.size();
    // A version 0 header cannot record an extended block table, so an archive of that version
    // fails here once an offset needs more than 32 bits.
    if (needsHiBlock && h.version == 0) {
        Message("*** WriteBlockTable: archive is unable to support 64 bit offsets\n");
        return false;
    }
    return true;
}

// Stores the upper offset parts that WriteBlockTable produced, so it runs after that function.
// With reserve unset it needs an extended table already present and at least as large; an archive
// without one cannot gain one in this mode.
bool WriteExtendedBlockTable(ARCHIVEREC* rec, StoredTable const& hi, bool reserve)
{
    ARCHIVEHEADER& h = rec->header;
    if (reserve) {
        uint64_t position = 0;
        if (!WriteReservedTable(rec, hi, hi.bytes.size(), position))
            return false;
        h.hiBlockTablePos = position;
        h.archiveSize64 = position + hi.bytes.size();
    } else {
        if (hi.bytes.size() > h.hiBlockTableSize || !h.hiBlockTablePos)
            return false;
        if (!WriteAt(rec, h.hiBlockTablePos, hi.bytes.data(), hi.bytes.size()))
            return false;
    }
    std::memcpy(h.md5HiBlockTable, hi.md5, 16);
    h.hiBlockTableSize = hi.bytes.size();
    return true;
}

// HET or BET: data behind a TABLEHEADER, with its MD5 chunk list after it.
bool WriteBitTable(ARCHIVEREC* rec, StoredTable const& t, uint64_t& position, uint64_t& size, uint8_t md5[16])
{
    // Unlike the classic tables, this reservation is not an exact one. The MD5 list starts right
    // behind the table's bytes, at + size, and is not counted in the size handed back for the
    // header.
    int64_t const at = RequestWriteReservation(rec, static_cast<int64_t>(t.bytes.size()), false);
    if (at < 0)
        return false;
    position = static_cast<uint64_t>(at);
    size = t.bytes.size();
    if (!WriteAt(rec, position, t.bytes.data(), t.bytes.size()))
        return false;
    std::memcpy(md5, t.md5, 16);
    int const chunk = rec->options.md5ChunkSize;
    // A chunk size of 0 or less means that the archive keeps no MD5 lists, and the table alone is
    // enough for success.
    return chunk <= 0 || WriteMD5List(*rec->file, t.bytes.data(), at + static_cast<int64_t>(t.bytes.size()),
                                      static_cast<int64_t>(t.bytes.size()), chunk);
}

// Derived fields are filled in before the digest is computed, because the digest covers them; a
// field changed after that would no longer match it. Only the bytes that belong to the header's
// version are written. This write also puts back the magic that PrepareArchiveForWriting zeroed,
// which makes the archive recognizable again.
bool WriteArchiveHeader(ARCHIVEREC* rec)
{
    ARCHIVEHEADER& h = rec->header;
    h.magic = k_archiveMagic;
    h.headerSize = HeaderSizeFor(h.version);
    h.archiveSize32 = static_cast<uint32_t>(h.archiveSize64);
    h.sectorSizeShift = SectorShift(rec->options.sectorSize);
    if (h.version >= 3) {
        h.md5ChunkSize = rec->options.md5ChunkSize;
        ComputeHeaderDigest(h, h.md5Header);
    }
    return WriteAt(rec, 0, &h, h.headerSize);
}

// Adds a special file with the given content through the ordinary writer.
bool AddSpecialFile(ARCHIVEREC* rec, char const* name, void const* data, size_t size)
{
    HSFILERecord* file = nullptr;
    if (!SFileCreateFile(ArchiveHandle(rec), name, static_cast<unsigned>(size), k_blockCompressed | k_createReplace,
                         &file) ||
        !file)
        return false;
    // Read now because the handle is gone after SFileCloseFile, while the checksums below still
    // need the block.
    uint32_t const block = file->Get()->blockIndex;
    bool ok = SFileWriteFile(file, data, static_cast<unsigned>(size));
    // The close comes first in the expression so that it runs even after a failed write; the file
    // counts as added only if both succeed.
    ok = SFileCloseFile(file) && ok;
    // The write-back records the CRC-32 of its own files (checksum flags 1).
    if (ok && (rec->checksumFlags & 1)) {
        Corvenal::Lock::ScopedMutex lock(rec->recordMutex);
        rec->SetCrc(block, static_cast<uint32_t>(crc32(0, static_cast<Bytef const*>(data), static_cast<uInt>(size))));
    }
    if (ok && (rec->checksumFlags & 4)) {
        Corvenal::Lock::ScopedMutex lock(rec->recordMutex);
        Corvenal::Util::Digest<16> md5{};
        System_Kalvo::Md5(data, size, md5.m_data);
        rec->SetMD5(block, md5);
    }
    return ok;
}

// Keeps the blocks that exist, in their order; hash entries follow their
// block, and those whose block was dropped are freed.
void CompactBlockTable(ARCHIVEREC* rec)
{
    auto& blocks = rec->blockEntries;
    // The value 0xFFFFFFFF marks a dropped block. If block 1 of three is gone, remap becomes 0,
    // 0xFFFFFFFF, 1: entries for block 2 now point to 1, and those for block 1 are released.
    std::vector<uint32_t> remap(blocks.size(), 0xFFFFFFFFu);
    std::vector<BLOCKENTRY> kept;
    kept.reserve(blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (blocks[i].flags & k_blockExists) {
            remap[i] = static_cast<uint32_t>(kept.size());
            kept.push_back(blocks[i]);
        }
    }
    blocks.swap(kept);
    for (HASHENTRY& e : rec->hashEntries) {
        // Values from k_hashSlotDeleted upward are markers for free slots, not block numbers, and
        // must not be remapped.
        if (e.blockIndex >= k_hashSlotDeleted)
            continue;
        uint32_t const to = e.blockIndex < remap.size() ? remap[e.blockIndex] : 0xFFFFFFFFu;
        // The slot becomes deleted rather than empty, so that a search which once passed over it
        // for another name still goes on to the next slot.
        e.blockIndex = to == 0xFFFFFFFFu ? k_hashSlotDeleted : to;
    }
    auto& names = rec->listfileNames;
    for (size_t i = 0; i < names.size();) {
        uint32_t const b = names[i].blockIndex;
        // A name with no known block has nothing to remap and stays in the list.
        if (b == 0xFFFFFFFFu) {
            ++i;
            continue;
        }
        uint32_t const to = b < remap.size() ? remap[b] : 0xFFFFFFFFu;
        if (to == 0xFFFFFFFFu) {
            // The last name fills the gap, and i does not advance, so the moved name is checked in
            // the next round. The order of the names is not kept.
            names[i] = names.back();
            names.pop_back();
        } else {
            names[i++].blockIndex = to;
        }
    }
}

void ClearBitTableFields(ARCHIVEHEADER& h)
{
    h.hetTablePos = h.betTablePos = 0;
    h.hetTableSize = h.betTableSize = 0;
    std::memset(h.md5HetTable, 0, 16);
    std::memset(h.md5BetTable, 0, 16);
}

bool WriteBack(ARCHIVEREC* rec)
{
    // Special files are created through the ordinary writer, which works with the record's current
    // settings. Whatever locale, platform or checksum choice the last caller left must not carry
    // over to them.
    rec->locale = 0;
    rec->platform = 0;
    rec->checksumFlags = 1;
    // Compaction comes before the listfile and attributes are built, since both must describe the
    // final block numbers. Files added afterwards no longer shift them.
    CompactBlockTable(rec);

    std::string const text = BuildListfileText(rec);
    if (!AddSpecialFile(rec, k_listfileName, text.data(), text.size()))
        return false;
    // Built after the listfile has been added, so that its block and CRC are covered too. An empty
    // result means there is nothing to record, and no attributes file is made.
    std::vector<uint8_t> const attributes = BuildAttributes(rec->blockEntries);
    if (!attributes.empty() && !AddSpecialFile(rec, k_attributesName, attributes.data(), attributes.size()))
        return false;

    // Rebuilt once the last file is in, so the slot count allows for the special files as well.
    if (!RebuildHashTable(rec, HashTableSlotsFor(rec->blockEntries.size())))
        return false;

    ARCHIVEHEADER& h = rec->header;
    // An opened archive may still carry positions of older bit-packed tables. They are cleared up
    // front, so if no new ones are written the header does not point to outdated data.
    ClearBitTableFields(h);
    if (h.version >= 3 && !text.empty()) {
        // The hash conversion takes a writable buffer of names, so it gets a copy. When either
        // conversion fails, this block is skipped and the archive is stored with the classic
        // tables alone.
        std::vector<char> copy(text.begin(), text.end());
        if (rec->ConvertToNewBlockTableFormat(false) &&
            rec->ConvertToNewHashTableFormat(copy.data(), static_cast<int>(copy.size()), false)) {
            StoredTable het;
            StoredTable bet;
            if (!StoreHetTable(*rec->bitHashTable, rec->options.compressTables, het)) {
                Message("*** WriteArchiveChanges: SaveHashEntryTableToBuffer failed.\n");
                return false;
            }
            if (!StoreBetTable(*rec->bitBlockTable, rec->options.compressTables, bet)) {
                Message("*** WriteArchiveChanges: SaveBlockTableToBuffer failed.\n");
                return false;
            }
            uint64_t position = 0;
            uint64_t size = 0;
            uint8_t md5[16] = {};
            if (!WriteBitTable(rec, het, position, size, md5)) {
                Message("*** WriteArchiveChangesNew: writing hash table failed\n");
                return false;
            }
            h.hetTablePos = position;
            h.hetTableSize = size;
            std::memcpy(h.md5HetTable, md5, 16);
            if (!WriteBitTable(rec, bet, position, size, md5)) {
                Message("*** WriteArchiveChangesNew: writing block table failed\n");
                return false;
            }
            h.betTablePos = position;
            h.betTableSize = size;
            std::memcpy(h.md5BetTable, md5, 16);
        }
        // The bit-packed tables serve this one write; they are dropped even if only the first
        // conversion succeeded.
        ClearNewBlockHashTables(rec);
    }

    if (!WriteHashTable(rec)) {
        Message("*** WriteArchiveChanges: writing hash table failed\n");
        return false;
    }
    bool needsHi = false;
    StoredTable hi;
    if (!WriteBlockTable(rec, needsHi, true, hi)) {
        Message("*** WriteArchiveChanges: writing block table failed\n");
        return false;
    }
    // Cleared after the block table is written and before the extended one, which fills the fields
    // again. An archive that no longer needs the extended table thus loses its old reference.
    h.hiBlockTablePos = 0;
    h.hiBlockTableSize = 0;
    std::memset(h.md5HiBlockTable, 0, 16);
    if (needsHi && !WriteExtendedBlockTable(rec, hi, true)) {
        Message("*** WriteArchiveChanges: writing extended block table failed\n");
        return false;
    }
    if (!WriteArchiveHeader(rec)) {
        Message("*** WriteArchiveChanges: writing archive header failed\n");
        return false;
    }
    if (rec->options.setSizeOnWriteBack) {
        // The file may end up larger than the archive: with 300 KiB of content and a minimum of 1
        // MiB, the file is set to 1 MiB while the header still says 300 KiB.
        uint64_t size = h.archiveSize64;
        if (rec->options.minimumArchiveSize > size)
            size = rec->options.minimumArchiveSize;
        if (!rec->file->SetFileSize(static_cast<int64_t>(size)))
            return false;
    }
    if (!rec->file->Flush()) {
        Message("*** WriteArchiveChanges: flushing archive failed\n");
        return false;
    }
    rec->archiveEnd = rec->archiveStart + h.archiveSize64;
    return true;
}

// A restore point for a record that can have one; false (with the reason on
// the error stack) when it could not be made and checked.
bool MakeRestorePoint(ARCHIVEREC* rec, char const* function)
{
    // A record that cannot have a restore point counts as success, so callers go on without one.
    if (!ArchiveCheckpoint::CanCreateRestorePoint(rec))
        return true;
    if (ArchiveCheckpoint::CreateRestorePoint(rec))
        return true;
    // Saved at once, because the calls below may change errno.
    int const error = errno;
    char text[1400];
    std::snprintf(text, sizeof text, "%s - restore point could not be made - %s: %s", function, rec->name,
                  std::strerror(error));
    ReportError(k_errorFileIO, text);
    return false;
}

// The new archive's record in an open file.
bool CreateInFile(HSFILERecord* file, char const* name, int priority, unsigned userDataSize, HSARCHIVE* out,
                  ArchiveOptions const* options)
{
    ARCHIVEREC* rec = NewArchiveRecord(priority);
    rec->openFlags = k_archiveWritable;
    std::snprintf(rec->name, sizeof rec->name, "%s", name ? name : "");
    AttachArchiveFile(rec, *file);
    InsertArchiveRecord(rec);
    // Clearing pendingChanges before the reference is dropped keeps the release from writing back
    // a half-made archive. Each failure after this point must leave through here, as the record is
    // already in the list.
    auto fail = [rec] {
        rec->pendingChanges = nullptr;
        RemoveExternalArchiveRef(rec);
        return false;
    };

    if (options) {
        rec->options = *options;
    } else {
        rec->options = ArchiveOptions{};
        rec->options.sectorSize = 4096;
    }
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 6000 & 5999
    // is not.
    if (rec->options.sectorSize < 512 || (rec->options.sectorSize & (rec->options.sectorSize - 1)))
        return fail();
    // Bit-packed tables and MD5 chunks need version 3; other archives get version 1. A negative
    // chunk size falls under version 1 and is reset to 0.
    uint16_t const version = rec->options.newFormatTables || rec->options.md5ChunkSize > 0 ? 3 : 1;
    if (version < 3)
        rec->options.md5ChunkSize = 0;
    uint32_t const headerSize = HeaderSizeFor(version);

    if (userDataSize > 0) {
        UserDataLayout layout{};
        if (!ComputeUserDataLayout(userDataSize, rec->options.md5ChunkSize, layout))
            return fail();
        USERDATAHEADER const user{k_userDataMagic, layout.recordedSize, static_cast<uint32_t>(layout.archiveStart)};
        std::vector<uint8_t> area(layout.archiveStart, 0);
        std::memcpy(area.data(), &user, sizeof user);
        // Written before the handle takes its offset below, so position 0 is still the start of
        // the file and not of the archive.
        if (!rec->file->Write(area.data(), 0, static_cast<uint32_t>(area.size())))
            return fail();
        rec->archiveStart = layout.archiveStart;
        rec->userDataPosition = sizeof user;
        rec->userDataSize = layout.recordedSize;
    }
    // From here on WriteAt counts from the archive's start, behind any user data.
    rec->file->Get()->userDataOffset = static_cast<int64_t>(rec->archiveStart);
    rec->archiveEnd = rec->archiveStart + headerSize;

    ARCHIVEHEADER& h = rec->header;
    h = ARCHIVEHEADER{};
    h.version = version;
    h.headerSize = headerSize;
    // With no files yet, both tables are empty and sit at the end of the header, which is also the
    // archive's whole size.
    h.hashTablePos = h.blockTablePos = headerSize;
    h.archiveSize64 = headerSize;
    h.md5ChunkSize = rec->options.md5ChunkSize;
    if (!WriteArchiveHeader(rec))
        return fail();
    // Empty tables first: the restore point looks up the metadata files.
    ClearTables(rec, 65536);
    if (!MakeRestorePoint(rec, "SFileCreateArchive"))
        return fail();
    // Set after the last step that can fail, so an archive that was not completed has no
    // write-back waiting.
    rec->pendingChanges = WriteArchiveChanges;
    // A new archive has no names to miss, so its empty listfile is complete. The one hold set here
    // is given back by WriteArchiveChanges.
    rec->listfile = new Listfile;
    rec->listfileComplete = true;
    rec->listfileHolds = 1;
    rec->patchMetadataLoaded = false;
    InitializeWriteReservations(rec, static_cast<int>(headerSize));
    *out = ArchiveHandle(rec);
    return true;
}

} // namespace

namespace Corvenal::Kalvo {

// Picks the smallest power of two, at least 4, that leaves about a quarter of the slots free: 100
// blocks ask for 133 slots and get 256. From 49153 to 65535 blocks the loop would go to 131072,
// but the first test holds the table at 65536, which still leaves a slot free. From 65536 blocks
// on, the loop decides again.
unsigned HashTableSlotsFor(uint64_t blocks)
{
    if (blocks >= 32768 && blocks <= 65535)
        return 65536;
    uint64_t slots = 4;
    while (slots < blocks * 4 / 3)
        slots *= 2;
    return static_cast<unsigned>(slots);
}

bool PrepareArchiveForWriting(ARCHIVEREC* rec)
{
    if (!rec || !(rec->openFlags & k_archiveWritable))
        return false;
    if (!rec->file)
        return true;
    Corvenal::Lock::ScopedMutex lock(rec->recordMutex);
    // The first change has done the work below, and later ones return here until the write-back.
    if (rec->pendingChanges)
        return true;
    if (!InitializeTables(rec))
        return false;
    // An archive whose listfile does not name every file cannot be written
    // back; refuse the change before anything is touched.
    if (!rec->AcquireListfile()) {
        // A failed acquire is paired with a release as well, which keeps the hold count balanced.
        rec->ReleaseListfile();
        ReportError(k_errorFileInvalid, "PrepareArchiveForWriting - incomplete listfile", rec->name);
        return false;
    }
    // Without a restore point a stop half-way would lose the archive: the
    // change is refused while nothing is touched yet.
    if (!MakeRestorePoint(rec, "PrepareArchiveForWriting")) {
        rec->ReleaseListfile();
        return false;
    }
    InitializeWriteReservations(rec, static_cast<int>(HeaderSizeFor(rec->header.version)));
    // The write-back adds a new listfile and attributes, and a signature over the old content
    // would not fit the changed archive. Names that are not found are passed over.
    for (char const* special : {k_attributesName, k_signatureName, k_listfileName}) {
        int const slot = SearchHashTable(rec, special, true);
        if (slot >= 0)
            InternalDeleteFile(rec, special, static_cast<unsigned>(slot));
    }
    // Wiping the magic marks the archive as unfinished until the write-back restores it. This has
    // to follow the restore point, which must save the intact header.
    uint32_t const zero = 0;
    if (!WriteAt(rec, 0, &zero, 4)) {
        rec->ReleaseListfile();
        return false;
    }
    // The listfile hold taken above is kept on purpose; WriteArchiveChanges gives it back.
    rec->pendingChanges = WriteArchiveChanges;
    return true;
}

bool WriteArchiveChanges(ARCHIVEREC* rec)
{
    if (!rec || !rec->file)
        return true;
    Corvenal::Lock::ScopedMutex lock(rec->recordMutex);
    bool const ok = WriteBack(rec);
    // The hold ends even if the write-back failed, as nothing else would release it.
    rec->ReleaseListfile();
    if (rec->listfileHolds > 0)
        Message("*** WriteArchiveChanges: listfile was Acquired more than Released\n");
    return ok;
}

// Stores changed block entries without moving any table, so the new tables must fit in the space
// of the stored ones. Unlike WriteArchiveChanges, a record without a file is a failure here.
bool WriteArchiveBlockTable(ARCHIVEREC* rec)
{
    if (!rec || !rec->file)
        return false;
    Corvenal::Lock::ScopedMutex lock(rec->recordMutex);
    bool needsHi = false;
    StoredTable hi;
    if (!WriteBlockTable(rec, needsHi, false, hi))
        return false;
    if (needsHi && !WriteExtendedBlockTable(rec, hi, false))
        return false;
    if (!rec->file->Flush()) {
        Message("*** WriteArchiveBlockTable: flushing archive failed\n");
        return false;
    }
    return true;
}

void InstallWriteSupport()
{
    static std::once_flag s_once;
    std::call_once(s_once, [] {
        InstallWriteHandlers();
        InstallMD5Verification();
        GetOpenerHooks().prepareArchiveForWriting = PrepareArchiveForWriting;
        auto& records = GetRecordHooks();
        records.deleteRestorePoint = ArchiveCheckpoint::DeleteRecordRestorePoint;
        // Reports success even when the freed space is left alone. A nextWritePosition of ~0ull
        // means that no reservations have been started for the record, so there is nothing to
        // adjust.
        records.adjustWriteReservation = [](ARCHIVEREC* rec, uint64_t position, uint64_t size, uint64_t newSize) {
            // Space below the restore point's saved region holds files the
            // restore point cannot bring back, so it is never reused.
            if (rec->nextWritePosition != ~0ull && position >= ArchiveCheckpoint::SavedFrom(rec))
                AdjustWriteReservation(rec, static_cast<int64_t>(position), static_cast<int64_t>(size),
                                       static_cast<int64_t>(newSize), false);
            return true;
        };
        GetArchiveOpenHooks().applyRestorePoint = [](HSFILERecord& file, char const* path) {
            ArchiveCheckpoint::ApplyRestorePoint(file, path);
        };
        // A new delta's patch info and patch go where the archive's next file would.
        GetDeltaHooks().reserve = [](ARCHIVEREC* rec, uint64_t size, int64_t& position) {
            position = RequestWriteReservation(rec, static_cast<int64_t>(size), false);
            return position >= 0;
        };
    });
}

} // namespace Corvenal::Kalvo

bool SFileCreateArchive(HSFILERecord* file, char const* name, int priority, unsigned int userDataSize,
                        HSARCHIVE* out, ArchiveOptions const* options)
{
    // The hooks must be in place before the new record is used; repeated calls cost nothing more
    // than the once-flag check.
    InstallWriteSupport();
    // Cleared before the checks, so a caller never finds an old handle after a failure.
    if (out)
        *out = nullptr;
    if (!out || !file || !*file) {
        ReportError(k_errorInvalidParameter, "SFileCreateArchive", nullptr);
        return false;
    }
    return CreateInFile(file, name, priority, userDataSize, out, options);
}

bool SFileCreateArchive(char const* path, int priority, unsigned int userDataSize, HSARCHIVE* out,
                        ArchiveOptions const* options)
{
    InstallWriteSupport();
    if (out)
        *out = nullptr;
    // Prepared ahead because both failure paths report it; a null path is shown as empty text.
    char text[1200];
    std::snprintf(text, sizeof text, "SFileCreateArchive - SFILE_ERROR_INVALID_PARAMETERS - %s", path ? path : "");
    HSFILERecord* file = nullptr;
    if (!out || !path || !*path || !System_Kalvo::CreateDiskFile(path, 0, nullptr, nullptr, &file) || !file) {
        ReportError(k_errorInvalidParameters, text);
        return false;
    }
    // The file is new, so a restore point by its name is left from another one.
    ArchiveCheckpoint::DeleteRestorePoint(path);
    bool const ok = CreateInFile(file, path, priority, userDataSize, out, options);
    // The record works with the file attached to it, so this handle can go after success too.
    // After a failure it must go before the half-made file is deleted.
    delete file;
    if (!ok) {
        F::Delete(path);
        ReportError(k_errorInvalidParameters, text);
    }
    return ok;
}

bool SFileCreateArchive(char const* path, HSARCHIVE* out, ArchiveOptionsEx& ex)
{
    InstallWriteSupport();
    if (out)
        *out = nullptr;
    if (!path || !*path || !out)
        return false;
    int const mode = static_cast<int>(ex.createParms.modeBits | 0x407u);
    HSFILERecord* file = nullptr;
    bool ok = F::Create(path, mode, &ex.createParms) &&
              System_Kalvo::OpenDiskFile(path, k_openWrite, path, nullptr, &file) && file;
    if (ok) {
        ArchiveCheckpoint::DeleteRestorePoint(path);
        // The options are passed in every case, so the default sector size of 4096 does not apply
        // and the caller has to set a valid one.
        ok = CreateInFile(file, path, ex.priority, ex.userDataSize, out, &ex.options);
    }
    delete file;
    if (!ok) {
        char text[1200];
        std::snprintf(text, sizeof text, "SFileCreateArchive - %s", path);
        ReportError(3, text);
    }
    return ok;
}
