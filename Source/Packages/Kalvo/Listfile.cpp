// The listfile: splitting, the name store, gathering an archive's names and
// the holds on them; reading and building "(attributes)".
#include "Corvenal/Kalvo/Listfile.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Corvenal/Kalvo/Encrypt.h"
#include "Corvenal/Kalvo/Globals.h"
#include "Corvenal/Kalvo/Lookup.h"
#include "Corvenal/Kalvo/StoredFile.h"

using namespace Corvenal::Kalvo;

namespace Corvenal::Kalvo {
// "(patch_metadata)" is special too: it must not count as a name of the listfile.
char const* const k_specialFiles[4] = {k_signatureName, k_listfileName, k_attributesName, k_patchMetadataName};
} // namespace Corvenal::Kalvo

namespace {

// Init refuses a text of this size or more, so size + 1 still fits the 32-bit size of an arena.
constexpr uint64_t k_listfileLimit = 1ull << 30;

void FreeListfile(Listfile* listfile)
{
    delete listfile;
}

// The record keeps its Listfile; the engine frees it through the record hooks.
[[maybe_unused]] bool const g_hooked = [] {
    // The constant exists for this side effect: initialising it installs the hook while the
    // program's static objects are set up.
    GetRecordHooks().freeListfile = FreeListfile;
    return true;
}();

// Reads a special file of this archive only (closed or disabled included).
bool LoadOwnFile(ARCHIVEREC* rec, char const* name, std::vector<uint8_t>& out, bool& exists, uint64_t limit)
{
    exists = false;
    FindInOneArchiveData data;
    int const found = FindFileInOneArchive(rec, name, HashEntryTable::CalculateHash(name), {}, k_findClosed, data);
    // Any other result, a delete marker included, counts as "no such file", and exists stays
    // false.
    if (found != k_lookupInArchive)
        return false;
    // Set before the read, so a caller can tell a missing file (false, exists false) from one that
    // is there but fails to read (false, exists true). Both Init and ReadAdditionalAttributes
    // treat the first case as success.
    exists = true;
    return ReadStoredFileWhole(data.record, data.blockIndex, name, out, limit);
}

} // namespace

// Cuts the text in place and stores pointers into it, so the buffer must outlive names. With
// "a\r\n\r\nb" the breaks become zero bytes, "a" and "b" are pushed, and the empty line between
// them is dropped.
void ParseListfileLines(std::vector<char const*>& names, char* text, long long size)
{
    if (!text || size <= 0)
        return;
    long long start = 0;
    for (long long i = 0; i < size; ++i) {
        char const c = text[i];
        if (c != '\r' && c != '\n')
            continue;
        text[i] = 0;
        // Takes the second byte of a "\r\n" pair along with the first, so that start lands on the
        // next line's first character.
        if (i + 1 < size && text[i + 1] == '\n')
            text[++i] = 0;
        if (text[start])
            names.push_back(text + start);
        start = i + 1;
    }
    // A last line without a break; the caller's buffer ends with a zero byte.
    if (start < size && text[start])
        names.push_back(text + start);
}

// ---- Listfile ------------------------------------------------------------------

Listfile::Arena* Listfile::NewArena(uint32_t size)
{
    // The bytes are zeroed, which gives the text copied by Init its closing zero, and the whole
    // arena starts out free.
    auto* arena = new Arena{new char[size](), size, size, nullptr};
    return arena;
}

// The next pointer is read before its arena is deleted. The entries of names point into these
// arenas, so whoever calls this must drop them too, as Init does.
void Listfile::Destroy(Arena* chain)
{
    while (chain) {
        Arena* next = chain->next;
        delete[] chain->bytes;
        delete chain;
        chain = next;
    }
}

// Replaces whatever was loaded before. An empty text is a success with no names; one that is too
// large fails and also leaves the list empty.
bool Listfile::Init(char const* text, long long size)
{
    Destroy(arenas);
    arenas = nullptr;
    names.clear();
    if (!text || size <= 0)
        return true;
    if (size >= static_cast<long long>(k_listfileLimit))
        return false;
    // One byte more than the text: the last name stays terminated.
    arenas = NewArena(static_cast<uint32_t>(size) + 1);
    std::memcpy(arenas->bytes, text, static_cast<size_t>(size));
    // Marks the arena as full. Add needs at least one byte even for an empty name, so it passes
    // this arena by and leaves the text alone.
    arenas->free = 0;
    ParseListfileLines(names, arenas->bytes, size);
    return true;
}

