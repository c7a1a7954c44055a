// Deleting, delete markers, copying, and the queries of an open file.
#include "Corvenal/Kalvo/DeleteCopy.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Corvenal/File.h"
#include "Corvenal/Kalvo/FileInterface.h"
#include "Corvenal/Kalvo/Globals.h"
#include "Corvenal/Kalvo/Locality.h"
#include "Corvenal/Kalvo/Lookup.h"
#include "Corvenal/Kalvo/SFile.h"

using namespace Corvenal::Kalvo;

namespace {

// Deletes and copies files across archives and disk, and answers questions about open files. A
// copy first tries to move the stored bytes unchanged and then gives the new block the source's
// entry; when that is not possible, it reads the content through the source handle and writes it
// anew. Both ways remove an unfinished copy. A delete looks the name up first, then either changes
// the tables of the archive found or removes the file on disk. Changes to block entries are made
// under the owning archive's recordMutex.
constexpr uint32_t k_enciphered = 0x000F0000u;
constexpr uint32_t k_deleteMarker = 0x82000000u;

// A named failure of the copy: a line on standard error and the code with its
// text on the error stack.
void CopyFailure(char const* line, int code, char const* text)
{
    std::fputs(line, stderr);
    ReportError(code, text);
}

bool HasFile(ARCHIVEREC* rec)
{
    return rec && !IsDirectoryArchive(rec);
}

// Follows a view to the archive behind it. A result of 0 means that there is none, so callers must
// not treat two zeros as equal sizes.
uint32_t SectorSizeOf(ARCHIVEREC* rec)
{
    RealArchive real(rec);
    return real.real ? real.real->header.SectorSize() : 0;
}

// Deletes the name from the tables of the record that holds it.
bool DeleteFromTables(ARCHIVEREC* rec, char const* name, unsigned block)
{
    // The hook is empty until write support is installed, and the delete then fails.
    // PrepareArchiveForWriting locks recordMutex again on this thread, so the mutex has to allow
    // that. Preparation must precede the table change, because it takes the restore point.
    auto prepare = GetOpenerHooks().prepareArchiveForWriting;
    Corvenal::Lock::ScopedMutex lock(rec->recordMutex);
    if (!prepare || !prepare(rec))
        return false;
    if (!rec->hashEntries.empty())
        return InternalDeleteFile(rec, name, 0xFFFFFFFFu);
    // Bit-packed tables only: the block loses its exists flag, which every
    // lookup checks.
    if (block >= rec->BlockCount())
        return false;
    BLOCKENTRY entry = rec->GetBlockEntry(block);
    entry.flags &= ~k_blockExists;
    rec->UpdateBlockEntry(block, entry);
    return true;
}

// The lookup flags follow the place where the copy was made, so a failed disk copy does not remove
// a file of the same name from the archive.
void DeleteCopy(HSARCHIVE target, char const* name, unsigned flags)
{
    SFileDeleteFile(target, name, (flags & k_createOnDisk) ? 0x9 : 0);
}

} // namespace

int SFileDeleteFile(HSARCHIVE archive, char const* name, unsigned int flags)
{
    // A missing archive is accepted only for a search limited to the disk. Each failure in this
    // function sets the last error and returns 0.
    if ((!archive && !(flags & k_findDiskOnly)) || (flags & k_findDiskBaseName) || !name) {
        SFileSetLastError(k_errorInvalidParameter);
        return 0;
    }
    HSARCHIVE found = nullptr;
    ARCHIVEREC* rec = nullptr;
    unsigned block = 0xFFFFFFFFu;
    char diskPath[k_diskPathSize] = {};
    int const result = GetFileBlockEntry(archive, name, Corvenal::Util::Digest<16>{}, flags, &found, &rec, &block,
                                         diskPath);
    int answer = 0;
    switch (result) {
    case k_lookupInArchive: {
        std::string full = name;
        {
            // Names in a view are relative to its subPath, while the tables hold full names. No
            // separator is added, so subPath must end with its own: "data\" and "a/b.txt" give
            // "data\a\b.txt" after the loop below.
            ArchivePtr view(found);
            if (view && view->IsView() && !view->subPath.empty())
                full = std::string(view->subPath.c_str()) + name;
        }
        for (char& c : full)
            if (c == '/')
                c = '\\';
        if (rec && DeleteFromTables(rec, full.c_str(), block))
            answer = k_deletedFromArchive;
        else
            SFileSetLastError(k_errorFileIO);
        break;
    }
    // A file in a folder archive is an ordinary disk file as well, so both cases delete by the
    // path that the lookup filled in.
    case k_lookupInFolderArchive:
    case k_lookupOnDisk:
        if (Corvenal::File::Delete(diskPath))
            answer = k_deletedFromDisk;
        else
            SFileSetLastError(k_errorFileIO);
        break;
    default: SFileSetLastError(k_errorFileNotFound); break;
    }
    // The lookup hands back the record with a reference; every path after it ends here, whether or
    // not the delete worked.
    if (rec)
        RemoveInternalArchiveRef(rec);
    return answer;
}

