// The file-level calls over archives, folder archives and the disk.
#include "Corvenal/Kalvo/FileInterface.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "Corvenal/File.h"
#include "Corvenal/Kalvo/Globals.h"
#include "Corvenal/Kalvo/Listfile.h"
#include "Corvenal/Kalvo/SFile.h"
#include "Corvenal/Kalvo/StoredFile.h"
#include "Corvenal/Kalvo/Write.h"
#include "Corvenal/Kalvo/Lookup.h"
#include "Corvenal/Memory.h"

using namespace Corvenal::Kalvo;
using Corvenal::Util::Digest;

namespace {

// The text is cut to 1199 characters plus the terminator, so a very long name shortens the report
// and does not overrun the buffer.
template <typename... Args>
void Report(int code, char const* format, Args... args)
{
    char text[1200];
    std::snprintf(text, sizeof text, format, args...);
    ReportError(code, text);
}

// The opener's flags that belong to the new handle, not to the block entry.
constexpr uint32_t k_handleFlags = 0x4 | 0x20 | 0x400;

} // namespace

// Looks the name up once, then opens the result through the archive opener or the disk opener.
// Returns k_openedFromArchive or k_openedFromDisk on success; 0 means failure, with *out left null
// and the last error set.
int SFileOpenFileEx(HSARCHIVE archive, char const* name, Digest<16> const& md5, unsigned flags, HSFILERecord** out)
{
    if (out)
        *out = nullptr;
    if (!out || !name) {
        ReportError(k_errorInvalidParameter, "SFileOpenFileEx", nullptr);
        return 0;
    }
    HSARCHIVE logical = nullptr;
    ARCHIVEREC* rec = nullptr;
    unsigned block = 0xFFFFFFFFu;
    char diskPath[k_diskPathSize] = {};
    // The lookup fills whichever outputs suit its result: the record and block index for an
    // archive hit, diskPath for a file on disk. rec may stay null, so the cleanup below tests it.
    int const found = GetFileBlockEntry(archive, name, md5, flags, &logical, &rec, &block, diskPath);

    HSFILERecord* handle = nullptr;
    int code = 0;
    int result = 0;
    switch (found) {
    case k_lookupNotFound:
    case k_lookupDeleted: code = k_errorFileNotFound; break;
    case k_lookupInArchive: {
        BLOCKENTRY const entry = rec->GetBlockEntry(block);
        // An entry with none of the 0x001FFF00 bits set is read as it is stored, so its two sizes
        // must agree. A stored size of 100 with a file size of 120 is refused as invalid before
        // any handle is made.
        if (!(entry.flags & k_blockExists) || (!(entry.flags & 0x001FFF00u) && entry.storedSize != entry.fileSize)) {
            code = k_errorFileInvalid;
        } else if (System_Kalvo::OpenArchiveFile(name, logical, rec, entry, block, flags, &handle) && handle) {
            // The logical archive is noted on the handle only when it differs from the archive
            // that really holds the block.
            if (logical != ArchiveHandle(rec))
                handle->SetLogicalArchive(logical);
            result = k_openedFromArchive;
        } else {
            code = k_errorFileIO;
        }
        break;
    }
    case k_lookupInFolderArchive:
    // A folder archive's files are plain disk files, so both results share one opener and the path
    // the lookup produced.
    case k_lookupOnDisk:
        if (System_Kalvo::OpenDiskFile(name, flags, diskPath, rec, &handle) && handle)
            result = k_openedFromDisk;
        else
            code = k_errorFileIO;
        break;
    default: code = k_errorFileIO; break;
    }
    // Drops the reference that came with the lookup. It has to wait until the openers above have
    // finished with rec, and it runs on success and failure alike.
    if (rec)
        RemoveInternalArchiveRef(rec);
    if (handle && result) {
        *out = handle;
        return result;
    }
    // The last error is set for an empty name too; only the written report needs a name to show.
    SFileSetLastError(static_cast<ErrorCode>(code));
    if (*name)
        Report(code, "SFileOpenFileEx - %s", name);
    // The handle may be null here, which SFileCloseFile accepts.
    SFileCloseFile(handle);
    return 0;
}

int SFileOpenFileEx(HSARCHIVE archive, char const* name, unsigned flags, HSFILERecord** out)
{
    return SFileOpenFileEx(archive, name, Digest<16>{}, flags, out);
}