// Succeeds with an empty list when the archive has no listfile or rec is null, and fails when the
// listfile is there but cannot be read or is too large.
bool Listfile::Init(ARCHIVEREC* rec)
{
    Init(nullptr, 0);
    std::vector<uint8_t> bytes;
    bool exists = false;
    if (!rec || !LoadOwnFile(rec, k_listfileName, bytes, exists, k_listfileLimit))
        return !exists;
    return Init(reinterpret_cast<char const*>(bytes.data()), static_cast<long long>(bytes.size()));
}

// Unlike the overload for a record, this one fails when the handle gives no record.
bool Listfile::Init(HSARCHIVE archive)
{
    ArchivePtr rec(archive);
    return rec && Init(rec.Get());
}

// Copies the name into the first arena with enough room and returns the copy. Arenas are chained
// rather than grown, so pointers handed out earlier stay valid until the next Init or the end of
// the arenas. A name that needs more than k_arenaSize bytes with its zero is refused.
char const* Listfile::Add(char const* name)
{
    if (!name)
        return nullptr;
    size_t const need = std::strlen(name) + 1;
    if (need > k_arenaSize)
        return nullptr;
    Arena* arena = arenas;
    Arena* last = nullptr;
    // When no arena has room, the loop ends with last at the tail of the chain, where the new one
    // is hooked on; last stays null for an empty chain.
    for (; arena && arena->free < need; arena = arena->next)
        last = arena;
    if (!arena) {
        arena = NewArena(k_arenaSize);
        (last ? last->next : arenas) = arena;
    }
    // Used bytes come first: with size 100 and free 90 the copy starts at offset 10.
    char* copy = arena->bytes + (arena->size - arena->free);
    std::memcpy(copy, name, need);
    arena->free -= static_cast<uint32_t>(need);
    names.push_back(copy);
    return copy;
}

// ---- ListFileParser ------------------------------------------------------------

ListFileParser::ListFileParser(Listfile* listfile)
    : m_listfile(listfile), m_specials(std::begin(k_specialFiles), std::end(k_specialFiles))
{
}

// Moves to the next name as well as testing for the end, so it must run before each read of the
// current name. Names from the listfile come first, then the special names it did not contain.
bool ListFileParser::EndOfFile()
{
    if (m_listfile && m_position < m_listfile->names.size()) {
        m_current = m_listfile->names[m_position++];
        auto it = std::find_if(m_specials.begin(), m_specials.end(),
                               [&](char const* s) { return std::strcmp(s, m_current) == 0; });
        m_special = it != m_specials.end();
        // A special name is struck off once met, so it is not given again at the end. A second
        // copy of it in the listfile is then reported as an ordinary name.
        if (m_special)
            m_specials.erase(it);
        return false;
    }
    if (!m_specials.empty()) {
        m_current = m_specials.front();
        m_special = true;
        m_specials.erase(m_specials.begin());
        return false;
    }
    m_current = nullptr;
    m_special = false;
    return true;
}

// ---- Gathering and holds ---------------------------------------------------------

