/*
 * Checks how Kalvo archive headers and classic tables are accepted, read back, stored and refused,
 * with the parsers working on memory buffers. Header tests start from BaseHeader, change a field
 * or two, call Seal where the version carries a digest, and compare what AcceptArchiveHeader
 * answers. Table tests take their bytes from an archive that KalvoTest::WriteArchive makes out of
 * LayoutText, or from StoreHashTable and StoreBlockTable, and hand them to ReadClassicTables
 * through a MemorySource. The header must first be accepted, or have its positions and 64-bit size
 * filled in by hand, because the tables are found through it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Corvenal/Kalvo/Encrypt.h"
#include "Corvenal/Kalvo/Format.h"
#include "Corvenal/Kalvo/TableIO.h"
#include "Corvenal/Util/Digest.h"
#include "KalvoTestUtil.h"

using namespace Corvenal::Kalvo;

namespace {

// The layout has no gaps: 16 hash entries of 16 bytes run from 0x1000 to 0x1100, and 4 block
// entries of 16 bytes run from there to 0x1140, the archive size. Cases that move one of these
// numbers rely on the others still fitting together.
ARCHIVEHEADER BaseHeader(uint16_t version, uint32_t size)
{
    ARCHIVEHEADER h{};
    h.magic = k_archiveMagic;
    h.headerSize = size;
    h.version = version;
    // A sector is 512 bytes shifted left by this, so 3 gives the 4096 that the cases expect by
    // default.
    h.sectorSizeShift = 3;
    h.hashTablePos = 0x1000;
    h.blockTablePos = 0x1100;
    h.hashTableEntries = 16;
    h.blockTableEntries = 4;
    h.archiveSize32 = 0x1140;
    if (version >= 2) {
        h.archiveSize64 = 0x1140;
    }
    return h;
}

// Writes the header's digest into its own md5Header field. Call it after the last intended change
// to the header; a digested byte changed later makes the verdict HeaderHashMismatch, which two
// cases do on purpose.
void Seal(ARCHIVEHEADER& h)
{
    ComputeHeaderDigest(h, h.md5Header);
}

// One row of the acceptance table. The version, archive size and sector size are compared only
// when the verdict is Accepted, so refused rows leave them at the defaults of add.
struct HeaderCase {
    char const* what;
    ARCHIVEHEADER header;
    uint64_t fileSize;
    uint64_t start;
    HeaderVerdict verdict;
    uint16_t version;       // after acceptance
    uint64_t archiveSize64; // after acceptance
    uint32_t sectorSize;
};

std::vector<HeaderCase> Cases()
{
    std::vector<HeaderCase> cases;
    // Takes the header by value, so h can be changed again for the next row without touching rows
    // already added. The default file of 0x2000 bytes leaves room behind the tables, which end at
    // 0x1140.
    auto add = [&](char const* what, ARCHIVEHEADER h, HeaderVerdict v, uint16_t version = 0, uint64_t size = 0,
                   uint64_t fileSize = 0x2000, uint64_t start = 0, uint32_t sector = 4096) {
        cases.push_back({what, h, fileSize, start, v, version, size, sector});
    };
    ARCHIVEHEADER h;

    h = BaseHeader(0, 32);
    h.hiBlockTablePos = 0x5555; // bytes past a version-0 header are file data
    h.hashTablePosHi = 7;
    add("version 0", h, HeaderVerdict::Accepted, 0, 0x1140);
    add("version 1", BaseHeader(1, 44), HeaderVerdict::Accepted, 1, 0x1140);
    h = BaseHeader(1, 44);
    // The accepted size comes from where the tables end, not from this field: the block table ends
    // at 0x1140, below the claimed 0x1200. In the next case the claim of 0x1120 is the smaller
    // number, and it is the one kept.
    h.archiveSize32 = 0x1200;
    add("version 1, block table ends before the size", h, HeaderVerdict::Accepted, 1, 0x1140);
    h = BaseHeader(1, 44);
    h.archiveSize32 = 0x1120;
    add("version 1, block table ends beyond the size", h, HeaderVerdict::Accepted, 1, 0x1120);
    h = BaseHeader(1, 44);
    // The hi-block table has 2 bytes for each of the 4 blocks, so it ends at 0x1148 and extends
    // the archive size to there.
    h.hiBlockTablePos = 0x1140;
    add("version 1 with a hi-block table", h, HeaderVerdict::Accepted, 1, 0x1148);
    h = BaseHeader(2, 68);
    // Both fields belong to later versions. Reading the header as version 1 must drop them: the
    // size is again 0x1140, and HeaderAcceptance expects a hetTablePos of 0.
    h.hetTablePos = 0x123;
    h.archiveSize64 = 0x9999;
    add("version 2 of 68 bytes reads as 1", h, HeaderVerdict::Accepted, 1, 0x1140);
    add("version 2 of 44 bytes reads as 1", BaseHeader(2, 44), HeaderVerdict::Accepted, 1, 0x1140);
    add("version 2 of 208 bytes", BaseHeader(2, 208), HeaderVerdict::VersionSizeMismatch);
    add("version 0 of 44 bytes", BaseHeader(0, 44), HeaderVerdict::VersionSizeMismatch);
    add("version 1 of 32 bytes", BaseHeader(1, 32), HeaderVerdict::VersionSizeMismatch);

    h = BaseHeader(3, 208);
    Seal(h);
    add("version 3", h, HeaderVerdict::Accepted, 3, 0x1140);
    h = BaseHeader(3, 209);
    Seal(h);
    add("version 3 of 209 bytes", h, HeaderVerdict::Accepted, 3, 0x1140);
    h = BaseHeader(3, 208);
    Seal(h);
    h.md5Header[5] ^= 1;
    add("version 3 with a bad header digest", h, HeaderVerdict::HeaderHashMismatch);
    h = BaseHeader(3, 208);
    Seal(h);
    h.md5HetTable[0] ^= 1; // inside the digested bytes
    add("version 3 changed after sealing", h, HeaderVerdict::HeaderHashMismatch);
    // Left unsealed: the wrong size has to be reported before the digest is considered.
    h = BaseHeader(3, 200);
    add("version 3 of 200 bytes", h, HeaderVerdict::VersionSizeMismatch);
    h = BaseHeader(9, 208);
    Seal(h);
    add("unknown version reads as 3", h, HeaderVerdict::Accepted, 9, 0x1140);
    h = BaseHeader(3, 208);
    // One byte more than the 0x2000-byte file. It is set before Seal so that the digest matches
    // and the size is what gets refused.
    h.archiveSize64 = 0x2001;
    Seal(h);
    add("version 3 larger than the file", h, HeaderVerdict::BadArchiveSize);

    h = BaseHeader(1, 44);
    // 512 << 22 is 0x80000000, the largest sector size that fits 32 bits. A shift of 23 would give
    // 2^32, which leaves 0 in 32 bits, and 35 modulo 32 is 3, which gives 4096 again.
    h.sectorSizeShift = 22;
    add("sector shift 22", h, HeaderVerdict::Accepted, 1, 0x1140, 0x2000, 0, 0x80000000u);
    h.sectorSizeShift = 23;
    add("sector shift 23 leaves no sector size", h, HeaderVerdict::BadSectorSize);
    h.sectorSizeShift = 35;
    add("sector shift taken modulo 32", h, HeaderVerdict::Accepted, 1, 0x1140, 0x2000, 0, 4096);

    h = BaseHeader(1, 44);
    h.hashTablePos = 0;
    add("no hash table", h, HeaderVerdict::BadHashTable);
    h = BaseHeader(1, 44);
    // The file ends one byte before the hash table's position of 0x1000.
    add("hash table beyond the file", h, HeaderVerdict::BadHashTable, 0, 0, 0xFFF);
    h = BaseHeader(1, 44);
    // The block table must start between the hash table's position, 0x1000, and the end of its
    // plain size, 0x1100. A compressed hash table lets it start earlier than 0x1100, so both ends
    // of the range are tried, with 0x1101 one byte too far.
    h.blockTablePos = 0xFF0;
    add("block table before the hash table", h, HeaderVerdict::BadBlockTable);
    h.blockTablePos = 0x1101;
    add("block table past the hash table's end", h, HeaderVerdict::BadBlockTable);
    h = BaseHeader(1, 44);
    // The high part adds 2^32, so the position becomes 0x100001000 in a file of 0x2000 bytes.
    h.hashTablePosHi = 1;
    add("hash table beyond 4 GiB in a small file", h, HeaderVerdict::BadHashTable);
    h = BaseHeader(1, 44);
    // In 64 bits the product is 2^35, so a block table at 0x2001 lies inside the span the hash
    // table claims, and the file size of 0x2000 is what rules it out.
    h.hashTableEntries = 0x80000000u; // 16 x entries must not wrap
    h.blockTablePos = 0x2001;
    add("block table beyond the file", h, HeaderVerdict::BadBlockTable);
    h = BaseHeader(1, 44);
    h.hiBlockTablePos = 0x1FFE;
    add("hi-block table past the block table", h, HeaderVerdict::BadHiBlockTable);
    // Directly behind the block table is a good position, but the 8 bytes needed end at 0x1148 and
    // this file has only 0x1147.
    h.hiBlockTablePos = 0x1140;
    add("hi-block table running past the file", h, HeaderVerdict::BadHiBlockTable, 0, 0, 0x1147);
    // Table positions count from the start of the archive. Starting at 0x1200 in a file of 0x3200
    // bytes leaves 0x2000 bytes, as much as the default cases have.
    add("archive further into the file", BaseHeader(1, 44), HeaderVerdict::Accepted, 1, 0x1140, 0x3200, 0x1200);
    // Only 0x1000 bytes remain behind the start. The hash table's position equals that and is not
    // what is refused; the block table at 0x1100 lies beyond it.
    add("tables past the end of an embedded archive", BaseHeader(1, 44), HeaderVerdict::BadBlockTable, 0, 0, 0x2000,
        0x1000);
    return cases;
}

} // namespace

// Runs each row through AcceptArchiveHeader with the full structure available, so a refusal comes
// from the header's values and not from missing bytes.
TEST(KalvoFormat, HeaderAcceptance)
{
    for (auto const& c : Cases()) {
        ARCHIVEHEADER out{};
        HeaderVerdict v = AcceptArchiveHeader(&c.header, sizeof c.header, c.start, c.fileSize, out);
        EXPECT_EQ(static_cast<int>(v), static_cast<int>(c.verdict)) << c.what;
        // The output is compared only when both the answer and the expectation are Accepted; a
        // differing verdict has already been reported above.
        if (v != HeaderVerdict::Accepted || c.verdict != HeaderVerdict::Accepted)
            continue;
        // The unary plus makes a temporary value, so the reference parameters of EXPECT_EQ do not
        // bind to the header field itself.
        EXPECT_EQ(+out.version, c.version) << c.what;
        EXPECT_EQ(+out.archiveSize64, c.archiveSize64) << c.what;
        EXPECT_EQ(out.SectorSize(), c.sectorSize) << c.what;
        if (out.version < 3) {
            EXPECT_EQ(+out.md5ChunkSize, 0) << c.what;
            EXPECT_EQ(+out.hetTablePos, 0u) << c.what;
            // Derived, since these versions do not store it: 16 entries of 16 bytes are 0x100.
            EXPECT_EQ(+out.hashTableSize, 0x100u) << c.what;
        }
    }
}

// Looks at the fields an older header does not carry and acceptance has to fill in, then at how
// many bytes each version needs.
TEST(KalvoFormat, OlderHeadersGetDerivedValues)
{
    ARCHIVEHEADER h = BaseHeader(0, 32), out{};
    h.hiBlockTablePos = 0x1140; // file data, not a field, in version 0
    ASSERT_EQ(AcceptArchiveHeader(&h, sizeof h, 0, 0x2000, out), HeaderVerdict::Accepted);
    EXPECT_EQ(+out.hiBlockTablePos, 0u);
    EXPECT_EQ(+out.blockTableSize, 64u);

    h = BaseHeader(1, 44);
    h.hiBlockTablePos = 0x1140;
    ASSERT_EQ(AcceptArchiveHeader(&h, sizeof h, 0, 0x2000, out), HeaderVerdict::Accepted);
    EXPECT_EQ(+out.blockTableSize, 0x40u);
    // 4 blocks at 2 bytes each, behind a block table that ends exactly where the hi-block table
    // begins.
    EXPECT_EQ(+out.hiBlockTableSize, 8u);

    // Only the bytes of its version need to be there.
    h = BaseHeader(1, 44);
    EXPECT_EQ(AcceptArchiveHeader(&h, 44, 0, 0x2000, out), HeaderVerdict::Accepted);
    EXPECT_EQ(AcceptArchiveHeader(&h, 43, 0, 0x2000, out), HeaderVerdict::NotHeader);
    h = BaseHeader(3, 208);
    Seal(h);
    EXPECT_EQ(AcceptArchiveHeader(&h, 207, 0, 0x2000, out), HeaderVerdict::NotHeader);
    // All 208 bytes are present now, so the changed magic alone has to give NotHeader, ahead of
    // any digest verdict.
    h.magic ^= 0x100;
    EXPECT_EQ(AcceptArchiveHeader(&h, 208, 0, 0x2000, out), HeaderVerdict::NotHeader);
}

namespace {

struct Loaded {
    std::vector<uint8_t> bytes;
    ARCHIVEHEADER header{};
    ClassicTables tables;
};

// A printf format whose conversions are filled by LayoutText in this order: version, het,
// compress, chunk size, hiBlock. A percent sign added to the text would be taken as another
// conversion. The flags are decimal because JSON has no hexadecimal numbers; 2164260864 is
// 0x81000000.
char const* const k_threeFiles = R"({"version": %d, "hashEntries": 8, "het": %s, "compress": %s,
    "md5ChunkSize": %d, "hiBlock": %s, "files": [
    {"name": "readme.txt", "data": "hello there"},
    {"name": "Agent\\Agent.app\\Info.plist", "data": "<plist/>", "flags": 2164260864},
    {"name": "empty", "data": ""}]})";

// The booleans go in as the JSON words true and false, matching the %s conversions, while the
// version and chunk size use %d.
std::string LayoutText(int version, bool het, bool compress, int md5, bool hi = false)
{
    char buf[1024];
    std::snprintf(buf, sizeof buf, k_threeFiles, version, het ? "true" : "false", compress ? "true" : "false", md5,
                  hi ? "true" : "false");
    return buf;
}

} // namespace

TEST(KalvoFormat, ReadsClassicTablesOfTheIndependentWriter)
{
    KalvoTest::TempDir dir;
    for (bool compress : {false, true}) {
        for (bool hi : {false, true}) {
            auto bytes = KalvoTest::WriteArchive(dir, LayoutText(1, false, compress, 0, hi));
            ARCHIVEHEADER h{};
            ASSERT_EQ(AcceptArchiveHeader(bytes.data(), bytes.size(), 0, bytes.size(), h), HeaderVerdict::Accepted);
            // A version-1 size is worked out from the tables, so this also shows that the last
            // table ends with the file.
            EXPECT_EQ(+h.archiveSize64, bytes.size());
            MemorySource source(bytes.data(), bytes.size());
            ClassicTables t;
            ASSERT_EQ(ReadClassicTables(source, h, bytes.size(), t), TableError::None);
            EXPECT_EQ(t.hashCompressed, compress);
            ASSERT_EQ(t.blocks.size(), 3u);
            // File data follows the 44-byte header without gaps: 11 bytes of "hello there" reach
            // 55, and 8 bytes of "<plist/>" reach 63. The empty file still gets a block at 63,
            // with nothing stored, and a hash entry of its own.
            EXPECT_EQ(t.blocks[0].position, 44u);
            EXPECT_EQ(t.blocks[0].fileSize, 11u);
            EXPECT_EQ(t.blocks[0].flags, 0x81000000u);
            EXPECT_EQ(t.blocks[1].position, 55u);
            EXPECT_EQ(t.blocks[1].flags, 2164260864u);
            EXPECT_EQ(t.blocks[2].position, 63u);
            EXPECT_EQ(t.blocks[2].storedSize, 0u);
            int named = 0;
            for (auto const& e : t.hash) {
                if (e.blockIndex == k_hashSlotEmpty)
                    continue;
                ++named;
                EXPECT_EQ(e.reserved, 0);
            }
            EXPECT_EQ(named, 3);
        }
    }
}

TEST(KalvoFormat, TableDigestsAreCheckedOnlyWithAChunkSize)
{
    KalvoTest::TempDir dir;
    auto bytes = KalvoTest::WriteArchive(dir, LayoutText(3, false, false, 4096));
    ARCHIVEHEADER h{};
    ASSERT_EQ(AcceptArchiveHeader(bytes.data(), bytes.size(), 0, bytes.size(), h), HeaderVerdict::Accepted);
    std::vector<uint8_t> damaged = bytes;
    // Flips one bit inside the hash table, leaving the header and its stored digests as they were.
    damaged[h.hashTablePos + 3] ^= 0x40;
    MemorySource bad(damaged.data(), damaged.size());
    ClassicTables t;
    EXPECT_EQ(ReadClassicTables(bad, h, damaged.size(), t), TableError::Digest);

    // A repair that restores the bytes lets the second read through.
    int repairs = 0;
    // Writes into damaged, the buffer that bad was built over, so the repeated read meets the
    // restored bytes. Only the hash table was hit, hence the single expected call.
    RepairFn repair = [&](uint64_t pos, uint64_t size) {
        ++repairs;
        std::memcpy(damaged.data() + pos, bytes.data() + pos, size);
        return true;
    };
    EXPECT_EQ(ReadClassicTables(bad, h, damaged.size(), t, repair), TableError::None);
    EXPECT_EQ(repairs, 1);

    // With chunk size 0 the digests are written but not checked.
    bytes = KalvoTest::WriteArchive(dir, LayoutText(3, false, false, 0));
    ASSERT_EQ(AcceptArchiveHeader(bytes.data(), bytes.size(), 0, bytes.size(), h), HeaderVerdict::Accepted);
    // The writer took its digests with Python's hashlib.
    Corvenal::Util::Digest<16> digest;
    // The digest covers the table as stored. The stored bytes end where the block table starts,
    // which gives the length to hash.
    Corvenal::Util::MD5::Hash(digest, bytes.data() + h.hashTablePos, h.blockTablePos - h.hashTablePos);
    EXPECT_EQ(0, std::memcmp(digest.m_data, h.md5HashTable, 16));
    // Spoils the digest in the accepted header rather than the table, so the read can succeed only
    // because chunk size 0 turns the check off.
    h.md5HashTable[0] ^= 1;
    MemorySource good(bytes.data(), bytes.size());
    EXPECT_EQ(ReadClassicTables(good, h, bytes.size(), t), TableError::None);
}

// Builds tiny archives of one block and four hash slots by hand and spoils one thing at a time, so
// that each refusal has a single cause.
TEST(KalvoFormat, RefusesTablesThatCannotBeRead)
{
    std::vector<HASHENTRY> hash(4);
    // 4 entries of 16 bytes, all bits set, make every slot empty; slot 1 is then pointed at block
    // 0.
    std::memset(hash.data(), 0xFF, 64);
    hash[1] = {1, 2, 0, 0, 0, 0};
    std::vector<BLOCKENTRY> blocks(1);
    blocks[0].position = 32;
    blocks[0].flags = k_blockExists;
    StoredTable storedHash, storedBlock, hi;
    ASSERT_TRUE(StoreBlockTable(blocks, false, storedBlock, hi));

    // Lays out 32 bytes of header space, the hash table at 32 and the block table right behind it:
    // 32 + 64 + 16 = 112 bytes. The header does not pass through AcceptArchiveHeader here, so
    // archiveSize64 has to be set by hand.
    auto build = [&](std::vector<HASHENTRY> const& table, ARCHIVEHEADER& h) {
        StoreHashTable(table, false, storedHash);
        std::vector<uint8_t> file(32);
        h = BaseHeader(1, 44);
        h.hashTablePos = 32;
        h.hashTableEntries = static_cast<uint32_t>(table.size());
        h.blockTablePos = static_cast<uint32_t>(32 + storedHash.bytes.size());
        h.blockTableEntries = 1;
        file.insert(file.end(), storedHash.bytes.begin(), storedHash.bytes.end());
        file.insert(file.end(), storedBlock.bytes.begin(), storedBlock.bytes.end());
        h.archiveSize32 = static_cast<uint32_t>(file.size());
        h.archiveSize64 = file.size();
        return file;
    };
    ARCHIVEHEADER h;
    auto file = build(hash, h);
    MemorySource ok(file.data(), file.size());
    ClassicTables t;
    EXPECT_EQ(ReadClassicTables(ok, h, file.size(), t), TableError::None);

    hash[2].blockIndex = k_hashSlotDeleted; // never stored by a writer
    file = build(hash, h);
    // Assigning to file replaces its buffer, so each build needs a new MemorySource.
    MemorySource deleted(file.data(), file.size());
    EXPECT_EQ(ReadClassicTables(deleted, h, file.size(), t), TableError::BadEntry);

    hash[2].blockIndex = 1; // only one block exists
    file = build(hash, h);
    MemorySource dangling(file.data(), file.size());
    EXPECT_EQ(ReadClassicTables(dangling, h, file.size(), t), TableError::BadEntry);

    hash[2].blockIndex = k_hashSlotEmpty;
    file = build(hash, h);
    // One byte short: 111 bytes where the block table ends at 112.
    MemorySource shortFile(file.data(), file.size() - 1);
    EXPECT_EQ(ReadClassicTables(shortFile, h, file.size() - 1, t), TableError::OutOfRange);
    // A stored size above the plain size cannot be a compressed table.
    h.archiveSize64 += 4;
    file.resize(file.size() + 4);
    MemorySource longer(file.data(), file.size());
    EXPECT_EQ(ReadClassicTables(longer, h, file.size(), t), TableError::BadSize);
}

// Stores both tables, places them in a file image, reads them back and compares, once plain and
// once compressed.
TEST(KalvoFormat, ClassicTablesRoundTripFieldByField)
{
    std::vector<HASHENTRY> hash(64);
    std::memset(hash.data(), 0xFF, 16 * hash.size());
    std::vector<BLOCKENTRY> blocks(20);
    for (uint32_t i = 0; i < 20; ++i) {
        // Every third slot is used, up to slot 57, so empty slots lie between the filled ones and
        // must survive as well.
        hash[i * 3] = {0x1000u + i, 0x2000u + i, static_cast<uint16_t>(i % 2 ? 0x409 : 0), static_cast<uint8_t>(i % 3),
                       0, i};
        // The cast comes before the shift so that it happens in 64 bits. Block 1 is at 0x80000200
        // and still fits 32 bits; block 2 is at 0x100000200 and needs the hi-block table.
        blocks[i].position = 0x200 + (uint64_t(i) << 31); // past 4 GiB from block 2 on
        blocks[i].storedSize = 100 + i;
        blocks[i].fileSize = 200 + i;
        blocks[i].flags = k_blockExists | (i % 2 ? k_blockCompressed : k_blockSingleUnit);
    }
    for (bool compress : {false, true}) {
        StoredTable storedHash, storedBlock, hi;
        ASSERT_TRUE(StoreHashTable(hash, compress, storedHash));
        ASSERT_TRUE(StoreBlockTable(blocks, compress, storedBlock, hi));
        EXPECT_EQ(storedHash.bytes.size() < 16 * hash.size(), compress);
        // 20 blocks at 2 bytes each, the same length whether or not the other tables are
        // compressed.
        ASSERT_EQ(hi.bytes.size(), 40u);

        ARCHIVEHEADER h{};
        h.version = 3;
        h.hashTablePos = 0x100;
        h.hashTableEntries = 64;
        // The tables lie end to end and the header's table size fields stay 0, so the positions
        // and the archive size are what tells each stored length.
        h.blockTablePos = static_cast<uint32_t>(h.hashTablePos + storedHash.bytes.size());
        h.blockTableEntries = 20;
        h.hiBlockTablePos = h.blockTablePos + storedBlock.bytes.size();
        // A chunk size other than 0 turns the digest checks on, so the three digests copied below
        // have to match the stored bytes.
        h.md5ChunkSize = 4096;
        std::memcpy(h.md5HashTable, storedHash.md5, 16);
        std::memcpy(h.md5BlockTable, storedBlock.md5, 16);
        std::memcpy(h.md5HiBlockTable, hi.md5, 16);
        std::vector<uint8_t> file(h.hiBlockTablePos + hi.bytes.size());
        std::memcpy(file.data() + h.hashTablePos, storedHash.bytes.data(), storedHash.bytes.size());
        std::memcpy(file.data() + h.blockTablePos, storedBlock.bytes.data(), storedBlock.bytes.size());
        std::memcpy(file.data() + h.hiBlockTablePos, hi.bytes.data(), hi.bytes.size());
        h.archiveSize64 = file.size();

        MemorySource source(file.data(), file.size());
        ClassicTables t;
        ASSERT_EQ(ReadClassicTables(source, h, file.size(), t), TableError::None);
        EXPECT_EQ(t.hashCompressed, compress);
        ASSERT_EQ(t.hash.size(), hash.size());
        std::vector<HASHENTRY> expected = hash;
        for (auto& e : expected)
            e.reserved = 0; // cleared on load, empty slots too
        EXPECT_EQ(0, std::memcmp(t.hash.data(), expected.data(), 16 * hash.size()));
        ASSERT_EQ(t.blocks.size(), blocks.size());
        for (size_t i = 0; i < blocks.size(); ++i) {
            EXPECT_EQ(t.blocks[i].position, blocks[i].position) << i;
            EXPECT_EQ(t.blocks[i].storedSize, blocks[i].storedSize) << i;
            EXPECT_EQ(t.blocks[i].fileSize, blocks[i].fileSize) << i;
            EXPECT_EQ(t.blocks[i].flags, blocks[i].flags) << i;
        }
    }
    // Positions within 32 bits need no hi-block table; sizes beyond them
    // cannot be stored.
    blocks.resize(2);
    StoredTable storedBlock, hi;
    ASSERT_TRUE(StoreBlockTable(blocks, false, storedBlock, hi));
    EXPECT_TRUE(hi.bytes.empty());
    // One more than the largest 32-bit value, 0xFFFFFFFF.
    blocks[1].fileSize = 1ull << 32;
    EXPECT_FALSE(StoreBlockTable(blocks, false, storedBlock, hi));
}

TEST(KalvoFormat, CompressedTablesAreBoundedByTheirStoredSize)
{
    // A new archive's empty table of 65536 slots shrinks about a thousandfold
    // and still reads back.
    std::vector<HASHENTRY> hash(65536);
    std::memset(hash.data(), 0xFF, 16 * hash.size());
    StoredTable stored;
    ASSERT_TRUE(StoreHashTable(hash, true, stored));
    // The plain table is 65536 x 16 bytes, or 1 MiB, so a limit on how far a table may expand has
    // to allow a ratio above 512.
    EXPECT_LT(stored.bytes.size(), 2048u);
    std::vector<uint8_t> bytes = stored.bytes, plain;
    bool compressed = false;
    EXPECT_EQ(UnpackTableBytes(bytes, 16 * hash.size(), FormatConstants::k_hashTableKey, plain, compressed),
              TableError::None);
    EXPECT_TRUE(compressed);
    // A few stored bytes claiming gigabytes are refused before anything is made.
    bytes = std::vector<uint8_t>(100, 0x02);
    // 2 GiB out of 100 bytes would be a ratio of about 21 million.
    EXPECT_EQ(UnpackTableBytes(bytes, 0x80000000ull, FormatConstants::k_hashTableKey, plain, compressed),
              TableError::BadSize);
}

TEST(KalvoFormat, UserDataLayout)
{
    // 500 bytes still fit before an archive at 512 and 501 do not, so 12 bytes are counted on top
    // of the data before rounding up to 512. A digest list adds 16 bytes per digest to the
    // recorded size: 5000 + 2 x 16 = 5032, and 100000 + 196 x 16 = 103136. A chunk size of 256 is
    // refused, while -1 is accepted and adds no list.
    struct {
        uint32_t size;
        int32_t chunk;
        bool ok;
        uint32_t recorded;
        uint64_t start;
    } const cases[] = {
        {0, 0, true, 0, 512},         {500, 0, true, 500, 512},      {501, 0, true, 501, 1024},
        {100, 256, false, 0, 0},      {100, 512, true, 100, 512},    // start within one chunk: no list
        {5000, 4096, true, 5032, 5120}, // start 5120, n = 1: two digests
        {100000, 512, true, 103136, 103424}, {100, -1, true, 100, 512},
    };
    for (auto const& c : cases) {
        UserDataLayout layout{};
        EXPECT_EQ(ComputeUserDataLayout(c.size, c.chunk, layout), c.ok) << c.size << "/" << c.chunk;
        if (!c.ok)
            continue;
        EXPECT_EQ(layout.recordedSize, c.recorded) << c.size << "/" << c.chunk;
        EXPECT_EQ(layout.archiveStart, c.start) << c.size << "/" << c.chunk;
    }
}