// The stream is handed over with this call: it is closed here when there is nowhere to put a
// handle, and otherwise passed to OpenStreamFile, so the caller must not go on using it as its
// own.
bool SFileOpenFileFromStream(Corvenal::File::StreamRecord* stream, char const* name, HSFILERecord** out)
{
    if (!out) {
        if (stream)
            Corvenal::File::Close(stream);
        return false;
    }
    return System_Kalvo::OpenStreamFile(name ? name : "", stream, out) && *out;
}

// Releases the file's resources before the handle object itself goes. Null is accepted and the
// result is true in every case.
bool SFileCloseFile(HSFILERecord* file)
{
    if (file) {
        file->Release();
        delete file;
    }
    return true;
}

// Reads from the handle's cursor and advances it by the bytes received. A failed read gets up to
// two more attempts, after a repair and then in raw mode, each from the same start offset so that
// no bytes are skipped.
bool SFileReadFile(HSFILERecord* file, void* buffer, unsigned amount, unsigned* read)
{
    if (read)
        *read = 0;
    // A null buffer is accepted only for a request of zero bytes.
    if (!file || !*file || (!buffer && amount)) {
        ReportError(k_errorInvalidParameter, "SFileReadFile", nullptr);
        return false;
    }
    int64_t const start = file->GetCursor();
    uint32_t got = 0;
    bool ok = file->Read(buffer, start, amount, &got);
    // Nothing is repaired or retried after a caller's range error: a repair
    // of a writable cache archive would delete a sound file.
    bool const callerError = !ok && (start < 0 || start > file->GetFileSize());
    // Repair's success is not taken as a successful read; the second read decides.
    if (!ok && !callerError && file->Repair())
        ok = file->Read(buffer, start, amount, &got);
    // Raw mode is a switch outside this handle, so it is on for this single read and turned off at
    // once, whatever the read returns. The rawReadOff global disables the attempt.
    if (!ok && !callerError && !System_KLVGlobals::GetKalvoGlobals().rawReadOff) {
        System_SFile::SetRawRead(true);
        ok = file->Read(buffer, start, amount, &got);
        System_SFile::SetRawRead(false);
    }
    // A failed read counts as zero bytes even if some arrived, which leaves the cursor at the
    // start for the next call.
    if (!ok)
        got = 0;
    file->SetCursor(start + got);
    if (read)
        *read = got;
    // A short read is not a failure by itself. If 100 bytes are asked for and 40 come back with ok
    // true, the cursor moves by 40, the last error becomes k_errorShortRead and the call still
    // returns true, so callers must compare the count.
    if (got < amount)
        SFileSetLastError(k_errorShortRead);
    if (!ok) {
        char const* fileName = file->GetFileName() ? file->GetFileName() : "";
        if (ARCHIVEREC* owner = file->GetOwnerArchive())
            Report(0, "SFileReadFile - %s - %s", owner->name, fileName);
        else
            Report(0, "SFileReadFile - %s", fileName);
    }
    return ok;
}

