// The restore point beside an archive file: its header and the tail region
// that a change overwrites, saved before the first change and put back by the
// next open when the process stopped before the write-back completed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <type_traits>
#include <mutex>
#include <vector>

#include "Corvenal/Kalvo/Write.h"

namespace Corvenal::Kalvo::ArchiveCheckpoint {

namespace {

#pragma pack(push, 1)
struct RestoreHeader {
    uint64_t archiveStart;
    uint32_t headerSize;
    uint64_t regionPosition;
    uint32_t regionLength;
};
#pragma pack(pop)
static_assert(sizeof(RestoreHeader) == 24);

constexpr uint32_t k_copyPiece = 1u << 20;

// Restore points made by this process, by archive handle (never reused), for
// the delete at the record's end.
std::mutex s_namesMutex;
struct Made {
    std::string name;
    uint64_t savedFrom; // the saved region's start, counted from the archive start
};
std::map<HSARCHIVE, Made> s_names;

uint32_t HeaderSizeOf(uint16_t version)
{
    return version == 0 ? k_headerSizeV0 : version == 1 ? k_headerSizeV1 : k_headerSizeV3;
}

// pread or pwrite until the whole range is moved.
template <class Io, class Buffer>
bool Whole(Io io, int fd, Buffer* data, size_t size, uint64_t offset)
{
    auto* p = reinterpret_cast<std::conditional_t<std::is_const_v<Buffer>, uint8_t const, uint8_t>*>(data);
    while (size > 0) {
        ssize_t const n = io(fd, p, size, static_cast<off_t>(offset));
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

bool WriteAll(int fd, void const* data, size_t size, uint64_t offset)
{
    return Whole(pwrite, fd, data, size, offset);
}

bool ReadAll(int fd, void* data, size_t size, uint64_t offset)
{
    return Whole(pread, fd, data, size, offset);
}

// Copies `length` bytes read through the archive handle at `from` to the
// restore point at `to`.
bool CopyToFile(HSFILERecord& file, uint64_t from, uint64_t length, int fd, uint64_t to)
{
    std::vector<uint8_t> buffer(std::min<uint64_t>(length, k_copyPiece));
    while (length > 0) {
        uint32_t const piece = static_cast<uint32_t>(std::min<uint64_t>(length, k_copyPiece));
        uint32_t got = 0;
        if (!file.Read(buffer.data(), static_cast<int64_t>(from), piece, &got) || got != piece)
            return false;
        if (!WriteAll(fd, buffer.data(), piece, to))
            return false;
        from += piece;
        to += piece;
        length -= piece;
    }
    return true;
}

bool CopyFromFile(int fd, uint64_t from, uint64_t length, HSFILERecord& file, uint64_t to)
{
    std::vector<uint8_t> buffer(std::min<uint64_t>(length, k_copyPiece));
    while (length > 0) {
        uint32_t const piece = static_cast<uint32_t>(std::min<uint64_t>(length, k_copyPiece));
        if (!ReadAll(fd, buffer.data(), piece, from) || !file.Write(buffer.data(), static_cast<int64_t>(to), piece))
            return false;
        from += piece;
        to += piece;
        length -= piece;
    }
    return true;
}

char const* ArchiveFileName(ARCHIVEREC const* rec)
{
    if (!rec->file || !rec->file->Get() || !rec->file->GetFileHandle())
        return nullptr;
    char const* name = rec->file->GetFileName();
    return name && *name ? name : nullptr;
}

} // namespace

void GetRestorePointName(std::string& out, char const* archiveFileName)
{
    out = std::string(archiveFileName ? archiveFileName : "") + ".writeCacheBackup";
}

bool CanCreateRestorePoint(ARCHIVEREC const* rec)
{
    return rec && ArchiveFileName(rec) && !rec->pendingChanges && (rec->openFlags & 0x10);
}

namespace {

// A restore point is applied only when its 24-byte header, its length and the
// saved header agree; anything else is what a process left that stopped
// while writing it.
bool ValidRestorePoint(int fd, RestoreHeader& h)
{
    off_t const length = lseek(fd, 0, SEEK_END);
    uint32_t magic = 0;
    return length >= 0 && ReadAll(fd, &h, sizeof h, 0) &&
           (h.headerSize == k_headerSizeV0 || h.headerSize == k_headerSizeV1 || h.headerSize == k_headerSizeV3) &&
           static_cast<uint64_t>(length) == sizeof h + uint64_t(h.headerSize) + h.regionLength &&
           ReadAll(fd, &magic, 4, sizeof h) && magic == k_archiveMagic &&
           h.archiveStart + h.headerSize >= h.archiveStart && h.regionPosition >= h.archiveStart + h.headerSize;
}

// Keeps an invalid restore point for a person to look at, under a name that
// no open applies and no change trips over.
void MoveAside(std::string const& name)
{
    std::string const aside = name + ".invalid";
    if (rename(name.c_str(), aside.c_str()) == 0)
        std::fprintf(stderr, "Restore point \"%s\" is not valid; moved aside to \"%s\"\n", name.c_str(), aside.c_str());
    else
        std::fprintf(stderr, "Restore point \"%s\" is not valid and could not be moved aside: %s\n", name.c_str(),
                     std::strerror(errno));
}

// Opens a new restore point; an invalid leftover is moved aside first, a
// valid one (a change that was never undone) is kept and refuses the open.
int CreateExclusive(std::string const& name)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        int const fd = open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST || attempt > 0)
            return fd;
        int const old = open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (old < 0)
            return -1;
        RestoreHeader h{};
        bool const valid = ValidRestorePoint(old, h);
        close(old);
        if (valid) {
            std::fprintf(stderr, "Restore point \"%s\" is pending; it must be applied first\n", name.c_str());
            errno = EEXIST;
            return -1;
        }
        MoveAside(name);
    }
    return -1;
}

} // namespace

