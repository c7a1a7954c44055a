// Repair on demand: the error handlers, the streamed re-fetch, the cache
// delete and reload, the repair log and the report callbacks.
#include "Corvenal/Kalvo/Repair.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "Corvenal/Kalvo/DeleteCopy.h"
#include "Corvenal/Kalvo/Delta.h"
#include "Corvenal/Kalvo/FileInterface.h"
#include "Corvenal/Kalvo/Globals.h"
#include "Corvenal/Kalvo/Locality.h"
#include "Corvenal/Kalvo/Lookup.h"
#include "Corvenal/Kalvo/OpenArchive.h"
#include "Corvenal/Log.h"
#include "Corvenal/Memory.h"
#include "Md5.h"

using namespace Corvenal::Kalvo;
using Corvenal::Util::Digest;

namespace Corvenal::Repair {

namespace {
std::atomic<StartCallback> s_start{nullptr};
std::atomic<FailCallback> s_fail{nullptr};
// A null pointer switches that kind of report off.
std::atomic<SuccessCallback> s_success{nullptr};
} // namespace

void SetRepairReportCallbacks(StartCallback start, FailCallback fail, SuccessCallback success)
{
    s_start = start;
    s_fail = fail;
    s_success = success;
}

void LogRepair(char const* format, ...)
{
    va_list args;
    va_start(args, format);
    Corvenal::Log::VPrintf(0, k_repairLog, format, args);
    va_end(args);
}

void LogDetectedError(char const* key, long long offset, unsigned length)
{
    // The pointer is loaded once, so the test and the call use the same function even if another
    // thread sets new callbacks in between.
    if (auto fn = s_start.load())
        fn(key, offset, length);
}

void LogFail(char const* key, long long offset, unsigned length, char const* reason)
{
    if (auto fn = s_fail.load())
        fn(key, offset, length, reason);
}

void LogSuccess(char const* key, long long offset, unsigned length)
{
    if (auto fn = s_success.load())
        fn(key, offset, length);
}

} // namespace Corvenal::Repair

namespace {

using namespace Corvenal::Repair;

// Formats the text and reports it with k_errorFileInvalid. Text beyond 1399 characters is cut.
template <typename... Args>
void Report(char const* format, Args... args)
{
    char text[1400];
    std::snprintf(text, sizeof text, format, args...);
    ReportError(k_errorFileInvalid, text);
}

// Gives an empty text instead of null, so the result can be passed to %s even without a record.
char const* NameOf(KlvHandleRecord const* rec)
{
    return rec && rec->name ? rec->name : "";
}

char const* ArchiveNameOf(KlvHandleRecord const* rec)
{
    return rec && rec->ownerArchive ? rec->ownerArchive->name : "";
}

// Builds the text that identifies a file in the repair reports. The format needs exactly two %s,
// first the archive and then the file: "S-A-%s;F-%s;" with base and a.txt gives
// "S-A-base;F-a.txt;".
struct Key {
    Key(char const* format, KlvHandleRecord const* rec) { Set(format, ArchiveNameOf(rec), NameOf(rec)); }
    Key(char const* format, char const* archive, char const* file) { Set(format, archive, file); }
    void Set(char const* format, char const* archive, char const* file)
    {
        std::snprintf(text, sizeof text, format, archive, file);
    }
    char text[2200];
};

bool OwnerIsStreamed(KlvHandleRecord* rec)
{
    if (!rec)
        return false;
    // The record's own stream decides if there is one. Otherwise the file that holds the owning
    // archive does.
    if (rec->osFile)
        return IsStreamedContainer(rec->osFile);
    return rec->ownerArchive && IsStreamedContainer(HoldingFile(rec->ownerArchive));
}

// The chunk size of the archive that really holds the bytes.
int ChunkSizeOf(ARCHIVEREC* rec)
{
    RealArchive real(rec);
    // The result 0 means that there are no MD5 chunks, and RepairFile then marks no digest list.
    return real.real ? real.real->options.md5ChunkSize : 0;
}

// Succeeds only if the full length arrived. The count is passed in as the request and comes back
// as the amount read.
bool ReadHolding(Corvenal::File::StreamRecord* file, void* buffer, int64_t position, uint32_t length)
{
    int count = static_cast<int>(length);
    return file && Corvenal::File::Read(file, buffer, position, &count, 0) && count == static_cast<int>(length);
}

void LogNotStreamed()
{
    LogRepair("Could not repair because the storage file is not streamed.\n");
}

} // namespace

