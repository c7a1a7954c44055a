// The chain walk: from a delta down to its base by MD5 in archives of lower
// priority, with the base and each level's patch read and checked.
#include "DeltaData.h"

#include <algorithm>

namespace System_Kalvo {

using namespace DeltaDetail;
namespace P = Corvenal::Patch;

namespace {

constexpr uint32_t k_readPiece = 1u << 24;
constexpr uint32_t k_growPiece = 1u << 20;

// Reads patch data of a record through the layers below its delta layer. The
// caller's cursor counts in the patched file and is left alone.
bool ReadBelow(KlvHandleRecord* rec, void* buffer, uint64_t position, uint64_t size)
{
    struct KeepCursor {
        KlvHandleRecord* rec;
        int64_t cursor;
        ~KeepCursor() { rec->cursor = cursor; }
    } keep{rec, rec->cursor};
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        uint32_t const piece = static_cast<uint32_t>(std::min<uint64_t>(size, k_readPiece));
        KlvParams p{};
        p.handle = rec;
        p.buffer = out;
        p.position = static_cast<int64_t>(position);
        p.amount = static_cast<int32_t>(piece);
        if (!CallBelow(Template::Delta, op_read, &p) || p.amount != static_cast<int32_t>(piece))
            return false;
        out += piece;
        position += piece;
        size -= piece;
    }
    return true;
}

// A whole handle read in pieces.
// The same reads into `out`, grown piece by piece as bytes arrive, so a size
// claimed by the archive never sizes memory before bytes back it.
bool ReadBelowGrowing(KlvHandleRecord* rec, std::vector<unsigned char>& out, uint64_t size)
{
    out.clear();
    for (uint64_t position = 0; position < size;) {
        uint64_t const piece = std::min<uint64_t>(size - position, k_growPiece);
        out.resize(static_cast<size_t>(position + piece));
        if (!ReadBelow(rec, out.data() + position, position, piece))
            return false;
        position += piece;
    }
    return true;
}

bool ReadHandleGrowing(HSFILERecord& file, std::vector<unsigned char>& out, uint64_t size)
{
    out.clear();
    for (uint64_t position = 0; position < size;) {
        uint32_t const piece = static_cast<uint32_t>(std::min<uint64_t>(size - position, k_growPiece));
        out.resize(static_cast<size_t>(position + piece));
        uint32_t got = 0;
        if (!file.Read(out.data() + position, static_cast<int64_t>(position), piece, &got) || got != piece)
            return false;
        position += piece;
    }
    return true;
}

bool Repair(HSFILERecord& file)
{
    auto repair = GetDeltaHooks().repair;
    return repair && repair(file);
}

} // namespace

bool DeltaData::ReadInit(bool withSources)
{
    if (!InitMd5s() || !OpenSrcFile())
        return false;
    if (withSources && !InitSrcFile()) {
        SFileCloseFile(source);
        source = nullptr;
        return false;
    }
    return true;
}

bool DeltaData::InitMd5s()
{
    if (!IsZero(sourceMd5))
        return true;
    struct Below {
        KlvHandleRecord* rec;
        uint32_t size;
        unsigned long GetSize() const { return size; }
        bool ReadP(unsigned long offset, unsigned char* dst, unsigned long length) const
        {
            return uint64_t(offset) + length <= size && ReadBelow(rec, dst, offset, length);
        }
    } below{record, deltaSize};
    P::PatchStream<Below> stream(below);
    P::MD5Chunk chunk;
    if (!stream.ReadChunk(chunk) || chunk.source == chunk.target) {
        Report(k_errorReadFailed, "%s - no valid MD5 chunk", "InitMd5s");
        return false;
    }
    sourceMd5 = chunk.source;
    resultMd5 = chunk.target;
    return true;
}

// The same name with the source digest in an archive of lower priority.
bool DeltaData::OpenSrcFile()
{
    if (source)
        return true;
    HSARCHIVE archive = record->logicalArchive ? record->logicalArchive : ArchiveHandle(record->ownerArchive);
    if (!SFileOpenFileEx(archive, record->name, sourceMd5, k_findAfterGiven, &source) || !source) {
        source = nullptr;
        Report(k_errorFileInvalid, "%s - fail to open ", "OpenSrcFile");
        return false;
    }
    return true;
}

