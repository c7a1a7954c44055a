/*
 * Locates a named section in an ELF or Mach-O file through a seekable stream, using absolute
 * positions throughout. FindMachSection decides by the first four bytes: ELF goes to
 * FindElfSection, a universal header first selects one image, and that image's magic selects the
 * 32-bit or 64-bit header parser and the byte order. The header parser walks the load commands,
 * passes segment commands to a segment parser and makes the offset it gets back relative to the
 * whole file. Request carries the stream, the wanted names and the file size through all of this,
 * and ReadMachSection checks the resulting range before it allocates.
 */
#include "Shared/Version/MachSection.h"

#include <elf.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Converts fields from the file's byte order to the host's. The overloads differ by width, so
// Field<T> reverses exactly the bytes of T.
class Swapper {
public:
    explicit Swapper(bool swap) : m_swap(swap) {}
    uint32_t operator()(uint32_t v) const { return m_swap ? __builtin_bswap32(v) : v; }
    uint64_t operator()(uint64_t v) const { return m_swap ? __builtin_bswap64(v) : v; }
    uint16_t operator()(uint16_t v) const { return m_swap ? __builtin_bswap16(v) : v; }

private:
    bool m_swap;
};

void Say(const char* text) { std::fputs(text, stderr); }

// Reads exactly n bytes at an absolute position.
bool ReadAt(std::istream& in, uint64_t pos, void* buf, std::size_t n)
{
    // A read that ran into the end of the file leaves error bits set, and the seek would then fail
    // too. Clearing them makes each read independent of the last one.
    in.clear();
    in.seekg(static_cast<std::streamoff>(pos));
    if (!in)
        return false;
    in.read(static_cast<char*>(buf), static_cast<std::streamsize>(n));
    return static_cast<std::size_t>(in.gcount()) == n;
}

// Copies with memcpy because p + at need not be aligned for T. The caller must make sure that at +
// sizeof(T) stays within the buffer.
template <class T> T Field(const unsigned char* p, std::size_t at, const Swapper& s)
{
    T v;
    std::memcpy(&v, p + at, sizeof(T));
    return s(v);
}

