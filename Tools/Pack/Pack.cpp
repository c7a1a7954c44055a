// kalvo-pack: builds an archive from a folder, lists an archive's names and
// extracts an archive into a folder.
//
//   kalvo-pack create [--version N] [--sector-size N] [--compress LIST] [--encrypt]
//                     [--md5-chunk N] [--attributes LIST] ARCHIVE FOLDER
//   kalvo-pack list ARCHIVE
//   kalvo-pack extract [--no-verify] ARCHIVE DEST
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Corvenal/Kalvo/Compression.h"
#include "Corvenal/Kalvo/Encrypt.h"
#include "Corvenal/Kalvo/FileInterface.h"
#include "Corvenal/Kalvo/Listfile.h"
#include "Corvenal/Kalvo/Lookup.h"
#include "Corvenal/Kalvo/OpenArchive.h"
#include "Corvenal/Kalvo/SFile.h"
#include "Corvenal/Kalvo/Write.h"
#include "Corvenal/Util/Digest.h"

using namespace Corvenal::Kalvo;
namespace fs = std::filesystem;

namespace {

// Builds, lists and extracts archives from the command line, with main handing argv to one
// function per command. Creating gathers sorted file names, feeds each file through the engine in
// pieces while summing its plain bytes, may encipher the stored result in place, and then records
// the sums against the file's block. Listing and extracting both depend on the archive's listfile
// for names. Extraction writes to a temporary file, compares the MD5 and renames. Failure messages
// take their reason from the engine's last error and errno, so errno is cleared before the engine
// calls whose failure is reported that way.
constexpr size_t k_piece = 1u << 20;

// Returns the exit code for a wrong command line, so a caller can print the help and leave with
// one "return Usage()".
int Usage()
{
    std::fputs("usage: kalvo-pack create [--version N] [--sector-size N] [--compress LIST] [--encrypt]\n"
               "                         [--md5-chunk N] [--attributes LIST] ARCHIVE FOLDER\n"
               "       kalvo-pack list ARCHIVE\n"
               "       kalvo-pack extract [--no-verify] ARCHIVE DEST\n"
               "LIST for --compress: comma-separated zlib, zlib-best, zlib-fast, bzip2, lzma, rle, none\n"
               "LIST for --attributes: comma-separated crc, md5, time, or none\n",
               stderr);
    return 2;
}

// Keeps empty parts: "zlib,lzma" gives two parts, "zlib," gives "zlib" and an empty one, and an
// empty text gives a single empty part. The list parsers rely on this to refuse stray commas,
// because an empty part matches no known word.
std::vector<std::string> Split(std::string const& text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t const end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return parts;
        // After a trailing separator this equals the text's size, which substr still accepts and
        // answers with an empty string.
        start = end + 1;
    }
}

