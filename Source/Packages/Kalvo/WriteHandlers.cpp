// Writers of stored files: compressed files as sectors behind an offset table
// with an optional checksum table, uncompressed files as plain bytes. They
// place the file through the write reservations and record its block entry.
#include <algorithm>
#include <cstring>

#include "Corvenal/Kalvo/Compression.h"
#include "Corvenal/Kalvo/Globals.h"
#include "Corvenal/Kalvo/Write.h"

namespace Corvenal::Kalvo {

namespace {

// First value that no longer fits in 32 bits; writes starting at or beyond it are refused.
constexpr uint64_t k_limit32 = 0x100000000ull;

// Falls back to 4096 without an archive or when the header gives zero. The result is used as a
// divisor, so it must not be zero.
uint32_t ArchiveSectorSize(KlvHandleRecord* rec)
{
    ARCHIVEREC* owner = rec->ownerArchive;
    uint32_t const s = owner ? owner->header.SectorSize() : 4096;
    return s ? s : 4096;
}

// Copies the handle's entry into the archive's table under the record mutex, so callers must not
// hold that mutex already. Block indexes from k_blockIndexUserData upward have no entry to update.
void RecordEntry(KlvHandleRecord* rec)
{
    ARCHIVEREC* owner = rec->ownerArchive;
    if (!owner || rec->blockIndex >= k_blockIndexUserData)
        return;
    Corvenal::Lock::ScopedMutex lock(owner->recordMutex);
    owner->UpdateBlockEntry(rec->blockIndex, rec->entry);
}

// The md5verify handle that stands between a handler and the archive, if any.
void SetVerificationBase(HSFILERecord const& container, int64_t base);

bool IsVerification(HSFILERecord const& container)
{
    KlvHandleRecord* v = container.Get();
    return v && v->stack && (v->stack->bits & k_layerMD5Verify);
}

// Writes the MD5 chunk list of a finished file now rather than at the close,
// where a failure would go unseen.
bool FlushVerification(HSFILERecord& container)
{
    return !IsVerification(container) || container.Flush();
}

} // namespace

// ---- compressed files ----------------------------------------------------------------

SectorReadWriteHandler::SectorReadWriteHandler(KlvHandleRecord* rec, std::vector<CompressionAlgorithm> const& compression)
    : SectorReadHandler(rec), m_compression(compression)
{
    m_sectorSize = ArchiveSectorSize(rec);
    // A position of all ones marks a file without a place in the archive. The negative base makes
    // PerformWrite ask for one at the first write.
    if (record->entry.position == ~0ull)
        baseOffset = -1;
}

// Reached with the reservation still held when the file was never finished. Closing it with zero
// stored bytes lets another growing file start.
SectorReadWriteHandler::~SectorReadWriteHandler()
{
    if (m_holdsReservation && record->ownerArchive)
        CloseUnboundedWriteReservation(record->ownerArchive, 0, static_cast<int64_t>(record->entry.fileSize));
}

// Needs m_count and the entry's fileSize to agree. With 10000 bytes in 4096-byte sectors there are
// three: sectors 0 and 1 hold 4096 bytes, sector 2 holds 10000 - 8192 = 1808.
uint32_t SectorReadWriteHandler::PlainSizeOf(unsigned sector) const
{
    if (sector + 1 < m_count)
        return m_sectorSize;
    uint64_t const rest = record->entry.fileSize - static_cast<uint64_t>(sector) * m_sectorSize;
    return static_cast<uint32_t>(std::min<uint64_t>(rest, m_sectorSize));
}

void SectorReadWriteHandler::PrepareSectorTableForWriting()
{
    uint64_t const size = record->entry.fileSize;
    // Rounds up without overflowing: 8192 bytes give 2 sectors, 8193 give 3. An empty file still
    // counts as one.
    m_count = size == 0 ? 1 : static_cast<uint32_t>((size - 1) / m_sectorSize + 1);
    // One offset for the start of each sector, one for the end of the last, and one for the end of
    // the checksum table.
    m_offsets.assign(m_count + 2, 0);
    // A file of one sector is stored as a single unit, with neither offset table nor checksums, so
    // its data starts at 0.
    if (m_count < 2) {
        record->entry.flags |= k_blockSingleUnit;
        record->entry.flags &= ~k_blockSectorChecksums;
        m_offsets[0] = 0;
        record->readFunction = IOHandler::ReadEntry;
    } else {
        record->entry.flags &= ~k_blockSingleUnit;
        // Sector data starts right behind the offset table, whose size must be known before the
        // first sector is written: 3 sectors need 5 offsets of 4 bytes, 20 in all.
        m_offsets[0] = 4 * m_count + 8;
    }
    m_prepared = true;
}

// Accepts data in order, writes whole sectors and buffers the rest; between successful calls
// m_unaligned holds m_written % S bytes. For a 10000-byte file and 4096-byte sectors, a first
// write of 5000 stores sector 0 and keeps 904 bytes. A second write of 5000 takes 3192 to complete
// sector 1, then stores the last 1808 as sector 2 and finalizes.
bool SectorReadWriteHandler::WriteData(unsigned char const* data, int64_t position, int amount)
{
    if (amount < 0 || m_finalized || position != static_cast<int64_t>(m_written) ||
        static_cast<uint64_t>(position) >= k_limit32 ||
        static_cast<uint64_t>(m_written) + static_cast<uint64_t>(amount) > record->entry.fileSize)
        return false;
    if (!m_prepared)
        PrepareSectorTableForWriting();
    uint64_t const S = m_sectorSize;
    // Known from the announced size, not from a close call. A short last sector may be compressed
    // at this point, because no more data can follow it.
    bool const final = static_cast<uint64_t>(m_written) + amount == record->entry.fileSize;
    uint64_t at = m_written;
    unsigned char const* p = data;
    uint64_t left = static_cast<uint64_t>(amount);
    bool ok = true;

    uint64_t const offset = at % S;
    if (offset != 0) {
        // The buffer holds the beginning of a sector.
        if (offset + left < S && !final) {
            m_unaligned.insert(m_unaligned.end(), p, p + left);
            m_written += static_cast<uint32_t>(amount);
            return true;
        }
        uint64_t const take = std::min<uint64_t>(left, S - offset);
        m_unaligned.insert(m_unaligned.end(), p, p + take);
        // `at` still points into the sector being filled, so at / S names it; it is advanced only
        // afterwards.
        ok = CompressAndWrite(m_unaligned.data(), static_cast<unsigned>(at / S), 1);
        m_unaligned.clear();
        p += take;
        at += take;
        left -= take;
    }
    if (ok && left > 0 && (left >= S || final)) {
        uint64_t count = left / S;
        // The tail counts as a sector of its own only in the final write. Earlier it goes to
        // m_unaligned to wait for more data.
        if (final && left % S)
            ++count;
        ok = CompressAndWrite(p, static_cast<unsigned>(at / S), static_cast<unsigned>(count));
        uint64_t const done = std::min<uint64_t>(left, count * S);
        p += done;
        at += done;
        left -= done;
    }
    if (ok && left > 0)
        m_unaligned.assign(p, p + left);
    if (!ok)
        return false;
    m_written += static_cast<uint32_t>(amount);
    if (final)
        return FinalizeWrite();
    return true;
}

// On entry `size` is the room at `dest`, on return the stored length. The checksum is taken over
// the compressed bytes. The list is created by the first sector that needs one, so sectors without
// a checksum keep zero.
bool SectorReadWriteHandler::PrepareSector(unsigned char const* source, unsigned plain, unsigned char* dest,
                                           unsigned* size, unsigned sector)
{
    bool needsChecksum = false;
    if (!System_SComp::Compress(dest, size, &needsChecksum, source, plain, static_cast<unsigned>(m_compression.size()),
                                m_compression.data()))
        return false;
    if (needsChecksum && m_count >= 2) {
        if (m_checksums.empty())
            m_checksums.assign(m_count, 0);
        m_checksums[sector] = SectorChecksum(dest, *size);
    }
    return true;
}

// Each offset builds on the one before, so sectors must come in ascending order without gaps. With
// three sectors and sector 0 packed to 3000 bytes, m_offsets[0] is 20 and m_offsets[1] becomes
// 3020.
bool SectorReadWriteHandler::CompressAndWrite(unsigned char const* data, unsigned first, unsigned count)
{
    if (count == 0)
        return true;
    // Guards the writes to m_offsets and m_checksums against a sector number beyond the prepared
    // table.
    if (first + count > m_count)
        return false;
    std::vector<unsigned char> scratch(static_cast<size_t>(count) * m_sectorSize);
    unsigned used = 0;
    for (unsigned i = 0; i < count; ++i) {
        unsigned const sector = first + i;
        unsigned const plain = PlainSizeOf(sector);
        unsigned size = static_cast<unsigned>(scratch.size()) - used;
        if (!PrepareSector(data + static_cast<size_t>(i) * m_sectorSize, plain, scratch.data() + used, &size, sector))
            return false;
        m_offsets[sector + 1] = m_offsets[sector] + size;
        used += size;
    }
    // The batch is written in one piece after every sector in it has been compressed, so a failed
    // compression writes none of it.
    return PerformWrite(scratch.data(), m_offsets[first], static_cast<int>(used));
}

// `offset` counts from the start of the file. The first call fixes that start, even when there are
// no bytes to write.
bool SectorReadWriteHandler::PerformWrite(unsigned char const* data, int64_t offset, int amount)
{
    if (baseOffset < 0) {
        ARCHIVEREC* owner = record->ownerArchive;
        if (!owner)
            return false;
        // The packed size is not known until the last sector is done, so the reservation has no
        // upper bound; it is refused while another growing file holds it.
        int64_t const position = RequestUnboundedWriteReservation(owner);
        if (position < 0) {
            ReportError(k_errorFileIO, "PerformWrite - no write position for a second growing file");
            return false;
        }
        baseOffset = position;
        record->entry.position = static_cast<uint64_t>(position);
        // The verification layer must learn the base before the first bytes pass through it.
        SetVerificationBase(container, position);
        m_holdsReservation = true;
    }
    if (amount == 0)
        return true;
    return container.Write(data, baseOffset + offset, static_cast<uint32_t>(amount));
}

bool SectorReadWriteHandler::PackChecksums(std::vector<unsigned char>& stored, unsigned& size) const
{
    // One 32-bit checksum per sector, packed into a buffer no larger than the plain list.
    unsigned const plain = 4 * m_count;
    stored.resize(plain);
    size = plain;
    static CompressionAlgorithm const k_rle{System_SComp::k_methodRLEZero, 0};
    return System_SComp::Compress(stored.data(), &size, nullptr, m_checksums.data(), plain, 1, &k_rle);
}

bool SectorReadWriteHandler::WriteChecksumTable()
{
    if (m_count < 2)
        return true;
    if (m_checksums.empty()) {
        // Without checksums the two last offsets are equal, which describes an empty checksum
        // table.
        m_offsets[m_count + 1] = m_offsets[m_count];
        return true;
    }
    std::vector<unsigned char> stored;
    unsigned size = 0;
    if (!PackChecksums(stored, size) || !ChecksumTableFits(uint64_t(m_offsets[m_count]) + size))
        return false;
    m_offsets[m_count + 1] = m_offsets[m_count] + size;
    return PerformWrite(stored.data(), m_offsets[m_count], static_cast<int>(size));
}

bool SectorReadWriteHandler::UpdateBlockHashTable()
{
    // The last offset in use is the total stored size: the end of sector 0 for a single unit,
    // otherwise the end of the checksum table, with the offset table included because offsets
    // start behind it.
    record->entry.storedSize = m_count < 2 ? m_offsets[1] : m_offsets[m_count + 1];
    record->entry.flags |= k_blockExists;
    if (record->entry.storedSize == 0)
        record->entry.position = baseOffset >= 0 ? static_cast<uint64_t>(baseOffset) : 0;
    ARCHIVEREC* owner = record->ownerArchive;
    if (!owner)
        return true;
    RecordEntry(record);
    if (m_holdsReservation) {
        // Cleared before the call so that the destructor does not close the reservation a second
        // time.
        m_holdsReservation = false;
        CloseUnboundedWriteReservation(owner, static_cast<int64_t>(record->entry.storedSize),
                                       static_cast<int64_t>(record->entry.fileSize));
    }
    return true;
}

bool SectorReadWriteHandler::FinalizeWrite()
{
    if (m_finalized)
        return true;
    // Set before any work, so a finalize that fails is not run again by a later Flush.
    m_finalized = true;
    if (!m_prepared)
        PrepareSectorTableForWriting();
    // Must precede the offset table, because it fills in that table's last entry.
    bool ok = WriteChecksumTable();
    if (ok && m_count > 1) {
        // A placed file always is: its sectors went first.
        ok = PerformWrite(reinterpret_cast<unsigned char const*>(m_offsets.data()), 0,
                          static_cast<int>(4 * (m_count + 2)));
    }
    ok = ok && FlushVerification(container);
    // The entry is recorded in any case so the space is accounted for, but a
    // failed table write is a failed file.
    UpdateBlockHashTable();
    return ok;
}

// Ends a file that may have received less than announced. With nothing written it becomes an empty
// file; otherwise it is cut to m_written, the buffered tail becomes its last sector and the tables
// follow.
bool SectorReadWriteHandler::Flush()
{
    if (m_finalized)
        return true;
    if (m_written == 0) {
        // Nothing stored: no sector table, and the block flags stay as created.
        if (!m_holdsReservation && record->ownerArchive)
            CancelWriteBooking(record->ownerArchive, static_cast<int64_t>(record->entry.fileSize));
        record->entry.fileSize = 0;
        // Sets up by hand what FinalizeWrite needs: one sector with zero offsets gives a stored
        // size of 0, and m_prepared keeps PrepareSectorTableForWriting from changing the flags.
        m_count = 1;
        m_offsets.assign(3, 0);
        m_prepared = true;
        record->entry.position = 0;
        baseOffset = 0;
        return FinalizeWrite();
    }
    // A nonzero m_sizeBeforeDelta replaces the entry's size as the length that counts as complete.
    uint64_t const target = m_sizeBeforeDelta ? m_sizeBeforeDelta : record->entry.fileSize;
    if (target == m_written)
        return true;
    // Cut to what was written.
    bool const placed = baseOffset >= 0;
    // Must be set before the tail is compressed, since PlainSizeOf derives the last sector's
    // length from it.
    record->entry.fileSize = m_written;
    bool ok = true;
    if (!m_unaligned.empty()) {
        uint32_t const oldCount = m_count;
        uint32_t const count = static_cast<uint32_t>((m_written - 1) / m_sectorSize + 1);
        // All data is still in the buffer and no place has been taken, so the layout can be
        // rebuilt as a single unit.
        if (count == 1 && !placed) {
            PrepareSectorTableForWriting();
        } else {
            // Sectors already written cannot move, so m_offsets[0] keeps its value and only the
            // count shrinks. A file announced as 100000 bytes has 25 sectors and a 108-byte table;
            // cut to 5000 bytes it has 2 sectors and a 16-byte table, but sector 0 still starts at
            // 108.
            m_count = count;
            m_offsets.resize(count + 2);
            if (!m_checksums.empty())
                m_checksums.resize(count);
            (void)oldCount;
        }
        ok = CompressAndWrite(m_unaligned.data(), count - 1, 1);
        m_unaligned.clear();
    } else {
        uint32_t const count = static_cast<uint32_t>((m_written - 1) / m_sectorSize + 1);
        m_count = count;
        m_offsets.resize(count + 2);
        if (!m_checksums.empty())
            m_checksums.resize(count);
    }
    // Finalizes even when the tail failed, so the entry is recorded and the reservation closed;
    // the failure is still returned.
    return FinalizeWrite() && ok;
}

// Allows a changed file size as long as no data has been accepted. The next write then lays out
// the offsets again from the current fileSize.
bool SectorReadWriteHandler::AdjustSectorTable()
{
    if (m_written > 0)
        return false;
    m_prepared = false;
    return true;
}

// ---- in place ------------------------------------------------------------------------------

bool SectorInPlaceReadWriteHandler::WriteData(unsigned char const* data, int64_t position, int amount)
{
    // The new contents must arrive whole in a single call, and may not be larger than the current
    // file.
    if (position != 0 || amount < 0 || m_written != 0 || static_cast<uint64_t>(amount) > record->entry.fileSize)
        return false;
    // Taken before the entry changes, as it is the space that the new data has to fit in.
    m_oldStoredSize = record->entry.storedSize;
    BLOCKENTRY const before = record->entry;
    record->entry.fileSize = static_cast<uint64_t>(amount);
    PrepareSectorTableForWriting();
    unsigned const count = amount == 0 ? 0 : static_cast<unsigned>((uint64_t(amount) + m_sectorSize - 1) / m_sectorSize);
    if (!CompressAndWrite(data, 0, count)) {
        record->entry = before; // nothing was written: the file stays as it was
        m_prepared = false;
        return false;
    }
    m_written += static_cast<uint32_t>(amount);
    return FinalizeWrite();
}

// Compresses everything and measures it against the old stored size before the first byte is
// overwritten, because the old contents cannot be brought back afterwards.
bool SectorInPlaceReadWriteHandler::CompressAndWrite(unsigned char const* data, unsigned first, unsigned count)
{
    if (count == 0)
        return true;
    std::vector<unsigned char> scratch(static_cast<size_t>(count) * m_sectorSize);
    unsigned used = 0;
    for (unsigned i = 0; i < count; ++i) {
        unsigned const sector = first + i;
        unsigned size = static_cast<unsigned>(scratch.size()) - used;
        if (!PrepareSector(data + static_cast<size_t>(i) * m_sectorSize, PlainSizeOf(sector), scratch.data() + used,
                           &size, sector))
            return false;
        m_offsets[sector + 1] = m_offsets[sector] + size;
        // Offsets count from the start of the file and include the offset table, so this compares
        // the whole space used so far.
        if (m_oldStoredSize < k_limit32 && m_offsets[sector + 1] > m_oldStoredSize)
            return false;
        used += size;
    }
    // The checksum table must fit as well before the old bytes are overwritten.
    if (m_count >= 2 && !m_checksums.empty()) {
        // Packed here just to learn its size; WriteChecksumTable packs the list again when it
        // writes it.
        std::vector<unsigned char> stored;
        unsigned size = 0;
        if (!PackChecksums(stored, size) || !ChecksumTableFits(uint64_t(m_offsets[m_count]) + size))
            return false;
    }
    return PerformWrite(scratch.data(), m_offsets[first], static_cast<int>(used));
}

// Asked twice: by CompressAndWrite before anything is overwritten, and by WriteChecksumTable just
// before the table is written. `end` is where the checksum table would stop, counted from the
// start of the file.
bool SectorInPlaceReadWriteHandler::ChecksumTableFits(uint64_t end) const
{
    return end < m_oldStoredSize;
}

// Stops at the first failed step, before UpdateBlockHashTable, so the archive's block entry is
// replaced only after all writes have succeeded.
bool SectorInPlaceReadWriteHandler::FinalizeWrite()
{
    if (m_finalized)
        return true;
    m_finalized = true;
    if (!WriteChecksumTable())
        return false;
    if (m_count > 1 &&
        !PerformWrite(reinterpret_cast<unsigned char const*>(m_offsets.data()), 0, static_cast<int>(4 * (m_count + 2))))
        return false;
    if (!FlushVerification(container))
        return false;
    return UpdateBlockHashTable();
}

// ---- uncompressed files --------------------------------------------------------------------

KalvoReadWriteHandler::KalvoReadWriteHandler(KlvHandleRecord* rec) : KalvoReadHandler(rec)
{
    if (record->entry.position == ~0ull)
        baseOffset = -1;
}

void KalvoReadWriteHandler::UpdateEntry()
{
    if (record->blockIndex != k_blockIndexUserData)
        RecordEntry(record);
}

// Takes a place once; later calls return at once because the base is set. The stored size of plain
// data is known beforehand, so a reservation of fixed size will do.
bool KalvoReadWriteHandler::Place(uint64_t size)
{
    if (baseOffset >= 0 || record->blockIndex == k_blockIndexUserData)
        return true;
    ARCHIVEREC* owner = record->ownerArchive;
    if (!owner)
        return false;
    {
        // Only the flags are refreshed from the archive, while position and sizes stay those of
        // this handle. The scope must end before UpdateEntry, which locks the same mutex.
        Corvenal::Lock::ScopedMutex lock(owner->recordMutex);
        if (record->blockIndex < owner->BlockCount()) {
            BLOCKENTRY const fresh = owner->GetBlockEntry(record->blockIndex);
            record->entry.flags = fresh.flags;
        }
    }
    int64_t const position = RequestWriteReservation(owner, static_cast<int64_t>(size), false);
    if (position < 0)
        return false;
    // Kept so that Flush can tell the archive how much to give back.
    m_reserved = size;
    baseOffset = position;
    record->entry.position = static_cast<uint64_t>(position);
    SetVerificationBase(container, position);
    UpdateEntry();
    return true;
}

// Writes in order and unbuffered, since plain bytes need no sector table. The file is complete
// when m_written reaches fileSize, so an empty file is finished by a write of zero bytes.
bool KalvoReadWriteHandler::WriteData(unsigned char const* data, int64_t position, int amount)
{
    uint64_t const limit = std::max(record->entry.storedSize, record->entry.fileSize);
    if (amount < 0 || position != static_cast<int64_t>(m_written) || static_cast<uint64_t>(position) >= k_limit32 ||
        static_cast<uint64_t>(m_written) + static_cast<uint64_t>(amount) > limit)
        return false;
    // Must come before the write, which adds baseOffset to the position.
    if (!Place(record->entry.storedSize ? record->entry.storedSize : record->entry.fileSize))
        return false;
    if (amount > 0 && !container.Write(data, baseOffset + position, static_cast<uint32_t>(amount)))
        return false;
    m_written += static_cast<uint32_t>(amount);
    if (m_written == record->entry.fileSize) {
        record->entry.storedSize = record->entry.fileSize;
        record->entry.flags |= k_blockExists;
        UpdateEntry();
        return FlushVerification(container);
    }
    return true;
}

bool KalvoReadWriteHandler::Flush()
{
    if (m_written == 0) {
        // A place already taken is shrunk to zero; without one, just the booking is cancelled.
        // Both need the sizes and base as they are before the lines below clear them.
        if (baseOffset >= 0 && m_reserved && record->ownerArchive)
            AdjustWriteReservation(record->ownerArchive, baseOffset, static_cast<int64_t>(m_reserved), 0, false);
        else if (baseOffset < 0 && record->ownerArchive)
            CancelWriteBooking(record->ownerArchive, static_cast<int64_t>(record->entry.fileSize));
        record->entry.position = 0;
        baseOffset = 0;
        record->entry.fileSize = 0;
        record->entry.storedSize = 0;
        record->entry.flags |= k_blockExists;
        UpdateEntry();
        return true;
    }
    uint64_t const target = m_sizeBeforeDelta ? m_sizeBeforeDelta : record->entry.fileSize;
    if (target == m_written)
        return true;
    // Gives back the unused end of the reservation: with 10000 bytes reserved and 6000 written, it
    // shrinks to 6000.
    if (record->ownerArchive && m_reserved)
        AdjustWriteReservation(record->ownerArchive, baseOffset, static_cast<int64_t>(m_reserved), m_written, false);
    if (record->entry.storedSize != m_written || record->entry.fileSize != m_written) {
        record->entry.fileSize = record->entry.storedSize = m_written;
        record->entry.flags |= k_blockExists;
        UpdateEntry();
    }
    return FlushVerification(container);
}

// There is no offset or checksum table to write, so finishing a plain file comes down to recording
// its entry.
bool KalvoReadWriteHandler::FinalizeWrite()
{
    record->entry.storedSize = record->entry.fileSize;
    record->entry.flags |= k_blockExists;
    UpdateEntry();
    return true;
}

bool KalvoInPlaceReadWriteHandler::WriteData(unsigned char const* data, int64_t position, int amount)
{
    if (position != 0 || amount < 0 || m_ownWritten != 0 || static_cast<uint64_t>(amount) > record->entry.fileSize)
        return false;
    // Set before the write so that the completion test below compares with the new size rather
    // than the old one.
    record->entry.storedSize = record->entry.fileSize = static_cast<uint64_t>(amount);
    // A file that already has a position keeps it, and the new bytes go over the old ones; a
    // reservation is made only if there was none.
    if (!Place(record->entry.fileSize))
        return false;
    if (amount > 0 && !container.Write(data, baseOffset, static_cast<uint32_t>(amount)))
        return false;
    m_ownWritten += static_cast<uint32_t>(amount);
    // Mirrored so that the inherited Flush sees the data as written and does not turn the file
    // into an empty one.
    m_written = m_ownWritten;
    if (m_ownWritten == record->entry.fileSize) {
        record->entry.flags |= k_blockExists;
        UpdateEntry();
        return FlushVerification(container);
    }
    return true;
}

namespace {

// Passes the file's start to the verification layer twice: to the layer's own handler and to its
// MD5 state. Without such a layer it does nothing.
void SetVerificationBase(HSFILERecord const& container, int64_t base)
{
    KlvHandleRecord* v = container.Get();
    if (!IsVerification(container))
        return;
    if (v->ioHandler)
        v->ioHandler->baseOffset = base;
    SetMD5VerifyBase(v, base);
}

} // namespace

// Registers the makers of the four write handlers, so it must run before one of these kinds is
// requested. The two plain-byte makers ignore the compression list.
void InstallWriteHandlers()
{
    SetHandlerMaker(HandlerKind::SectorReadWrite, [](KlvHandleRecord* rec, std::vector<CompressionAlgorithm> const& c) {
        return static_cast<IOHandler*>(new SectorReadWriteHandler(rec, c));
    });
    SetHandlerMaker(HandlerKind::SectorInPlaceReadWrite,
                    [](KlvHandleRecord* rec, std::vector<CompressionAlgorithm> const& c) {
                        return static_cast<IOHandler*>(new SectorInPlaceReadWriteHandler(rec, c));
                    });
    SetHandlerMaker(HandlerKind::KalvoReadWrite, [](KlvHandleRecord* rec, std::vector<CompressionAlgorithm> const&) {
        return static_cast<IOHandler*>(new KalvoReadWriteHandler(rec));
    });
    SetHandlerMaker(HandlerKind::KalvoInPlaceReadWrite,
                    [](KlvHandleRecord* rec, std::vector<CompressionAlgorithm> const&) {
                        return static_cast<IOHandler*>(new KalvoInPlaceReadWriteHandler(rec));
                    });
}

} // namespace Corvenal::Kalvo