bool SFileCreateDeleteMarker(HSARCHIVE archive, char const* name)
{
    {
        // The marker lives in a block entry, so the target needs a real archive file behind it;
        // folder archives are refused. The inner scope lets go of these references before the file
        // is created.
        ArchivePtr rec(archive);
        RealArchive real(rec.Get());
        if (!rec || !HasFile(rec.Get()) || !real.real || !real.real->file)
            return false;
    }
    HSFILERecord* file = nullptr;
    if (!SFileCreateFile(archive, name, 0, 0, &file) || !file)
        return false;
    bool ok = false;
    if (KlvHandleRecord* rec = file->Get(); rec && rec->ownerArchive) {
        Corvenal::Lock::ScopedMutex lock(rec->ownerArchive->recordMutex);
        // The marker is an empty file whose entry carries extra flags. The handle's entry and the
        // table's are changed together, so they agree when Flush finishes the file.
        rec->entry.flags |= k_deleteMarker;
        rec->ownerArchive->UpdateBlockEntry(rec->blockIndex, rec->entry);
        ok = true;
    }
    ok = file->Flush() && ok;
    SFileCloseFile(file);
    return ok;
}

// Moves the bits 0x4, 0x20 and 0x400 out of flags and returns them: 0x625 returns 0x424 and leaves
// 0x201 in the caller's variable.
unsigned int SeparateHandleFlags(unsigned int& flags)
{
    unsigned int const handle = flags & (0x4u | 0x20u | 0x400u);
    flags &= ~handle;
    return handle;
}

// Stored bytes can be taken over only as a whole, so a copy from a later start goes the slow way,
// as do enciphered files. The sector sizes must match because a reader divides the data by the
// size of the archive it lies in: sectors cut at 4096 bytes could not be read from an archive that
// uses 65536.
bool SFileCanCopyFast(HSFILERecord* source, HSARCHIVE target, unsigned int flags, long long start)
{
    if ((flags & k_copySlowOnly) || start != 0 || !source || !*source)
        return false;
    if (source->GetFlags() & k_enciphered)
        return false;
    ARCHIVEREC* owner = source->GetOwnerArchive();
    ArchivePtr to(target);
    if (!HasFile(owner) || !HasFile(to.Get()))
        return false;
    uint32_t const size = SectorSizeOf(owner);
    return size != 0 && size == SectorSizeOf(to.Get());
}

namespace {

// The copy's entry takes the source's sizes, flags and attributes; its
// position stays where the writer placed the bytes.
void StoreRawCopyEntry(ARCHIVEREC* archive, uint32_t block, BLOCKENTRY const& source, BLOCKENTRY* record)
{
    Corvenal::Lock::ScopedMutex lock(archive->recordMutex);
    // While the target is still open, its handle holds the current entry; after the close, the one
    // in the table is used.
    BLOCKENTRY entry = record ? *record : archive->GetBlockEntry(block);
    uint64_t const position = entry.position;
    entry = source;
    entry.position = position;
    archive->UpdateBlockEntry(block, entry);
    // The open handle must see the new entry too, or the two would differ.
    if (record)
        *record = entry;
}

} // namespace