// A name as messages show it: control and non-ASCII bytes, quotes and
// backslashes escaped, and cut after 200 bytes.
std::string Escaped(std::string const& name)
{
    // Counts bytes of the name, not of the output: 200 control bytes become 800 characters, as
    // each is written as four.
    constexpr size_t k_shown = 200;
    std::string out;
    for (size_t i = 0; i < name.size() && i < k_shown; ++i) {
        // Without the unsigned type, a byte such as 0xE9 could be negative, pass the test for
        // control characters and be widened to more than two hex digits.
        unsigned char const c = static_cast<unsigned char>(name[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            // Room for a backslash, an x, two digits and the closing null.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (name.size() > k_shown)
        out += "... (" + std::to_string(name.size()) + " bytes)";
    return out;
}

// For list: names as they are, except bytes that would upset a terminal.
std::string Printable(std::string const& name)
{
    std::string out;
    for (unsigned char const c : name) {
        // Bytes from 0x80 up pass unchanged, so UTF-8 names stay readable. A line feed inside a
        // name becomes \x0a, which keeps the listing at one name per line.
        if (c < 0x20 || c == 0x7F) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The reason of the engine's last failure.
std::string EngineReason()
{
    // Read first, before the text is built. The errno part is added only when it is nonzero, so a
    // caller that did not clear errno beforehand could show the reason of some older failure.
    unsigned const code = SFileGetLastError();
    std::string text = "archive error " + std::to_string(code);
    if (errno)
        text += std::string(", ") + std::strerror(errno);
    return text;
}

// Accepts a whole number within low and high, both included, and leaves out untouched on failure.
// Base 0 lets the prefix choose the base: "4096" and "0x1000" give the same value, while "010"
// gives 8.
bool ParseNumber(char const* text, long long low, long long high, long long& out)
{
    char* end = nullptr;
    errno = 0;
    long long const v = std::strtoll(text, &end, 0);
    // Each test catches a different case: errno a value too large for long long, *end trailing
    // text as in "512k", and end == text an empty argument or one without digits.
    if (errno || !end || *end || end == text || v < low || v > high)
        return false;
    out = v;
    return true;
}

// Holds the defaults for options that are not given. An empty compression list means the files are
// stored uncompressed, and md5Chunk 0 means no chunk list.
struct CreateOptions {
    int version = 1;
    uint32_t sectorSize = 16384;
    std::vector<CompressionAlgorithm> compression{{System_SComp::k_methodZlib, 0}};
    bool encrypt = false;
    int md5Chunk = 0;
    bool crc = true;
    bool md5 = true;
    bool time = false;
};

// Replaces the default list instead of adding to it, and keeps the order given. "none" adds
// nothing, so alone it leaves the list empty, while "zlib,none" is the same as "zlib". On an
// unknown word out may already hold the earlier entries, so the caller must give up.
bool ParseCompression(std::string const& list, std::vector<CompressionAlgorithm>& out)
{
    out.clear();
    for (auto const& name : Split(list, ',')) {
        if (name == "zlib")
            out.push_back({System_SComp::k_methodZlib, 0});
        else if (name == "zlib-best")
            out.push_back({System_SComp::k_methodZlib, 1});
        else if (name == "zlib-fast")
            out.push_back({System_SComp::k_methodZlib, 2});
        else if (name == "bzip2")
            out.push_back({System_SComp::k_methodBzip2, 0});
        else if (name == "lzma")
            out.push_back({System_SComp::k_methodLzma, 0});
        else if (name == "rle")
            out.push_back({System_SComp::k_methodRLEZero, 0});
        else if (name != "none")
            return false;
    }
    return true;
}

// The list states the full choice: the defaults are switched off first, so "time" alone drops both
// crc and md5. "none" changes nothing, so "crc,none" still records the crc.
bool ParseAttributes(std::string const& list, CreateOptions& o)
{
    o.crc = o.md5 = o.time = false;
    for (auto const& name : Split(list, ',')) {
        if (name == "crc")
            o.crc = true;
        else if (name == "md5")
            o.md5 = true;
        else if (name == "time")
            o.time = true;
        else if (name != "none")
            return false;
    }
    return true;
}

// Every regular file below the folder, by name relative to it, in name order,
// except the archive being made. Symbolic links are not followed.
bool CollectFiles(fs::path const& folder, fs::path const& archive, std::vector<std::string>& out)
{
    std::error_code ignored;
    // The weak form also resolves a path whose last parts do not exist yet, which is the usual
    // case for a new archive. The comparison below keeps an archive inside the folder from being
    // packed into itself.
    fs::path const self = fs::weakly_canonical(archive, ignored);
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
    if (ec) {
        std::fprintf(stderr, "kalvo-pack: cannot read \"%s\": %s\n", Escaped(folder.string()).c_str(),
                     ec.message().c_str());
        return false;
    }
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec)
            return false;
        if (it->is_symlink(ec) || !it->is_regular_file(ec) || fs::weakly_canonical(it->path(), ignored) == self)
            continue;
        std::string name = fs::relative(it->path(), folder, ec).generic_string();
        // Archive names use backslashes: "art/a.png" is stored as "art\a.png". Create turns them
        // back to reach the file on disk.
        std::replace(name.begin(), name.end(), '/', '\\');
        out.push_back(name);
    }
    // Directory order varies between file systems; sorting makes the order in which files are
    // added depend on their names alone.
    std::sort(out.begin(), out.end());
    return true;
}

// Shifts the Unix time to the 1601 epoch before scaling, so a time of 0 gives 116444736000000000.
// The nanoseconds are cut down to whole ticks: 250 ns adds 2.
uint64_t FileTimeOf(struct stat const& st)
{
    // 100 ns ticks since 1601.
    return (static_cast<uint64_t>(st.st_mtim.tv_sec) + 11644473600ull) * 10000000ull +
           static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100;
}

// Enciphers a written file's stored bytes in place and renews its MD5 chunk list.
bool EncipherStored(HSARCHIVE archive, uint32_t block, char const* name)
{
    ArchivePtrLocked rec(archive);
    if (!rec || block >= rec->BlockCount())
        return false;
    // A working copy: the archive's own entry changes only at UpdateBlockEntry, after the
    // enciphered bytes have been written, so an earlier failure leaves the entry without the
    // encrypted flag.
    BLOCKENTRY entry = rec->GetBlockEntry(block);
    // An empty file has no bytes to encipher and keeps its entry as it is, without the encrypted
    // flag.
    if (entry.storedSize == 0)
        return true;
    std::vector<uint8_t> stored(entry.storedSize);
    uint32_t got = 0;
    HSFILERecord& file = *rec->file;
    if (!file.Read(stored.data(), static_cast<int64_t>(entry.position), static_cast<uint32_t>(stored.size()), &got) ||
        got != stored.size())
        return false;
    // Set before the key is made, because FileKey receives the flags along with the position and
    // size.
    entry.flags |= k_blockEncrypted;
    uint32_t const key = System_KLVEncrypt::FileKey(name, entry.position, entry.fileSize, entry.flags);
    uint32_t const sectorSize = rec->header.SectorSize();
    // Without any of these flag bits the data is treated as plain sectors with no offset table.
    // Each sector gets the key plus its index: 40000 bytes with sectors of 16384 are enciphered as
    // 16384, 16384 and 7232 bytes with key, key + 1 and key + 2.
    if (!(entry.flags & 0xFF00)) {
        for (uint64_t at = 0, i = 0; at < stored.size(); at += sectorSize, ++i)
            System_KLVEncrypt::Encrypt(stored.data() + at,
                                       static_cast<unsigned>(std::min<uint64_t>(sectorSize, stored.size() - at)),
                                       key + static_cast<uint32_t>(i));
    } else if (entry.flags & k_blockSingleUnit) {
        // A single unit has neither sectors nor a table, so one key covers the whole of it.
        System_KLVEncrypt::Encrypt(stored.data(), static_cast<unsigned>(stored.size()), key);
    } else {
        // Rounds up to whole sectors: a file size of 40000 with sectors of 16384 gives 39999 /
        // 16384 + 1 = 3. The table at the start of the stored bytes is then read as 5 offsets, 20
        // bytes.
        uint32_t const n = static_cast<uint32_t>((entry.fileSize - 1) / sectorSize + 1);
        std::vector<uint32_t> offsets(n + 2);
        // The offsets must be copied out while the table is still plain; the loop needs them to
        // find where each sector starts and ends.
        std::memcpy(offsets.data(), stored.data(), 4 * (n + 2));
        for (uint32_t i = 0; i < n; ++i)
            System_KLVEncrypt::Encrypt(stored.data() + offsets[i], offsets[i + 1] - offsets[i], key + i);
        // The table takes the key before that of sector 0, so it shares no key with the sectors,
        // which use key up to key + n - 1.
        System_KLVEncrypt::Encrypt(stored.data(), 4 * (n + 2), key - 1);
    }
    if (!file.Write(stored.data(), static_cast<int64_t>(entry.position), static_cast<uint32_t>(stored.size())))
        return false;
    int const chunk = rec->options.md5ChunkSize;
    // The list lies directly behind the stored bytes and is made from them as they now are. Sums
    // taken before enciphering would no longer match.
    if (chunk > 0 && !WriteMD5List(file, stored.data(), static_cast<int64_t>(entry.position + entry.storedSize),
                                   static_cast<int64_t>(entry.storedSize), chunk))
        return false;
    rec->UpdateBlockEntry(block, entry);
    return true;
}

// Copies one file from disk into the archive and records the chosen attributes. Returns false
// after any failure, upon which Create drops the whole archive, so a half-written entry needs no
// undoing here.
bool AddFile(HSARCHIVE archive, CreateOptions const& o, fs::path const& path, std::string const& name)
{
    int const fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    // Sizes are handed to the engine as 32-bit values: 4294967295 bytes still pass, one more is
    // refused.
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size > 0xFFFFFFFFll) {
        std::fprintf(stderr, "kalvo-pack: cannot read \"%s\": %s\n", Escaped(path.string()).c_str(),
                     fd >= 0 && st.st_size > 0xFFFFFFFFll ? "larger than 4 GiB" : std::strerror(errno));
        if (fd >= 0)
            close(fd);
        return false;
    }
    // With flags 0 the stored data has no offset table, which is the plain-sector case in
    // EncipherStored.
    uint32_t const flags = o.compression.empty() ? 0 : k_blockCompressed;
    HSFILERecord* file = nullptr;
    errno = 0;
    if (!SFileCreateFile(archive, name.c_str(), static_cast<unsigned>(st.st_size), flags, &file) || !file) {
        std::fprintf(stderr, "kalvo-pack: cannot add \"%s\": %s\n", Escaped(name).c_str(), EngineReason().c_str());
        close(fd);
        return false;
    }
    // Fetched while the file is open, as the block is still needed after SFileCloseFile has ended
    // the use of the handle.
    uint32_t const block = file->Get()->blockIndex;
    std::vector<uint8_t> buffer(k_piece);
    uLong crc = crc32(0, nullptr, 0);
    Corvenal::Util::MD5 md5;
    md5.Prepare();
    bool ok = true;
    std::string why;
    uint64_t left = static_cast<uint64_t>(st.st_size);
    while (ok && left > 0) {
        // Never reads past the size found by fstat, which was already promised to SFileCreateFile.
        // A file that grows meanwhile is packed up to its old size; 2.5 MiB is read in at least
        // three pieces.
        ssize_t const n = read(fd, buffer.data(), std::min<uint64_t>(left, buffer.size()));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means the file ended before its announced size, so the entry could not be filled.
        if (n <= 0) {
            why = n < 0 ? std::strerror(errno) : "the file became shorter";
            ok = false;
            break;
        }
        errno = 0;
        // Both sums cover the plain bytes, before compression and enciphering, so extraction can
        // compare them with what it reads back.
        crc = crc32(crc, buffer.data(), static_cast<uInt>(n));
        md5.Process(buffer.data(), static_cast<uint32_t>(n));
        ok = SFileWriteFile(file, buffer.data(), static_cast<unsigned>(n));
        if (!ok)
            why = EngineReason();
        left -= static_cast<uint64_t>(n);
    }
    close(fd);
    errno = 0;
    // The close comes first in the condition so that it also happens after a failed write, while
    // the test of ok keeps the earlier reason from being replaced.
    if (!SFileCloseFile(file) && ok) {
        ok = false;
        why = EngineReason();
    }
    if (!ok) {
        std::fprintf(stderr, "kalvo-pack: writing \"%s\" failed: %s\n", Escaped(name).c_str(), why.c_str());
        return false;
    }
    // Has to follow the close, since it reads the stored bytes and the block entry back from the
    // archive and needs both complete.
    if (o.encrypt && !EncipherStored(archive, block, name.c_str())) {
        std::fprintf(stderr, "kalvo-pack: enciphering \"%s\" failed: %s\n", Escaped(name).c_str(),
                     EngineReason().c_str());
        return false;
    }
    Corvenal::Util::Digest<16> digest{};
    md5.Finish(digest);
    ArchivePtrLocked rec(archive);
    if (!rec)
        return false;
    if (o.crc)
        rec->SetCrc(block, static_cast<uint32_t>(crc));
    if (o.md5)
        rec->SetMD5(block, digest);
    if (o.time)
        rec->SetTimestamp(block, FileTimeOf(st));
    return true;
}

// Parses the options, which must stand before the two paths, then builds the archive anew. Returns
// 2 for a wrong command line, 1 when the work fails and 0 on success.
int Create(int argc, char** argv)
{
    CreateOptions o;
    int i = 2;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        std::string const opt = argv[i];
        long long v = 0;
        // Takes the next argument and moves i onto it, so the loop's own step then passes over it.
        // At the end of the arguments it gives null, which each option tests before parsing.
        auto value = [&]() -> char const* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (opt == "--encrypt") {
            o.encrypt = true;
        } else if (opt == "--version") {
            char const* t = value();
            if (!t || !ParseNumber(t, 1, 3, v) || v == 2) {
                std::fputs("kalvo-pack: --version takes 1 or 3\n", stderr);
                return 2;
            }
            o.version = static_cast<int>(v);
        } else if (opt == "--sector-size") {
            char const* t = value();
            // A power of two shares no bit with the number below it: 512 & 511 is 0, while 768 &
            // 767 is 512 and is refused.
            if (!t || !ParseNumber(t, 512, 1 << 30, v) || (v & (v - 1))) {
                std::fputs("kalvo-pack: --sector-size takes a power of two from 512\n", stderr);
                return 2;
            }
            o.sectorSize = static_cast<uint32_t>(v);
        } else if (opt == "--compress") {
            char const* t = value();
            if (!t || !ParseCompression(t, o.compression)) {
                std::fputs("kalvo-pack: unknown compression list\n", stderr);
                return 2;
            }
        } else if (opt == "--md5-chunk") {
            char const* t = value();
            // The range lets 1 to 511 through, so the second test removes them while keeping 0,
            // which turns the list off.
            if (!t || !ParseNumber(t, 0, 1 << 30, v) || (v > 0 && v < 512)) {
                std::fputs("kalvo-pack: --md5-chunk takes 0 or a size from 512\n", stderr);
                return 2;
            }
            o.md5Chunk = static_cast<int>(v);
        } else if (opt == "--attributes") {
            char const* t = value();
            if (!t || !ParseAttributes(t, o)) {
                std::fputs("kalvo-pack: unknown attribute list\n", stderr);
                return 2;
            }
        } else {
            return Usage();
        }
    }
    if (argc - i != 2)
        return Usage();
    std::string const archivePath = argv[i];
    fs::path const folder = argv[i + 1];
    std::vector<std::string> names;
    // Done before the old archive is removed, so a folder that cannot be opened leaves the old
    // archive in place.
    if (!CollectFiles(folder, archivePath, names))
        return 1;

    ArchiveOptions options;
    options.sectorSize = o.sectorSize;
    options.newFormatTables = o.version == 3;
    options.md5ChunkSize = o.md5Chunk;
    std::error_code ec;
    // An existing archive is replaced, not extended. The result is ignored because a missing file
    // is normal here, and a real obstacle is left for SFileCreateArchive to report.
    fs::remove(archivePath, ec);
    HSARCHIVE archive = nullptr;
    errno = 0;
    if (!SFileCreateArchive(archivePath.c_str(), 0, 0, &archive, &options)) {
        std::fprintf(stderr, "kalvo-pack: cannot create \"%s\": %s\n", Escaped(archivePath).c_str(),
                     EngineReason().c_str());
        return 1;
    }
    SFileSetArchiveCompressionAlgorithms(archive, static_cast<unsigned>(o.compression.size()), o.compression.data());
    // The engine records only the sums the options ask for.
    SFileSetChecksumFlags(archive, (o.crc ? 1u : 0u) | (o.md5 ? 4u : 0u));
    bool ok = true;
    for (auto const& name : names) {
        std::string rel = name;
        std::replace(rel.begin(), rel.end(), '\\', '/');
        if (!AddFile(archive, o, folder / rel, name)) {
            ok = false;
            break;
        }
    }
    if (!ok) {
        // Abandoned instead of closed, as the contents are incomplete. The archive and its restore
        // point file are then removed, so that a failed run does not leave a partial archive
        // behind.
        SFileAbandonOpenArchive(archive);
        fs::remove(archivePath, ec);
        std::string restore;
        ArchiveCheckpoint::GetRestorePointName(restore, archivePath.c_str());
        fs::remove(restore, ec);
        return 1;
    }
    errno = 0;
    // The result matters: the archive counts as written only when closing it succeeds.
    if (!SFileCloseArchive(archive)) {
        std::fprintf(stderr, "kalvo-pack: writing \"%s\" failed: %s\n", Escaped(archivePath).c_str(),
                     EngineReason().c_str());
        return 1;
    }
    return 0;
}

// On success the caller owns the open archive and must close it; on failure it is already closed
// here and the reason has been printed.
bool OpenForReading(char const* path, HSARCHIVE& archive, std::vector<std::string>& names)
{
    errno = 0;
    if (!SFileOpenArchive(path, 0, k_archiveLoadTables, &archive)) {
        std::fprintf(stderr, "kalvo-pack: cannot open \"%s\": %s\n", Escaped(path).c_str(), EngineReason().c_str());
        return false;
    }
    // Without its listfile an archive's names are unknown: nothing could be
    // listed or extracted, which is an error rather than an empty archive.
    if (!SFileFileExists(archive, "(listfile)", 0, nullptr)) {
        std::fprintf(stderr, "kalvo-pack: \"%s\" has no \"(listfile)\": the names of its files are unknown\n",
                     Escaped(path).c_str());
        SFileCloseArchive(archive);
        return false;
    }
    Listfile listfile;
    errno = 0;
    if (!listfile.Init(archive)) {
        std::fprintf(stderr, "kalvo-pack: cannot read \"(listfile)\" of \"%s\": %s\n", Escaped(path).c_str(),
                     EngineReason().c_str());
        SFileCloseArchive(archive);
        return false;
    }
    // Copied into strings, because the pointers come from a Listfile that ends with this function.
    for (char const* n : listfile.names)
        names.emplace_back(n);
    return true;
}

int List(int argc, char** argv)
{
    if (argc != 3)
        return Usage();
    HSARCHIVE archive = nullptr;
    std::vector<std::string> names;
    if (!OpenForReading(argv[2], archive, names))
        return 1;
    for (auto const& n : names)
        std::printf("%s\n", Printable(n).c_str());
    SFileCloseArchive(archive);
    // Output may still be buffered, so a failed flush, for example on a full disk, turns into exit
    // code 1.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// The name's components, refused when it could leave the target folder.
bool SafeComponents(std::string const& name, std::vector<std::string>& parts)
{
    parts.clear();
    if (name.empty() || name[0] == '/' || name[0] == '\\')
        return false;
    size_t start = 0;
    // The equal case matters: after a trailing slash, start equals the size and yields an empty
    // part, which refuses the name.
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = name.size();
        std::string const part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == ".." || (parts.empty() && part.size() >= 2 && part[1] == ':'))
            return false;
        parts.push_back(part);
        start = end + 1;
    }
    return !parts.empty();
}

