// The on-disk structures of an archive and the rules by which a header is
// accepted. All fields are little-endian; we build for x86-64 only.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little, "the archive structures are read in place");

namespace Corvenal::Kalvo {

constexpr uint32_t k_archiveMagic = 0x1A564C4Bu;  // "KLV" 0x1A
constexpr uint32_t k_userDataMagic = 0x1B564C4Bu; // "KLV" 0x1B
constexpr uint32_t k_hetMagic = 0x1A544548u;      // "HET" 0x1A
constexpr uint32_t k_betMagic = 0x1A544542u;      // "BET" 0x1A

// Block flags.
constexpr uint32_t k_blockExists = 0x80000000u;
constexpr uint32_t k_blockSectorChecksums = 0x04000000u;
constexpr uint32_t k_blockDeleteMarker = 0x02000000u;
constexpr uint32_t k_blockSingleUnit = 0x01000000u;
constexpr uint32_t k_blockFixKey = 0x00020000u;
constexpr uint32_t k_blockEncrypted = 0x00010000u;
constexpr uint32_t k_blockEncipheredMask = 0x000F0000u;
constexpr uint32_t k_blockCompressed = 0x00000200u;
constexpr uint32_t k_blockImploded = 0x00000100u;

// Block indexes of classic hash slots.
constexpr uint32_t k_hashSlotEmpty = 0xFFFFFFFFu;
constexpr uint32_t k_hashSlotDeleted = 0xFFFFFFFEu;

constexpr uint32_t k_headerSizeV0 = 32;
constexpr uint32_t k_headerSizeV1 = 44;
constexpr uint32_t k_headerSizeV2 = 68;
constexpr uint32_t k_headerSizeV3 = 208;
constexpr uint32_t k_headerDigestedBytes = 0xC0;

// Special files.
constexpr char k_listfileName[] = "(listfile)";
constexpr char k_attributesName[] = "(attributes)";
constexpr char k_signatureName[] = "(signature)";
constexpr char k_patchMetadataName[] = "(patch_metadata)";
constexpr char k_userDataName[] = "(user data)";

} // namespace Corvenal::Kalvo

#pragma pack(push, 1)

struct USERDATAHEADER {
    uint32_t magic;
    uint32_t userDataSize;
    uint32_t headerOffset; // archive header, counted from this record
};

struct ARCHIVEHEADER {
    uint32_t magic;
    uint32_t headerSize;
    uint32_t archiveSize32;
    uint16_t version;
    uint16_t sectorSizeShift;
    uint32_t hashTablePos;
    uint32_t blockTablePos;
    uint32_t hashTableEntries;
    uint32_t blockTableEntries;
    // version 1 and later
    uint64_t hiBlockTablePos;
    uint16_t hashTablePosHi;
    uint16_t blockTablePosHi;
    // version 2 and later
    uint64_t archiveSize64;
    uint64_t betTablePos;
    uint64_t hetTablePos;
    // version 3
    uint64_t hashTableSize;
    uint64_t blockTableSize;
    uint64_t hiBlockTableSize;
    uint64_t hetTableSize;
    uint64_t betTableSize;
    int32_t md5ChunkSize;
    uint8_t md5BlockTable[16];
    uint8_t md5HashTable[16];
    uint8_t md5HiBlockTable[16];
    uint8_t md5BetTable[16];
    uint8_t md5HetTable[16];
    uint8_t md5Header[16];

    uint64_t HashTablePos64() const { return hashTablePos | (static_cast<uint64_t>(hashTablePosHi) << 32); }
    uint64_t BlockTablePos64() const { return blockTablePos | (static_cast<uint64_t>(blockTablePosHi) << 32); }
    uint32_t SectorSize() const { return 512u << (sectorSizeShift & 31); }
};

struct HASHENTRY {
    uint32_t nameCheckA;
    uint32_t nameCheckB;
    uint16_t locale;
    uint8_t platform;
    uint8_t reserved;
    uint32_t blockIndex;
};

struct BLOCKENTRY_DISK {
    uint32_t position;
    uint32_t storedSize;
    uint32_t fileSize;
    uint32_t flags;
};