// Gives every delta down the source chain its delta layer.
bool DeltaData::InitSrcFile()
{
    for (HSFILERecord* link = source; link;) {
        KlvHandleRecord* rec = link->Get();
        if (!rec || !ReadAndInitializeMetadata(rec))
            return false;
        DeltaData* below = Of(rec);
        if (!below)
            return true;
        if (!below->source) {
            Report(k_errorReadFailed, "%s - delta source without a source", "InitSrcFile");
            return false;
        }
        link = below->source;
    }
    return true;
}

// This delta, then each delta down the source chain, newest first.
void DeltaData::AddPatchesToApply(std::vector<DeltaData*>& list)
{
    list.push_back(this);
    for (DeltaData* d = source ? Of(source->Get()) : nullptr; d; d = d->source ? Of(d->source->Get()) : nullptr) {
        d->record->cursor = 0;
        list.push_back(d);
    }
}

bool DeltaData::VerifyMd5(unsigned char const* data, uint64_t size, int kind) const
{
    Digest<16> const& want = kind == 0 ? sourceMd5 : kind == 1 ? resultMd5 : patchMd5;
    // The all-zero digest is the invalid one: patch data without a
    // digest cannot be trusted and is not applied.
    if (IsZero(want))
        return false;
    return size < k_resultLimit && Corvenal::Util::Hash128(data, static_cast<uint32_t>(size)) == want;
}

// The whole base file, checked against the source digest; one repair.
bool DeltaData::ReadSource(std::vector<unsigned char>& out)
{
    if (!source)
        return false;
    int64_t const size = source->GetFileSize();
    if (size < 0 || uint64_t(size) >= k_resultLimit) {
        Report(k_errorFileIO, "%s - Read source error %u", "ReadSource", 0u);
        return false;
    }
    for (int attempt = 0;; ++attempt) {
        if (ReadHandleGrowing(*source, out, uint64_t(size)) && VerifyMd5(out.data(), out.size(), 0))
            return true;
        Report(k_errorFileIO, "%s - Read source error %u", "ReadSource", static_cast<unsigned>(attempt));
        if (attempt > 0 || sourceRepaired)
            return false;
        sourceRepaired = true;
        if (!Repair(*source))
            return false;
    }
}

// Reads this level's patch (one repair), checked against its digest.
bool DeltaData::LoadPatch(std::vector<unsigned char>& patch)
{
    for (int attempt = 0;; ++attempt) {
        if (ReadBelowGrowing(record, patch, deltaSize) && VerifyMd5(patch.data(), deltaSize, 2))
            return true;
        Report(k_errorFileIO, "%s - Read delta error %lld %u", "PatchLevel", 0ll, deltaSize);
        if (attempt > 0 || patchRepaired)
            return false;
        patchRepaired = true;
        HSFILERecord self(record);
        if (!Repair(self))
            return false;
    }
}

bool DeltaData::PrepareChain(Chain& chain)
{
    AddPatchesToApply(chain.levels);
    if (!chain.levels.back()->ReadSource(chain.base))
        return false;
    chain.patches.resize(chain.levels.size());
    for (size_t i = chain.levels.size(); i-- > 0;) {
        DeltaData* level = chain.levels[i];
        std::vector<unsigned char>& patch = chain.patches[i];
        if (level->resultSize >= k_resultLimit) {
            Report(k_errorReadFailed, "%s - result size %llu too large", "PatchIntoBuffer",
                   static_cast<unsigned long long>(level->resultSize));
            return false;
        }
        if (!level->LoadPatch(patch)) {
            Report(k_errorReadFailed, "%s - PatchLevel error", "PatchIntoBuffer");
            return false;
        }
        // The patch states the size it makes; a block entry that claims
        // another is refused before a buffer of that size is made.
        if (patch.size() >= 16 && std::memcmp(patch.data(), "PTCH", 4) == 0 &&
            Get32(patch.data() + 12) != level->resultSize) {
            Report(k_errorReadFailed, "%s - result size %llu is not the patch's %u", "PatchIntoBuffer",
                   static_cast<unsigned long long>(level->resultSize), Get32(patch.data() + 12));
            return false;
        }
    }
    return true;
}

} // namespace System_Kalvo