namespace Corvenal::Kalvo {

// Fills listfileNames with name and block pairs and reports whether the names cover the archive's
// hash entries. The pairs point into the Listfile or k_specialFiles and copy no text.
// AcquireListfile calls this with the record locked and its tables loaded.
bool GatherListfileNames(ARCHIVEREC* rec)
{
    auto& names = rec->listfileNames;
    names.clear();
    Listfile* listfile = rec->listfile;

    if (rec->hashEntries.empty()) {
        // Bit-packed tables: every name the archive holds comes from the HET.
        if (listfile && rec->bitHashTable) {
            ListFileParser parser(listfile);
            while (!parser.EndOfFile()) {
                if (parser.IsSpecialFile())
                    continue;
                int const index = rec->bitHashTable->GetEntry(parser.GetNextFile(), rec->bitBlockTable);
                // A name the table does not know is kept with 0xFFFFFFFF, which BuildListfileText
                // later leaves out.
                names.push_back({parser.GetNextFile(), index < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(index)});
            }
        }
        std::sort(names.begin(), names.end());
        // No comparison with the table takes place on this path, so the result is complete
        // whatever the listfile held.
        rec->listfileComplete = true;
        return true;
    }

    struct Collected {
        uint64_t check;
        uint32_t blockIndex;
        bool named;
    };
    std::vector<Collected> entries;
    // Block indexes from k_hashSlotDeleted upwards mark slots without a file, which need no name.
    for (auto const& e : rec->hashEntries)
        if (e.blockIndex < k_hashSlotDeleted)
            entries.push_back({uint64_t(e.nameCheckA) | (uint64_t(e.nameCheckB) << 32), e.blockIndex, false});
    // The stable sort keeps entries with equal checks in table order, so mark returns the block of
    // the earliest slot.
    std::stable_sort(entries.begin(), entries.end(),
                     [](Collected const& a, Collected const& b) { return a.check < b.check; });
    // Marks every entry of a name; answers the first one's block, or -1.
    auto mark = [&](char const* name, bool& alreadyNamed) {
        uint64_t const check = ComputeHashCheck(name);
        auto it = std::lower_bound(entries.begin(), entries.end(), check,
                                   [](Collected const& c, uint64_t v) { return c.check < v; });
        if (it == entries.end() || it->check != check)
            return 0xFFFFFFFFu;
        alreadyNamed = it->named;
        uint32_t const block = it->blockIndex;
        for (; it != entries.end() && it->check == check; ++it)
            it->named = true;
        return block;
    };
    // Special names are marked before the listfile is read. They therefore do not make the
    // listfile incomplete, and if it lists them they are already named and are not added with a
    // real block.
    for (char const* special : k_specialFiles) {
        bool named = false;
        if (mark(special, named) != 0xFFFFFFFFu && !named)
            names.push_back({special, 0xFFFFFFFFu});
    }
    if (listfile) {
        for (char const* name : listfile->names) {
            bool named = false;
            uint32_t const block = mark(name, named);
            if (block == 0xFFFFFFFFu)
                std::fprintf(stderr, "Listfile references unknown file \"%s\"!\n", name);
            else if (!named) // a name listed twice counts once
                names.push_back({name, block});
        }
    }
    std::sort(names.begin(), names.end());
    // True for a table without used entries as well, since there is nothing left to name.
    bool const complete = std::all_of(entries.begin(), entries.end(), [](Collected const& c) { return c.named; });
    if (!complete)
        std::fprintf(stderr, "Archive \"%s\" has an incomplete listfile!\n", rec->name);
    rec->listfileComplete = complete;
    return complete;
}

// Writes one name per line, sorted, from a copy that leaves the record's own order alone. Special
// and unknown names carry 0xFFFFFFFF and are left out.
std::string BuildListfileText(ARCHIVEREC* rec)
{
    std::vector<ListfileEntry> names = rec->listfileNames;
    std::sort(names.begin(), names.end());
    std::string text;
    for (auto const& e : names)
        if (e.blockIndex != 0xFFFFFFFFu && e.name) {
            text += e.name;
            text += "\r\n";
        }
    return text;
}

} // namespace Corvenal::Kalvo

// The first hold gathers the names and later ones share them. The hold counts even if the tables
// fail to load or the result is false, so each call needs its ReleaseListfile. Init looks up a
// file in this same record and may lock recordMutex again, so the mutex must let its owner
// re-enter.
bool ARCHIVEREC::AcquireListfile()
{
    Corvenal::Lock::ScopedMutex lock(recordMutex);
    if (listfileHolds++ == 0) {
        if (EnsureTables(this)) {
            // The Listfile outlives the holds, so a later first hold gathers from it again without
            // reading the archive.
            if (!listfile) {
                listfile = new Listfile;
                listfile->Init(this);
            }
            GatherListfileNames(this);
        }
    }
    return listfileComplete;
}

void ARCHIVEREC::ReleaseListfile()
{
    Corvenal::Lock::ScopedMutex lock(recordMutex);
    // The last release drops the gathered names but keeps the Listfile. Resetting the count to
    // zero stops surplus releases from driving it negative, which would keep the next Acquire from
    // gathering.
    if (--listfileHolds <= 0) {
        listfileHolds = 0;
        listfileNames.clear();
        listfileComplete = false;
    }
}

// ---- "(attributes)" -------------------------------------------------------------