// Universal headers are big-endian on every host, so the value is put together from bytes instead
// of going through a Swapper.
uint32_t BigEndian32(const unsigned char* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Mach-O names fill a 16-byte field and have no terminator when they use all of it, so the
// comparison must stop at 16.
bool NameMatches(const unsigned char* field, const char* wanted)
{
    return std::strncmp(reinterpret_cast<const char*>(field), wanted, 16) == 0;
}

// Leaves the stream at its end, which does not matter to ReadAt since it seeks first. A stream
// that cannot seek counts as size 0, so the range checks against it fail.
uint64_t FileSize(std::istream& in)
{
    in.clear();
    in.seekg(0, std::ios::end);
    std::streamoff end = in.tellg();
    return end < 0 ? 0 : static_cast<uint64_t>(end);
}

struct Request {
    std::istream& in;
    const char* segment;
    const char* section;
    uint64_t fileSize;
};

// The layouts of one image kind.
struct Layout {
    // Byte sizes of the header, the segment command and one section record, with the places of the
    // section count in the command and of size and file offset in the record.
    std::size_t header, segment, nsectsAt, section, sizeAt, offsetAt;
    bool wideSize;
};
// In the 32-bit segment command, 8 bytes of command header, 16 of name, four 4-byte ranges and two
// 4-byte protections put the section count at 48. With 8-byte ranges it moves to 64.
constexpr Layout k_layout32{28, 56, 48, 68, 36, 40, false};
constexpr Layout k_layout64{32, 72, 64, 80, 40, 48, true};

class SegmentParser {
public:
    virtual ~SegmentParser() = default;
    // True with found cleared when the segment is not the one asked for.
    virtual bool Parse(Request& r, uint64_t& offset, uint32_t& size, bool& found, uint64_t command,
                       const Swapper& s) = 0;
};

template <bool Wide> class SegmentParserTemplate : public SegmentParser {
    static constexpr Layout L = Wide ? k_layout64 : k_layout32;

public:
    bool Parse(Request& r, uint64_t& offset, uint32_t& size, bool& found, uint64_t command,
               const Swapper& s) override
    {
        found = false;
        unsigned char seg[L.segment];
        if (!ReadAt(r.in, command, seg, sizeof(seg))) {
            Say("Unable to read segment header\n");
            return false;
        }
        // The name follows the 4-byte command type and the 4-byte size. Another segment is no
        // error: returning true with found cleared lets the header parser go on.
        if (!NameMatches(seg + 8, r.segment))
            return true;
        uint32_t nsects = Field<uint32_t>(seg, L.nsectsAt, s);
        // The section records follow the segment command directly.
        uint64_t pos = command + L.segment;
        for (uint32_t i = 0; i < nsects; ++i, pos += L.section) {
            unsigned char sect[L.section];
            // The range check also bounds the loop: a huge nsects ends at the end of the file, not
            // after billions of rounds.
            if (pos + L.section > r.fileSize || !ReadAt(r.in, pos, sect, sizeof(sect))) {
                Say("Unable to read section header\n");
                return false;
            }
            if (NameMatches(sect, r.section) && NameMatches(sect + 16, r.segment)) {
                size = Wide ? static_cast<uint32_t>(Field<uint64_t>(sect, L.sizeAt, s))
                            : Field<uint32_t>(sect, L.sizeAt, s);
                offset = Field<uint32_t>(sect, L.offsetAt, s);
                found = true;
                return true;
            }
        }
        return true;
    }
};

class HeaderParser {
public:
    virtual ~HeaderParser() = default;
    virtual bool Parse(Request& r, uint64_t& offset, uint32_t& size, const Swapper& s, uint64_t image) = 0;
};

template <bool Wide> class HeaderParserTemplate : public HeaderParser {
    static constexpr Layout L = Wide ? k_layout64 : k_layout32;

public:
    bool Parse(Request& r, uint64_t& offset, uint32_t& size, const Swapper& s, uint64_t image) override
    {
        unsigned char header[L.header];
        if (!ReadAt(r.in, image, header, sizeof(header))) {
            Say("Unable to read Mach header\n");
            return false;
        }
        // Four 4-byte fields come before the command count in both widths; the 64-bit header only
        // adds 4 bytes at its end.
        uint32_t ncmds = Field<uint32_t>(header, 16, s);
        uint64_t command = image + L.header;
        SegmentParserTemplate<false> segment32;
        SegmentParserTemplate<true> segment64;
        for (uint32_t i = 0; i < ncmds; ++i) {
            unsigned char head[8];
            if (command + 8 > r.fileSize || !ReadAt(r.in, command, head, sizeof(head))) {
                Say("Unable to read command header\n");
                return false;
            }
            // The top bit is a flag for the dynamic linker and not part of the command type:
            // 0x80000022 becomes 0x22.
            uint32_t cmd = Field<uint32_t>(head, 0, s) & 0x7FFFFFFF;
            uint32_t cmdSize = Field<uint32_t>(head, 4, s);
            // A command must hold its own header and lie within the file.
            if (cmdSize < 8 || command + cmdSize > r.fileSize) {
                Say("Unable to read command header\n");
                return false;
            }
            // Type 1 is the 32-bit segment command and 25 the 64-bit one. The command's own type
            // picks the parser, not the width of the header.
            if (cmd == 1 || cmd == 25) {
                SegmentParser& p = cmd == 1 ? static_cast<SegmentParser&>(segment32) : segment64;
                bool found = false;
                if (!p.Parse(r, offset, size, found, command, s))
                    return false;
                if (found) {
                    // Section offsets count from the start of their image: offset 512 in an image
                    // at 4096 lies at 4608 in the file.
                    offset += image;
                    return true;
                }
            }
            // Sizes below 8 were refused above, so every round moves forward and the walk ends
            // with the file even when ncmds is too large.
            command += cmdSize;
        }
        std::fprintf(stderr, "Couldn't find requested segment/section %s/%s\n", r.segment, r.section);
        return false;
    }
};

struct ElfSection {
    uint32_t name;
    uint64_t flags, offset, size;
    uint32_t type, link;
};

// Fills only the four fields used later. Taking the type from Ehdr reads e_shoff as 4 bytes in a
// 32-bit file and as 8 in a 64-bit one.
template <class Ehdr> void DecodeHeader(const unsigned char* b, const Swapper& s, Elf64_Ehdr& h)
{
    h.e_shoff = Field<decltype(Ehdr::e_shoff)>(b, offsetof(Ehdr, e_shoff), s);
    h.e_shentsize = Field<uint16_t>(b, offsetof(Ehdr, e_shentsize), s);
    h.e_shnum = Field<uint16_t>(b, offsetof(Ehdr, e_shnum), s);
    h.e_shstrndx = Field<uint16_t>(b, offsetof(Ehdr, e_shstrndx), s);
}

template <class Shdr> ElfSection DecodeSection(const unsigned char* b, const Swapper& s)
{
    // The values stand in the member order of ElfSection, so a change of order there must be made
    // here too.
    return {Field<uint32_t>(b, offsetof(Shdr, sh_name), s), Field<decltype(Shdr::sh_flags)>(b, offsetof(Shdr, sh_flags), s),
            Field<decltype(Shdr::sh_offset)>(b, offsetof(Shdr, sh_offset), s),
            Field<decltype(Shdr::sh_size)>(b, offsetof(Shdr, sh_size), s), Field<uint32_t>(b, offsetof(Shdr, sh_type), s),
            Field<uint32_t>(b, offsetof(Shdr, sh_link), s)};
}

// ELF: the section of that name whose flags fit the segment name.
bool FindElfSection(Request& r, uint64_t& offset, uint32_t& size)
{
    // The identification bytes look the same in every ELF file and give the width and byte order
    // needed to decode the rest.
    unsigned char ident[EI_NIDENT];
    Elf64_Ehdr h{};
    if (!ReadAt(r.in, 0, ident, sizeof(ident)) ||
        (ident[EI_CLASS] != ELFCLASS32 && ident[EI_CLASS] != ELFCLASS64) ||
        (ident[EI_DATA] != ELFDATA2LSB && ident[EI_DATA] != ELFDATA2MSB)) {
        Say("Unable to read ELF header\n");
        return false;
    }
    bool wide = ident[EI_CLASS] == ELFCLASS64;
    // Swaps when exactly one of the file and the host is big-endian.
    Swapper s((ident[EI_DATA] == ELFDATA2MSB) != (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__));
    unsigned char raw[sizeof(Elf64_Ehdr)];
    std::size_t headerSize = wide ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
    if (!ReadAt(r.in, 0, raw, headerSize)) {
        Say("Unable to read ELF header\n");
        return false;
    }
    if (wide)
        DecodeHeader<Elf64_Ehdr>(raw, s, h);
    else
        DecodeHeader<Elf32_Ehdr>(raw, s, h);
    std::size_t entry = wide ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
    auto readSection = [&](uint64_t index, ElfSection& out) {
        unsigned char b[sizeof(Elf64_Shdr)];
        uint64_t pos = h.e_shoff + index * h.e_shentsize;
        // The entry size test comes first because it also rules out a division by zero. The index
        // test keeps index * e_shentsize within the file size, so pos is used only once it cannot
        // have wrapped. Entries larger than the known structure are accepted, and the step between
        // them is the file's own.
        if (h.e_shentsize < entry || h.e_shoff > r.fileSize || index > r.fileSize / h.e_shentsize ||
            pos + entry > r.fileSize || !ReadAt(r.in, pos, b, entry))
            return false;
        out = wide ? DecodeSection<Elf64_Shdr>(b, s) : DecodeSection<Elf32_Shdr>(b, s);
        return true;
    };
    // Counts beyond 16 bits live in the first section header.
    uint64_t count = h.e_shnum;
    uint64_t names = h.e_shstrndx;
    if (h.e_shoff != 0 && (count == 0 || names == SHN_XINDEX)) {
        ElfSection zero{};
        if (!readSection(0, zero)) {
            Say("Unable to read section header\n");
            return false;
        }
        // A file with 70000 sections has 0 in e_shnum and 70000 in the size of section 0; a large
        // string table index is in that section's link.
        if (count == 0)
            count = zero.size;
        if (names == SHN_XINDEX)
            names = zero.link;
    }
    ElfSection strtab{};
    // The offset is compared first and the size with what remains behind it, so no sum of two file
    // values can overflow.
    if (h.e_shoff == 0 || count == 0 || names >= count || !readSection(names, strtab) ||
        strtab.offset > r.fileSize || strtab.size > r.fileSize - strtab.offset) {
        Say("Unable to read section header\n");
        return false;
    }
    uint64_t wantFlags = 0;
    bool anySegment = true;
    if (std::strcmp(r.segment, "__TEXT") == 0)
        wantFlags = SHF_ALLOC;
    else if (std::strcmp(r.segment, "__DATA") == 0)
        wantFlags = SHF_ALLOC | SHF_WRITE;
    else
        anySegment = false;
    std::size_t wantLen = std::strlen(r.section);
    std::vector<char> name(wantLen + 1);
    // Section 0 is the reserved null entry and is passed over. An unknown segment name skips the
    // loop and ends in the message below.
    for (uint64_t i = 1; anySegment && i < count; ++i) {
        ElfSection sect{};
        if (!readSection(i, sect)) {
            Say("Unable to read section header\n");
            return false;
        }
        // Both bits are compared, so a writable section does not pass for "__TEXT" although it is
        // allocated as well. SHT_NOBITS sections such as .bss have no bytes in the file.
        if ((sect.flags & (SHF_ALLOC | SHF_WRITE)) != wantFlags || sect.type == SHT_NOBITS)
            continue;
        // The terminator is read and compared too: for ".text" six bytes are fetched, and ".text1"
        // differs in the sixth. A name outside the string table skips the section without failing
        // the search.
        if (sect.name >= strtab.size || strtab.size - sect.name < wantLen + 1 ||
            !ReadAt(r.in, strtab.offset + sect.name, name.data(), wantLen + 1))
            continue;
        if (std::memcmp(name.data(), r.section, wantLen + 1) != 0)
            continue;
        offset = sect.offset;
        size = static_cast<uint32_t>(sect.size);
        // The result has 32 bits, so a larger section is refused. Both outputs have been written
        // by then, and callers may use them only after true.
        if (sect.size > UINT32_MAX) {
            Say("Unable to read section header\n");
            return false;
        }
        return true;
    }
    std::fprintf(stderr, "Couldn't find requested segment/section %s/%s\n", r.segment, r.section);
    return false;
}

} // namespace

