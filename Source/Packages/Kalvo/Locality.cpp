// Archive locality: stored files, blocks and names of streamed archives
// turned into ranges of the holding file for the streaming layer.
#include "Corvenal/Kalvo/Locality.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <cstdio>
#include <vector>

#include "Corvenal/Kalvo/DeleteCopy.h"
#include "Corvenal/Kalvo/Globals.h"
#include "Corvenal/Kalvo/Lookup.h"
#include "Corvenal/Kalvo/Repair.h"
#include "Corvenal/Kalvo/SFile.h"
#include "Corvenal/Streaming/Request.h"

using namespace Corvenal::Kalvo;
namespace F = Corvenal::File;

namespace {

// Used while no table is installed, so S() can be dereferenced at any time. Callers test a
// function pointer before using it and have their own answer for a missing one.
StreamingInterface const s_none{};
std::atomic<StreamingInterface const*> s_interface{&s_none};

// Tables once installed stay alive: a reader may still hold the old one.
// A deque keeps their addresses as it grows.
std::deque<StreamingInterface>& Installed()
{
    // A local static is built on first use, so installing a table works even while other static
    // objects are still being set up.
    static std::deque<StreamingInterface> s_tables;
    return s_tables;
}

// Loads the pointer on every call and needs no lock. A reference kept across a later install still
// refers to a live table.
StreamingInterface const& S()
{
    return *s_interface.load();
}

// A non-zero delta marks an entry that is one link of a patch chain. Locality checks by name
// answer "not local" for it, because its own range says nothing about the other links.
bool IsPatch(BLOCKENTRY const& entry)
{
    return entry.delta != 0;
}

bool HoldingIsStreamed(F::StreamRecord* file)
{
    return file && S().isStreamedFile && S().isStreamedFile(file);
}

// Without an isLocal function everything counts as local.
bool IsLocalRange(F::StreamRecord* file, long long position, long long size)
{
    return !S().isLocal || S().isLocal(file, position, size);
}

// Where a stored entry's range starts in the holding file.
long long HoldingPosition(ARCHIVEREC* rec, BLOCKENTRY const& entry)
{
    // Entry positions count from the archive's start, which need not be the start of the file: an
    // archive at 512 with an entry at 2048 gives 2560. HoldingFile sets start to zero when it has
    // no file to offer.
    uint64_t start = 0;
    HoldingFile(rec, &start);
    return static_cast<long long>(start + entry.position);
}

// A block's stored range in the holding file; false for an unknown handle
// or an archive without one.
struct BlockRange {
    F::StreamRecord* holding = nullptr;
    long long position = 0;
    long long size = 0;
};

bool BlockRangeOf(HSARCHIVE archive, unsigned block, BlockRange& out)
{
    ArchivePtr ptr(archive);
    RealArchive real(ptr.Get());
    if (!real.real || !(out.holding = HoldingFile(real.real)))
        return false;
    BLOCKENTRY const entry = real.real->GetBlockEntry(block);
    out.position = HoldingPosition(real.real, entry);
    // The range covers the size from StreamedSize, not the bare stored size, so the digests that
    // follow the data are included.
    out.size = StreamedSize(real.real, entry.storedSize);
    return true;
}

} // namespace