namespace Corvenal::Kalvo {

// Places the sections one after another in a fixed order, each starting where the size stood
// before it. With flags 3 and n = 10 the times start 40 bytes after the checksums, and the size
// grows by 120 in total.
AttributesLayout LayOutAttributes(uint32_t flags, uint64_t n)
{
    AttributesLayout l;
    auto section = [&l](uint64_t& offset, uint64_t bytes) {
        offset = l.size;
        l.size += bytes;
    };
    if (flags & 1)
        section(l.crc, 4 * n);
    if (flags & 2)
        section(l.time, 8 * n);
    if (flags & 4)
        section(l.md5, 16 * n);
    if (flags & 8) {
        // One bit for every block but the last, rounded up to bytes: n = 9 needs 8 bits and gives
        // 1 byte, n = 10 needs 9 bits and gives 2.
        l.deltaBytes = (n + 6) / 8;
        section(l.delta, l.deltaBytes);
    }
    return l;
}

bool ParseAttributes(void const* data, uint64_t size, uint32_t blockCount, Attributes& out)
{
    out = Attributes{};
    uint64_t const n = blockCount;
    if (size < 8 || size > 512 * n + 8)
        return false;
    auto const* bytes = static_cast<uint8_t const*>(data);
    uint32_t flags;
    std::memcpy(&flags, bytes + 4, 4);
    AttributesLayout const layout = LayOutAttributes(flags, n);
    uint64_t expected = layout.size;
    // The older form of the delta section has a word per block.
    bool const deltaBits = (flags & 8) && expected == size;
    // Swaps the bit section for a word section in the expected size: for n = 10, 2 bytes become
    // 40, so 38 are added. This form passes the size check, but out.delta stays empty.
    if ((flags & 8) && !deltaBits)
        expected += 4 * n - layout.deltaBytes;
    // The size must match exactly, unless flags above the four known bits are set; then extra
    // bytes may follow the known sections.
    if (!(expected == size || (expected < size && (flags & ~0xFu))))
        return false;
    out.flags = flags;
    if (n == 0)
        return true;
    if (flags & 1) {
        out.crcs.resize(n);
        std::memcpy(out.crcs.data(), bytes + layout.crc, 4 * n);
    }
    if (flags & 2) {
        out.times.resize(n);
        std::memcpy(out.times.data(), bytes + layout.time, 8 * n);
    }
    if (flags & 4) {
        out.md5s.resize(n);
        for (uint64_t i = 0; i < n; ++i)
            std::memcpy(out.md5s[i].m_data, bytes + layout.md5 + 16 * i, 16);
    }
    if (deltaBits && n > 0) {
        out.delta.resize(n - 1);
        // The highest bit comes first: block 10 is bit 0x20 of byte 1. The last block has no bit,
        // hence n - 1 results.
        for (uint64_t i = 0; i + 1 < n; ++i)
            out.delta[i] = (bytes[layout.delta + i / 8] & (0x80 >> (i % 8))) != 0;
    }
    return true;
}

// A column is written if at least one block has a non-zero value for it; with no such value at all
// the result is empty. LayOutAttributes is shared with ParseAttributes, so both sides agree on the
// offsets.
std::vector<uint8_t> BuildAttributes(std::vector<BLOCKENTRY> const& blocks)
{
    uint32_t flags = 0;
    for (auto const& b : blocks) {
        if (b.crc32)
            flags |= 1;
        if (b.fileTime)
            flags |= 2;
        if (!(b.md5 == Corvenal::Util::Digest<16>{}))
            flags |= 4;
        if (b.delta)
            flags |= 8;
    }
    std::vector<uint8_t> out;
    if (!flags)
        return out;
    // One more block: the attributes file itself, whose values stay zero.
    AttributesLayout const layout = LayOutAttributes(flags, blocks.size() + 1);
    out.assign(layout.size, 0);
    uint32_t const version = 100;
    std::memcpy(out.data(), &version, 4);
    std::memcpy(out.data() + 4, &flags, 4);
    for (size_t i = 0; i < blocks.size(); ++i) {
        BLOCKENTRY const& b = blocks[i];
        if (flags & 1)
            std::memcpy(out.data() + layout.crc + 4 * i, &b.crc32, 4);
        if (flags & 2)
            std::memcpy(out.data() + layout.time + 8 * i, &b.fileTime, 8);
        if (flags & 4)
            std::memcpy(out.data() + layout.md5 + 16 * i, b.md5.m_data, 16);
        if ((flags & 8) && b.delta)
            out[layout.delta + i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    }
    return out;
}

// Copies the values of "(attributes)" into the block table. An archive without that file succeeds
// unchanged, and a malformed one fails before any block is touched.
bool ReadAdditionalAttributes(ARCHIVEREC* rec)
{
    uint32_t const n = rec->BlockCount();
    std::vector<uint8_t> bytes;
    bool exists = false;
    if (!LoadOwnFile(rec, k_attributesName, bytes, exists, 512ull * n + 8))
        return !exists;
    Attributes attributes;
    if (!ParseAttributes(bytes.data(), bytes.size(), n, attributes))
        return false;
    for (uint32_t i = 0; i < n; ++i) {
        // A column missing from the file leaves the block's present value as it is, rather than
        // setting it to zero.
        if (!attributes.crcs.empty())
            rec->SetCrc(i, attributes.crcs[i]);
        if (!attributes.times.empty())
            rec->SetTimestamp(i, attributes.times[i]);
        if (!attributes.md5s.empty())
            rec->SetMD5(i, attributes.md5s[i]);
        // The delta list is one shorter than the block table, or empty, so it is tested by index.
        if (i < attributes.delta.size())
            rec->SetIsDelta(i, attributes.delta[i]);
        rec->SetMD5Check(i, false);
    }
    return true;
}

} // namespace Corvenal::Kalvo
