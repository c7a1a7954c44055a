// The cache layer: four 1 MiB blocks of a file with write-back, kept in
// most-recently-used order. Whole-block runs go straight to the layer below.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Corvenal/ErrorStack.h"
#include "Corvenal/Kalvo/Layers.h"

namespace System_Kalvo {

using namespace Corvenal::Kalvo;

namespace {

struct CacheEntry {
    int64_t position = -1; // -1: empty
    bool dirty = false;
    uint8_t* buffer = nullptr;
};

// The state of one open file. fileSize is the size callers see and can run ahead of the file below
// while dirty blocks wait. The entries' buffers are slices of memory, the one allocation, which is
// null until a block is first cached.
struct CacheData {
    int64_t base = 0;
    int64_t fileSize = 0;
    int64_t highWater = 0;
    uint32_t blockSize = k_cacheBlockSize;
    // Lets cache_read fetch everything up to the file's end in one call, and cache_write send a
    // run of whole blocks in one call instead of one per block.
    bool readWholeRuns = true;
    // When set, the last block is written back only up to fileSize; otherwise it is padded with
    // zeros to a full block.
    bool exactEnd = true;
    uint32_t alignment = k_cacheAlignment;
    uint32_t writeThroughWholeBlocks = 1;
    CacheEntry entries[k_cacheEntries]; // [0] is the most recently used
    void* memory = nullptr;
};

CacheData* Cache(KlvParams* p)
{
    return static_cast<CacheData*>(p->handle->cacheData);
}

bool NextRead(KlvHandleRecord* rec, void* buffer, int64_t position, int64_t amount, int64_t* got)
{
    KlvParams q{};
    q.operation = op_read;
    q.handle = rec;
    q.buffer = buffer;
    q.position = position;
    q.amount = static_cast<int32_t>(amount);
    bool const ok = CallBelow(Template::Cache, op_read, &q);
    *got = ok ? q.amount : 0;
    return ok;
}

bool NextWrite(KlvHandleRecord* rec, void const* buffer, int64_t position, int64_t amount)
{
    KlvParams q{};
    q.operation = op_write;
    q.handle = rec;
    q.buffer = const_cast<void*>(buffer);
    q.position = position;
    q.amount = static_cast<int32_t>(amount);
    return CallBelow(Template::Cache, op_write, &q);
}

// Allocates on first use, so a file served by straight transfers alone needs no block memory.
bool InitializeCacheBuffer(CacheData* c)
{
    if (c->memory)
        return true;
    void* memory = std::aligned_alloc(c->alignment, size_t(k_cacheEntries) * c->blockSize);
    if (!memory)
        return false;
    c->memory = memory;
    for (uint32_t i = 0; i < k_cacheEntries; ++i)
        c->entries[i] = CacheEntry{-1, false, static_cast<uint8_t*>(memory) + size_t(i) * c->blockSize};
    return true;
}

// Moves the entry with its buffer pointer, so no block data is copied: index 2 turns A B C D into
// C A B D.
void MoveCacheEntryToHead(CacheData* c, uint32_t index)
{
    CacheEntry const e = c->entries[index];
    for (uint32_t i = index; i > 0; --i)
        c->entries[i] = c->entries[i - 1];
    c->entries[0] = e;
}

void MoveCacheEntryToTail(CacheData* c, uint32_t index)
{
    CacheEntry const e = c->entries[index];
    for (uint32_t i = index; i + 1 < k_cacheEntries; ++i)
        c->entries[i] = c->entries[i + 1];
    c->entries[k_cacheEntries - 1] = e;
}

// GetCachedBlock reuses the tail, so an emptied entry is taken before a live block. The entries
// behind it each move down one slot, which is why loops that call this run from the last index to
// the first.
void InvalidateCacheEntry(CacheData* c, uint32_t index)
{
    c->entries[index].position = -1;
    c->entries[index].dirty = false;
    MoveCacheEntryToTail(c, index);
}

// Writes a dirty block back without changing the order of the entries. On failure it stays dirty,
// so a later flush or close tries again.
bool CleanCacheEntry(KlvHandleRecord* rec, CacheData* c, uint32_t index)
{
    CacheEntry& e = c->entries[index];
    if (!e.dirty || e.position < 0)
        return true;
    // With 1 MiB blocks and a fileSize of 1,500,000, the block at 1,048,576 writes 451,424 bytes.
    // A block wholly past the end just loses its dirty mark.
    int64_t length = std::min<int64_t>(c->blockSize, c->fileSize - e.position);
    if (length <= 0) {
        e.dirty = false;
        return true;
    }
    if (!c->exactEnd) {
        std::memset(e.buffer + length, 0, c->blockSize - size_t(length));
        length = c->blockSize;
    }
    bool const ok = NextWrite(rec, e.buffer, e.position, length);
    if (ok)
        c->highWater = std::max(c->highWater, e.position + length);
    e.dirty = !ok;
    return ok;
}

bool CleanCache(KlvHandleRecord* rec, CacheData* c)
{
    if (!c->memory)
        return true;
    // Sorting indexes instead of entries sends the writes out in ascending file order while the
    // recently-used order stays intact. Empty entries, at position -1, come first and are skipped.
    uint32_t order[k_cacheEntries];
    for (uint32_t i = 0; i < k_cacheEntries; ++i)
        order[i] = i;
    std::sort(order, order + k_cacheEntries,
              [&](uint32_t a, uint32_t b) { return c->entries[a].position < c->entries[b].position; });
    bool ok = true;
    // The call stands before && ok so that one failed block does not keep the others from being
    // written.
    for (uint32_t i : order)
        ok = CleanCacheEntry(rec, c, i) && ok;
    return ok;
}

// Writes back the dirty blocks that overlap [from, to), so that a read that
// bypasses the cache sees what was written through it.
bool CleanRange(KlvHandleRecord* rec, CacheData* c, int64_t from, int64_t to)
{
    if (!c->memory)
        return true;
    bool ok = true;
    for (uint32_t i = 0; i < k_cacheEntries; ++i) {
        CacheEntry const& e = c->entries[i];
        if (e.position >= 0 && e.dirty && e.position < to && e.position + c->blockSize > from)
            ok = CleanCacheEntry(rec, c, i) && ok;
    }
    return ok;
}

// Drops cached copies of [from, to) without writing them: they are overwritten.
void InvalidateRange(CacheData* c, int64_t from, int64_t to)
{
    if (!c->memory)
        return;
    for (uint32_t i = k_cacheEntries; i-- > 0;) {
        CacheEntry const& e = c->entries[i];
        if (e.position >= from && e.position + c->blockSize <= to)
            InvalidateCacheEntry(c, i);
    }
}

// The cached block at `position` (a block start), now the most recently used;
// null when it could not be written back or filled.
CacheEntry* GetCachedBlock(KlvHandleRecord* rec, CacheData* c, int64_t position, bool dirty)
{
    if (!InitializeCacheBuffer(c))
        return nullptr;
    for (uint32_t i = 0; i < k_cacheEntries; ++i) {
        if (c->entries[i].position == position) {
            MoveCacheEntryToHead(c, i);
            c->entries[0].dirty |= dirty;
            return &c->entries[0];
        }
    }
    // The least recently used entry gives way; its changes must reach the layer below before the
    // buffer is reused.
    uint32_t const last = k_cacheEntries - 1;
    if (!CleanCacheEntry(rec, c, last))
        return nullptr;
    CacheEntry& e = c->entries[last];
    // Marked empty before the read, so that a failed fill cannot leave the old position on
    // overwritten bytes.
    e.position = -1;
    e.dirty = false;
    int64_t const wanted = std::clamp<int64_t>(c->fileSize - position, 0, c->blockSize);
    int64_t got = 0;
    if (wanted > 0 && !NextRead(rec, e.buffer, position, wanted, &got))
        return nullptr;
    // Clears what the read did not fill, so no bytes of the previous block remain and a gap left
    // by a write past the end reads as zeros.
    std::memset(e.buffer + got, 0, c->blockSize - size_t(got));
    e.position = position;
    e.dirty = dirty;
    MoveCacheEntryToHead(c, last);
    return &c->entries[0];
}

// The position must not lie before base. With base 0 and 1 MiB blocks, 1,500,000 gives 1,500,000 -
// 451,424 = 1,048,576.
int64_t BlockStart(CacheData const* c, int64_t position)
{
    return position - (position - c->base) % c->blockSize;
}

// Copies between the caller's bytes and the block holding [position, position + n).
bool CopyBlockPart(KlvHandleRecord* rec, CacheData* c, int64_t position, int64_t n, uint8_t* data,
                   bool write)
{
    // The range must not cross a block end; callers cut it there. A write also loads the block
    // first, because the bytes around the new part must survive the write-back.
    int64_t const start = BlockStart(c, position);
    CacheEntry* e = GetCachedBlock(rec, c, start, write);
    if (!e)
        return false;
    if (write)
        std::memcpy(e->buffer + (position - start), data, size_t(n));
    else
        std::memcpy(data, e->buffer + (position - start), size_t(n));
    return true;
}

bool ReadStraight(KlvHandleRecord* rec, CacheData* c, uint8_t* data, int64_t position, int64_t n,
                  int64_t* got)
{
    if (!CleanRange(rec, c, position, position + n))
        return false;
    return NextRead(rec, data, position, n, got);
}

void RangeError()
{
    Corvenal::File::SetLastError(10);
    Corvenal::File::AddToLastErrorStack(10, "IOAlignUnit::Read - Range Error", Corvenal::Debug::k_categoryFile);
}

} // namespace

// The size is asked for once the layers below are open. If that fails they are closed again, since
// this open then reports failure.
bool cache_open(Klvsystem* self, KlvParams* p)
{
    if (!PassDown(self, p))
        return false;
    KlvParams size{};
    size.operation = op_getfilesize;
    size.handle = p->handle;
    if (!CallBelow(Template::Cache, op_getfilesize, &size) || size.position < 0) {
        KlvParams close{};
        close.operation = op_close;
        close.handle = p->handle;
        CallBelow(Template::Cache, op_close, &close);
        return false;
    }
    auto* c = new CacheData();
    c->fileSize = size.position;
    c->highWater = size.position;
    p->handle->cacheData = c;
    return true;
}

bool cache_close(Klvsystem* self, KlvParams* p)
{
    CacheData* c = Cache(p);
    bool ok = true;
    if (c) {
        ok = CleanCache(p->handle, c);
        std::free(c->memory);
        delete c;
        p->handle->cacheData = nullptr;
    }
    // The layers below close even when the write-back failed, so nothing leaks.
    return PassDown(self, p) && ok;
}

bool cache_read(Klvsystem*, KlvParams* p)
{
    CacheData* c = Cache(p);
    if (!c || p->position < c->base || p->position > c->fileSize || p->amount < 0) {
        RangeError();
        p->amount = 0;
        return false;
    }
    KlvHandleRecord* rec = p->handle;
    auto* out = static_cast<uint8_t*>(p->buffer);
    int64_t pos = p->position;
    int64_t left = std::min<int64_t>(p->amount, c->fileSize - pos);
    int64_t total = 0;
    // The caller learns the bytes delivered through p->amount, also after a failure part way.
    auto finish = [&](bool ok) {
        p->amount = static_cast<int32_t>(total);
        return ok;
    };
    int64_t const bs = c->blockSize;
    if (left > 0 && (pos - c->base) % bs != 0) {
        int64_t const n = std::min(left, BlockStart(c, pos) + bs - pos);
        if (!CopyBlockPart(rec, c, pos, n, out, false))
            return finish(false);
        pos += n, out += n, left -= n, total += n;
    }
    if (left <= 0)
        return finish(true);
    // A read that reaches the end takes the remainder in one straight call, whole blocks and
    // partial last block together.
    if (c->readWholeRuns && c->exactEnd && pos + left == c->fileSize) {
        int64_t got = 0;
        bool const ok = ReadStraight(rec, c, out, pos, left, &got);
        total += got;
        return finish(ok);
    }
    int64_t const whole = left / bs * bs;
    if (whole > 0) {
        int64_t got = 0;
        if (!ReadStraight(rec, c, out, pos, whole, &got)) {
            total += got;
            return finish(false);
        }
        total += got;
        // A short read ends the request as a success with fewer bytes; going on would leave a hole
        // in the caller's buffer.
        if (got < whole)
            return finish(true);
        pos += whole, out += whole, left -= whole;
    }
    if (left > 0) {
        // Applies when readWholeRuns is off; otherwise the earlier test has taken this case.
        if (c->exactEnd && pos + left == c->fileSize) {
            int64_t got = 0;
            bool const ok = ReadStraight(rec, c, out, pos, left, &got);
            total += got;
            return finish(ok);
        }
        if (!CopyBlockPart(rec, c, pos, left, out, false))
            return finish(false);
        total += left;
    }
    return finish(true);
}

// Splits like cache_read, but a position past the end is allowed and extends the file. Partial
// blocks stay dirty in the cache, while whole blocks go below at once.
bool cache_write(Klvsystem*, KlvParams* p)
{
    CacheData* c = Cache(p);
    if (!c || p->position < c->base || p->amount < 0)
        return false;
    KlvHandleRecord* rec = p->handle;
    auto* in = static_cast<uint8_t*>(p->buffer);
    int64_t pos = p->position;
    int64_t left = p->amount;
    int64_t const bs = c->blockSize;
    if (left > 0 && (pos - c->base) % bs != 0) {
        int64_t const n = std::min(left, BlockStart(c, pos) + bs - pos);
        if (!CopyBlockPart(rec, c, pos, n, in, true))
            return false;
        pos += n, in += n, left -= n;
        // Raised before the next step, because CleanCacheEntry cuts at fileSize and could write
        // too little of the block just changed.
        c->fileSize = std::max(c->fileSize, pos);
    }
    int64_t const whole = left / bs * bs;
    if (whole > 0) {
        if (!c->writeThroughWholeBlocks && !CleanCache(rec, c))
            return false;
        // Otherwise later reads could return the older cached copy, and a dirty one would later be
        // written over the new data.
        InvalidateRange(c, pos, pos + whole);
        if (c->readWholeRuns) {
            if (!NextWrite(rec, in, pos, whole))
                return false;
        } else {
            for (int64_t done = 0; done < whole; done += bs)
                if (!NextWrite(rec, in + done, pos + done, bs))
                    return false;
        }
        pos += whole, in += whole, left -= whole;
        c->fileSize = std::max(c->fileSize, pos);
        c->highWater = std::max(c->highWater, pos);
    }
    if (left > 0) {
        if (!CopyBlockPart(rec, c, pos, left, in, true))
            return false;
        c->fileSize = std::max(c->fileSize, pos + left);
    }
    return true;
}

// The flush goes down even when a write-back failed; the result still reports that failure.
bool cache_flush(Klvsystem* self, KlvParams* p)
{
    CacheData* c = Cache(p);
    bool const ok = !c || CleanCache(p->handle, c);
    return PassDown(self, p) && ok;
}

// Answered here, because growth still held in dirty blocks has not reached the layers below.
bool cache_getfilesize(Klvsystem*, KlvParams* p)
{
    CacheData* c = Cache(p);
    if (!c)
        return false;
    p->position = c->fileSize;
    return true;
}

bool cache_setfilesize(Klvsystem* self, KlvParams* p)
{
    CacheData* c = Cache(p);
    if (!c || p->position < 0)
        return false;
    // Blocks past the new end are dropped, and the block across it is cleared from there on, so
    // that if the file grows again those bytes read as zeros instead of old data. Growing leaves
    // the entries alone.
    if (c->memory && p->position < c->fileSize) {
        for (uint32_t i = k_cacheEntries; i-- > 0;) {
            CacheEntry& e = c->entries[i];
            if (e.position < 0)
                continue;
            if (e.position >= p->position)
                InvalidateCacheEntry(c, i);
            else if (e.position + c->blockSize > p->position)
                std::memset(e.buffer + (p->position - e.position), 0, size_t(e.position + c->blockSize - p->position));
        }
    }
    c->fileSize = p->position;
    return PassDown(self, p);
}

// Drops the blocks without writing them, dirty ones included. With memory null, a later CleanCache
// has nothing to do and GetCachedBlock allocates anew; the CacheData itself stays until
// cache_close.
bool cache_abandon(Klvsystem* self, KlvParams* p)
{
    if (CacheData* c = Cache(p)) {
        std::free(c->memory);
        c->memory = nullptr;
        for (CacheEntry& e : c->entries)
            e = CacheEntry{};
    }
    return PassDown(self, p);
}

} // namespace System_Kalvo