namespace Corvenal::Kalvo {

// ---- handlers ------------------------------------------------------------------

bool KlvStandaloneRepairErrorHandler::HandleDecompressSectorError(uint32_t sector)
{
    // Nothing is repaired here. The sector is noted for GetBadSectorList, and one that is reported
    // twice is listed twice.
    m_badSectors.push_back(sector);
    return true;
}

bool KlvStandaloneRepairErrorHandler::GetBadSectorList(std::vector<uint32_t>& out)
{
    out = m_badSectors;
    return true;
}

bool KlvRepairOnDemandErrorHandler::HandleInitSectorTableError(KlvHandleRecord* rec, void* buffer, int64_t offset,
                                                               uint32_t length)
{
    LogRepair("Detected KLV sector table error: offset = %lld, length = %d\n", static_cast<long long>(offset),
              static_cast<int>(length));
    // For a container that is not streamed there is nowhere to fetch the bytes from, so the error
    // is handed back and no file is deleted.
    if (OwnerIsStreamed(rec))
        return RepairFile(rec, buffer, offset, length);
    LogNotStreamed();
    return false;
}

bool KlvRepairOnDemandErrorHandler::HandleNonStreamableFileError(KlvHandleRecord* rec, void* buffer, int64_t offset,
                                                                 uint32_t length)
{
    // A streamed container fails at once: its bytes are fetched again by the
    // caller's repair of the handle, never by deleting the file.
    if (OwnerIsStreamed(rec))
        return false;
    // The file is deleted and the range is taken from the next copy.
    return RepairCacheFile(rec, buffer, offset, length);
}

bool KlvRepairOnDemandErrorHandler::HandleMD5BlockError(KlvHandleRecord* rec, unsigned char* buffer, int64_t dataLength,
                                                        uint32_t chunkIndex, int chunkSize, uint32_t chunkLength,
                                                        uint8_t* listEntry)
{
    LogRepair("Detected corruption for MD5 block #%d, amount = %d\n", static_cast<int>(chunkIndex),
              static_cast<int>(chunkLength));
    // The widening comes before the multiplication. Chunk 300000 of 16384 bytes lies at
    // 4915200000, which would wrap in 32 bits.
    long long const offset = static_cast<long long>(chunkIndex) * chunkSize;
    LogDetectedError("MD5block_corrupted", offset, chunkLength);
    if (rec && rec->ownerArchive && rec->name && *rec->name) {
        LogRepair("Corruption in archive = %s, file = %s\n", ArchiveNameOf(rec), NameOf(rec));
        LogDetectedError("MD5block_corrupted", offset, chunkLength);
    }
    // The bytes can be fetched again only from a streamed container and through the record's own
    // read function, so all of these are needed.
    if (!rec || !OwnerIsStreamed(rec) || !rec->ioHandler || !rec->readFunction)
        return false;
    Key const key("M-A-%s;F-%s;", rec);
    // The range must be marked as remote before it is read, or the read would return the same
    // damaged local bytes.
    if (!MarkOffsetRemote(rec, offset, chunkLength)) {
        LogRepair("MarkOffsetRemote failed to mark the data as remote (block #%d, amount = %d)\n",
                  static_cast<int>(chunkIndex), static_cast<int>(chunkLength));
        LogFail(key.text, offset, chunkLength, "make_remote_error");
        Report("%s - MarkOffsetRemote error (block #%d, amount = %d)", "HandleMD5BlockError",
               static_cast<int>(chunkIndex), static_cast<int>(chunkLength));
        return false;
    }
    int amount = static_cast<int>(chunkLength);
    if (!rec->readFunction(rec->ioHandler, buffer, offset, &amount) || amount != static_cast<int>(chunkLength)) {
        LogRepair("Failed to re-read data (offset = %lld, length = %u)\n", offset, chunkLength);
        LogFail(key.text, offset, chunkLength, "read_data_error");
        Report("%s - Failed to re-read data (offset = %lld, length = %u)", "HandleMD5BlockError", offset, chunkLength);
        return false;
    }
    LogRepair("Succeeded to re-read data (offset = %lld, length = %u)\n", offset, chunkLength);
    LogSuccess(key.text, offset, chunkLength);

    // The digests follow the data, 16 bytes for each chunk, so the one for chunk 3 lies at
    // dataLength + 48. It is fetched again as well, because the mismatch may come from a damaged
    // digest. True means that both reads were complete; the comparison is left to the caller.
    long long const digestAt = dataLength + 16ll * chunkIndex;
    if (!MarkOffsetRemote(rec, digestAt, 16)) {
        LogRepair("MarkOffsetRemote failed to mark the MD5 as remote (block #%d, amount = %d)\n",
                  static_cast<int>(chunkIndex), static_cast<int>(chunkLength));
        LogFail(key.text, digestAt, 16, "make_remote_error");
        Report("%s - Failed to mark the MD5 as remote (block #%d, amount = %d)", "HandleMD5BlockError",
               static_cast<int>(chunkIndex), static_cast<int>(chunkLength));
        return false;
    }
    // The read above wrote its count into this variable, so it is set again for the digest.
    amount = 16;
    if (!rec->readFunction(rec->ioHandler, listEntry, digestAt, &amount) || amount != 16) {
        LogRepair("Failed to re-read MD5 (offset = %lld, length = %ud)\n", digestAt, 16u);
        LogFail(key.text, digestAt, 16, "read_md5_error");
        Report("%s - Failed to re-read data (offset = %lld, length = %u)", "HandleMD5BlockError", digestAt, 16u);
        return false;
    }
    LogRepair("Succeeded to re-read MD5 (offset = %lld, length = %u)\n", digestAt, 16u);
    LogSuccess("MD5block_repaired", digestAt, 16);
    return true;
}

bool KlvRepairOnDemandErrorHandler::HandleLoadAndVerify(HSFILERecord* container, void* buffer, int64_t offset,
                                                        uint32_t length, Digest<16> const& expected)
{
    LogRepair("Detected Kalvo B/H table error: offset = %lld, length = %d\n", static_cast<long long>(offset),
              static_cast<int>(length));
    Corvenal::File::StreamRecord* file = container ? container->GetFileHandle() : nullptr;
    if (!IsStreamedContainer(file)) {
        LogNotStreamed();
        return false;
    }
    // The result is not used, because the digest comparison below decides. The range is marked
    // once, and the three attempts only read it again.
    RepairChunk(container, offset, length);
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (ReadHolding(file, buffer, offset, length)) {
            Digest<16> computed;
            System_Kalvo::Md5(buffer, length, computed.m_data);
            if (computed == expected) {
                LogRepair("Successfully re-read and verify the bad section: offset = %lld, length = %d\n",
                          static_cast<long long>(offset), static_cast<int>(length));
                return true;
            }
            // An MD5 has 32 hexadecimal digits, and the last byte is for the null.
            char want[33], got[33];
            expected.ToAscii(want, sizeof want);
            computed.ToAscii(got, sizeof got);
            Report("%s - fail md5 verification %s %s", "HandleLoadAndVerify", want, got);
        }
        LogRepair("Failed to re-read and verify the bad section: offset = %lld, length = %d\n",
                  static_cast<long long>(offset), static_cast<int>(length));
    }
    return false;
}