// For a raw copy whose target is still open. It does nothing if a handle is missing or the target
// is not in an archive, and the caller is not told.
void SetBlockEntryForRawCopy(HSFILERecord* target, HSFILERecord* source)
{
    KlvHandleRecord* to = target ? target->Get() : nullptr;
    KlvHandleRecord* from = source ? source->Get() : nullptr;
    if (to && from && to->ownerArchive)
        StoreRawCopyEntry(to->ownerArchive, to->blockIndex, from->entry, &to->entry);
}

namespace System_Kalvo {

bool CopyFileFast(HSFILERecord* source, HSARCHIVE target, char const* name, unsigned int flags)
{
    ARCHIVEREC* owner = source ? source->GetOwnerArchive() : nullptr;
    if (!owner) {
        ReportError(k_errorNotArchive, "InternalCopyFileFast - SFILE_ERROR_NOT_ARCHIVE");
        return false;
    }
    // A value of ~0ull reports a size that could not be read, and sizes from 4 GiB on do not fit
    // the 32-bit length that the writer takes.
    uint64_t const stored = static_cast<uint64_t>(source->GetFileCompressedSize());
    if (stored == ~0ull || stored >= (1ull << 32)) {
        ReportError(k_errorInvalidHandle, "System_Kalvo::CopyFileFast - SFILE_ERROR_INVALID_HANDLE");
        return false;
    }
    ArchivePtr targetRef(target);
    RealArchive to(targetRef.Get());
    RealArchive holder(owner);
    if (!to.real || !holder.real || !holder.real->file)
        return false;
    // Reads go through the archive's own file rather than the source handle, which delivers the
    // bytes as they are stored.
    HSFILERecord container(*holder.real->file);
    // The copy's bytes are the source's stored bytes: no sums over them. The
    // flags change under the archive lock (taken after the list mutex, so
    // never across the calls below that look archives up).
    unsigned savedChecksums = 0;
    {
        Corvenal::Lock::ScopedMutex lock(to.real->recordMutex);
        savedChecksums = to.real->checksumFlags;
        to.real->checksumFlags = 0;
    }

    bool ok = false;
    HSFILERecord* copy = nullptr;
    // The two cleared bits keep the writer from coding bytes that are already in stored form. The
    // source's flags return with StoreRawCopyEntry.
    if (!SFileCreateFile(target, name, static_cast<unsigned>(stored), flags & ~(0x200u | 0x01000000u), &copy) ||
        !copy) {
        CopyFailure("CopyFileFast: SFileCreateFile() failed\n", k_errorCannotCreateCopyFile,
                    "System_Kalvo::CopyFileFast - SFILE_ERROR_CANNOT_CREATE_COPY_FILE");
    } else {
        // The writer stores the bytes as a plain file; the entry becomes the
        // source's once the copy is complete.
        ARCHIVEREC* const archive = copy->GetOwnerArchive();
        // Noted before the close, which ends the handle; the entry is replaced only afterwards.
        uint32_t const block = copy->Get()->blockIndex;
        std::vector<uint8_t> piece(k_copyPiece);
        auto const base = static_cast<int64_t>(source->GetFileStartingLocation());
        ok = true;
        // The last piece carries the remainder: with two and a half pieces, the third pass moves
        // half of one. An empty source skips the loop and still counts as copied.
        for (uint64_t offset = 0; ok && offset < stored; offset += k_copyPiece) {
            auto const n = static_cast<uint32_t>(std::min<uint64_t>(k_copyPiece, stored - offset));
            uint32_t got = 0;
            // A short read is a failure too, since the rest of the piece would hold old bytes.
            if (!container.Read(piece.data(), base + static_cast<int64_t>(offset), n, &got) || got != n) {
                CopyFailure("CopyFileFast: Read() failed\n", k_errorCopyReadFailed,
                            "System_Kalvo::CopyFileFast - SFILE_ERROR_COPY_READ_FAILED");
                ok = false;
            } else if (!copy->Write(piece.data(), static_cast<int64_t>(offset), n)) {
                CopyFailure("CopyFileFast: Write() failed\n", k_errorCopyWriteFailed,
                            "System_Kalvo::CopyFileFast - SFILE_ERROR_COPY_WRITE_FAILED");
                ok = false;
            }
        }
        // Flushed separately because the result of the close is not looked at; a failure to finish
        // the file shows up here.
        bool const closed = copy->Flush();
        SFileCloseFile(copy);
        // Reported only if the copy had worked so far, so an earlier error is not covered by a
        // second one.
        if (ok && !closed) {
            CopyFailure("CopyFileFast: Release() failed\n", k_errorCopyCloseFailed,
                        "System_Kalvo::CopyFileFast - SFILE_ERROR_COPY_CLOSE_FAILED");
            ok = false;
        }
        // Done after the close, so the writer's own final entry cannot replace the source's
        // values.
        if (ok && archive)
            StoreRawCopyEntry(archive, block, source->Get()->entry, nullptr);
        if (!ok)
            DeleteCopy(target, name, flags);
    }
    {
        // No return lies between the saving of the flags and this point, so failed copies restore
        // them as well.
        Corvenal::Lock::ScopedMutex lock(to.real->recordMutex);
        to.real->checksumFlags = savedChecksums;
    }
    return ok;
}

} // namespace System_Kalvo

