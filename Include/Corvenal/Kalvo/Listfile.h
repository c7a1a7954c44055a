// The names of an archive: the "(listfile)" text, the name store behind it, the
// archive's gathered names, and the per-block values of "(attributes)".
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "Corvenal/Kalvo/ArchiveRec.h"
#include "Corvenal/Kalvo/KalvoDigest.h"

// Splits text in place: each CR or LF ends a line (a CR or LF followed by LF
// counts as one break). Empty lines name nothing; a last line without a break
// is a name.
void ParseListfileLines(std::vector<char const*>& names, char* text, long long size);

class Listfile {
public:
    static constexpr uint32_t k_arenaSize = 260000;
    struct Arena {
        char* bytes;
        uint32_t size;
        uint32_t free;
        Arena* next;
    };

    Listfile() = default;
    ~Listfile() { Destroy(arenas); }
    Listfile(Listfile const&) = delete;
    Listfile& operator=(Listfile const&) = delete;

    // A copy of text split into names.
    bool Init(char const* text, long long size);
    // The archive's own "(listfile)"; a missing or unreadable one leaves it empty.
    bool Init(HSARCHIVE archive);
    bool Init(ARCHIVEREC* rec);
    // The stored copy of name, or null when it cannot fit an arena.
    char const* Add(char const* name);
    static void Destroy(Arena* chain);

    std::vector<char const*> names;
    Arena* arenas = nullptr;

private:
    Arena* NewArena(uint32_t size);
};

// Walks a listfile's names, then the special names it did not meet.
class ListFileParser {
public:
    explicit ListFileParser(Listfile* listfile);
    bool EndOfFile();
    char const* GetNextFile() const { return m_current; }
    bool IsSpecialFile() const { return m_special; }
    void Reset() { m_position = 0; }

private:
    char const* m_current = nullptr;
    bool m_special = false;
    Listfile* m_listfile;
    size_t m_position = 0;
    std::vector<char const*> m_specials;
};

namespace Corvenal::Kalvo {

extern char const* const k_specialFiles[4];

// Fills the record's names from its listfile and tables (the caller holds the
// record mutex and the tables are loaded); answers the completeness flag.
bool GatherListfileNames(ARCHIVEREC* rec);

// The listfile text an archive writes: names of stored files in name order,
// each followed by CR LF.
std::string BuildListfileText(ARCHIVEREC* rec);

struct Attributes {
    uint32_t flags = 0;
    std::vector<uint32_t> crcs;
    std::vector<uint64_t> times;
    std::vector<Corvenal::Util::Digest<16>> md5s;
    std::vector<bool> delta; // blocks 0 to n - 2
};

// Where the sections of an "(attributes)" file lie for blockCount blocks (the
// attributes file itself included): the writer and the reader both take their
// sizes from here, so the two cannot disagree. An absent section has offset 0.
struct AttributesLayout {
    uint64_t crc = 0;
    uint64_t time = 0;
    uint64_t md5 = 0;
    uint64_t delta = 0; // bits of blocks 0 to blockCount - 2
    uint64_t deltaBytes = 0;
    uint64_t size = 8;
};
AttributesLayout LayOutAttributes(uint32_t flags, uint64_t blockCount);

// Checks an "(attributes)" file of an archive with blockCount blocks and
// takes its sections apart.
bool ParseAttributes(void const* data, uint64_t size, uint32_t blockCount, Attributes& out);
// The file the write-back stores for blocks (one zero entry is added for the
// attributes file itself); empty when no value is set.
std::vector<uint8_t> BuildAttributes(std::vector<BLOCKENTRY> const& blocks);

// Applies the archive's "(attributes)"; true when applied or when there is none.
bool ReadAdditionalAttributes(ARCHIVEREC* rec);

} // namespace Corvenal::Kalvo