bool KlvRepairOnDemandErrorHandler::HandleKLVHeaderV3Error(HSFILERecord* container, void* buffer, int64_t offset,
                                                           uint32_t length)
{
    LogRepair("Detected Kalvo v3 header error: offset = %lld, length = %d\n", static_cast<long long>(offset),
              static_cast<int>(length));
    // The check below reads the digest at 0xC0, which is 192, and its 16 bytes end at 208. A
    // shorter buffer would be overrun.
    if (length < 208)
        return false;
    Corvenal::File::StreamRecord* file = container ? container->GetFileHandle() : nullptr;
    if (!IsStreamedContainer(file)) {
        LogNotStreamed();
        return false;
    }
    RepairChunk(container, offset, length);
    auto* bytes = static_cast<uint8_t*>(buffer);
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!ReadHolding(file, buffer, offset, length))
            continue;
        // The fields are copied out because the buffer may not be aligned for them.
        uint32_t headerSize;
        uint16_t version;
        std::memcpy(&headerSize, bytes + 4, 4);
        std::memcpy(&version, bytes + 12, 2);
        // An older or shorter header has no digest to check, so this counts as a failed attempt
        // and the header is read again.
        if (version < 2 || headerSize < 208)
            continue;
        uint8_t digest[16];
        // The digest covers the 192 bytes in front of it and not itself.
        System_Kalvo::Md5(bytes, 192, digest);
        if (std::memcmp(digest, bytes + 0xC0, 16) == 0) {
            LogRepair("Successfully re-read and verify the bad klv header: offset = %lld, length = %d\n",
                      static_cast<long long>(offset), static_cast<int>(length));
            return true;
        }
        Report("%s - Failed to re-read and verify the bad klv header: offset = %lld, length = %d",
               "HandleKLVHeaderV3Error", static_cast<long long>(offset), static_cast<int>(length));
        LogRepair("Failed to re-read and verify the bad klv header: offset = %lld, length = %d\n",
                  static_cast<long long>(offset), static_cast<int>(length));
    }
    return false;
}

