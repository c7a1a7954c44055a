// The per-thread arena that zlib and LZMA allocate from, so sector-sized work
// stays off the heap.
#include "Corvenal/Kalvo/Compression.h"

#include "Corvenal/Memory.h"

#include <cstring>
#include <limits>

namespace System_SComp {
namespace {

constexpr std::size_t k_align = alignof(std::max_align_t);

// Frees the thread's arena when the thread ends.
struct ArenaSlot {
    ZlibAllocBuffer* buffer = nullptr;
    ~ArenaSlot() { Corvenal::Memory::Free(buffer); }
};
thread_local ArenaSlot t_arena;

bool InArena(const ZlibAllocBuffer* arena, const void* p)
{
    auto* c = static_cast<const unsigned char*>(p);
    return arena && c >= arena->space && c < arena->space + k_zlibAllocBufferSize;
}

} // namespace

ZlibAllocBuffer* GetThreadSafeZlibAllocBuffer()
{
    if (!t_arena.buffer) {
        // The heap gives blocks aligned for any type, so space[] is aligned too.
        void* p = Corvenal::Memory::Allocate(sizeof(ZlibAllocBuffer));
        if (!p)
            return nullptr;
        t_arena.buffer = static_cast<ZlibAllocBuffer*>(p);
        t_arena.buffer->next = t_arena.buffer->space;
    }
    return t_arena.buffer;
}

void DeleteZlibAllocBuffer()
{
    Corvenal::Memory::Free(t_arena.buffer);
    t_arena.buffer = nullptr;
}

void ResetZlibAllocBuffer()
{
    if (ZlibAllocBuffer* arena = GetThreadSafeZlibAllocBuffer())
        arena->next = arena->space;
}

void* alloc_wrap(std::size_t size)
{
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
    if (p && !InArena(t_arena.buffer, p))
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