namespace {

// A stored file's claimed size must fit what its stored run can hold before
// it sizes a block.
bool Plausible(HSFILERecord* file)
{
    auto* rec = file->Get();
    // Files with no record, no owner archive or any of the 0x00F00000 bits pass unchecked, because
    // the stored run does not bound their size in this way.
    if (!rec || !rec->ownerArchive || (rec->entry.flags & 0x00F00000u))
        return true;
    ARCHIVEREC* owner = rec->ownerArchive;
    // Declared outside the condition so that the parent it holds outlives the uses of owner below.
    // A view is measured by its parent's header and room, and a parent that cannot be reached
    // makes the size implausible.
    ArchivePtr parent;
    if (owner->IsView() && !(owner = parent.Set(owner->parent)))
        return false;
    StoredLayout layout = MakeStoredLayout(rec->entry, owner->header.SectorSize(), nullptr);
    layout.room = StoredRoom(owner, rec->entry.position);
    return PlainSizeIsPlausible(layout);
}

// One MiB: the limit on the first allocation, before extra, and on each read into a buffer
// allocated here.
constexpr unsigned k_loadPiece = 1u << 20;

// Opens and reads a whole file into `buffer` when it holds size + extra bytes;
// with a null buffer one is allocated.
bool LoadWhole(HSARCHIVE archive, char const* name, void*& buffer, unsigned capacity, unsigned* sizeOut,
               unsigned extra, unsigned flags)
{
    HSFILERecord* file = nullptr;
    if (!SFileOpenFileEx(archive, name, flags, &file))
        return false;
    uint64_t const size = SFileGetFileSize(file);
    // Noted before any allocation, because buffer is no longer null afterwards. It decides both
    // how the data is read and who frees the block on failure.
    bool const own = buffer == nullptr;
    bool ok = false;
    // The sum is taken in 64 bits and must fit 32, so a size of 0xFFFFFFF0 with 0x20 extra bytes
    // is refused. The 32-bit sums in the loop below rely on this limit. A size of ~0 is
    // SFileGetFileSize's failure value.
    if (size == ~0ull || size >= (1ull << 32) || size + extra > 0xFFFFFFFFull || !Plausible(file)) {
        Report(k_errorFileInvalid, "SFileLoadFile - %s - file too large to load", name);
    } else if (!own && size + extra > capacity) {
        Report(k_errorInvalidParameter, "SFileLoadFile - %s - buffer too small", name);
    } else {
        unsigned const total = static_cast<unsigned>(size + extra);
        if (!own) {
            unsigned got = 0;
            // The caller's buffer is already known to be large enough, so one read does it. Fewer
            // bytes than the file size is a failure here.
            ok = SFileReadFile(file, buffer, static_cast<unsigned>(size), &got) && got == size;
        } else {
            // The buffer grows with the bytes actually decoded, so a size the
            // stored bytes cannot produce never sizes it. A delta larger than
            // a piece is applied once into its own buffer and copied from it.
            unsigned have = static_cast<unsigned>(std::min<uint64_t>(size, k_loadPiece) + extra);
            // An empty file with no extra bytes still gets one byte, so that success gives a
            // non-null pointer.
            buffer = Corvenal::Memory::Allocate(have ? have : 1);
            ok = buffer != nullptr;
            for (unsigned done = 0; ok && done < size;) {
                unsigned const n = static_cast<unsigned>(std::min<uint64_t>(size - done, k_loadPiece));
                // The extra tail is counted in each step, so there is room for it whenever the
                // last piece has been read.
                if (uint64_t(done) + n + extra > have) {
                    // Doubles the room, but takes at least what the next piece needs and at most
                    // the final total. A 5 MiB file with no extra bytes goes through 1, 2, 4 and 5
                    // MiB.
                    unsigned const grown =
                        static_cast<unsigned>(std::min<uint64_t>(std::max<uint64_t>(2ull * have, done + n + extra), total));
                    void* bigger = Corvenal::Memory::Reallocate(buffer, grown, 0, "", 0, "");
                    // On failure buffer still names the old block, which the cleanup at the end
                    // frees.
                    if (!bigger) {
                        ok = false;
                        break;
                    }
                    buffer = bigger;
                    have = grown;
                }
                unsigned got = 0;
                // Each piece continues where the cursor was left by the one before; a short piece
                // ends the loop as a failure.
                ok = SFileReadFile(file, static_cast<char*>(buffer) + done, n, &got) && got == n;
                done += n;
            }
        }
        if (ok) {
            // The extra bytes follow the data as zeros, so text loaded with one extra byte is
            // terminated. The reported size leaves them out.
            std::memset(static_cast<char*>(buffer) + size, 0, extra);
            if (sizeOut)
                *sizeOut = static_cast<unsigned>(size);
        }
    }
    SFileCloseFile(file);
    // Only a block allocated here is freed. A caller's buffer stays with the caller and may hold
    // part of the file after a failure.
    if (!ok && own && buffer) {
        Corvenal::Memory::Free(buffer, 0, "", 0, "");
        buffer = nullptr;
    }
    return ok;
}

} // namespace

// Hands over a newly allocated block, which the caller gives back through SFileUnloadFile. On
// failure *data is null and *size is not written.
bool SFileLoadFile(HSARCHIVE archive, char const* name, void** data, unsigned* size, unsigned extra, unsigned flags)
{
    if (!data)
        return false;
    *data = nullptr;
    void* buffer = nullptr;
    if (!LoadWhole(archive, name, buffer, 0, size, extra, flags))
        return false;
    *data = buffer;
    return true;
}