struct TABLEHEADER {
    uint32_t magic;
    uint32_t version;
    uint32_t dataSize;
};

struct HETHDR {
    uint32_t tableSize;
    uint32_t entryCount;
    uint32_t slotCount;
    uint32_t keyWidth;
    uint32_t indexSizeTotal;
    uint32_t indexSizeExtra;
    uint32_t indexSize;
    uint32_t indexArrayBytes;
};

struct BETHDR {
    uint32_t tableSize;
    uint32_t entryCount;
    uint32_t columnSet;
    uint32_t entrySize;
    uint32_t bitOffsetPosition;
    uint32_t bitOffsetFileSize;
    uint32_t bitOffsetStoredSize;
    uint32_t bitOffsetFlagIndex;
    uint32_t bitOffsetFifth;
    uint32_t bitsPosition;
    uint32_t bitsFileSize;
    uint32_t bitsStoredSize;
    uint32_t bitsFlagIndex;
    uint32_t bitsFifth;
    uint32_t hashCheckTotalBits;
    uint32_t hashCheckExtraBits;
    uint32_t hashCheckBits;
    uint32_t hashCheckArrayBytes;
    uint32_t flagCount;
};

#pragma pack(pop)

static_assert(sizeof(USERDATAHEADER) == 12);
static_assert(sizeof(ARCHIVEHEADER) == 208);
static_assert(offsetof(ARCHIVEHEADER, archiveSize64) == 0x2C);
static_assert(offsetof(ARCHIVEHEADER, md5ChunkSize) == 0x6C);
static_assert(offsetof(ARCHIVEHEADER, md5Header) == 0xC0);
static_assert(sizeof(HASHENTRY) == 16);
static_assert(sizeof(BLOCKENTRY_DISK) == 16);
static_assert(sizeof(TABLEHEADER) == 12);
static_assert(sizeof(HETHDR) == 32);
static_assert(sizeof(BETHDR) == 76);

namespace Corvenal::Kalvo {

enum class HeaderVerdict {
    Accepted,
    NotHeader,          // wrong magic or too few bytes
    HeaderHashMismatch, // the caller reports error 108 and may ask for a repair
    VersionSizeMismatch,
    BadSectorSize,
    BadHashTable,
    BadBlockTable,
    BadHiBlockTable,
    BadArchiveSize,
};

// Checks the header at the start of `bytes` (up to `available` bytes are
// there) for an archive that starts `archiveStart` bytes into a file of
// `fileSize` bytes. On acceptance `out` holds the whole 208-byte form with
// the values that older versions lack filled in (a version-2 header becomes
// version 1). Positions are checked against what the file holds after the
// archive start, in 64-bit arithmetic.
HeaderVerdict AcceptArchiveHeader(void const* bytes, size_t available, uint64_t archiveStart, uint64_t fileSize,
                                  ARCHIVEHEADER& out);

// The MD5 that a version-3 header keeps of its first 0xC0 bytes.
void ComputeHeaderDigest(ARCHIVEHEADER const& header, uint8_t out[16]);

// Stored size of a classic table as a reader derives it (32-bit differences).
uint32_t ClassicHashTableStoredSize(ARCHIVEHEADER const& header);
uint32_t ClassicBlockTableStoredSize(ARCHIVEHEADER const& header);

// Where an archive created with user data starts: the user data follows its
// 12-byte header at file position 0 and the archive header comes at the next
// multiple of 512. With MD5 chunks, room for the user data's chunk list is
// added to the size recorded in the header. False for a chunk size of 1 to 511.
struct UserDataLayout {
    uint32_t recordedSize; // the USERDATAHEADER's size field
    uint64_t archiveStart;
};
bool ComputeUserDataLayout(uint32_t userDataSize, int32_t md5ChunkSize, UserDataLayout& out);

// Bit length of a value: the number of bits needed to write it (0 for 0).
inline uint32_t BitLength(uint64_t value) { return static_cast<uint32_t>(std::bit_width(value)); }

} // namespace Corvenal::Kalvo