// ---- repair routines ---------------------------------------------------------------

bool RepairFile(KlvHandleRecord* rec, void* buffer, int64_t offset, uint32_t length)
{
    long long const off = offset;
    int const len = static_cast<int>(length);
    LogRepair("Detected corruption of %s in section: offset = %lld, length = %d\n", NameOf(rec), off, len);
    LogDetectedError("Section_corrupted", off, length);
    uint64_t start = 0;
    // start receives the offset to add to positions inside the archive, so that the marked range
    // is right for the file that really holds it.
    Corvenal::File::StreamRecord* holding = rec && rec->ownerArchive ? HoldingFile(rec->ownerArchive, &start) : nullptr;
    auto const& streaming = GetStreamingInterface();
    bool marked = false;
    if (holding && streaming.makeRemote) {
        long long const stored = static_cast<long long>(start + rec->entry.position);
        // The digest list begins behind the bytes that are stored. Where no stored size is given,
        // the full file size takes its place.
        uint64_t const covered = rec->entry.storedSize ? rec->entry.storedSize : rec->entry.fileSize;
        int const chunk = ChunkSizeOf(rec->ownerArchive);
        // One digest for each chunk that has been begun: 100000 bytes in chunks of 16384 make 7
        // chunks, so the list has 112 bytes.
        long long const listSize = chunk > 0 ? 16ll * static_cast<long long>((covered + chunk - 1) / chunk) : 0;
        // Data and digest list must both be marked. New data beside an old damaged list would fail
        // its check again.
        marked = streaming.makeRemote(holding, stored + off, length) &&
                 (listSize == 0 || streaming.makeRemote(holding, stored + static_cast<long long>(covered), listSize));
    }
    if (!marked) {
        LogRepair("Failed to make remote the section: offset = %lld, length = %d\n", off, len);
        Report("%s - Failed to make remote the section: offset = %lld, length = %d", "RepairFile", off, len);
        // Without a streamed source the remaining way is to drop this copy and take the range from
        // the next one.
        return RepairCacheFile(rec, buffer, offset, length);
    }
    LogRepair("Successfully made remote the section: offset = %lld, length = %d\n", off, len);
    Key const key("S-A-%s;F-%s;", rec);
    IOHandler* handler = rec->ioHandler;
    for (int attempt = 0; attempt < 3; ++attempt) {
        uint32_t got = 0;
        // The offset counts from the start of the file's data, and baseOffset moves it to the
        // place in the container. A record without a handler fails all three attempts.
        if (handler && handler->container.Read(buffer, handler->baseOffset + offset, length, &got) && got == length) {
            LogRepair("Successfully re-read the bad section: offset = %lld, length = %d\n", off, len);
            LogSuccess(key.text, off, length);
            return true;
        }
        Report("%s - Failed to re-read the bad section: offset = %lld, length = %d", "RepairFile", off, len);
        LogRepair("Failed to re-read the bad section: offset = %lld, length = %d\n", off, len);
    }
    LogFail(key.text, off, length, "read_error");
    return false;
}