// The folder that will hold the target below dest, made of real folders only.
int OpenTargetFolder(int destFd, std::vector<std::string> const& parts)
{
    // A duplicate, so that closing each level on the way down does not close the caller's
    // descriptor, which serves the other files too.
    int dir = dup(destFd);
    for (size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
        if (mkdirat(dir, parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
            int const e = errno;
            close(dir);
            errno = e;
            return -1;
        }
        int const next = openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Kept across close, which may change errno, since the caller prints it when openat
        // failed.
        int const e = errno;
        close(dir);
        errno = e;
        dir = next;
    }
    return dir;
}

// Checked means the MD5 matched, Unchecked that the file is in place but the archive gave no MD5,
// and Failed that the reason was printed and the temporary file, if made, was given up for
// removal.
enum class Outcome { Checked, Unchecked, Failed };

// Writes the file under a temporary name beside its target and renames it
// only once its bytes match the archive's MD5.
Outcome ExtractOne(HSARCHIVE archive, int destFd, std::string const& name, std::vector<uint8_t>& buffer,
                   bool verify)
{
    std::vector<std::string> parts;
    if (!SafeComponents(name, parts)) {
        std::fprintf(stderr, "kalvo-pack: refusing \"%s\": the name would leave the target folder\n",
                     Escaped(name).c_str());
        return Outcome::Failed;
    }
    HSFILERecord* file = nullptr;
    errno = 0;
    if (!SFileOpenFileEx(archive, name.c_str(), 0, &file) || !file) {
        std::fprintf(stderr, "kalvo-pack: cannot open \"%s\" in the archive: %s\n", Escaped(name).c_str(),
                     EngineReason().c_str());
        return Outcome::Failed;
    }
    // Held by value because the comparison comes after the file has been closed.
    Corvenal::Util::Digest<16> const expected = file->GetMD5();
    int const dir = OpenTargetFolder(destFd, parts);
    if (dir < 0) {
        std::fprintf(stderr, "kalvo-pack: cannot make the folder of \"%s\": %s\n", Escaped(name).c_str(),
                     std::strerror(errno));
        SFileCloseFile(file);
        return Outcome::Failed;
    }
    std::string const& leaf = parts.back();
    std::string temp;
    int out = -1;
    for (int attempt = 0; out < 0 && attempt < 100; ++attempt) {
        // Cutting the leaf to 200 bytes leaves room for the dot, process id and attempt number
        // within the usual limit of 255 bytes for a file name.
        temp = "." + leaf.substr(0, 200) + ".kalvo-pack-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
        // O_EXCL refuses a name that is already taken, so an existing file is not overwritten; the
        // loop then tries the next number, up to 100 times.
        out = openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (out < 0 && errno != EEXIST)
            break;
    }
    if (out < 0) {
        std::fprintf(stderr, "kalvo-pack: cannot create a file for \"%s\": %s\n", Escaped(name).c_str(),
                     std::strerror(errno));
        close(dir);
        SFileCloseFile(file);
        return Outcome::Failed;
    }
    std::string failure;
    Corvenal::Util::MD5 md5;
    md5.Prepare();
    uint64_t left = SFileGetFileSize(file);
    while (failure.empty() && left > 0) {
        unsigned const want = static_cast<unsigned>(std::min<uint64_t>(left, buffer.size()));
        unsigned got = 0;
        errno = 0;
        // A short read counts as a failure too, since want never exceeds what the file's size says
        // is left.
        if (!SFileReadFile(file, buffer.data(), want, &got) || got != want) {
            failure = "reading failed: " + EngineReason();
            break;
        }
        md5.Process(buffer.data(), got);
        // One write may take just a part of the buffer, so this repeats from where it stopped. A
        // return of 0 sets no errno, hence EIO in the message.
        for (unsigned done = 0; done < got;) {
            ssize_t const n = write(out, buffer.data() + done, got - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                failure = std::string("writing failed: ") + std::strerror(n < 0 ? errno : EIO);
                break;
            }
            done += static_cast<unsigned>(n);
        }
        left -= got;
    }
    // The close runs in either case, and an error that shows up only now still prevents the
    // rename. An earlier failure keeps its own message.
    if (close(out) != 0 && failure.empty())
        failure = std::string("writing failed: ") + std::strerror(errno);
    SFileCloseFile(file);
    Corvenal::Util::Digest<16> digest{};
    md5.Finish(digest);
    // An all-zero digest is taken to mean that the archive has no MD5 for this file.
    bool const known = !(expected == Corvenal::Util::Digest<16>{});
    if (failure.empty() && known && !(expected == digest))
        failure = "its bytes do not match the archive's MD5";
    // Both names are in the same folder, so the file appears under its final name in one step and
    // replaces an older file there.
    if (failure.empty() && renameat(dir, temp.c_str(), dir, leaf.c_str()) != 0)
        failure = std::string("cannot put it in place: ") + std::strerror(errno);
    if (!failure.empty()) {
        unlinkat(dir, temp.c_str(), 0);
        close(dir);
        std::fprintf(stderr, "kalvo-pack: extracting \"%s\" failed: %s\n", Escaped(name).c_str(), failure.c_str());
        return Outcome::Failed;
    }
    close(dir);
    if (known)
        return Outcome::Checked;
    if (verify)
        std::fprintf(stderr, "kalvo-pack: warning: \"%s\" has no MD5 in the archive; it is extracted unchecked\n",
                     Escaped(name).c_str());
    return Outcome::Unchecked;
}

// 0 when every file was extracted and checked; 1 when one failed; 2 when all
// were extracted but some could not be checked (unless --no-verify).
int Extract(int argc, char** argv)
{
    bool verify = true;
    int at = 2;
    if (argc > at && std::strcmp(argv[at], "--no-verify") == 0) {
        verify = false;
        ++at;
    }
    if (argc != at + 2)
        return Usage();
    char const* archivePath = argv[at];
    char const* dest = argv[at + 1];
    HSARCHIVE archive = nullptr;
    std::vector<std::string> names;
    if (!OpenForReading(archivePath, archive, names))
        return 1;
    std::error_code ec;
    fs::create_directories(dest, ec);
    // The destination itself may be a symbolic link to a folder, as O_NOFOLLOW is absent here,
    // unlike for the folders made below it.
    int const destFd = open(dest, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (destFd < 0) {
        // The error from making the folder is preferred, because it explains why the open that
        // followed failed.
        std::fprintf(stderr, "kalvo-pack: cannot use \"%s\": %s\n", Escaped(dest).c_str(),
                     std::strerror(ec ? ec.value() : errno));
        SFileCloseArchive(archive);
        return 1;
    }
    std::vector<uint8_t> buffer(k_piece);
    bool failed = false;
    size_t unchecked = 0;
    // One failed file does not stop the others; the failure is remembered and decides the exit
    // code, ahead of any unchecked files.
    for (auto const& name : names) {
        Outcome const o = ExtractOne(archive, destFd, name, buffer, verify);
        failed = failed || o == Outcome::Failed;
        unchecked += o == Outcome::Unchecked;
    }
    close(destFd);
    SFileCloseArchive(archive);
    if (failed)
        return 1;
    if (unchecked && verify) {
        std::fprintf(stderr, "kalvo-pack: %zu file(s) could not be checked; --no-verify accepts that\n", unchecked);
        return 2;
    }
    return 0;
}

} // namespace

// The command word is argv[1], so the handlers begin with their own arguments at index 2. Their
// return values become the exit code.
int main(int argc, char** argv)
{
    if (argc < 2)
        return Usage();
    std::string const cmd = argv[1];
    if (cmd == "create")
        return Create(argc, argv);
    if (cmd == "list")
        return List(argc, argv);
    if (cmd == "extract")
        return Extract(argc, argv);
    return Usage();
}