bool FindMachSection(std::istream& in, const char* segment, const char* section, uint64_t& offset, uint32_t& size)
{
    Request r{in, segment ? segment : "", section ? section : "", FileSize(in)};
    unsigned char magic[4];
    if (!ReadAt(in, 0, magic, 4)) {
        Say("Unable to read Mach magic value\n");
        return false;
    }
    if (std::memcmp(magic, ELFMAG, SELFMAG) == 0)
        return FindElfSection(r, offset, size);

    uint64_t image = 0;
    if (BigEndian32(magic) == 0xCAFEBABE) {
        unsigned char header[8];
        if (!ReadAt(in, 0, header, 8)) {
            Say("Unable to read universal binary header\n");
            return false;
        }
        uint32_t count = BigEndian32(header + 4);
        if (count == 0) {
            Say("Universal binary has no architectures\n");
            return false;
        }
        // The last x86 image, else the first one.
        uint64_t first = 0;
        bool haveX86 = false;
        // The 64-bit index keeps the products from wrapping for any 32-bit count. Records have 20
        // bytes after the 8-byte header: the second starts at 28 and needs a file of at least 48
        // bytes.
        for (uint64_t i = 0; i < count; ++i) {
            unsigned char arch[20];
            if (8 + (i + 1) * 20 > r.fileSize || !ReadAt(in, 8 + i * 20, arch, 20)) {
                Say("Unable to read fat architecture headers\n");
                return false;
            }
            if (i == 0)
                first = BigEndian32(arch + 8);
            // The loop goes on after a match, so a later one replaces it: with types 12, 7, 7 the
            // third image is taken.
            if (BigEndian32(arch) == 7) {
                image = BigEndian32(arch + 8);
                haveX86 = true;
            }
        }
        if (!haveX86)
            image = first;
    }

    // In a thin file image is 0 and the same four bytes are read again, which lets both kinds
    // share the code below.
    unsigned char thin[4];
    if (!ReadAt(in, image, thin, 4)) {
        Say("Unable to read Mach magic\n");
        return false;
    }
    // Put together in little-endian order on any host: the bytes CE FA ED FE give 0xFEEDFACE, a
    // little-endian file, and FE ED FA CE give 0xCEFAEDFE, a big-endian one.
    uint32_t m = uint32_t(thin[0]) | uint32_t(thin[1]) << 8 | uint32_t(thin[2]) << 16 | uint32_t(thin[3]) << 24;
    std::unique_ptr<HeaderParser> parser;
    bool swap = false;
    switch (m) {
    case 0xFEEDFACE:
        parser = std::make_unique<HeaderParserTemplate<false>>();
        break;
    case 0xCEFAEDFE:
        parser = std::make_unique<HeaderParserTemplate<false>>(), swap = true;
        break;
    case 0xFEEDFACF:
        parser = std::make_unique<HeaderParserTemplate<true>>();
        break;
    case 0xCFFAEDFE:
        parser = std::make_unique<HeaderParserTemplate<true>>(), swap = true;
        break;
    default:
        return false;
    }
    // The magic table is in little-endian order; a big-endian host swaps the other way.
    if (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)
        swap = !swap;
    return parser->Parse(r, offset, size, Swapper(swap), image);
}

// Touches out only when everything was read, so a failure leaves the caller's text as it was.
bool ReadMachSection(std::string& out, std::istream& in, const char* segment, const char* section)
{
    uint64_t offset = 0;
    uint32_t size = 0;
    if (!FindMachSection(in, segment, section, offset, size))
        return false;
    // Bounded by the file before anything is allocated.
    uint64_t fileSize = FileSize(in);
    if (offset > fileSize || size > fileSize - offset) {
        Say("Unable to read section contents\n");
        return false;
    }
    std::string bytes(size, '\0');
    if (size && !ReadAt(in, offset, bytes.data(), size)) {
        Say("Unable to read section contents\n");
        return false;
    }
    // The string keeps a terminator behind its last byte, so a section without any zero byte is
    // appended whole.
    out.append(bytes.c_str());
    return true;
}
