// The metadata and delta layers: recognising a delta, finding its base by MD5
// in lower-priority archives, applying the chain of patches in memory, and
// storing a new delta behind its patch info.
#include "Corvenal/Kalvo/Delta.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <memory>
#include <vector>

#include "Corvenal/Kalvo/FileInterface.h"
#include "Corvenal/Kalvo/Globals.h"
#include "Corvenal/Kalvo/Layers.h"
#include "Corvenal/Kalvo/Lookup.h"
#include "Corvenal/Kalvo/Write.h"
#include "Corvenal/Util/Patch.h"

using Corvenal::Util::Digest;

namespace Corvenal::Kalvo {

namespace {

// Atomic so that the callback can be replaced while other threads apply patches; ApplyChain loads
// it once and calls the value it tested.
std::atomic<PatchCompleteFunction> g_patchComplete{nullptr};

// Builds the value byte by byte, so it needs neither an aligned pointer nor a little-endian host:
// the bytes 00 10 00 00 give 4096.
uint32_t Get32(unsigned char const* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void Put32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

} // namespace

// The fields sit at offsets 0, 4 and 8, followed by the 16 digest bytes at 12. Only null or short
// input fails, and then `out` is untouched; whether the values make sense is for
// ReadAndInitializeMetadata to check.
bool ParseDeltaMetadata(void const* bytes, uint32_t size, KlvDeltaMetadata& out)
{
    if (!bytes || size < k_deltaInfoSize)
        return false;
    auto const* p = static_cast<unsigned char const*>(bytes);
    out.headerSize = Get32(p);
    out.flags = Get32(p + 4);
    out.deltaSize = Get32(p + 8);
    std::memcpy(out.md5.m_data, p + 12, 16);
    return true;
}

// Must mirror the offsets of ParseDeltaMetadata. Release sets just deltaSize and md5 before
// calling this, so the other two fields go out as default construction leaves them.
void EncodeDeltaMetadata(KlvDeltaMetadata const& info, unsigned char out[k_deltaInfoSize])
{
    Put32(out, info.headerSize);
    Put32(out + 4, info.flags);
    Put32(out + 8, info.deltaSize);
    std::memcpy(out + 12, info.md5.m_data, 16);
}

// Passing null switches the notification off.
void SetPatchCompleteCallback(PatchCompleteFunction function)
{
    g_patchComplete.store(function);
}

// The language makes the first construction thread-safe, but later assignments to the hooks are
// not guarded, so install them before other threads use deltas.
DeltaHooks& GetDeltaHooks()
{
    static DeltaHooks s_hooks;
    return s_hooks;
}

} // namespace Corvenal::Kalvo

namespace System_Kalvo {

using namespace Corvenal::Kalvo;
namespace P = Corvenal::Patch;

namespace {

// The text is cut at 255 characters plus the terminator. The arguments go through as C varargs, so
// their types must match the format exactly.
template <typename... Args>
void Report(int code, char const* format, Args... args)
{
    char text[256];
    std::snprintf(text, sizeof text, format, args...);
    ReportError(code, text);
}

// A zero digest stands for "not read yet" in InitMd5s and for "invalid" in VerifyMd5.
bool IsZero(Digest<16> const& d)
{
    return d == Digest<16>{};
}

// Sizes from 4 GiB up are refused because hashing and patching take 32-bit lengths; the largest
// size that passes is 4294967295.
constexpr uint64_t k_resultLimit = uint64_t(1) << 32;
// A request's amount is a signed 32-bit field, so large reads are split; 16 MiB fits with room to
// spare.
constexpr uint32_t k_readPiece = 1u << 24;
// Bounds how far a buffer is extended ahead of the bytes that have really arrived: 1 MiB at a
// time.
constexpr uint32_t k_growPiece = 1u << 20;

// Reads patch data of a record through the layers below its delta layer. The
// caller's cursor counts in the patched file and is left alone.
bool ReadBelow(KlvHandleRecord* rec, void* buffer, uint64_t position, uint64_t size)
{
    // The destructor puts the cursor back on every way out, failed reads included.
    struct KeepCursor {
        KlvHandleRecord* rec;
        int64_t cursor;
        ~KeepCursor() { rec->cursor = cursor; }
    } keep{rec, rec->cursor};
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        // A 40 MiB request goes down as pieces of 16, 16 and 8 MiB.
        uint32_t const piece = static_cast<uint32_t>(std::min<uint64_t>(size, k_readPiece));
        KlvParams p{};
        p.handle = rec;
        p.buffer = out;
        p.position = static_cast<int64_t>(position);
        p.amount = static_cast<int32_t>(piece);
        // A short read counts as a failure, so true means that the buffer holds all `size` bytes.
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
    // Size 0 succeeds with an empty vector. After a failure `out` may hold a partial result, which
    // callers must not use.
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

// Reads through the handle's own complete stack, unlike ReadBelowGrowing, which starts under the
// delta layer. Each read gives its position, so the handle's cursor does not matter.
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

// Without an installed hook this returns false, and the caller's retry loop ends after the first
// failure.
bool Repair(HSFILERecord& file)
{
    auto repair = GetDeltaHooks().repair;
    return repair && repair(file);
}

// The stack that replaces a failed delta's: nothing but its lock, which the
// final close still releases.
Klvsystem* NullStack(KlvHandleRecord* rec)
{
    uint32_t const lock = rec->stack ? (rec->stack->bits & k_layerLock) : 0;
    return FindIOStackManager(static_cast<int>(k_stackNoUserData | lock));
}

} // namespace

// The state of one handle's delta layer, hung on the record's deltaData by delta_open and deleted
// by delta_close or FailAndClose. It serves two cases: with patch info it reads an existing delta,
// and without it (infoPosition -1) it collects a new one being written. It owns `source` but only
// borrows `record`.
class DeltaData {
public:
    // The patched size and the position of the patch info are taken from the block entry here,
    // because AdjustHandleBlockEntry then overwrites both. The initialisers use `rec` because
    // `record` is declared after resultSize and is not set yet at that point.
    DeltaData(KlvHandleRecord* rec, KlvDeltaMetadata const* info)
        : deltaSize(info ? info->deltaSize : 0),
          resultSize(rec->entry.fileSize),
          record(rec),
          infoPosition(info ? static_cast<int64_t>(rec->entry.position) : -1),
          patchMd5(info ? info->md5 : Digest<16>{})
    {
        writtenMd5.Prepare();
    }
    // The source handle from OpenSrcFile is owned here, so a delta holds the next lower file open
    // for as long as it lives.
    ~DeltaData()
    {
        if (source)
            SFileCloseFile(source);
    }
    // A copy would close the same source handle twice.
    DeltaData(DeltaData const&) = delete;
    DeltaData& operator=(DeltaData const&) = delete;

