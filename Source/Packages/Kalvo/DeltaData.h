// Internal to the delta layer: the per-handle delta record, shared by the
// files that read, apply and write deltas and answer patch-chain queries.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "Corvenal/Kalvo/Delta.h"
#include "Corvenal/Kalvo/FileInterface.h"
#include "Corvenal/Kalvo/Globals.h"
#include "Corvenal/Kalvo/Layers.h"
#include "Corvenal/Kalvo/Lookup.h"
#include "Corvenal/Kalvo/Write.h"
#include "Corvenal/Util/Patch.h"

namespace System_Kalvo {

using namespace Corvenal::Kalvo;
using Corvenal::Util::Digest;

namespace DeltaDetail {

inline uint32_t Get32(unsigned char const* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

template <typename... Args>
void Report(int code, char const* format, Args... args)
{
    char text[256];
    std::snprintf(text, sizeof text, format, args...);
    ReportError(code, text);
}

inline bool IsZero(Digest<16> const& d)
{
    return d == Digest<16>{};
}

// A patched file, a base and a patch are each below 4 GiB.
inline constexpr uint64_t k_resultLimit = uint64_t(1) << 32;

} // namespace DeltaDetail

class DeltaData {
public:
    DeltaData(KlvHandleRecord* rec, KlvDeltaMetadata const* info)
        : deltaSize(info ? info->deltaSize : 0),
          resultSize(rec->entry.fileSize),
          record(rec),
          infoPosition(info ? static_cast<int64_t>(rec->entry.position) : -1),
          patchMd5(info ? info->md5 : Digest<16>{})
    {
        writtenMd5.Prepare();
    }
    ~DeltaData()
    {
        if (source)
            SFileCloseFile(source);
    }
    DeltaData(DeltaData const&) = delete;
    DeltaData& operator=(DeltaData const&) = delete;

    static DeltaData* Of(KlvHandleRecord* rec) { return rec ? static_cast<DeltaData*>(rec->deltaData) : nullptr; }

    bool Raw() const { return record->ownerArchive && (record->ownerArchive->openFlags & k_openDeltaMetadata); }

    bool NeedToReallocSectorTable(uint32_t sectorSize) const
    {
        if (deltaSize <= resultSize || sectorSize == 0)
            return false;
        uint64_t const words = (uint64_t(deltaSize) - 1) / sectorSize + 1 + 2;
        return words > record->sectorTableWords;
    }

    // The layers below read the patch data instead of the patch info.
    bool AdjustHandleBlockEntry();

    bool ReadInit(bool withSources);

    bool InitMd5s();

    // The same name with the source digest in an archive of lower priority.
    bool OpenSrcFile();

    // Gives every delta down the source chain its delta layer.
    bool InitSrcFile();

    // This delta, then each delta down the source chain, newest first.
    void AddPatchesToApply(std::vector<DeltaData*>& list);

    bool VerifyMd5(unsigned char const* data, uint64_t size, int kind) const;

    // The whole base file, checked against the source digest; one repair.
    bool ReadSource(std::vector<unsigned char>& out);

    // Reads this level's patch (one repair), checked against its digest.
    bool LoadPatch(std::vector<unsigned char>& patch);

    // Applies this level's patch to `source`; the output must match the
    // result digest.
    bool PatchLevel(unsigned char* output, std::vector<unsigned char> const& patch, unsigned char const* source,
                    uint64_t sourceSize, uint32_t sourceCrc);

    // The chain from the oldest delta upward, with its base and every level's
    // patch read and checked, before any result buffer is made.
    struct Chain {
        std::vector<DeltaData*> levels;
        std::vector<unsigned char> base;
        std::vector<std::vector<unsigned char>> patches; // by level
    };

    bool PrepareChain(Chain& chain);

    // Applies a prepared chain from the oldest level up; the newest level into
    // `output`. Intermediate buffers are never filled ahead.
    bool ApplyChain(Chain& chain, unsigned char* output);

    bool PatchIntoBuffer(unsigned char* output);

    bool PatchIntoAppliedBuffer();

    bool ReadFromBuffer(void* buffer, int64_t position, int32_t& amount) const;

    bool Read(KlvParams* p);

    // The first write of a new delta carries the "PTCH" and "MD5_" chunks.
    bool ProcessPatchHeader(unsigned char const* bytes, int32_t size);

    // Reserves room for the patch info and the patch behind it.
    bool WriteInit(uint32_t patchSize);

    // At close: a delta written in full gets its patch info and its entry.
    void Release();

    uint32_t deltaSize;
    uint64_t resultSize;
    bool writtenOk = false;
    std::unique_ptr<unsigned char[]> applied;
    uint32_t appliedSize = 0;
    KlvHandleRecord* record;
    HSFILERecord* source = nullptr;
    int64_t infoPosition;
    uint32_t sizeBefore = 0;
    uint32_t sizeAfter = 0;
    Digest<16> sourceMd5{};
    Digest<16> resultMd5{};
    Digest<16> patchMd5;
    bool headerDone = false;
    Corvenal::Util::MD5 writtenMd5; // over the patch data written in order
    uint64_t writtenEnd = 0;
    bool writtenInOrder = true;
    uint64_t reserved = 0;
    // Each kind of bytes is repaired once in a handle's life, so that a
    // caller's retry does not repair again.
    bool sourceRepaired = false;
    bool patchRepaired = false;
};

} // namespace System_Kalvo