namespace Corvenal::Kalvo {

// Stores a copy, so the caller's table may go away afterwards. Null switches back to the empty
// table.
void SetStreamingInterface(StreamingInterface const* functions)
{
    if (!functions) {
        s_interface = &s_none;
        return;
    }
    static Corvenal::Lock::Mutex s_mutex;
    Corvenal::Lock::ScopedMutex lock(s_mutex);
    // The copy is finished before its address is published, so a reader that loads the pointer
    // finds a filled table. The mutex guards only the growth of the deque against other
    // installers.
    Installed().push_back(*functions);
    s_interface = &Installed().back();
}

StreamingInterface const& GetStreamingInterface()
{
    return S();
}

bool StreamingRunning()
{
    return S().isStreamingMode && S().isStreamingMode();
}

bool IsStreamedContainer(F::StreamRecord* file)
{
    return HoldingIsStreamed(file);
}

// Clears archiveStart first, so a caller that ignores a null result still has a defined offset.
F::StreamRecord* HoldingFile(ARCHIVEREC* rec, uint64_t* archiveStart)
{
    if (archiveStart)
        *archiveStart = 0;
    RealArchive real(rec);
    if (!real.real || !real.real->file)
        return nullptr;
    if (archiveStart)
        *archiveStart = real.real->archiveStart;
    return real.real->file->GetFileHandle();
}

long long StreamedSize(ARCHIVEREC* rec, uint64_t storedSize)
{
    RealArchive real(rec);
    int const chunk = real.real ? real.real->options.md5ChunkSize : 0;
    long long const stored = static_cast<long long>(storedSize);
    // Also keeps a chunk size of zero out of the division below.
    if (chunk <= 0 || stored == 0)
        return stored;
    // Each started chunk adds a 16-byte digest: 2500 bytes in chunks of 1000 make 3 chunks and a
    // result of 2548.
    return stored + 16 * ((stored + chunk - 1) / chunk);
}

// Looks a name up in the given archive, or in the whole list for null, and fills in where its data
// lies. Files on disk and in folder archives do not qualify, since they have no block.
bool GetFileDetails(HSARCHIVE archive, char const* name, FileDetails& details)
{
    if (!name)
        return false;
    ARCHIVEREC* rec = nullptr;
    unsigned block = 0xFFFFFFFFu;
    char diskPath[k_diskPathSize];
    int const found = GetFileBlockEntry(archive, name, Corvenal::Util::Digest<16>{}, 0, nullptr, &rec, &block,
                                        diskPath);
    bool const ok = found == k_lookupInArchive && rec;
    if (ok) {
        // A handle the caller has already set is kept; otherwise the record that holds the block
        // is used.
        if (!details.archive)
            details.archive = ArchiveHandle(rec);
        details.osFile = HoldingFile(rec);
        details.entry = rec->GetBlockEntry(block);
    }
    // The lookup can return a record with a reference even when the result is not a plain hit, so
    // this runs on both paths, after the last use of rec.
    if (rec)
        RemoveInternalArchiveRef(rec);
    return ok;
}

// Fetches the stored range of a file. The non-blocking form starts one request and hands over a
// chain callback; the blocking form walks the patch chain itself and needs every link to succeed.
bool DoMakeLocal(bool blocking, FileDetails& details, char const* name, Corvenal::Streaming::MakeLocalParams* params,
                 void* arg)
{
    // Works from details at the time of the call, so the loop picks up whatever entry and archive
    // the step to the next link left there.
    auto range = [&details](long long& position, long long& size) {
        ArchivePtr archive(details.archive);
        position = HoldingPosition(archive.Get(), details.entry);
        size = StreamedSize(archive.Get(), details.entry.storedSize);
    };
    long long position = 0, size = 0;
    if (!blocking) {
        range(position, size);
        Corvenal::Streaming::CompletionCallback* callback =
            S().makeChainCallback ? S().makeChainCallback(details, name) : nullptr;
        return S().makeLocal && S().makeLocal(details.osFile, position, size, callback, arg);
    }
    for (;;) {
        range(position, size);
        if (!S().makeLocalBlocking || !S().makeLocalBlocking(details.osFile, position, size, params, arg))
            return false;
        // The first word of the status asks for this file alone.
        if (params && params->reserved0 == 1)
            return true;
        int const step = NextLinkInPatchChain(details, name);
        // Reaching the end of the chain is success; any other way of stopping is a failure.
        if (step != k_chainNextLink)
            return step == k_chainEnd;
    }
}

// Gives up the local copy of a file's range so that it can be fetched again. It does nothing and
// returns false unless streaming is running.
bool PurgeLocalFile(HSFILERecord* file)
{
    KlvHandleRecord* rec = file ? file->Get() : nullptr;
    if (!rec)
        return false;
    F::StreamRecord* holding = rec->osFile;
    long long position = static_cast<long long>(rec->entry.position);
    long long size = static_cast<long long>(rec->entry.storedSize);
    // A handle without its own file takes its data from the archive, so the position moves by the
    // archive's start and the size takes in the digests. With its own file, the entry's numbers
    // are used unchanged.
    if (!holding && rec->ownerArchive) {
        holding = HoldingFile(rec->ownerArchive);
        position = HoldingPosition(rec->ownerArchive, rec->entry);
        size = StreamedSize(rec->ownerArchive, rec->entry.storedSize);
    }
    // Without streaming there is nothing to fetch again and nothing to log.
    if (!holding || !StreamingRunning())
        return false;
    bool const ok = S().makeRemote && S().makeRemote(holding, position, size);
    Corvenal::Repair::LogRepair("Repair of %s: %s, %lld, %lld\n", rec->name ? rec->name : "", ok ? "success" : "failed",
                                position, static_cast<long long>(rec->entry.storedSize));
    return ok;
}

// Deletes the file from its archive, which is allowed only if the archive's openFlags have bit
// 0x10.
bool PurgeCacheFile(HSFILERecord* file)
{
    KlvHandleRecord* rec = file ? file->Get() : nullptr;
    if (!rec)
        return false;
    HSARCHIVE const archive = file->GetLogicalArchive();
    bool writable = false;
    {
        // The inner block ends the lives of ptr and real before SFileDeleteFile works on the same
        // archive.
        ArchivePtr ptr(archive);
        RealArchive real(ptr.Get());
        writable = real.real && (real.real->openFlags & 0x10);
    }
    if (!writable)
        return false;
    bool const ok = SFileDeleteFile(archive, file->GetFileName(), 0) == 1;
    Corvenal::Repair::LogRepair("Cache Purge of %s: %s\n", file->GetFileName(), ok ? "success" : "failed");
    return ok;
}

// Turns an offset within a handle's data into one in the holding file and marks that range remote.
// For a handle with its own file the base is zero. Failures go to the repair log and to
// ReportError.
bool MarkOffsetRemote(KlvHandleRecord* handle, long long offset, unsigned int length)
{
    F::StreamRecord* holding = nullptr;
    long long base = 0;
    if (handle && handle->osFile) {
        holding = handle->osFile;
    } else if (handle && handle->ownerArchive) {
        uint64_t start = 0;
        holding = HoldingFile(handle->ownerArchive, &start);
        // With an archive start of 512, a stored offset of 1000 and an offset of 24, the marked
        // range begins at 1536.
        int64_t const stored = handle->ioHandler ? handle->ioHandler->baseOffset
                                                 : static_cast<int64_t>(handle->entry.position);
        base = static_cast<long long>(start) + stored;
    }
    bool const ok = holding && S().makeRemote && S().makeRemote(holding, base + offset, length);
    if (ok) {
        Corvenal::Repair::LogRepair("Succeeded to mark data (offset = %lld, length = %d) remote \n", offset,
                                    static_cast<int>(length));
        return true;
    }
    Corvenal::Repair::LogRepair("Failed to mark data (offset = %lld, length = %d) remote \n", offset,
                                static_cast<int>(length));
    char text[200];
    std::snprintf(text, sizeof text, "%s -  Failed to mark data (offset = %lld, length = %d) remote",
                  "MarkOffsetRemote", offset, static_cast<int>(length));
    ReportError(k_errorFileInvalid, text);
    return false;
}

} // namespace Corvenal::Kalvo

