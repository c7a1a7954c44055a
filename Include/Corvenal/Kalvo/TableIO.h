// Reading and writing the stored forms of the archive's tables: classic hash
// and block tables (with the hi-block table) and the HET and BET tables.
// Read: digest check, decipher, decompress. Write: compress, encipher, digest.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "Corvenal/Kalvo/Format.h"
#include "Corvenal/Kalvo/Tables.h"

namespace Corvenal::Kalvo {

// The compression of tables: units that begin with a method byte. Until the
// engine's compression dispatcher installs itself, method 2 (zlib) is used.
struct TableCodec {
    // Both take the capacity in *size and leave the result size there.
    bool (*compress)(void* dst, unsigned* size, void const* src, unsigned srcSize);
    bool (*decompress)(void* dst, unsigned* size, void const* src, unsigned srcSize);
};
void SetTableCodec(TableCodec const& codec);
TableCodec const& GetTableCodec();

// Where stored tables come from: reads at positions counted from the archive
// start. The opener wraps the archive's file; tests use memory.
class ArchiveSource {
public:
    virtual ~ArchiveSource() = default;
    virtual bool ReadAt(uint64_t position, void* buffer, uint32_t size) = 0;
};

class MemorySource : public ArchiveSource {
public:
    MemorySource(void const* data, uint64_t size) : m_data(static_cast<uint8_t const*>(data)), m_size(size) {}
    bool ReadAt(uint64_t position, void* buffer, uint32_t size) override;

private:
    uint8_t const* m_data;
    uint64_t m_size;
};

// Asked to restore damaged stored bytes; true when they may be read again.
using RepairFn = std::function<bool(uint64_t position, uint64_t size)>;

enum class TableError {
    None,
    OutOfRange, // the stored table does not lie within the archive
    Read,
    Digest,
    BadSize,    // sizes that cannot belong to the table
    Decompress,
    BadEntry,   // a hash slot that names no block, or a deleted slot
    BadTable,   // a HET or BET that does not parse
};

// The plain bytes of stored bytes (deciphered in place) of a table whose plain
// size is `plainSize`; `compressed` tells whether they were compressed.
TableError UnpackTableBytes(std::vector<uint8_t>& stored, uint64_t plainSize, uint32_t key,
                            std::vector<uint8_t>& plain, bool& compressed);
// The stored bytes of plain bytes: compressed when asked and smaller, then
// enciphered.
void PackTableBytes(void const* plain, uint32_t plainSize, uint32_t key, bool compress, std::vector<uint8_t>& stored);

struct ClassicTables {
    std::vector<HASHENTRY> hash;
    std::vector<BLOCKENTRY> blocks;
    bool hashCompressed = false;
};

// `room` is the number of bytes of the holding file from the archive start.
TableError ReadClassicTables(ArchiveSource& source, ARCHIVEHEADER const& header, uint64_t room, ClassicTables& out,
                             RepairFn const& repair = {});
TableError ReadHetTable(ArchiveSource& source, ARCHIVEHEADER const& header, uint64_t room, HashEntryTable*& out,
                        bool& compressed, RepairFn const& repair = {});
TableError ReadBetTable(ArchiveSource& source, ARCHIVEHEADER const& header, uint64_t room, unsigned openFlags,
                        BlockEntryTable*& out, RepairFn const& repair = {});

struct StoredTable {
    std::vector<uint8_t> bytes;
    uint8_t md5[16] = {};
};

bool StoreHashTable(std::vector<HASHENTRY> const& hash, bool compress, StoredTable& out);
// `hiBlock` is left empty when every position fits 32 bits. False when a size
// needs more than 32 bits or a position more than 48.
bool StoreBlockTable(std::vector<BLOCKENTRY> const& blocks, bool compress, StoredTable& out, StoredTable& hiBlock);
bool StoreHetTable(HashEntryTable const& het, bool compress, StoredTable& out);
bool StoreBetTable(BlockEntryTable const& bet, bool compress, StoredTable& out);

} // namespace Corvenal::Kalvo