// Loads into the caller's memory, which must hold the file and the extra bytes together. Null is
// turned away here because LoadWhole would take it as a request to allocate, and the block would
// be lost.
bool SFileLoadFile(HSARCHIVE archive, char const* name, void* buffer, unsigned capacity, unsigned* size,
                   unsigned extra, unsigned flags)
{
    if (!buffer)
        return false;
    return LoadWhole(archive, name, buffer, capacity, size, extra, flags);
}

// Counterpart of the allocating SFileLoadFile; it uses the same memory functions, so other blocks
// must not be passed. Null is accepted.
bool SFileUnloadFile(void* data)
{
    if (data)
        Corvenal::Memory::Free(data, 0, "", 0, "");
    return true;
}

// Returns ~0 for a null or empty handle and for a negative size from the file.
unsigned long long SFileGetFileSize(HSFILERecord* file)
{
    if (!file || !*file)
        return ~0ull;
    int64_t const size = file->GetFileSize();
    return size < 0 ? ~0ull : static_cast<unsigned long long>(size);
}

// Keeps the low 32 bits and ignores the second argument: 0x140000000 comes back as 0x40000000. The
// failure value becomes 0xFFFFFFFF.
unsigned SFileGetFileSize(HSFILERecord* file, unsigned*)
{
    return static_cast<unsigned>(SFileGetFileSize(file));
}

unsigned long long SFileGetFileCompressedSize(HSFILERecord* file)
{
    if (!file || !*file)
        return ~0ull;
    return static_cast<unsigned long long>(file->GetFileCompressedSize());
}

unsigned SFileGetFileCompressedSize(HSFILERecord* file, unsigned*)
{
    return static_cast<unsigned>(SFileGetFileCompressedSize(file));
}

bool SFileFileIsCompressed(HSFILERecord* file)
{
    return file && (file->GetFlags() & k_blockCompressed) != 0;
}

// The digest is written even when the result is false. False means it equals a default-built
// digest, which is also what a null file gives.
bool SFileGetFileMD5(HSFILERecord* file, Digest<16>* md5)
{
    Digest<16> const value = file ? file->GetMD5() : Digest<16>{};
    if (md5)
        *md5 = value;
    return !(value == Digest<16>{});
}

// Method 0 counts from the start, 1 from the cursor and 2 from the end; others are refused with
// 0xFFFFFFFF. The third argument is ignored and the new position is returned as its low 32 bits.
unsigned SFileSetFilePointer(HSFILERecord* file, int distance, int*, unsigned method)
{
    if (!file || !*file || method > 2) {
        ReportError(k_errorInvalidParameter, "SFileSetFilePointer", nullptr);
        return 0xFFFFFFFFu;
    }
    int64_t base = 0;
    if (method == 1)
        base = file->GetCursor();
    else if (method == 2)
        base = static_cast<int64_t>(SFileGetFileSize(file));
    // A move to before the start stops at 0: a distance of -50 from cursor 20 gives 0. The
    // distance is widened before it is negated because the smallest int has no positive
    // counterpart.
    if (distance < 0 && -static_cast<int64_t>(distance) > base) {
        file->SetCursor(0);
        return 0;
    }
    // A position past the end is stored as it is; a read that fails there is treated by
    // SFileReadFile as the caller's error.
    int64_t const cursor = base + distance;
    file->SetCursor(cursor);
    return static_cast<unsigned>(cursor);
}

bool SFileCreateFileDirectToFileSystem(char const* path, unsigned flags, HSFILERecord** out)
{
    if (out)
        *out = nullptr;
    if (!path || !out)
        return false;
    // Keeps everything up to the last slash, so "a/b/c.txt" gives "a/b/". With no slash, npos + 1
    // wraps to 0, the folder is empty and nothing is created.
    std::string const folder = std::string(path).substr(0, std::string(path).find_last_of('/') + 1);
    if (!folder.empty())
        Corvenal::File::CreateDirectory(folder.c_str(), true);
    if (!System_Kalvo::CreateDiskFile(path, flags, nullptr, nullptr, out) || !*out) {
        SFileSetLastError(k_errorFileInvalid);
        return false;
    }
    return true;
}