// The answer is "local" unless streaming says otherwise, a null handle included. A patch entry is
// the exception: it counts as not local unless ignorePatch is set.
bool SFileFileIsLocal(HSFILERecord* file, bool ignorePatch)
{
    KlvHandleRecord* rec = file ? file->Get() : nullptr;
    if (!rec)
        return true;
    if (!ignorePatch && IsPatch(rec->entry))
        return false;
    if (rec->ownerArchive) {
        F::StreamRecord* holding = HoldingFile(rec->ownerArchive);
        if (HoldingIsStreamed(holding))
            return IsLocalRange(holding, HoldingPosition(rec->ownerArchive, rec->entry),
                                StreamedSize(rec->ownerArchive, rec->entry.storedSize));
    }
    // Reached as well when the archive's file is not streamed; the entry's position and size then
    // apply directly, without start or digests.
    if (HoldingIsStreamed(rec->osFile))
        return IsLocalRange(rec->osFile, static_cast<long long>(rec->entry.position),
                            static_cast<long long>(rec->entry.storedSize));
    return true;
}

// A block whose range cannot be determined counts as local.
bool SFileFileIsLocal(HSARCHIVE archive, unsigned int block)
{
    BlockRange range;
    return !BlockRangeOf(archive, block, range) || IsLocalRange(range.holding, range.position, range.size);
}