bool RepairCacheFile(KlvHandleRecord* rec, void* buffer, int64_t offset, uint32_t length)
{
    if (!rec)
        return false;
    char const* name = NameOf(rec);
    // The logical archive is preferred for the delete; the owning archive stands in when it is not
    // set.
    HSARCHIVE const archive = rec->logicalArchive ? rec->logicalArchive : ArchiveHandle(rec->ownerArchive);
    Key const key("A-%s;F-%s;", rec);
    bool const deleted = SFileDeleteFile(archive, name, 0) != 0;
    size_t const n = std::strlen(name);
    // The length test keeps the pointer to the last four characters inside the name. A WAV file is
    // not loaded again, so the result is false even when the delete succeeded, and the buffer is
    // left untouched.
    if (n > 3 && strcasecmp(name + n - 4, ".wav") == 0) {
        if (deleted)
            LogRepair("Deleted and skipped reloading cached WAV file %s\n", name);
        else
            Report("%s -  Failed to delete %s", "RepairCacheFile", name);
        return false;
    }
    if (!deleted) {
        LogRepair("Failed to delete %s\n", name);
        LogFail(key.text, offset, length, "delete_file_error");
        Report("%s -  Error in deleting %s", "RepairCacheFile", name);
        return false;
    }
    LogRepair("Successfully deleted %s\n", name);
    // The next copy is loaded whole into memory of its own; the caller's
    // buffer only ever receives the range its read asked for.
    void* data = nullptr;
    unsigned size = 0;
    // The next copy may be shorter than the damaged one, so the range is checked against its size:
    // offset 4096 with length 512 needs at least 4608 bytes. A negative offset is refused before
    // the cast, which would turn it into a huge number.
    bool ok = SFileLoadFile(nullptr, name, &data, &size, 0, 0) && offset >= 0 &&
              static_cast<uint64_t>(offset) + length <= size;
    if (ok && length)
        std::memcpy(buffer, static_cast<char const*>(data) + offset, length);
    // This also runs when the range check failed, since a copy may have been loaded by then.
    SFileUnloadFile(data);
    if (!ok) {
        LogRepair("Failed to reload %s\n", name);
        LogFail(key.text, offset, length, "open_file_error");
        Report("%s -  Failed to reload %s ", "RepairCacheFile", name);
        return false;
    }
    LogRepair("Successfully reloaded %s\n", name);
    LogSuccess(key.text, offset, length);
    return true;
}