bool SFileCopyFileInternal(HSFILERecord* source, HSARCHIVE target, char const* name, unsigned int flags,
                           long long start)
{
    // A disk file has no block entry to take over, so such a target is left to the slow copy.
    if ((flags & k_createOnDisk) || !SFileCanCopyFast(source, target, flags, start))
        return false;
    return System_Kalvo::CopyFileFast(source, target, name, flags);
}

bool InternalCopyFileSlow(HSFILERecord* source, HSARCHIVE target, char const* name, unsigned int flags, bool keepTime,
                          long long start)
{
    unsigned long long const size = SFileGetFileSize(source);
    // The size query failed. This case returns without an entry on the error stack from here,
    // unlike the size limit below.
    if (size == ~0ull)
        return false;
    if (size >= (1ull << 32)) {
        CopyFailure("InternalCopyFileSlow: source file is too large\n", k_errorFileInvalid,
                    "InternalCopyFileSlow - SFILE_ERROR_FILE_INVALID");
        return false;
    }
    HSFILERecord* copy = nullptr;
    if (!SFileCreateFile(target, name, static_cast<unsigned>(size), flags, &copy) || !copy) {
        CopyFailure("InternalCopyFileSlow: SFileCreateFile() failed\n", k_errorCannotCreateCopyFile,
                    "InternalCopyFileSlow - SFILE_ERROR_CANNOT_CREATE_COPY_FILE");
        return false;
    }
    // A time that cannot be set is only noted on standard error; the content still counts as a
    // valid copy.
    if (keepTime && !copy->SetFileTime(source->GetFileTime()))
        std::fputs("InternalCopyFileSlow: SFileSetFileTime() failed\n", stderr);
    std::vector<uint8_t> piece(k_copyPiece);
    bool ok = true;
    // A negative start counts as 0. The copy begins at its own position 0: with a start of 4000,
    // the source's byte 4000 becomes the first byte written.
    uint64_t const first = start > 0 ? static_cast<uint64_t>(start) : 0;
    for (uint64_t at = first; ok && at < size; at += k_copyPiece) {
        auto const n = static_cast<uint32_t>(std::min<uint64_t>(k_copyPiece, size - at));
        uint32_t got = 0;
        if (!source->Read(piece.data(), static_cast<int64_t>(at), n, &got) || got != n) {
            CopyFailure("InternalCopyFileSlow: Read() failed\n", k_errorCopyReadFailed,
                        "InternalCopyFileSlow - SFILE_ERROR_COPY_READ_FAILED");
            ok = false;
        } else if (!copy->Write(piece.data(), static_cast<int64_t>(at - first), n)) {
            CopyFailure("InternalCopyFileSlow: Write() failed\n", k_errorCopyWriteFailed,
                        "InternalCopyFileSlow - SFILE_ERROR_COPY_WRITE_FAILED");
            ok = false;
        }
    }
    // Flush and close run after a failed piece too, since the handle must be closed before the
    // unfinished copy is deleted.
    bool const closed = copy->Flush();
    SFileCloseFile(copy);
    if (ok && !closed) {
        CopyFailure("InternalCopyFileSlow: Release() failed\n", k_errorCopyCloseFailed,
                    "InternalCopyFileSlow - SFILE_ERROR_COPY_CLOSE_FAILED");
        ok = false;
    }
    if (!ok)
        DeleteCopy(target, name, flags);
    return ok;
}