    // Gives null for a null record and for a file without delta state; the chain walks take that
    // null as the plain base file.
    static DeltaData* Of(KlvHandleRecord* rec) { return rec ? static_cast<DeltaData*>(rec->deltaData) : nullptr; }

    // True when the owning archive was opened for delta metadata: reads then deliver the unpatched
    // patch data, and the size reported is deltaSize.
    bool Raw() const { return record->ownerArchive && (record->ownerArchive->openFlags & k_openDeltaMetadata); }

    // The layers below read the patch data instead of the patch info.
    bool AdjustHandleBlockEntry()
    {
        if (deltaSize == 0) {
            Report(k_errorInvalidParameter, "%s - m_deltaSize is 0", "AdjustHandleBlockEntry");
            return false;
        }
        // The subtraction below is unsigned and would wrap for an entry smaller than the patch
        // info.
        if (record->entry.storedSize < k_deltaInfoSize) {
            Report(k_errorInvalidParameter, "%s - stored size %llu", "AdjustHandleBlockEntry",
                   static_cast<unsigned long long>(record->entry.storedSize));
            return false;
        }
        // An entry at 1000 with 500 stored bytes becomes 1000 + k_deltaInfoSize with 500 -
        // k_deltaInfoSize. The stored size is reduced in place, so this may run only once per
        // record.
        record->entry.position = static_cast<uint64_t>(infoPosition) + k_deltaInfoSize;
        record->entry.storedSize -= k_deltaInfoSize;
        // From here on the entry describes the patch data; the size of the patched file survives
        // only in resultSize.
        record->entry.fileSize = deltaSize;
        if (record->ioHandler)
            record->ioHandler->UpdateBaseOffset();
        return true;
    }

    // Tells delta_open whether the patch data needs more sector table words than the record has,
    // which can only matter when the patch is larger than its result.
    bool NeedToReallocSectorTable(uint32_t sectorSize) const
    {
        if (deltaSize <= resultSize || sectorSize == 0)
            return false;
        // One word per sector, rounded up, plus two. For 10000 bytes in 4096-byte sectors: 9999 /
        // 4096 = 2, plus 1 is 3 sectors, so 5 words. deltaSize is above resultSize here and so at
        // least 1, which keeps the subtraction from wrapping.
        uint64_t const words = (uint64_t(deltaSize) - 1) / sectorSize + 1 + 2;
        return words > record->sectorTableWords;
    }

    // The digests must come first because OpenSrcFile searches by the source digest. delta_open
    // passes false and opens just the next link; delta_read passes true to set up the whole chain.
    // Both steps return early when already done, so repeated calls are cheap.
    bool ReadInit(bool withSources)
    {
        if (!InitMd5s() || !OpenSrcFile())
            return false;
        if (withSources && !InitSrcFile()) {
            // Dropping the half-prepared source makes the next read open it afresh.
            SFileCloseFile(source);
            source = nullptr;
            return false;
        }
        return true;
    }

    bool InitMd5s()
    {
        // A known source digest means the work is done, whether it was read here earlier or came
        // from ProcessPatchHeader for a new delta.
        if (!IsZero(sourceMd5))
            return true;
        // Lets the patch stream pull its chunks straight from the layers below, without loading
        // the whole patch.
        struct Below {
            KlvHandleRecord* rec;
            uint32_t size;
            unsigned long GetSize() const { return size; }
            bool ReadP(unsigned long offset, unsigned char* dst, unsigned long length) const
            {
                // The sum is made in 64 bits, so an offset near the 32-bit limit cannot wrap past
                // the size check.
                return uint64_t(offset) + length <= size && ReadBelow(rec, dst, offset, length);
            }
        } below{record, deltaSize};
        P::PatchStream<Below> stream(below);
        P::MD5Chunk chunk;
        // Equal digests are refused because such a link makes no step towards the base, and a
        // search by source digest could meet the same content again.
        if (!stream.ReadChunk(chunk) || chunk.source == chunk.target) {
            Report(k_errorReadFailed, "%s - no valid MD5 chunk", "InitMd5s");
            return false;
        }
        // Stored only after the checks, so a failed call leaves the source digest zero and a later
        // call tries again.
        sourceMd5 = chunk.source;
        resultMd5 = chunk.target;
        return true;
    }

