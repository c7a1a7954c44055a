// Repair on demand: stored bytes that fail a check are fetched again through
// the streaming layer, or a damaged file of a writable cache archive is
// dropped so that the lookup finds another copy. Every step goes to the
// repair log "Logs/repair-on-demand.log" (log class 0) and to the report
// callbacks.
#pragma once

#include <cstdint>
#include <vector>

#include "Corvenal/Kalvo/FileHandle.h"
#include "Corvenal/Util/Digest.h"

namespace Corvenal::Repair {

using StartCallback = void (*)(char const* key, long long offset, unsigned length);
using FailCallback = void (*)(char const* key, long long offset, unsigned length, char const* reason);
using SuccessCallback = void (*)(char const* key, long long offset, unsigned length);

void SetRepairReportCallbacks(StartCallback start, FailCallback fail, SuccessCallback success);

// Writes to the repair log; outside texts go in as arguments.
void LogRepair(char const* format, ...) __attribute__((format(printf, 1, 2)));
void LogDetectedError(char const* key, long long offset, unsigned length);
void LogFail(char const* key, long long offset, unsigned length, char const* reason);
void LogSuccess(char const* key, long long offset, unsigned length);

constexpr char const* k_repairLog = "Logs/repair-on-demand.log";

} // namespace Corvenal::Repair

namespace Corvenal::Kalvo {

// Collects the sectors that do not decode and lets the read go on (open flag 0x800).
class KlvStandaloneRepairErrorHandler : public KlvErrorHandler {
public:
    bool HandleDecompressSectorError(uint32_t sector) override;
    bool GetBadSectorList(std::vector<uint32_t>& out) override;

private:
    std::vector<uint32_t> m_badSectors;
};

// Handles of archives that keep MD5 chunks, while repair on demand is on.
class KlvRepairOnDemandErrorHandler : public KlvErrorHandler {
public:
    bool HandleInitSectorTableError(KlvHandleRecord* rec, void* buffer, int64_t offset, uint32_t length) override;
    bool HandleMD5BlockError(KlvHandleRecord* rec, unsigned char* buffer, int64_t dataLength, uint32_t chunkIndex,
                             int chunkSize, uint32_t chunkLength, uint8_t* listEntry) override;
    bool HandleNonStreamableFileError(KlvHandleRecord* rec, void* buffer, int64_t offset, uint32_t length) override;

    // For the archive opener: `offset` is a position in the holding file.
    static bool HandleLoadAndVerify(HSFILERecord* container, void* buffer, int64_t offset, uint32_t length,
                                    Corvenal::Util::Digest<16> const& expected);
    static bool HandleKLVHeaderV3Error(HSFILERecord* container, void* buffer, int64_t offset, uint32_t length);
};

// `offset` counts from the file's stored position.
bool RepairFile(KlvHandleRecord* rec, void* buffer, int64_t offset, uint32_t length);
// Drops the file from its archive and loads the next copy; only the failed
// request's range is copied into `buffer`.
bool RepairCacheFile(KlvHandleRecord* rec, void* buffer, int64_t offset, uint32_t length);
// `offset` is a position in the holding file of `container`.
bool RepairChunk(HSFILERecord* container, int64_t offset, uint32_t length, char const* archiveName = "");

} // namespace Corvenal::Kalvo

namespace System_Kalvo {
enum class ErrorKind { InitSectorTable, ReadChecksum, DecompressSector, ReadFile, WriteFile, MD5Block, NonStreamable };
bool KalvoHandleError(ErrorKind kind, Corvenal::Kalvo::KlvHandleRecord* rec, void* buffer, int64_t offset,
                      int length);
} // namespace System_Kalvo

void SFileDisableRepairOnDemand(bool disable);