bool CreateRestorePoint(ARCHIVEREC const* rec)
{
    if (!CanCreateRestorePoint(rec)) {
        errno = EINVAL;
        return false;
    }
    std::string name;
    GetRestorePointName(name, ArchiveFileName(rec));
    int const fd = CreateExclusive(name);
    if (fd < 0)
        return false;
    auto* self = const_cast<ARCHIVEREC*>(rec);
    uint32_t const headerSize = HeaderSizeOf(rec->header.version);
    uint64_t const end = rec->archiveEnd;
    uint64_t region = end;
    for (char const* special : {k_attributesName, k_listfileName, k_signatureName}) {
        int const slot = SearchHashTable(self, special, true);
        if (slot < 0)
            continue;
        BLOCKENTRY const b = rec->GetBlockEntry(rec->hashEntries[static_cast<size_t>(slot)].blockIndex);
        uint64_t const at = rec->archiveStart + b.position;
        if ((b.flags & k_blockExists) && at < region && at >= rec->archiveStart + headerSize)
            region = at;
    }
    // The first change writes at the end of the last stored file, which lies
    // before the old tables even when no metadata file does.
    uint64_t firstWrite = headerSize;
    for (uint32_t i = 0, n = rec->BlockCount(); i < n; ++i) {
        BLOCKENTRY const b = rec->GetBlockEntry(i);
        if (b.flags & k_blockExists)
            firstWrite = std::max(firstWrite, b.position + ReservationRoom(rec, b.storedSize, false));
    }
    region = std::min({region, rec->archiveStart + firstWrite, end});
    RestoreHeader h{rec->archiveStart, headerSize, region, static_cast<uint32_t>(end - region)};
    errno = 0;
    bool ok = end - region <= 0xFFFFFFFFull && CopyToFile(*rec->file, 0, headerSize, fd, sizeof h) &&
              CopyToFile(*rec->file, region - rec->archiveStart, end - region, fd, sizeof h + headerSize) &&
              fsync(fd) == 0 && WriteAll(fd, &h, sizeof h, 0) && fsync(fd) == 0;
    // Read back what the next open would check before the archive is touched.
    RestoreHeader back{};
    ok = ok && ValidRestorePoint(fd, back) && std::memcmp(&back, &h, sizeof h) == 0;
    int const error = errno ? errno : EIO;
    ok = close(fd) == 0 && ok;
    if (!ok) {
        unlink(name.c_str());
        errno = error;
        return false;
    }
    std::lock_guard<std::mutex> lock(s_namesMutex);
    s_names[rec->handle] = Made{name, region - rec->archiveStart};
    return true;
}

bool ApplyRestorePoint(HSFILERecord& file, char const* path)
{
    if (!path)
        return false;
    std::string name;
    GetRestorePointName(name, path);
    int const fd = open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    RestoreHeader h{};
    // The change writes from the region on, so the region starts inside the
    // file as the change left it.
    int64_t const size = file.GetFileSize();
    if (!ValidRestorePoint(fd, h) || size < 0 || h.regionPosition > uint64_t(size)) {
        close(fd);
        MoveAside(name);
        return false;
    }
    bool const ok = CopyFromFile(fd, sizeof h + h.headerSize, h.regionLength, file, h.regionPosition) &&
                    CopyFromFile(fd, sizeof h, h.headerSize, file, h.archiveStart) &&
                    file.SetFileSize(static_cast<int64_t>(h.regionPosition + h.regionLength)) && file.Flush();
    close(fd);
    if (!ok) {
        std::fprintf(stderr, "Restore point \"%s\" could not be applied\n", name.c_str());
        return false;
    }
    unlink(name.c_str());
    return true;
}

void DeleteRestorePoint(char const* archiveFileName)
{
    std::string name;
    GetRestorePointName(name, archiveFileName);
    unlink(name.c_str());
}

uint64_t SavedFrom(ARCHIVEREC const* rec)
{
    std::lock_guard<std::mutex> lock(s_namesMutex);
    auto it = s_names.find(rec->handle);
    return it == s_names.end() ? 0 : it->second.savedFrom;
}

// The record hook: the restore point this process made for the record.
void DeleteRecordRestorePoint(ARCHIVEREC* rec)
{
    std::string name;
    {
        std::lock_guard<std::mutex> lock(s_namesMutex);
        auto it = s_names.find(rec->handle);
        if (it == s_names.end())
            return;
        name = it->second.name;
        s_names.erase(it);
    }
    unlink(name.c_str());
}

} // namespace Corvenal::Kalvo::ArchiveCheckpoint
