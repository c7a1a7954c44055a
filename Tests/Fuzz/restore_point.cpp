// Restore points from outside: the input is an archive file as a change may
// have left it (after a 32-bit length) and the restore point beside it. The
// open applies a valid one exactly and moves any other aside untouched; the
// outcome is checked against a model of the restore point written here.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Corvenal/Kalvo/Enumerator.h"
#include "Corvenal/Kalvo/FileInterface.h"
#include "Corvenal/Kalvo/OpenArchive.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Plain storage: the clean-up at exit runs after static objects are gone.
char g_folder[4096];

char const* Folder()
{
    if (!g_folder[0]) {
        char const* tmp = std::getenv("TMPDIR");
        std::snprintf(g_folder, sizeof g_folder, "%s/restore-point-fuzz-XXXXXX", tmp && *tmp ? tmp : "/tmp");
        if (!mkdtemp(g_folder))
            std::abort();
    }
    return g_folder;
}

std::string ArchivePath() { return std::string(Folder()) + "/a.klv"; }
std::string PointPath() { return ArchivePath() + ".writeCacheBackup"; }
std::string AsidePath() { return PointPath() + ".invalid"; }

void CleanUp()
{
    unlink(ArchivePath().c_str());
    unlink(PointPath().c_str());
    unlink(AsidePath().c_str());
}

[[maybe_unused]] int const g_atExit = std::atexit([] {
    if (!g_folder[0])
        return;
    CleanUp();
    rmdir(g_folder);
});

void Write(std::string const& path, uint8_t const* data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<char const*>(data), static_cast<std::streamsize>(size));
}

bool Read(std::string const& path, Bytes& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

uint64_t Get(Bytes const& b, size_t at, size_t width)
{
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i)
        v |= uint64_t(b[at + i]) << (8 * i);
    return v;
}

// Whether the open must apply the point: its fields agree with its length,
// the saved header is an archive header, and the region starts after the
// header and inside the archive file.
bool Applicable(Bytes const& point, uint64_t archiveSize)
{
    if (point.size() < 24)
        return false;
    uint64_t const start = Get(point, 0, 8), headerSize = Get(point, 8, 4), region = Get(point, 12, 8),
                   length = Get(point, 20, 4);
    if (headerSize != 32 && headerSize != 44 && headerSize != 208)
        return false;
    if (point.size() != 24 + headerSize + length || Get(point, 24, 4) != 0x1A564C4Bu)
        return false;
    return start + headerSize >= start && region >= start + headerSize && region <= archiveSize;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4 || size > (1u << 18))
        return 0;
    uint32_t archiveSize;
    std::memcpy(&archiveSize, data, 4);
    if (archiveSize > size - 4)
        return 0;
    CleanUp();
    Bytes const archive(data + 4, data + 4 + archiveSize);
    Bytes const point(data + 4 + archiveSize, data + size);
    Write(ArchivePath(), archive.data(), archive.size());
    Write(PointPath(), point.data(), point.size());
    bool const applicable = Applicable(point, archive.size());

    HSARCHIVE opened = nullptr;
    if (SFileOpenArchive(ArchivePath().c_str(), 0, 0x10 | 0x800, &opened)) {
        Corvenal::Kalvo::Enumerator* e = nullptr;
        if (SFileOpenArchiveEnumerator(opened, nullptr, 15, &e)) {
            char name[1024];
            for (int i = 0; i < 16 && SFileEnumerateArchive(e, name, sizeof name) == Corvenal::Kalvo::k_enumFile; ++i)
                ;
            SFileCloseArchiveEnumerator(e);
        }
        SFileCloseArchive(opened);
    }

    Bytes after, aside;
    if (!Read(ArchivePath(), after))
        std::abort();
    if (access(PointPath().c_str(), F_OK) == 0)
        std::abort(); // applied and deleted, or moved aside: never left in the way
    if (applicable) {
        uint64_t const start = Get(point, 0, 8), headerSize = Get(point, 8, 4), region = Get(point, 12, 8),
                       length = Get(point, 20, 4);
        if (access(AsidePath().c_str(), F_OK) == 0 || after.size() != region + length ||
            std::memcmp(after.data() + start, point.data() + 24, headerSize) != 0 ||
            (length && std::memcmp(after.data() + region, point.data() + 24 + headerSize, length) != 0))
            std::abort();
    } else if (!Read(AsidePath(), aside) || aside != point || after != archive) {
        std::abort();
    }
    return 0;
}