// Answers 1 for local, 0 for not local and -1 if the name is not found in an archive. A patch
// entry gives 0 without asking the streaming layer.
int GetFileLocality(char const* name)
{
    FileDetails details;
    if (!GetFileDetails(nullptr, name, details))
        return -1;
    if (IsPatch(details.entry))
        return 0;
    ArchivePtr ptr(details.archive);
    RealArchive real(ptr.Get());
    if (!real.real)
        return -1;
    long long const position = HoldingPosition(real.real, details.entry);
    long long const size = StreamedSize(real.real, details.entry.storedSize);
    return !S().isLocalByPath || S().isLocalByPath(real.real->name, position, size) ? 1 : 0;
}

int SFileFileIsLocal(char const* name)
{
    // With streaming off, the answer is 1 even for a name that does not exist.
    if (!StreamingRunning())
        return 1;
    return GetFileLocality(name);
}

int SFileFileIsLocal(char const* name, char const* archiveName)
{
    // The archive name only decides whether to ask at all: if it is not open the answer is 1,
    // otherwise the name is looked up in the whole list.
    if (!StreamingRunning() || !SFileGetArchiveHandle(archiveName))
        return 1;
    return GetFileLocality(name);
}

// Compares the file's size with the size in the header. A shorter file is incomplete and an equal
// one complete; a longer one needs a reason for its extra bytes.
bool IsArchiveComplete(HSARCHIVE archive)
{
    ArchivePtr ptr(archive);
    RealArchive real(ptr.Get());
    if (!real.real || !real.real->file)
        return false;
    int64_t const fileSize = real.real->file->GetFileSize();
    auto const archiveSize = static_cast<int64_t>(real.real->header.archiveSize64);
    if (fileSize == archiveSize)
        return true;
    if (fileSize < archiveSize)
        return false;
    if (real.real->openFlags & 0x10)
        return true;
    auto const start = static_cast<long long>(real.real->archiveStart);
    F::StreamRecord* holding = real.real->file->GetFileHandle();
    // Passes the range behind the archive to the streaming layer: start 512, archive size 1000 and
    // file size 1100 give 1512 to 1612. Without that function the extra bytes make the archive
    // incomplete.
    return holding && S().fileIsCompletePartialFile &&
           S().fileIsCompletePartialFile(holding, start + archiveSize, start + fileSize);
}

bool SFileMakeFileLocal(HSARCHIVE archive, unsigned int block, long long offset, long long length, bool blocking)
{
    BlockRange range;
    // No range means nothing to fetch, which counts as success.
    if (!BlockRangeOf(archive, block, range))
        return true;
    long long const size = std::min(length, range.size);
    long long const position = range.position + offset;
    if (blocking)
        return S().makeLocalBlocking && S().makeLocalBlocking(range.holding, position, size, nullptr, nullptr);
    return S().makeLocal && S().makeLocal(range.holding, position, size, nullptr, nullptr);
}

bool SFileMakeFileLocal(HSFILERecord* file, bool blocking, Corvenal::Streaming::MakeLocalParams* params, void* arg)
{
    KlvHandleRecord* rec = file ? file->Get() : nullptr;
    if (!rec)
        return false;
    FileDetails details;
    details.archive = file->GetLogicalArchive();
    details.osFile = rec->ownerArchive ? HoldingFile(rec->ownerArchive) : rec->osFile;
    details.entry = rec->entry;
    // An empty file, or one without a holding file, needs no request and counts as local already.
    if (!details.osFile || rec->entry.storedSize == 0)
        return true;
    return DoMakeLocal(blocking, details, file->GetFileName(), params, arg);
}