bool SFileCopyFile(HSFILERecord* source, HSARCHIVE target, char const* name, unsigned int flags, long long start)
{
    // The slow copy also runs when a fast one has begun and failed; that one has already removed
    // its remains. A successful call can therefore leave errors from the first attempt on the
    // stack.
    return SFileCopyFileInternal(source, target, name, flags, start) ||
           InternalCopyFileSlow(source, target, name, flags, false, start);
}

// ---- queries -----------------------------------------------------------------------

bool SFileGetFileArchive(HSFILERecord* file, HSARCHIVE* archive)
{
    // The caller's variable is written in both cases, so it holds null when there is no owner.
    HSARCHIVE const owner = file ? ArchiveHandle(file->GetOwnerArchive()) : nullptr;
    if (archive)
        *archive = owner;
    return owner != nullptr;
}

bool SFileGetLogicalArchive(HSFILERecord* file, HSARCHIVE* archive)
{
    HSARCHIVE const logical = file ? file->GetLogicalArchive() : nullptr;
    if (archive)
        *archive = logical;
    return logical != nullptr;
}

bool SFileGetFileName(HSFILERecord* file, char* buffer, unsigned int size)
{
    // A long name is cut to fit and still terminated. A null file gives an empty string, and the
    // function returns true even when nothing was written.
    if (buffer && size)
        std::snprintf(buffer, size, "%s", file ? file->GetFileName() : "");
    return true;
}

bool SFileGetActualFileName(HSFILERecord* file, char* buffer, unsigned int size)
{
    return SFileGetFileName(file, buffer, size);
}

unsigned long long SFileGetFileStartingLocation(HSFILERecord* file)
{
    return file ? file->GetFileStartingLocation() : 0;
}

unsigned int SFileGetFileFlags(HSFILERecord* file)
{
    return file ? file->GetFlags() : 0;
}

unsigned int SFileGetFileCrc(HSFILERecord* file)
{
    return file ? file->GetCrc() : 0;
}

bool SFileGetFileTime(HSFILERecord* file, unsigned long long* fileTime)
{
    // A time of 0 stands for no known time: it is stored for the caller, but the function returns
    // false.
    unsigned long long const value = file ? file->GetFileTime() : 0;
    if (fileTime)
        *fileTime = value;
    return value != 0;
}

bool SFileSetFileTime(HSFILERecord* file, unsigned long long fileTime)
{
    return file && file->SetFileTime(fileTime);
}

unsigned int SFileGetMultiFileApproximateSize(HSFILERecord* file)
{
    // The value 0xFFFFFFFF stands for failure. A compressed size that could not be read, ~0, also
    // turns into it when cut to its low 32 bits.
    if (!file || !*file)
        return 0xFFFFFFFFu;
    return static_cast<unsigned>(static_cast<uint64_t>(file->GetFileCompressedSize()) & 0xFFFFFFFFu);
}

unsigned int SFileGetSectorSize(HSFILERecord* file)
{
    return file ? SectorSizeOf(file->GetOwnerArchive()) : 0;
}

bool SFileGetBadSectorList(HSFILERecord* file, std::vector<unsigned int>& out)
{
    // Emptied first, so a file without an error handler leaves no entries from an earlier query.
    out.clear();
    KlvHandleRecord* rec = file ? file->Get() : nullptr;
    return rec && rec->errorHandler && rec->errorHandler->GetBadSectorList(out);
}

bool SFileFlushFile(HSFILERecord* file)
{
    // A null file has nothing to flush and counts as success. SFileSetFileSize treats null the
    // same way, while SFileSetFileTime fails on it.
    return !file || file->Flush();
}

bool SFileSetFileSize(HSFILERecord* file, long long size)
{
    return !file || file->SetFileSize(size);
}

void SFileAbandonOpenFile(HSFILERecord* file)
{
    if (!file)
        return;
    // Has to come before the close, after which the handle can no longer be used.
    file->Abandon();
    SFileCloseFile(file);
}