    // The same name with the source digest in an archive of lower priority.
    bool OpenSrcFile()
    {
        // Keeps an already opened source, so retries neither search again nor leak the handle.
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
    bool InitSrcFile()
    {
        // Each pass turns a pending metadata layer into a delta layer, whose open in turn opens
        // the next source. For a newest delta over an older delta over a plain file, the first
        // pass sets up the older delta and the second finds no delta state and ends with success.
        for (HSFILERecord* link = source; link;) {
            KlvHandleRecord* rec = link->Get();
            if (!rec || !ReadAndInitializeMetadata(rec))
                return false;
            DeltaData* below = Of(rec);
            if (!below)
                return true;
            // A delta whose archive is in raw mode skips ReadInit in delta_open, so it arrives
            // here without a source and cannot take part in a chain.
            if (!below->source) {
                Report(k_errorReadFailed, "%s - delta source without a source", "InitSrcFile");
                return false;
            }
            link = below->source;
        }
        return true;
    }

    // This delta, then each delta down the source chain, newest first.
    void AddPatchesToApply(std::vector<DeltaData*>& list)
    {
        // Index 0 is the newest delta and the last entry the oldest, whose source is the plain
        // base file. InitSrcFile must have succeeded first, or the walk could stop too early.
        list.push_back(this);
        for (DeltaData* d = source ? Of(source->Get()) : nullptr; d; d = d->source ? Of(d->source->Get()) : nullptr) {
            d->record->cursor = 0;
            list.push_back(d);
        }
    }

    // Kind 0 checks against the source digest, 1 against the result digest, and any other value
    // against the patch digest from the patch info.
    bool VerifyMd5(unsigned char const* data, uint64_t size, int kind) const
    {
        Digest<16> const& want = kind == 0 ? sourceMd5 : kind == 1 ? resultMd5 : patchMd5;
        // The all-zero digest is the invalid one: patch data without a
        // digest cannot be trusted and is not applied.
        if (IsZero(want))
            return false;
        // The limit is tested before the cast: a size of 4 GiB + 5 would otherwise be hashed as 5
        // bytes.
        return size < k_resultLimit && Corvenal::Util::Hash128(data, static_cast<uint32_t>(size)) == want;
    }

    // The whole base file, checked against the source digest; one repair.
    bool ReadSource(std::vector<unsigned char>& out)
    {
        if (!source)
            return false;
        int64_t const size = source->GetFileSize();
        // The sign is tested before the cast, since a negative size would turn into a huge
        // unsigned one.
        if (size < 0 || uint64_t(size) >= k_resultLimit) {
            Report(k_errorFileIO, "%s - Read source error %u", "ReadSource", 0u);
            return false;
        }
        // At most two passes: read, repair, read again. The second failure ends it, as does a
        // first failure when this handle has used up its repair before.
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
    bool LoadPatch(std::vector<unsigned char>& patch)
    {
        // Follows the same pattern as ReadSource: a wrong digest leads to a repair just as a
        // failed read does, and the second failure is final.
        for (int attempt = 0;; ++attempt) {
            if (ReadBelowGrowing(record, patch, deltaSize) && VerifyMd5(patch.data(), deltaSize, 2))
                return true;
            Report(k_errorFileIO, "%s - Read delta error %lld %u", "PatchLevel", 0ll, deltaSize);
            if (attempt > 0 || patchRepaired)
                return false;
            patchRepaired = true;
            // The repair hook takes a file handle, so the bare record is wrapped in one for the
            // call.
            HSFILERecord self(record);
            if (!Repair(self))
                return false;
        }
    }

    // Applies this level's patch to `source`; the output must match the
    // result digest.
    bool PatchLevel(unsigned char* output, std::vector<unsigned char> const& patch, unsigned char const* source,
                    uint64_t sourceSize, uint32_t sourceCrc)
    {
        if (resultSize >= k_resultLimit) {
            Report(k_errorReadFailed, "%s - result size %llu too large", "PatchLevel",
                   static_cast<unsigned long long>(resultSize));
            return false;
        }
        // Here `source` is the parameter, the bytes made by the level below, and not the member
        // handle. The size check above makes the narrowing of resultSize lossless.
        if (!P::Apply(patch.data(), deltaSize, output, static_cast<unsigned>(resultSize), source,
                      static_cast<unsigned>(sourceSize), sourceCrc))
            return false;
        // resultMd5 must have been read by InitMd5s before this, since a zero digest fails the
        // check.
        return VerifyMd5(output, resultSize, 1);
    }

    // The chain from the oldest delta upward, with its base and every level's
    // patch read and checked, before any result buffer is made.
    struct Chain {
        // Newest first, as AddPatchesToApply lists them; `patches` uses the same indices.
        std::vector<DeltaData*> levels;
        std::vector<unsigned char> base;
        std::vector<std::vector<unsigned char>> patches; // by level
    };

    // Does everything that can fail on bad archive data before memory for the results is
    // committed. The price is that all patches of the chain are in memory at once until ApplyChain
    // frees them one by one.
    bool PrepareChain(Chain& chain)
    {
        AddPatchesToApply(chain.levels);
        if (!chain.levels.back()->ReadSource(chain.base))
            return false;
        chain.patches.resize(chain.levels.size());
        // Counts down safely with an unsigned index: the test comes before the decrement, so three
        // levels are visited as 2, 1, 0.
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
                // The size of the result is the little-endian word at offset 12. If that says 4096
                // while the entry claims 8192, the chain is refused. Data that is too short or
                // lacks the tag skips this test and is left to Apply.
                Report(k_errorReadFailed, "%s - result size %llu is not the patch's %u", "PatchIntoBuffer",
                       static_cast<unsigned long long>(level->resultSize), Get32(patch.data() + 12));
                return false;
            }
        }
        return true;
    }