bool SFileMakeFileLocal(char const* name, bool blocking, Corvenal::Streaming::MakeLocalParams* params, void* arg)
{
    FileDetails details;
    return GetFileDetails(nullptr, name, details) && DoMakeLocal(blocking, details, name, params, arg);
}

bool SFileMakeFileLocal(char const* archiveName, char const* name, bool blocking,
                        Corvenal::Streaming::MakeLocalParams* params, void* arg)
{
    HSARCHIVE const archive = SFileGetArchiveHandle(archiveName);
    FileDetails details;
    // The handle is tested first because GetFileDetails takes a null archive as "search them all",
    // which would find the name in some other archive.
    return archive && GetFileDetails(archive, name, details) && DoMakeLocal(blocking, details, name, params, arg);
}

// Addresses the range by the archive's path rather than by an open file. A null archive searches
// the whole list.
bool SFileMakeFileRemote(HSARCHIVE archive, char const* name)
{
    FileDetails details;
    if (!GetFileDetails(archive, name, details))
        return false;
    ArchivePtr ptr(details.archive);
    RealArchive real(ptr.Get());
    return real.real && S().makeRemoteByPath &&
           S().makeRemoteByPath(real.real->name, HoldingPosition(real.real, details.entry),
                                StreamedSize(real.real, details.entry.storedSize));
}

bool SFileMakeFileRemote(char const* name)
{
    return SFileMakeFileRemote(nullptr, name);
}

bool SFileRegisterLocalPart(char const* path)
{
    return S().registerLocalPart && S().registerLocalPart(path);
}

bool SFileIsStreamingPart(char const* path)
{
    F::StreamRecord* file = nullptr;
    // k_modeNoCreate keeps a mere question from creating the file.
    if (!path || !F::Open(path, F::k_modeRead | F::k_modeNoCreate, file) || !file)
        return false;
    bool const ok = S().hasPartialFileHeader && S().hasPartialFileHeader(file);
    F::Close(file);
    return ok;
}

// Adds to both counters instead of setting them, so a caller can sum over many files and must zero
// them first. A file whose archive is not streamed counts as fully local.
bool SFileGetIsLocalAmount(ARCHIVEREC* rec, BLOCKENTRY& entry, long long& local, long long& total)
{
    RealArchive real(rec);
    if (!real.real)
        return false;
    long long const size = StreamedSize(real.real, entry.storedSize);
    total += size;
    if (HoldingIsStreamed(HoldingFile(real.real)) && S().getIsLocalAmountByPath)
        local += S().getIsLocalAmountByPath(real.real->name, HoldingPosition(real.real, entry), size);
    else
        local += size;
    return true;
}

bool SFileGetIsLocalAmount(HSFILERecord* file, long long& local, long long& total)
{
    KlvHandleRecord* rec = file ? file->Get() : nullptr;
    if (!rec || !rec->ownerArchive)
        return false;
    // A copy, since the overload for a record takes its entry by non-const reference.
    BLOCKENTRY entry = rec->entry;
    return SFileGetIsLocalAmount(rec->ownerArchive, entry, local, total);
}

bool SFileGetIsLocalAmount(char const* name, long long& local, long long& total)
{
    FileDetails details;
    if (!GetFileDetails(nullptr, name, details))
        return false;
    ArchivePtr ptr(details.archive);
    return SFileGetIsLocalAmount(ptr.Get(), details.entry, local, total);
}

bool SFileGetTotalIsLocalAmount(long long& local, long long& total)
{
    if (!S().getTotalIsLocalAmount)
        return false;
    S().getTotalIsLocalAmount(local, total);
    return true;
}

long long GetStreamedFileSize(long long storedSize, HSARCHIVE archive)
{
    ArchivePtr ptr(archive);
    return StreamedSize(ptr.Get(), static_cast<uint64_t>(storedSize));
}

// Returns 0 for an unknown archive, the same value as for an empty file.
long long SFileGetStreamedFileSize(HSARCHIVE archive, unsigned int block)
{
    ArchivePtr ptr(archive);
    RealArchive real(ptr.Get());
    if (!real.real)
        return 0;
    return StreamedSize(real.real, real.real->GetBlockEntry(block).storedSize);
}
