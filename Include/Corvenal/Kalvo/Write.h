// Writing archives: creating one, preparing an opened one for its first change,
// the write-back at its final release, the restore point beside the archive
// file, the write reservations that place stored data, and the writers of
// stored files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Corvenal/File.h"
#include "Corvenal/Kalvo/ArchiveRec.h"
#include "Corvenal/Kalvo/FileHandle.h"
#include "Corvenal/Kalvo/StoredFile.h"

namespace Corvenal::Kalvo {

struct ArchiveOptionsEx {
    int32_t priority = 0;
    uint32_t userDataSize = 0;
    ArchiveOptions options;
    Corvenal::File::CreateParms createParms;
};

// Installs the write handlers, the hooks of preparing and restoring, and the
// md5verify layer. Every open and create calls it; it runs once.
void InstallWriteSupport();

bool PrepareArchiveForWriting(ARCHIVEREC* rec);
// The pending-changes function: listfile, attributes, tables and header.
bool WriteArchiveChanges(ARCHIVEREC* rec);
// Rewrites the block and hi-block tables in place and flushes.
bool WriteArchiveBlockTable(ARCHIVEREC* rec);

// The classic hash-table size the write-back uses for `blocks` block entries.
unsigned HashTableSlotsFor(uint64_t blocks);

// ---- restore point ------------------------------------------------------------

namespace ArchiveCheckpoint {
bool CanCreateRestorePoint(ARCHIVEREC const* rec);
// Writes the restore point and reads it back; false with errno set when it
// could not be made. An invalid leftover is moved aside ("NAME.invalid"); a
// valid one is never replaced.
bool CreateRestorePoint(ARCHIVEREC const* rec);
// Applies and deletes the restore point of the archive file `path` opened in
// `file`. One that does not describe a plausible restore is left unapplied
// and moved aside, so that it does not block the next restore point.
bool ApplyRestorePoint(HSFILERecord& file, char const* path);
void DeleteRestorePoint(char const* archiveFileName);
void GetRestorePointName(std::string& out, char const* archiveFileName);
// Deletes the restore point this process made for the record, if any.
void DeleteRecordRestorePoint(ARCHIVEREC* rec);
// Where the record's restore point begins to save the archive (counted from
// the archive start); 0 without one. Space below it is never reused.
uint64_t SavedFrom(ARCHIVEREC const* rec);
} // namespace ArchiveCheckpoint

// ---- write reservations ---------------------------------------------------------
// Positions count from the archive start. A request made while the calling
// thread holds the archive's unbounded reservation fails (-1): it would be
// handed the position of the file that is still growing. Other threads wait.

// Room a reservation of `size` takes with the archive's MD5 chunk lists.
uint64_t ReservationRoom(ARCHIVEREC const* rec, uint64_t size, bool exact);
void InitializeWriteReservations(ARCHIVEREC* rec, int headerSize);
int64_t RequestWriteReservation(ARCHIVEREC* rec, int64_t size, bool exact);
void AdjustWriteReservation(ARCHIVEREC* rec, int64_t position, int64_t reserved, int64_t used, bool exact);
bool PreRequestWriteReservation(ARCHIVEREC* rec, int64_t size);
// Gives back the room booked for a file that ends without taking any.
void CancelWriteBooking(ARCHIVEREC* rec, int64_t size);
int64_t RequestUnboundedWriteReservation(ARCHIVEREC* rec);
void CloseUnboundedWriteReservation(ARCHIVEREC* rec, int64_t used, int64_t booked);

// ---- MD5 chunk lists --------------------------------------------------------------

// The ceil(length / chunkSize) digests of data's chunks.
std::vector<uint8_t> ComputeMD5List(void const* data, uint64_t length, int chunkSize);
// Writes the chunk list of `length` bytes of `data` to `target` at `position`.
bool WriteMD5List(HSFILERecord& target, void const* data, int64_t position, int64_t length, int chunkSize);

// Puts the md5verify handle between a file's IO handler and the archive.
bool PrepareHandleForMD5Verification(HSFILERecord& file);
// Sets the stored position of an md5verify handle once its file is placed.
void SetMD5VerifyBase(KlvHandleRecord* verification, int64_t base);
void InstallMD5Verification();
void InstallWriteHandlers();

// ---- stored-file writers -------------------------------------------------------------

// Sequential writer of compressed files: sectors behind an offset table.
class SectorReadWriteHandler : public SectorReadHandler {
public:
    SectorReadWriteHandler(KlvHandleRecord* rec, std::vector<CompressionAlgorithm> const& compression);
    ~SectorReadWriteHandler() override;
    bool WriteData(unsigned char const* data, int64_t position, int amount) override;
    bool Flush() override;
    bool AdjustSectorTable() override;
    void SetSizeFileBeforeDelta(uint64_t size) override { m_sizeBeforeDelta = size; }