// Marks the range as remote and reads nothing, so true means that the next read will fetch the
// bytes, not that they are correct. The callers read and check them afterwards. The offset is a
// position in the whole file.
bool RepairChunk(HSFILERecord* container, int64_t offset, uint32_t length, char const* archiveName)
{
    long long const off = offset;
    int const len = static_cast<int>(length);
    LogRepair("Detected bad section: offset = %lld, length = %d\n", off, len);
    LogDetectedError("Section_corrupted", off, length);
    auto const& streaming = GetStreamingInterface();
    Corvenal::File::StreamRecord* file = container ? container->GetFileHandle() : nullptr;
    Key const key("S-A-%s;F-%s;", archiveName ? archiveName : "", container ? container->GetFileName() : "");
    if (file && streaming.makeRemote && streaming.makeRemote(file, off, length)) {
        LogRepair("Repaired bad section: offset = %lld, length = %d\n", off, len);
        LogSuccess(key.text, off, length);
        return true;
    }
    LogRepair("Failed to repair bad section: offset = %lld, length = %d\n", off, len);
    LogFail(key.text, off, length, "make_remote_error");
    Report("%s - Failed to repair bad section: offset = %lld, length = %d", "RepairChunk", off, len);
    return false;
}

} // namespace Corvenal::Kalvo

// ---- the handle's repair ---------------------------------------------------------------

bool HSFILERecord::Repair()
{
    if (!m_rec || System_KLVGlobals::GetKalvoGlobals().repairOff)
        return false;
    // The milder way comes first: if the local data can be purged, this handle stays on its file.
    // Only when that fails is the cached file dropped and another copy looked up.
    if (!PurgeLocalFile(this)) {
        if (!PurgeCacheFile(this))
            return false;
        // The next copy, from archives of lower priority than the one that
        // held the dropped file.
        HSARCHIVE const logical = GetLogicalArchive();
        // Name, digest and logical archive are taken from the old record while this handle still
        // refers to it. Asking for the same digest makes sure that the other copy has the same
        // content.
        HSFILERecord* next = nullptr;
        if (!SFileOpenFileEx(logical, GetFileName(), GetMD5(), k_findAfterGiven, &next) || !next)
            return false;
        *this = *next;
        // The assignment comes before this close, so that the handle already refers to the new
        // record when the temporary one goes away.
        SFileCloseFile(next);
    }
    // After a switch to another copy this marks the new record and not the old one.
    m_rec->repaired = 1;
    return true;
}

namespace System_Kalvo {
bool KalvoHandleError(ErrorKind, Corvenal::Kalvo::KlvHandleRecord*, void*, int64_t, int)
{
    return false;
}
} // namespace System_Kalvo

void SFileDisableRepairOnDemand(bool disable)
{
    // The flag is checked by RepairAllowed when an archive is opened and by HSFILERecord::Repair,
    // so a change takes effect at their next call.
    Corvenal::Lock::ScopedMutex lock(System_KLVGlobals::GetKalvoGlobalsLock());
    System_KLVGlobals::GetKalvoGlobals().repairOff = disable;
}

namespace {

// The archive opener asks for damaged header and table bytes again; it reads
// and checks them itself afterwards.
bool RepairOpenRange(HSFILERecord& file, char const* name, uint64_t position, uint64_t size)
{
    if (!IsStreamedContainer(file.GetFileHandle())) {
        // Without streaming, a damaged file on disk is an ordinary case and gets no line in the
        // repair log.
        if (StreamingRunning())
            LogNotStreamed();
        return false;
    }
    // RepairChunk takes a 32-bit length. A larger size is refused, because the cast would cut
    // 0x100000010 down to 16 bytes and report success for the rest.
    return size <= 0xFFFFFFFFu && RepairChunk(&file, static_cast<int64_t>(position), static_cast<uint32_t>(size), name);
}

// The initializer runs during static initialization and connects the repair code to the openers.
// Until then the makers and hooks set here have no repair behind them, and RepairAllowed answers
// false.
[[maybe_unused]] bool const g_installed = [] {
    auto& makers = GetErrorHandlerMakers();
    makers.standaloneRepair = []() -> KlvErrorHandler* { return new KlvStandaloneRepairErrorHandler(); };
    makers.repairOnDemand = []() -> KlvErrorHandler* { return new KlvRepairOnDemandErrorHandler(); };
    GetArchiveOpenHooks().repairRange = RepairOpenRange;
    GetDeltaHooks().repair = [](HSFILERecord& file) { return file.Repair(); };
    return true;
}();

} // namespace
