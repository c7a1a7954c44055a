// The stored form of a file in an archive and its decoding: plain bytes, one
// compressed unit, or sectors behind an offset table with optional checksums,
// each possibly enciphered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Corvenal/Kalvo/Tables.h"

struct ARCHIVEREC;

namespace Corvenal::Kalvo {

constexpr uint32_t k_blockCompressionMask = 0x0000FF00u;

// What the decoder needs to know of a stored file.
struct StoredLayout {
    uint64_t position = 0;  // stored position, for messages
    uint64_t storedSize = 0;
    uint64_t fileSize = 0;
    uint32_t sectorSize = 0; // the archive's
    uint32_t flags = 0;      // block flags
    uint32_t key = 0;        // file key, used when enciphered
    bool delta = false;
    uint64_t room = ~0ull;   // bytes the container holds from the stored position on

    bool Compressed() const { return (flags & k_blockCompressionMask) != 0; }
    bool Enciphered() const { return (flags & 0x000F0000u) != 0; }
    bool SingleUnit() const { return (flags & 0x01000000u) != 0; }
};

// The layout of a block entry; the key comes from the file's name.
StoredLayout MakeStoredLayout(BLOCKENTRY const& entry, uint32_t sectorSize, char const* name);

// False when the stored run cannot hold the plain size a block claims: a
// stored size beyond what the container holds, a plain file whose sizes
// differ, or sectors whose offset table alone would not fit the stored size.
// Checked before a plain size sizes an allocation.
bool PlainSizeIsPlausible(StoredLayout const& layout);

// What the archive's file holds from a stored position (counted from the
// archive start) to its end; all ones when the file's size is unknown.
uint64_t StoredRoom(ARCHIVEREC const* rec, uint64_t position);

// Adler-32 with both running sums starting at 0; a result of 0 becomes
// 0xFFFFFFFF, which is how the sector checksum table stores it.
uint32_t SectorChecksum(void const* data, unsigned size);

// A PKWare implode unit; equal sizes mean a plain copy. *size is the capacity
// on entry and the bytes produced on success. Source and destination may overlap.
bool PkwareDecompressWrapper(void* dest, unsigned* size, void const* source, unsigned sourceSize);

// Decodes reads of plain bytes into reads of stored bytes. The reader reads
// `size` bytes at `offset` from the stored position.
class SectorDecoder {
public:
    using StoredRead = std::function<bool(uint64_t offset, void* buffer, uint32_t size)>;
    // Asked about a sector that does not decode; true accepts it as produced.
    using BadSector = std::function<bool(uint32_t sector)>;

    SectorDecoder(StoredLayout const& layout, StoredRead read);

    // Loads and checks the offset table and the checksum table. Runs on the
    // first read; a failed one runs again at the next read.
    bool Initialize();
    bool Initialized() const { return m_initialized; }

    // Reads amount plain bytes at position; the range must lie in the file.
    bool Read(void* buffer, uint64_t position, uint32_t amount);

    void SetBadSectorHandler(BadSector handler) { m_badSector = std::move(handler); }
    uint32_t SectorCount() const { return m_count; }
    std::vector<uint32_t> const& Offsets() const { return m_offsets; }
    bool HasChecksums() const { return !m_checksums.empty(); }

private:
    uint32_t PlainSize(uint32_t sector) const;
    bool Transform(uint8_t* source, uint8_t* dest, uint32_t stored, uint32_t plain, uint32_t sector);
    bool ReadAndDecompress(uint8_t* dest, uint64_t position, uint32_t amount);
    bool DecodeIntoBuffer(uint32_t sector);
    bool DecodeGrowing(uint32_t sector);
    bool ValidateTable();
    bool InitializeChecksumTable();

    StoredLayout m_layout;
    StoredRead m_read;
    BadSector m_badSector;
    uint32_t m_sectorSize = 0;
    uint32_t m_count = 0;
    bool m_tabled = false; // the offsets come from a stored table
    bool m_initialized = false;
    std::vector<uint32_t> m_offsets;
    std::vector<uint32_t> m_checksums;
    std::unique_ptr<uint8_t[]> m_sectorBuffer; // holds m_bufferedSector
    uint64_t m_sectorBufferSize = 0;
    int64_t m_bufferedSector = -1;
};

} // namespace Corvenal::Kalvo

struct ARCHIVEREC;

namespace Corvenal::Kalvo {

// Reads stored bytes of an archive at a position counted from its start. The
// file layer installs the reader over the archive's file handle; tests and the
// fuzz target install their own.
using ContainerRead = bool (*)(ARCHIVEREC* rec, uint64_t position, void* buffer, uint32_t size);
void SetContainerReader(ContainerRead reader);
ContainerRead GetContainerReader();

// The whole plain content of a block, refused when the file is larger than
// `limit` bytes. `name` gives the key of an enciphered file.
bool ReadStoredFileWhole(ARCHIVEREC* rec, uint32_t blockIndex, char const* name, std::vector<uint8_t>& out,
                         uint64_t limit);

} // namespace Corvenal::Kalvo

#include "Corvenal/Kalvo/FileHandle.h"

namespace Corvenal::Kalvo {

// Compressed or enciphered stored files: sectors decoded through a
// SectorDecoder over the container.
class SectorReadHandler : public KalvoReadHandler {
public:
    explicit SectorReadHandler(KlvHandleRecord* rec);
    bool ReadData(void* buffer, int64_t position, int* amount) override;
    bool InitializeAndRead(void* buffer, int64_t position, int* amount) override;
    int TrimRead(int amount, BLOCKENTRY& entry, int64_t position) override;
    SectorDecoder& Decoder() { return m_decoder; }

private:
    SectorDecoder m_decoder;
};

// Makes the sector handler the reader of compressed and enciphered files.
void InstallReadHandlers();

} // namespace Corvenal::Kalvo
