// The per-thread arena that zlib and LZMA allocate from, so sector-sized work
// stays off the heap.
#include "Corvenal/Kalvo/Compression.h"

#include "Corvenal/Memory.h"
#include "Corvenal/Thread.h"

#include <cstring>
#include <limits>

namespace System_SComp {
namespace {

// Requests are served by moving a pointer through the calling thread's buffer, and go to the
// general heap when they do not fit. Freeing an arena block does nothing: its space comes back
// when ResetZlibAllocBuffer rewinds the buffer, which voids the pointers still held into it. A
// reset therefore belongs between jobs, not inside one.
constexpr std::size_t k_align = alignof(std::max_align_t);

Corvenal::Thread::LocalObject<ZlibAllocBuffer> s_arena;

bool InArena(const ZlibAllocBuffer* arena, const void* p)
{
    auto* c = static_cast<const unsigned char*>(p);
    return arena && c >= arena->space && c < arena->space + k_zlibAllocBufferSize;
}

} // namespace

ZlibAllocBuffer* GetThreadSafeZlibAllocBuffer() { return s_arena.Get(); }

void DeleteZlibAllocBuffer() { s_arena.DeleteOnThisThread(); }

void ResetZlibAllocBuffer()
{
    if (ZlibAllocBuffer* arena = GetThreadSafeZlibAllocBuffer())
        arena->next = arena->space;
}

void* alloc_wrap(std::size_t size)
{
    // Keeps the rounding and the cast to unsigned below from wrapping. With an alignment of 16, a
    // size of 20 becomes 35 & ~15 = 32.
    if (size > std::numeric_limits<unsigned>::max() - k_align)
        return nullptr;
    std::size_t rounded = (size + k_align - 1) & ~(k_align - 1);
    if (ZlibAllocBuffer* arena = GetThreadSafeZlibAllocBuffer()) {
        std::size_t used = static_cast<std::size_t>(arena->next - arena->space);
        if (rounded < k_zlibAllocBufferSize - used) {
            void* p = arena->next;
            arena->next += rounded;
            return p;
        }
    }
    return Corvenal::Memory::Allocate(static_cast<unsigned>(rounded));
}

void free_wrap(void* p)
{
    // The range test knows this thread's arena alone, so an arena block must be freed on the
    // thread that allocated it.
    if (p && !InArena(s_arena.Get(), p))
        Corvenal::Memory::Free(p);
}

void* memmove_wrap(void* dest, const void* source, std::size_t size) { return std::memmove(dest, source, size); }

void* ZlibAlloc(void*, unsigned items, unsigned size)
{
    if (size && items > std::numeric_limits<std::size_t>::max() / size)
        return nullptr;
    return alloc_wrap(static_cast<std::size_t>(items) * size);
}

void ZlibFree(void*, void* p) { free_wrap(p); }

} // namespace System_SComp
