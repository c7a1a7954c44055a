// Applying a prepared patch chain and serving reads of the patched file.
#include "DeltaData.h"

#include <algorithm>
#include <atomic>
#include <new>

namespace Corvenal::Kalvo {

namespace {

// Atomic, so the callback can be set while another thread is finishing a patch; null means nobody
// is told.
std::atomic<PatchCompleteFunction> g_patchComplete{nullptr};

} // namespace

void SetPatchCompleteCallback(PatchCompleteFunction function)
{
    g_patchComplete.store(function);
}

} // namespace Corvenal::Kalvo

namespace System_Kalvo {

using namespace DeltaDetail;
namespace P = Corvenal::Patch;

// Applies this level's patch to `source`; the output must match the
// result digest.
bool DeltaData::PatchLevel(unsigned char* output, std::vector<unsigned char> const& patch, unsigned char const* source,
                           uint64_t sourceSize, uint32_t sourceCrc)
{
    // This check has to come before the casts below: a size of 4294967296 would narrow to 0 in 32
    // bits.
    if (resultSize >= k_resultLimit) {
        Report(k_errorReadFailed, "%s - result size %llu too large", "PatchLevel",
               static_cast<unsigned long long>(resultSize));
        return false;
    }
    if (!P::Apply(patch.data(), deltaSize, output, static_cast<unsigned>(resultSize), source,
                  static_cast<unsigned>(sourceSize), sourceCrc))
        return false;
    // Kind 1 selects resultMd5. An unset digest fails too, so the level is refused even when the
    // patch itself applied.
    return VerifyMd5(output, resultSize, 1);
}

// Applies a prepared chain from the oldest level up; the newest level into
// `output`. Intermediate buffers are never filled ahead.
bool DeltaData::ApplyChain(Chain& chain, unsigned char* output)
{
    std::unique_ptr<unsigned char[]> previousOwned;
    unsigned char const* previous = chain.base.data();
    uint64_t previousSize = chain.base.size();
    // The deepest level has a source here, because PrepareChain fails in ReadSource without one.
    uint32_t crc = chain.levels.back()->source->GetCrc();
    // Levels are stored newest first, so the walk runs backwards. With three levels, i goes 2, 1,
    // 0: the first two results land in temporary buffers and the last in `output`.
    for (size_t i = chain.levels.size(); i-- > 0;) {
        DeltaData* level = chain.levels[i];
        std::unique_ptr<unsigned char[]> next;
        unsigned char* out = output;
        if (i > 0) {
            // The nothrow form turns a failed allocation into a reported error and a false return.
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
        // The inputs of this level are spent, so they are freed now to keep peak memory down on
        // long chains. `previous` may dangle from here until it is reassigned below.
        chain.patches[i].clear();
        chain.patches[i].shrink_to_fit();
        chain.base.clear();
        chain.base.shrink_to_fit();
        previousOwned = std::move(next);
        previous = previousOwned.get();
        previousSize = level->resultSize;
        // The next patch up takes this level's result as its source, so it needs the CRC of that
        // result.
        crc = level->record->entry.crc32;
    }
    // Reached only after every level has matched its digest, for direct and buffered reads alike.
    if (PatchCompleteFunction done = g_patchComplete.load()) {
        HSFILERecord file(record);
        done(output, resultSize, &file, resultMd5);
    }
    return true;
}

bool DeltaData::PatchIntoBuffer(unsigned char* output)
{
    Chain chain;
    return PrepareChain(chain) && ApplyChain(chain, output);
}

bool DeltaData::PatchIntoAppliedBuffer()
{
    if (resultSize >= k_resultLimit)
        return false;
    Chain chain;
    if (!PrepareChain(chain))
        return false;
    // `applied` is set only after the whole chain succeeds, so a failed attempt leaves no partial
    // data for later reads.
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[resultSize ? resultSize : 1]);
    if (!buffer || !ApplyChain(chain, buffer.get()))
        return false;
    applied = std::move(buffer);
    appliedSize = static_cast<uint32_t>(resultSize);
    return true;
}

bool DeltaData::ReadFromBuffer(void* buffer, int64_t position, int32_t& amount) const
{
    // A position equal to appliedSize is accepted and yields zero bytes.
    if (!applied || position < 0 || amount < 0 || uint64_t(position) > appliedSize)
        return false;
    // Clamps at the end of the file: with 1000 bytes applied, a request for 300 at 900 copies 100.
    int64_t const n = std::min<int64_t>(amount, int64_t(appliedSize) - position);
    if (n > 0)
        std::memcpy(buffer, applied.get() + position, static_cast<size_t>(n));
    amount = static_cast<int32_t>(n);
    return true;
}

bool DeltaData::Read(KlvParams* p)
{
    int64_t const position = p->position;
    if (position < 0 || p->amount < 0 || uint64_t(position) > resultSize) {
        Report(k_errorInvalidParameter, "%s - offset:%lld out of range (0, %llu)", "delta_read",
               static_cast<long long>(position), static_cast<unsigned long long>(resultSize));
        p->amount = 0;
        return false;
    }
    // A read of the whole file is patched straight into the caller's buffer and not kept, so
    // repeating it runs the chain again. Any other read builds `applied` once, and later reads
    // copy from it.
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
    // The cursor counts in the patched file and moves only on success.
    record->cursor = position + p->amount;
    return true;
}

} // namespace System_Kalvo