    // Applies a prepared chain from the oldest level up; the newest level into
    // `output`. Intermediate buffers are never filled ahead.
    bool ApplyChain(Chain& chain, unsigned char* output)
    {
        // Owns the previous level's output while the next level reads it; for the oldest level
        // `previous` points into chain.base instead.
        std::unique_ptr<unsigned char[]> previousOwned;
        unsigned char const* previous = chain.base.data();
        uint64_t previousSize = chain.base.size();
        // The first checksum comes from the base file's handle; after each level it is replaced by
        // the one in that level's block entry, so it goes with the bytes in `previous`.
        uint32_t crc = chain.levels.back()->source->GetCrc();
        for (size_t i = chain.levels.size(); i-- > 0;) {
            DeltaData* level = chain.levels[i];
            std::unique_ptr<unsigned char[]> next;
            unsigned char* out = output;
            // With two levels, i = 1 patches the base into a temporary buffer and i = 0 patches
            // that buffer into `output`. A single delta needs no temporary buffer at all.
            if (i > 0) {
                // The nothrow form turns an exhausted heap into a failed read instead of an
                // exception. The array is left uninitialised because Apply writes it and the
                // digest check follows.
                next.reset(new (std::nothrow) unsigned char[level->resultSize ? level->resultSize : 1]);
                if (!next) {
                    Report(k_errorReadFailed, "%s - no memory for %llu bytes", "PatchIntoBuffer",
                           static_cast<unsigned long long>(level->resultSize));
                    return false;
                }
                out = next.get();
            }
            if (!level->PatchLevel(out, chain.patches[i], previous, previousSize, crc)) {
                Report(k_errorReadFailed, "%s - PatchLevel error", "PatchIntoBuffer");
                return false;
            }
            // This level's patch, and after the first pass the base, are no longer needed. Freeing
            // them before the next allocation lowers the peak; doing so before PatchLevel would
            // leave `previous` dangling.
            chain.patches[i].clear();
            chain.patches[i].shrink_to_fit();
            chain.base.clear();
            chain.base.shrink_to_fit();
            // The assignment frees the input of the level just applied, so it has to come after
            // PatchLevel. In the last pass `next` is empty and the result belongs to the caller.
            previousOwned = std::move(next);
            previous = previousOwned.get();
            previousSize = level->resultSize;
            crc = level->record->entry.crc32;
        }
        // Called once per chain, after the newest result passed its digest check and before the
        // read returns; intermediate results are not announced.
        if (PatchCompleteFunction done = g_patchComplete.load()) {
            HSFILERecord file(record);
            done(output, resultSize, &file, resultMd5);
        }
        return true;
    }

    // The output must have room for resultSize bytes; Read makes sure of that before taking this
    // way.
    bool PatchIntoBuffer(unsigned char* output)
    {
        Chain chain;
        return PrepareChain(chain) && ApplyChain(chain, output);
    }

    // Builds the complete result for reads that want just a part of it. The buffer is allocated
    // only once the chain is prepared, and `applied` is set only on success, so a failed attempt
    // can be repeated.
    bool PatchIntoAppliedBuffer()
    {
        if (resultSize >= k_resultLimit)
            return false;
        Chain chain;
        if (!PrepareChain(chain))
            return false;
        std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[resultSize ? resultSize : 1]);
        if (!buffer || !ApplyChain(chain, buffer.get()))
            return false;
        applied = std::move(buffer);
        appliedSize = static_cast<uint32_t>(resultSize);
        return true;
    }

    // Cuts the amount at the end of the data: with 100 bytes, a request for 20 at position 90
    // returns 10, and one at position 100 succeeds with 0.
    bool ReadFromBuffer(void* buffer, int64_t position, int32_t& amount) const
    {
        if (!applied || position < 0 || amount < 0 || uint64_t(position) > appliedSize)
            return false;
        int64_t const n = std::min<int64_t>(amount, int64_t(appliedSize) - position);
        if (n > 0)
            std::memcpy(buffer, applied.get() + position, static_cast<size_t>(n));
        amount = static_cast<int32_t>(n);
        return true;
    }

    // A read of the whole file patches straight into the caller's buffer and keeps nothing, so
    // repeating it patches again. Any other read builds `applied` once, and later reads are copied
    // from there. The amount is set to 0 on each failure.
    bool Read(KlvParams* p)
    {
        int64_t const position = p->position;
        if (position < 0 || p->amount < 0 || uint64_t(position) > resultSize) {
            Report(k_errorInvalidParameter, "%s - offset:%lld out of range (0, %llu)", "delta_read",
                   static_cast<long long>(position), static_cast<unsigned long long>(resultSize));
            p->amount = 0;
            return false;
        }
        // For a result of 1000 bytes, a request for 4096 at position 0 comes this way and returns
        // 1000. The amount is at least resultSize, so the cast below cannot overflow.
        if (!applied && position == 0 && uint64_t(p->amount) >= resultSize) {
            if (!PatchIntoBuffer(static_cast<unsigned char*>(p->buffer))) {
                p->amount = 0;
                return false;
            }
            p->amount = static_cast<int32_t>(resultSize);
        } else {
            if (!applied && !PatchIntoAppliedBuffer()) {
                Report(k_errorReadFailed, "%s - PatchIntoAppliedBuffer error %lld %d %llu", "Read",
                       static_cast<long long>(position), p->amount, static_cast<unsigned long long>(resultSize));
                p->amount = 0;
                return false;
            }
            if (!ReadFromBuffer(p->buffer, position, p->amount)) {
                p->amount = 0;
                return false;
            }
        }
        // The cursor moves only after success, so a failed read can be repeated from the same
        // place.
        record->cursor = position + p->amount;
        return true;
    }