namespace {

// A name for the disk: an absolute path as it stands, a relative one against
// the working folder.
bool CreateOnDisk(char const* name, unsigned flags, HSFILERecord** out)
{
    std::string const path = ToDiskPath(name);
    if (Corvenal::File::GetRootChars(path.c_str()) > 0)
        return SFileCreateFileDirectToFileSystem(path.c_str(), flags, out);
    char absolute[k_diskPathSize];
    return ConvertRelativePathName(path.c_str(), absolute) &&
           SFileCreateFileDirectToFileSystem(absolute, flags, out);
}

bool CreateInFolderArchive(ARCHIVEREC* view, char const* name, unsigned flags, HSFILERecord** out)
{
    // A name that becomes a path must stay below the folder.
    if (!IsSafeRelativeName(name)) {
        ReportError(k_errorBadPathname, "SFileCreateFile", name);
        return false;
    }
    std::string const path = ToDiskPath((std::string(view->subPath.c_str()) + name).c_str());
    return SFileCreateFileDirectToFileSystem(path.c_str(), flags, out);
}

// The name as the archive stores it: below the view's folder, with backslashes.
void ArchiveName(ARCHIVEREC const* view, char const* name, char (&joined)[k_diskPathSize])
{
    // The lookup, the hash entry and the list file all use this one spelling. A name that is too
    // long is cut to fit the array.
    std::snprintf(joined, sizeof joined, "%s%s", view->subPath.c_str(), name);
    for (char* p = joined; *p; ++p)
        if (*p == '/')
            *p = '\\';
}

// The archive that takes the file (a view's parent), ready for writing, and
// the lock that its name is entered under.
ARCHIVEREC* WritableArchive(ArchivePtrLocked& locked, ArchivePtrLocked& parentLock, ArchivePtrLocked*& target)
{
    // Both locks belong to the caller, so the returned record stays held after this function ends.
    // target follows the record, which lets the name be entered through the matching lock.
    ARCHIVEREC* view = locked.Get();
    ARCHIVEREC* rec = view;
    target = &locked;
    if (view->IsView()) {
        rec = parentLock.Set(view->parent);
        target = &parentLock;
        if (!rec)
            return nullptr;
    }
    // Writing depends on an installed hook; without one, or when it declines, no file is created.
    auto prepare = GetOpenerHooks().prepareArchiveForWriting;
    if (!prepare || !prepare(rec))
        return nullptr;
    return rec;
}

// The replace rules: a name in use is deleted first when replacing and refused
// otherwise. The replace flag does not go into the block entry.
bool ClearName(ARCHIVEREC* rec, char const* joined, uint32_t& blockFlags)
{
    if (blockFlags & k_createReplace) {
        // A negative slot means the name is not in use, so replacing a missing file simply
        // succeeds.
        int const slot = SearchHashTable(rec, joined, true);
        if (slot >= 0)
            InternalDeleteFile(rec, joined, static_cast<unsigned>(slot));
        blockFlags &= ~k_createReplace;
        return true;
    }
    return SearchHashTable(rec, joined, false) < 0;
}

// Books the file's room and gives its new block entry. A file that cannot fit
// fails here, before anything is written.
bool BookRoom(ARCHIVEREC* rec, unsigned size, uint32_t blockFlags, BLOCKENTRY& entry)
{
    if (!PreRequestWriteReservation(rec, static_cast<int64_t>(size)))
        return false;
    entry = BLOCKENTRY{};
    // Not a real offset: no data has been placed yet, only the announced size is known.
    entry.position = ~0ull;
    entry.fileSize = size;
    entry.flags = blockFlags;
    // Checksums per sector are asked for only when a compressed file is split into sectors.
    if ((blockFlags & k_blockCompressed) && !(blockFlags & k_blockSingleUnit))
        entry.flags |= k_blockSectorChecksums;
    return true;
}

// The handle record and its write stack; an empty or uncompressed file is
// never one unit.
bool MakeRecord(ARCHIVEREC* rec, char const* joined, uint32_t openFlags, unsigned size, BLOCKENTRY& entry,
                uint32_t blockIndex, HSFILERecord** out)
{
    if (!(size != 0 && (entry.flags & 0xFF00)))
        entry.flags &= ~k_blockSingleUnit;
    if (!System_Kalvo::CreateArchiveFile(joined, rec, openFlags, entry, blockIndex, out) || !*out) {
        ReportError(k_errorFileInvalid, "SFileCreateFile - SFILE_ERROR_FILE_INVALID");
        return false;
    }
    return true;
}

void AddToListfile(ARCHIVEREC* rec, char const* joined, uint32_t blockIndex)
{
    if (!rec->listfile)
        rec->listfile = new Listfile;
    // The kept pointer is the one Add returned, since joined is a stack buffer of SFileCreateFile.
    // When Add returns null, no name is paired with the block.
    if (char const* copy = rec->listfile->Add(joined))
        rec->listfileNames.push_back({copy, blockIndex});
}

} // namespace

