// Delta files: a file stored as a binary patch over the same-named file of a
// lower-priority archive. The metadata layer recognises a delta at its first
// read and rebuilds the handle's stack with the delta layer, which finds the
// base by its MD5, applies the chain of patches whole in memory and serves
// reads from the result.
#pragma once

#include <cstdint>

#include "Corvenal/File.h"
#include "Corvenal/Kalvo/ArchiveRec.h"
#include "Corvenal/Kalvo/FileHandle.h"
#include "Corvenal/Kalvo/KalvoDigest.h"
#include "Corvenal/Kalvo/Tables.h"

namespace Corvenal::Kalvo {

constexpr uint32_t k_blockPatchKinds = 0x00F00000u; // any of them: the file starts with a patch info
constexpr uint32_t k_blockDeltaFile = 0x00100000u;
// On a file's open: read the patch info at open. On an archive's open: expose
// the patch data of deltas instead of the patched files.
constexpr uint32_t k_openDeltaMetadata = 0x2000;
constexpr uint32_t k_deltaInfoSize = 28;
constexpr uint32_t k_deltaInfoFlags = 0x80000000u;
constexpr uint32_t k_deltaReadLimit = 256; // what the metadata read asks for

// The patch info at the start of a delta's stored bytes (little-endian):
// header size 28, flags 0x80000000, the plain size of the patch data that
// follows at stored offset 28, and the patch data's MD5.
struct KlvDeltaMetadata {
    uint32_t headerSize = k_deltaInfoSize;
    uint32_t flags = k_deltaInfoFlags;
    uint32_t deltaSize = 0;
    Util::Digest<16> md5{};
};
// False when fewer than 28 bytes are given; the fields are not judged here.
bool ParseDeltaMetadata(void const* bytes, uint32_t size, KlvDeltaMetadata& out);
void EncodeDeltaMetadata(KlvDeltaMetadata const& info, unsigned char out[k_deltaInfoSize]);

// Called after every successful application of a delta chain with the result,
// its size, the delta's handle and the result's MD5. Process-wide; null clears it.
using PatchCompleteFunction = void (*)(void const* data, unsigned long long size, HSFILERecord* file,
                                       Util::Digest<16> const& md5);
void SetPatchCompleteCallback(PatchCompleteFunction function);

// For a handle of a delta: the MD5s before and after patching, from its patch
// data. False without a handle, a delta layer or readable patch data.
bool GetPatchChainInfo(HSFILERecord* file, Util::Digest<16>& before, Util::Digest<16>& after);

// One link of a patch chain: where the file is stored.
struct FileDetails {
    HSARCHIVE archive = nullptr;
    Corvenal::File::StreamRecord* osFile = nullptr; // the container's OS file
    BLOCKENTRY entry{};
};
// Appends the archive name of every source down a delta's patch chain, one a
// line, and "<<Broken Delta File Found>>" where a link has no source.
void AppendPatchChainArchiveNames(HSFILERecord const& file, char* message, unsigned long size);
enum PatchChainStep : int { k_chainEnd = 0, k_chainNextLink = 1, k_chainError = 2 };
// 0 when the described file is no delta, 1 when `details` now describe the
// next older link (its base), 2 on any failure.
int NextLinkInPatchChain(FileDetails& details, char const* name);

// Services of other modules the delta layer calls; unset ones are skipped.
struct DeltaHooks {
    // Repairs the stored bytes of a handle; true when a new read may succeed.
    bool (*repair)(HSFILERecord& file) = nullptr;
    // Reserves `size` bytes of the archive for a new delta; the position is
    // counted from the archive start.
    bool (*reserve)(ARCHIVEREC* archive, uint64_t size, int64_t& position) = nullptr;
};
DeltaHooks& GetDeltaHooks();

} // namespace Corvenal::Kalvo

namespace System_Kalvo {

using Corvenal::Kalvo::Klvsystem;
using Corvenal::Kalvo::KlvHandleRecord;
using Corvenal::Kalvo::KlvParams;

bool metadata_open(Klvsystem* self, KlvParams* params);
bool metadata_read(Klvsystem* self, KlvParams* params);
bool metadata_getfilesize(Klvsystem* self, KlvParams* params);

bool delta_open(Klvsystem* self, KlvParams* params);
bool delta_close(Klvsystem* self, KlvParams* params);
bool delta_read(Klvsystem* self, KlvParams* params);
bool delta_write(Klvsystem* self, KlvParams* params);
bool delta_getfilesize(Klvsystem* self, KlvParams* params);

// Reads a delta's patch info and moves the handle onto a stack with the delta
// layer. True at once when the handle's stack has no metadata layer.
bool ReadAndInitializeMetadata(KlvHandleRecord* rec);

} // namespace System_Kalvo