    // The first write of a new delta carries the "PTCH" and "MD5_" chunks.
    bool ProcessPatchHeader(unsigned char const* bytes, int32_t size)
    {
        // Both chunks must arrive whole in one write. The constants are cast to signed so that a
        // negative size also compares as too small.
        if (!bytes || size < int32_t(P::k_patchChunkSize + P::k_md5ChunkSize) || P::ReadLE32(bytes) != P::k_tagPTCH) {
            Report(k_errorInvalidParameter, "%s - patch header incomplete %d", "ProcessPatchHeader", size);
            return false;
        }
        P::MemoryStream memory(bytes, static_cast<unsigned long>(size));
        P::PatchStream<P::MemoryStream> stream(memory);
        P::PatchChunk head;
        P::MD5Chunk md5;
        if (!stream.ReadChunk(head) || !stream.ReadChunk(md5)) {
            Report(k_errorInvalidParameter, "%s - patch header corrupted", "ProcessPatchHeader");
            return false;
        }
        // The target size and both digests are kept for the handle's life; Release puts the target
        // size and the result digest in the block entry.
        sizeBefore = head.sourceSize;
        sizeAfter = head.targetSize;
        sourceMd5 = md5.source;
        resultMd5 = md5.target;
        headerDone = true;
        // The word behind the tag gives the patch size, which decides how much room is reserved.
        return WriteInit(P::ReadLE32(bytes + 4));
    }

    // Reserves room for the patch info and the patch behind it.
    bool WriteInit(uint32_t patchSize)
    {
        // A position is already known, either from existing patch info or from an earlier
        // reservation.
        if (infoPosition >= 0)
            return true;
        ARCHIVEREC* owner = record->ownerArchive;
        auto reserve = GetDeltaHooks().reserve;
        int64_t position = -1;
        // The sum is made in 64 bits, so a patch size near the 32-bit limit does not wrap into a
        // small reservation.
        if (!owner || !reserve || !reserve(owner, uint64_t(patchSize) + k_deltaInfoSize, position) || position < 0) {
            Report(k_errorFileIO, "%s - no write reservation", "WriteInit");
            return false;
        }
        // The patch info's place is left empty for now, because its digest and size are known only
        // at close. The data goes directly behind it.
        infoPosition = position;
        reserved = uint64_t(patchSize) + k_deltaInfoSize;
        record->entry.position = static_cast<uint64_t>(position) + k_deltaInfoSize;
        if (record->ioHandler)
            record->ioHandler->UpdateBaseOffset();
        return true;
    }

    // At close: a delta written in full gets its patch info and its entry.
    void Release()
    {
        ARCHIVEREC* owner = record->ownerArchive;
        // Handles that were only read stop here, since writtenOk starts out false; so does a delta
        // whose last write failed.
        if (!writtenOk || !headerDone || infoPosition < 0 || !owner || !owner->file)
            return;
        KlvDeltaMetadata info;
        // The entry still holds the size of the patch data at this point; it must be read before
        // sizeAfter replaces it below.
        info.deltaSize = static_cast<uint32_t>(record->entry.fileSize);
        info.md5 = record->entry.md5;
        // The digest of what was written, so that the patch info always
        // carries one, whatever checksums the archive keeps.
        if (writtenInOrder && writtenEnd == info.deltaSize) {
            // Finishing works on a copy, so the running digest is left as it was. If the writes
            // were out of order or incomplete, the digest from the block entry stays in place.
            Corvenal::Util::MD5 copy = writtenMd5;
            copy.Finish(info.md5);
        }
        unsigned char bytes[k_deltaInfoSize];
        EncodeDeltaMetadata(info, bytes);
        // Written before the entry is touched, so a failure here does not leave an entry marked as
        // a delta without its patch info.
        if (!owner->file->Write(bytes, infoPosition, k_deltaInfoSize)) {
            Report(k_errorFileIO, "%s - patch info not written", "ReleaseDeltaData");
            return;
        }
        BLOCKENTRY& entry = record->entry;
        // Undoes the shift made by WriteInit: the stored range now begins at the patch info and
        // includes it, which is the form AdjustHandleBlockEntry expects at the next open.
        entry.position = static_cast<uint64_t>(infoPosition);
        // The handler has to get the patch data's size before the next line replaces it with the
        // patched size.
        if (record->ioHandler)
            record->ioHandler->SetSizeFileBeforeDelta(entry.fileSize);
        entry.fileSize = sizeAfter;
        entry.md5 = resultMd5;
        entry.storedSize += k_deltaInfoSize;
        entry.flags |= k_blockDeltaFile;
        entry.delta = true;
        // Indices from k_blockIndexUserData up are kept out of the block table update. The mutex
        // covers both calls, so holders of it do not see a new entry without its delta mark.
        if (record->blockIndex < k_blockIndexUserData) {
            Corvenal::Lock::ScopedMutex lock(owner->recordMutex);
            owner->UpdateBlockEntry(record->blockIndex, entry);
            owner->SetIsDelta(record->blockIndex, true);
        }
        // Passes the reserved and the stored length, both counting the patch info, so the hook can
        // settle the difference.
        if (auto adjust = GetRecordHooks().adjustWriteReservation)
            adjust(owner, static_cast<uint64_t>(infoPosition), reserved, entry.storedSize);
    }