bool SFileCreateFile(HSARCHIVE archive, char const* name, unsigned size, unsigned flags, HSFILERecord** out)
{
    if (out)
        *out = nullptr;
    if (!out || !name || std::strpbrk(name, "\r\n"))
        return false;
    ArchivePtrLocked locked;
    // A null archive is let through for the on-disk case only and is refused further down. An
    // archive that is given must lock even then.
    if (archive && !locked.Set(archive))
        return false;
    if (flags & k_createOnDisk)
        return CreateOnDisk(name, flags, out);
    if (!locked)
        return false;
    if (IsDirectoryArchive(locked.Get()))
        return CreateInFolderArchive(locked.Get(), name, flags, out);
    char joined[k_diskPathSize];
    ArchiveName(locked.Get(), name, joined);
    ArchivePtrLocked parentLock;
    ArchivePtrLocked* target = nullptr;
    ARCHIVEREC* rec = WritableArchive(locked, parentLock, target);
    if (!rec)
        return false;
    uint32_t blockFlags = flags & ~(k_handleFlags | k_createOnDisk);
    BLOCKENTRY entry{};
    if (!ClearName(rec, joined, blockFlags) || !BookRoom(rec, size, blockFlags, entry))
        return false;
    // The new entry takes the next free index: with 10 blocks present it becomes number 10.
    uint32_t const blockIndex = rec->BlockCount();
    if (!SetupHashEntry(*target, joined, entry, static_cast<int>(blockIndex)) ||
        !MakeRecord(rec, joined, flags & k_handleFlags, size, entry, blockIndex, out))
        return false;
    // Comes last, so that only a file with a hash entry and an open handle is listed.
    AddToListfile(rec, joined, blockIndex);
    return true;
}

bool SFileWriteFile(HSFILERecord* file, void const* buffer, unsigned amount)
{
    if (!file || !*file || (!buffer && amount)) {
        ReportError(k_errorInvalidParameter, "SFileWriteFile", nullptr);
        return false;
    }
    int64_t const start = file->GetCursor();
    if (!file->Write(buffer, start, amount))
        return false;
    // The cursor moves only after a successful write; a failed one leaves it where it was.
    file->SetCursor(start + amount);
    return true;
}

bool SFileOpenKalvoCompressor(HSARCHIVE archive, unsigned size, unsigned flags, HSFILERecord** out)
{
    if (out)
        *out = nullptr;
    ArchivePtrLocked rec(archive);
    if (!rec || !out)
        return false;
    BLOCKENTRY entry{};
    entry.position = ~0ull;
    entry.fileSize = size;
    // These bits are kept out of the entry. Three of them, 0x424, go to the opener instead, which
    // also gets 0x4 in every case: flags of 0x220 give an entry with 0x200 and open flags of 0x24.
    entry.flags = flags & ~(0x1u | 0x2u | 0x4u | 0x20u | 0x400u);
    if (!System_Kalvo::OpenKalvoCompression(rec.Get(), entry, (flags & 0x424u) | 0x4u, out) || !*out) {
        ReportError(k_errorFileInvalid, "SFileOpenKalvoCompressor - SFILE_ERROR_FILE_INVALID");
        return false;
    }
    return true;
}

bool SFileSetArchiveCompressionAlgorithms(HSARCHIVE archive, unsigned count, CompressionAlgorithm const* list)
{
    ArchivePtrLocked rec(archive);
    if (!rec || (count && !list))
        return false;
    // Replaces the whole list; a count of zero empties it, and only then may the list be null.
    rec->compression.assign(list, list + count);
    return true;
}
