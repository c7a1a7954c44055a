/*
 * Backs heap requests with the C library's malloc family and reads or raises two system limits.
 * The cvn allocation functions refuse sizes that do not fit 32 bits, then pass the caller's file
 * and line on through Corvenal::Memory, while the Raw functions call the C heap directly. The
 * System_Memory and Raw allocators turn a size of zero into one byte, so their null result means
 * failure.
 */
#include "Corvenal/Memory.h"

#include "Corvenal/String.h"
#include "Corvenal/Using.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

namespace System_Memory {

void* Allocate(unsigned size, unsigned flags, const char*, unsigned, const char*)
{
    // malloc(0) may return null; callers treat null as failure, so ask for one byte.
    std::size_t n = size ? size : 1;
    return (flags & Corvenal::Memory::k_zerofill) ? std::calloc(1, n) : std::malloc(n);
}

void* Reallocate(void* p, unsigned size, unsigned, const char*, unsigned, const char*)
{
    // realloc with size 0 may free p and return null, which a caller would take for a failure that
    // left p alive.
    return std::realloc(p, size ? size : 1);
}

void Free(void* p, unsigned, const char*, unsigned, const char*)
{
    if (p)
        std::free(p);
}

void MemDiag(const char* fmt, ...)
{
    char text[4096];
    va_list args;
    va_start(args, fmt);
    Corvenal::String::VFormat(text, sizeof text, fmt ? fmt : "", args);
    va_end(args);
    std::fputs(text, stderr);
}

} // namespace System_Memory

namespace Corvenal::Memory {

void* RawAlloc(std::size_t size) { return std::malloc(size ? size : 1); }
void* RawRealloc(void* p, std::size_t size) { return std::realloc(p, size ? size : 1); }
void RawFree(void* p) { std::free(p); }

void Shutdown() {}

unsigned long long GetPhysicalMemory()
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    // sysconf answers -1 on failure, which the unsigned cast below would turn into a huge size; 0
    // means unknown.
    if (pages <= 0 || pageSize <= 0)
        return 0;
    return static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(pageSize);
}

bool InitMemoryResources()
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    // With a hard limit of 4096 the target is 4096; with an unlimited one it is 10240. A soft
    // limit already at or above the target is never lowered.
    rlim_t wanted = limit.rlim_max < 10240 ? limit.rlim_max : 10240;
    if (limit.rlim_cur >= wanted)
        return true;
    limit.rlim_cur = wanted;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

namespace {
// The registry's block of core modules is linked wherever this file is.
[[maybe_unused]] const bool s_modules = System_Using::LinkCoreModules();
} // namespace

} // namespace Corvenal::Memory

void* cvnmalloc(std::size_t size, const char* file, unsigned line)
{
    // The cast would cut 0x100000010 to 16 and hand out a far too small block.
    if (size > 0xffffffffu)
        return nullptr;
    return Corvenal::Memory::Allocate(static_cast<unsigned>(size), 0, file, line, "malloc");
}

void* cvncalloc(std::size_t count, std::size_t size, const char* file, unsigned line)
{
    // Dividing tests the product without overflowing it: for size 16 the largest count is
    // 268435455. A zero size is let through first, as it cannot be a divisor.
    if (size && count > 0xffffffffu / size)
        return nullptr;
    return Corvenal::Memory::Allocate(static_cast<unsigned>(count * size), Corvenal::Memory::k_zerofill, file, line,
                                      "calloc");
}

void* cvnrealloc(void* p, std::size_t size, const char* file, unsigned line)
{
    // This refusal leaves p allocated and still owned by the caller.
    if (size > 0xffffffffu)
        return nullptr;
    return Corvenal::Memory::Reallocate(p, static_cast<unsigned>(size), 0, file, line, "realloc");
}

void cvnfree(void* p)
{
    if (p)
        Corvenal::Memory::Free(p);
}

char* cvnstrdup(const char* s, const char* file, unsigned line) { return Corvenal::String::Duplicate(s, file, line); }

void* cvnvalloc(std::size_t) { return nullptr; }