    // Bytes of patch data without the patch info; 0 for a delta being written.
    uint32_t deltaSize;
    // Size of the patched file, taken from the entry before it is adjusted.
    uint64_t resultSize;
    // The outcome of the latest write, checked by Release.
    bool writtenOk = false;
    // The complete patched file, or null until a partial read needs it; once set, reads need no
    // sources.
    std::unique_ptr<unsigned char[]> applied;
    uint32_t appliedSize = 0;
    KlvHandleRecord* record;
    HSFILERecord* source = nullptr;
    // Where the patch info starts in the archive file, or -1 while a new delta has no reservation.
    int64_t infoPosition;
    uint32_t sizeBefore = 0;
    uint32_t sizeAfter = 0;
    Digest<16> sourceMd5{};
    Digest<16> resultMd5{};
    Digest<16> patchMd5;
    bool headerDone = false;
    Corvenal::Util::MD5 writtenMd5; // over the patch data written in order
    // The position at which the next write must start to continue the running digest.
    uint64_t writtenEnd = 0;
    // Stays false after one write elsewhere, because the running digest cannot take bytes out of
    // order.
    bool writtenInOrder = true;
    uint64_t reserved = 0;
    // Each kind of bytes is repaired once in a handle's life, so that a
    // caller's retry does not repair again.
    bool sourceRepaired = false;
    bool patchRepaired = false;
};

// ---- metadata layer -------------------------------------------------------------

bool ReadAndInitializeMetadata(KlvHandleRecord* rec)
{
    if (!rec || !rec->stack)
        return false;
    // No metadata layer means a plain file or one already converted, which makes repeated calls
    // harmless.
    if (!(rec->stack->bits & k_layerMetadata))
        return true;
    // With MD5 chunks the patch info is read through the MD5 check as well; a
    // delta's open leaves installing it to here.
    IOHandler* temporary = nullptr;
    // Saved because the temporary handler and the MD5 preparation are for this one read;
    // dropTemporary puts both functions back. A handler the record already had is left alone.
    ReadFunction const readFunction = rec->readFunction;
    WriteFunction const writeFunction = rec->writeFunction;
    auto dropTemporary = [&] {
        if (!temporary)
            return;
        rec->ioHandler = nullptr;
        delete temporary;
        temporary = nullptr;
        rec->readFunction = readFunction;
        rec->writeFunction = writeFunction;
    };
    ARCHIVEREC* const archive = rec->ownerArchive;
    if (archive && archive->options.md5ChunkSize > 0 && archive->file) {
        if (!rec->ioHandler) {
            temporary = new IOHandler(rec, *archive->file, static_cast<int64_t>(rec->entry.position));
            rec->ioHandler = temporary;
        }
        KlvHandleRecord const* container = rec->ioHandler->container.Get();
        // Skips the preparation when the container already verifies through its own MD5 layer.
        if (!(container && container->stack && (container->stack->bits & k_layerMD5Verify))) {
            // During an open the record may have no reference yet: hold one,
            // so that the passing handle does not free it when it goes.
            rec->Acquire();
            bool prepared;
            {
                HSFILERecord handle(rec);
                prepared = PrepareHandleForMD5Verification(handle);
            }
            // A plain decrement takes back the reference without freeing the record. It must come
            // after the inner block, where the passing handle is destroyed.
            rec->refCount.fetch_sub(1);
            if (!prepared) {
                dropTemporary();
                Report(k_errorFileIO, "%s - fail in readFunc ", "ReadAndInitializeMetadata");
                return false;
            }
        }
    }
    // A short entry is read only to its stored end; if that is less than the patch info, the size
    // check below reports it.
    uint64_t const want = std::min<uint64_t>(k_deltaReadLimit, rec->entry.storedSize);
    unsigned char bytes[k_deltaReadLimit];
    int got = static_cast<int>(want);
    if (rec->ioHandler) {
        // The patch info is stored as it is, whatever the patch data's coding.
        bool const read = rec->ioHandler->IOHandler::ReadData(bytes, 0, &got);
        // Runs before the result is looked at, so the temporary handler is gone on success and
        // failure alike.
        dropTemporary();
        if (!read) {
            Report(k_errorFileIO, "%s - fail in readFunc ", "ReadAndInitializeMetadata");
            return false;
        }
    } else {
        uint32_t read = 0;
        ARCHIVEREC* owner = rec->ownerArchive;
        if (!owner || !owner->file ||
            !owner->file->Read(bytes, static_cast<int64_t>(rec->entry.position), static_cast<uint32_t>(want), &read)) {
            Report(k_errorFileIO, "%s - fail in Read", "ReadAndInitializeMetadata");
            return false;
        }
        got = static_cast<int>(read);
    }
    KlvDeltaMetadata info;
    if (got < int(k_deltaInfoSize) || !ParseDeltaMetadata(bytes, static_cast<uint32_t>(got), info)) {
        Report(k_errorFileIO, "%s - read incomplete %d", "ReadAndInitializeMetadata", got);
        return false;
    }
    // Byte 2 is the third byte of headerSize, so a header size with any of bits 16 to 23 set is
    // refused, as are unexpected flags.
    if (bytes[2] != 0 || info.flags != k_deltaInfoFlags) {
        Report(k_errorReadFailed, "%s - meta corrupted %u %d", "ReadAndInitializeMetadata", unsigned(bytes[2]),
               static_cast<int>(info.flags));
        return false;
    }
    // The top's bits without the metadata layer: every other layer, a lock on
    // top included, stays, and the rebuilt stack never starts with metadata again.
    uint32_t const flags = (rec->stack->bits & ~k_layerMetadata) | k_layerDelta;
    Klvsystem* stack = FindIOStackManager(static_cast<int>(flags));
    // The switch comes before the open because delta_open works on the record's current stack. It
    // also clears the metadata bit, by which callers tell a failed delta open from an earlier
    // failure.
    rec->stack = stack;
    KlvParams p{};
    p.operation = op_open;
    p.handle = rec;
    p.name = rec->name;
    p.flags = k_openNoInit;
    p.blockEntry = &rec->entry;
    p.blockIndex = static_cast<int32_t>(rec->blockIndex);
    // Hands the parsed info to delta_open, which takes non-null to mean an existing delta. It
    // points into this frame, so the delta layer copies what it keeps.
    p.buffer = &info;
    KlvFunction open = stack->ops[op_open];
    return open && open(stack, &p);
}

bool metadata_open(Klvsystem* self, KlvParams* p)
{
    // The lower layers go first, as the patch info is read through the record they set up. Without
    // the metadata flag on the open or the archive, reading the info waits for the first read.
    if (!PassDown(self, p))
        return false;
    KlvHandleRecord* rec = p->handle;
    uint32_t const archiveFlags = rec->ownerArchive ? rec->ownerArchive->openFlags : 0;
    if (!((p->flags | archiveFlags) & k_openDeltaMetadata))
        return true;
    if (ReadAndInitializeMetadata(rec))
        return true;
    // A failed delta layer has closed its stack already; otherwise close what
    // this open made.
    if (rec->stack && (rec->stack->bits & k_layerMetadata)) {
        KlvParams close{};
        close.handle = rec;
        CallBelow(Template::Metadata, op_close, &close);
    }
    return false;
}

bool metadata_read(Klvsystem*, KlvParams* p)
{
    KlvHandleRecord* rec = p->handle;
    // The bit test makes sure the stack has really changed; otherwise the call below would come
    // straight back to this function.
    if (!ReadAndInitializeMetadata(rec) || (rec->stack->bits & k_layerMetadata)) {
        p->amount = 0;
        return false;
    }
    // Starts again at the top of the new stack with the same request, so the delta layer serves
    // this first read as well.
    KlvFunction read = rec->stack->ops[op_read];
    return read && read(rec->stack, p);
}

bool metadata_getfilesize(Klvsystem*, KlvParams* p)
{
    // Answers from the block entry without loading the patch info; for a delta the entry carries
    // the patched size.
    p->position = static_cast<int64_t>(p->handle->entry.fileSize);
    return true;
}

// ---- delta layer -------------------------------------------------------------------

namespace {

uint32_t SectorSizeOf(ARCHIVEREC const* owner)
{
    // The fallback keeps a missing owner or a zero sector size from reaching the sector count.
    return owner && owner->header.SectorSize() ? owner->header.SectorSize() : 4096;
}

// After a failed open: the layers below are closed (another slot than the
// request's, so found by layer) and the handle keeps a
// stack that fails every request.
bool FailAndClose(KlvHandleRecord* rec)
{
    // The order matters: the layers below are closed while the old stack is still in place, then
    // the delta state goes, and the failing stack comes last. It returns false so that delta_open
    // can return its result directly.
    Report(k_errorReadFailed, "%s - error and close", "delta_open");
    KlvParams close{};
    close.handle = rec;
    CallBelow(Template::Delta, op_close, &close);
    delete DeltaData::Of(rec);
    rec->deltaData = nullptr;
    rec->stack = NullStack(rec);
    return false;
}

} // namespace

bool delta_open(Klvsystem* self, KlvParams* p)
{
    KlvHandleRecord* rec = p->handle;
    auto const* info = static_cast<KlvDeltaMetadata const*>(p->buffer);
    // No patch info means there is no existing delta to set up; the state made here waits for the
    // header in the first write.
    if (!info) {
        if (!PassDown(self, p)) {
            Report(k_errorReadFailed, "%s - stack open error", "delta_open");
            return FailAndClose(rec);
        }
        rec->deltaData = new DeltaData(rec, nullptr);
        return true;
    }
    // Created before the entry is adjusted, because the constructor captures the original size and
    // position.
    auto* data = new DeltaData(rec, info);
    rec->deltaData = data;
    if (!data->AdjustHandleBlockEntry()) {
        Report(k_errorReadFailed, "%s - InitializeDeltaData error", "delta_open");
        return FailAndClose(rec);
    }
    // Works on a copy, so the caller's request keeps its buffer and flags while the layers below
    // see no patch info.
    KlvParams below = *p;
    below.buffer = nullptr;
    if (data->NeedToReallocSectorTable(SectorSizeOf(rec->ownerArchive)))
        below.flags |= k_openSmallSectorTable;
    // The layers below make a handler for the patch data; the one made for the
    // patch info gives it its container and goes.
    IOHandler* oldHandler = rec->ioHandler;
    KlvErrorHandler* oldErrors = rec->errorHandler;
    // Cleared so that a non-null handler after PassDown is known to be a new one.
    rec->ioHandler = nullptr;
    rec->errorHandler = nullptr;
    if (!PassDown(self, &below) || !rec->ioHandler) {
        if (!rec->ioHandler) {
            // No new handler was made, so the old pair goes back on the record, which still owns
            // it; otherwise the old pair is deleted here.
            rec->ioHandler = oldHandler;
            rec->errorHandler = oldErrors;
        } else {
            delete oldHandler;
            delete oldErrors;
        }
        Report(k_errorReadFailed, "%s - stack open error", "delta_open");
        return FailAndClose(rec);
    }
    if (oldHandler) {
        // The container must be taken over before the old handler is deleted.
        rec->ioHandler->container = oldHandler->container;
        delete oldHandler;
    }
    delete oldErrors;
    // Opens just the direct source, so a delta without a base fails at open. Deeper links wait for
    // the first read, and raw handles need no source.
    if (!data->Raw() && !data->ReadInit(false))
        return FailAndClose(rec);
    return true;
}

bool delta_close(Klvsystem* self, KlvParams* p)
{
    if (DeltaData* data = DeltaData::Of(p->handle)) {
        // Comes before the layers below are closed, because it still uses the record's handler,
        // its entry and the archive file.
        data->Release();
        delete data;
        p->handle->deltaData = nullptr;
    }
    return PassDown(self, p);
}

bool delta_read(Klvsystem* self, KlvParams* p)
{
    DeltaData* data = DeltaData::Of(p->handle);
    if (!data || data->Raw())
        return PassDown(self, p);
    // Once `applied` exists, the sources are no longer consulted.
    if (!data->applied && !data->ReadInit(true)) {
        p->amount = 0;
        return false;
    }
    return data->Read(p);
}

bool delta_write(Klvsystem* self, KlvParams* p)
{
    DeltaData* data = DeltaData::Of(p->handle);
    if (!data)
        return PassDown(self, p);
    // Only the first write is parsed as a header; its bytes still go down afterwards like those of
    // the others.
    if (!data->headerDone && data->infoPosition < 0 &&
        !data->ProcessPatchHeader(static_cast<unsigned char const*>(p->buffer), p->amount)) {
        data->writtenOk = false;
        return false;
    }
    data->writtenOk = PassDown(self, p);
    if (data->writtenOk && p->amount > 0) {
        // Writes of 100 bytes at 0 and then at 100 continue the digest; going back to 0 afterwards
        // ends it, and Release falls back on the entry's digest.
        if (p->position == static_cast<int64_t>(data->writtenEnd)) {
            data->writtenMd5.Process(static_cast<unsigned char const*>(p->buffer), static_cast<uint32_t>(p->amount));
            data->writtenEnd += static_cast<uint64_t>(p->amount);
        } else {
            data->writtenInOrder = false;
        }
    }
    return data->writtenOk;
}

bool delta_getfilesize(Klvsystem* self, KlvParams* p)
{
    DeltaData* data = DeltaData::Of(p->handle);
    if (!data)
        return PassDown(self, p);
    // Matches what delta_read delivers: the patch data in raw mode, otherwise the patched file.
    p->position = static_cast<int64_t>(data->Raw() ? data->deltaSize : data->resultSize);
    return true;
}

} // namespace System_Kalvo

// ---- chain queries ----------------------------------------------------------------------

namespace Corvenal::Kalvo {

void AppendPatchChainArchiveNames(HSFILERecord const& file, char* message, unsigned long size)
{
    using System_Kalvo::DeltaData;
    // The step dereferences d->source, which the test inside the loop guarantees. The message must
    // already be terminated and `size` at least 1, since size - 1 would wrap at 0.
    for (DeltaData* d = DeltaData::Of(file.Get()); d; d = DeltaData::Of(d->source->Get())) {
        if (!d->source) {
            size_t const used = strnlen(message, size - 1);
            std::snprintf(message + used, size - used, "<<Broken Delta File Found>>\n");
            return;
        }
        AppendArchiveName(*d->source, message, size);
    }
}

// Works in raw mode too, as it needs only the MD5 chunk and no source. On failure both outputs are
// unchanged.
bool GetPatchChainInfo(HSFILERecord* file, Digest<16>& before, Digest<16>& after)
{
    System_Kalvo::DeltaData* data = file ? System_Kalvo::DeltaData::Of(file->Get()) : nullptr;
    if (!data || !data->InitMd5s())
        return false;
    before = data->sourceMd5;
    after = data->resultMd5;
    return true;
}

// Moves `details` one step down the chain. It is changed only when k_chainNextLink is returned, so
// a caller can loop until another result comes back.
int NextLinkInPatchChain(FileDetails& details, char const* name)
{
    if (!name)
        return k_chainError;
    if (!(details.entry.flags & k_blockDeltaFile))
        return k_chainEnd;
    HSFILERecord* file = nullptr;
    // The flag makes metadata_open read the patch info at once, so the delta state tested below
    // already exists. Opening by the entry's digest picks this exact version.
    if (SFileOpenFileEx(details.archive, name, details.entry.md5, k_openDeltaMetadata, &file) != k_openedFromArchive) {
        SFileCloseFile(file);
        return k_chainError;
    }
    if (!System_Kalvo::DeltaData::Of(file->Get())) {
        SFileCloseFile(file);
        return k_chainEnd;
    }
    Digest<16> before, after;
    bool const known = GetPatchChainInfo(file, before, after);
    // The digests are copies, so the file can be closed before the result is checked.
    SFileCloseFile(file);
    // Equal digests would lead back to the same content, and a caller looping over the chain might
    // not end.
    if (!known || before == after)
        return k_chainError;
    HSARCHIVE archive = nullptr;
    ARCHIVEREC* record = nullptr;
    BLOCKENTRY entry{};
    if (!SFileGetFileDetails(details.archive, name, before, k_findAfterGiven, &archive, record, entry))
        return k_chainError;
    details.archive = archive;
    details.osFile = record->file ? record->file->GetFileHandle() : nullptr;
    details.entry = entry;
    // Dropped only now because the record was still needed for the OS file handle above.
    RemoveInternalArchiveRef(record);
    return k_chainNextLink;
}

} // namespace Corvenal::Kalvo