    virtual bool WriteChecksumTable();
    virtual bool FinalizeWrite();
    virtual bool PerformWrite(unsigned char const* data, int64_t offset, int amount);
    virtual bool CompressAndWrite(unsigned char const* data, unsigned firstSector, unsigned sectorCount);

protected:
    // Where the checksum table may end; an in-place rewrite must stay in the old space.
    virtual bool ChecksumTableFits(uint64_t) const { return true; }
    bool PackChecksums(std::vector<unsigned char>& stored, unsigned& size) const;
    void PrepareSectorTableForWriting();
    bool PrepareSector(unsigned char const* source, unsigned plain, unsigned char* dest, unsigned* size,
                       unsigned sector);
    bool UpdateBlockHashTable();
    uint32_t PlainSizeOf(unsigned sector) const;

    uint32_t m_written = 0;
    uint64_t m_sizeBeforeDelta = 0;
    std::vector<CompressionAlgorithm> m_compression;
    bool m_holdsReservation = false;
    bool m_prepared = false;
    bool m_finalized = false;
    uint32_t m_sectorSize = 0;
    uint32_t m_count = 0;
    std::vector<uint32_t> m_offsets; // n + 2 entries
    std::vector<uint32_t> m_checksums;
    std::vector<uint8_t> m_unaligned;
};

// One rewrite of a compressed file into its existing stored space.
class SectorInPlaceReadWriteHandler : public SectorReadWriteHandler {
public:
    using SectorReadWriteHandler::SectorReadWriteHandler;
    bool WriteData(unsigned char const* data, int64_t position, int amount) override;
    // Without a successful rewrite the file keeps its old entry.
    bool Flush() override { return true; }
    bool FinalizeWrite() override;
    bool CompressAndWrite(unsigned char const* data, unsigned firstSector, unsigned sectorCount) override;

protected:
    bool ChecksumTableFits(uint64_t end) const override;

private:
    uint64_t m_oldStoredSize = 0;
};

// Sequential writer of uncompressed files at a bounded reservation.
class KalvoReadWriteHandler : public KalvoReadHandler {
public:
    explicit KalvoReadWriteHandler(KlvHandleRecord* rec);
    bool WriteData(unsigned char const* data, int64_t position, int amount) override;
    bool Flush() override;
    void SetSizeFileBeforeDelta(uint64_t size) override { m_sizeBeforeDelta = size; }
    bool FinalizeWrite();

protected:
    bool Place(uint64_t size);
    void UpdateEntry();

    uint32_t m_written = 0;
    uint64_t m_sizeBeforeDelta = 0;
    uint64_t m_reserved = 0;
};

class KalvoInPlaceReadWriteHandler : public KalvoReadWriteHandler {
public:
    using KalvoReadWriteHandler::KalvoReadWriteHandler;
    bool WriteData(unsigned char const* data, int64_t position, int amount) override;
    bool Flush() override { return true; }

private:
    uint32_t m_ownWritten = 0;
};

} // namespace Corvenal::Kalvo

bool SFileCreateArchive(HSFILERecord* file, char const* name, int priority, unsigned int userDataSize,
                        HSARCHIVE* out, ArchiveOptions const* options);
bool SFileCreateArchive(char const* path, int priority, unsigned int userDataSize, HSARCHIVE* out,
                        ArchiveOptions const* options);
bool SFileCreateArchive(char const* path, HSARCHIVE* out, Corvenal::Kalvo::ArchiveOptionsEx& ex);
// Closes the unbounded reservation of the handle's archive with the handle's
// stored size as the used amount; true when the handle's archive is known.
bool SFileCloseUnboundedWriteReservation(HSFILERecord* file);
