// The core's allocation interface. Every heap block of the core goes through
// System_Memory::Allocate; the diagnostic arguments are accepted and ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <utility>

struct _HPOOLSYSTEM;

namespace System_Memory {

void* Allocate(unsigned size, unsigned flags, const char* file, unsigned line, const char* label);
void* Reallocate(void* p, unsigned size, unsigned flags, const char* file, unsigned line, const char* label);
void Free(void* p, unsigned flags, const char* file, unsigned line, const char* label);

// True when no process has this id (a process of another user still counts as alive).
bool ProcessIsGone(int pid);

// Writes a diagnostic line (formatted into 4096 bytes) to standard error.
void MemDiag(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Leak tracking is not kept in this system; these do nothing.
namespace Stacked {
inline void TrackMemorize(const void*) {}
inline void TrackForget(const void*) {}
inline void DumpLeaks() {}
} // namespace Stacked

} // namespace System_Memory

namespace System_Autorelease {
// Scope for code that calls the windowing system from worker threads; nothing to do here.
class ScopedPool {
public:
    ScopedPool() {}
    ~ScopedPool() {}
    ScopedPool(const ScopedPool&) = delete;
    ScopedPool& operator=(const ScopedPool&) = delete;
};
} // namespace System_Autorelease

namespace Corvenal::Memory {

// Allocation flags.
constexpr unsigned k_zerofill = 1u;

inline void* Allocate(unsigned size, unsigned flags, const char* file, unsigned line, const char* label)
{
    return System_Memory::Allocate(size, flags, file, line, label);
}
inline void* Allocate(unsigned size, unsigned flags) { return Allocate(size, flags, "", 0, ""); }
inline void* Allocate(unsigned size) { return Allocate(size, 0); }
inline void* Allocate(_HPOOLSYSTEM*, unsigned size, unsigned flags, const char* file, unsigned line, const char* label)
{
    return Allocate(size, flags, file, line, label);
}
inline void* Allocate(_HPOOLSYSTEM*, unsigned size, unsigned flags) { return Allocate(size, flags); }
inline void* Allocate(_HPOOLSYSTEM*, unsigned size) { return Allocate(size); }

inline void* Reallocate(void* p, unsigned size, unsigned flags, const char* file, unsigned line, const char* label)
{
    return System_Memory::Reallocate(p, size, flags, file, line, label);
}
inline void* Reallocate(void* p, unsigned size, unsigned flags) { return Reallocate(p, size, flags, "", 0, ""); }
inline void* Reallocate(void* p, unsigned size) { return Reallocate(p, size, 0); }
inline void* Reallocate(_HPOOLSYSTEM*, void* p, unsigned size, unsigned flags, const char* file, unsigned line,
                        const char* label)
{
    return Reallocate(p, size, flags, file, line, label);
}
inline void* Reallocate(_HPOOLSYSTEM*, void* p, unsigned size, unsigned flags) { return Reallocate(p, size, flags); }
inline void* Reallocate(_HPOOLSYSTEM*, void* p, unsigned size) { return Reallocate(p, size); }

inline void Free(void* p, unsigned flags, const char* file, unsigned line, const char* label)
{
    System_Memory::Free(p, flags, file, line, label);
}
inline void Free(void* p, unsigned flags) { Free(p, flags, "", 0, ""); }
inline void Free(void* p) { Free(p, 0); }
inline void Free(_HPOOLSYSTEM*, void* p, unsigned flags, const char* file, unsigned line, const char* label)
{
    Free(p, flags, file, line, label);
}
inline void Free(_HPOOLSYSTEM*, void* p, unsigned flags) { Free(p, flags); }
inline void Free(_HPOOLSYSTEM*, void* p) { Free(p); }

// Straight to the system heap, for code that runs before or after the module.
void* RawAlloc(std::size_t size);
void* RawRealloc(void* p, std::size_t size);
void RawFree(void* p);

// The allocator of the core's containers and of its string type.
template <class T>
struct AllocSTL {
    using value_type = T;
    AllocSTL() noexcept = default;
    template <class U>
    AllocSTL(const AllocSTL<U>&) noexcept {}
    T* allocate(std::size_t n)
    {
        if (n > std::numeric_limits<unsigned>::max() / sizeof(T))
            throw std::bad_alloc();
        void* p = Allocate(static_cast<unsigned>(n * sizeof(T)), 0, "", 0, "");
        if (!p)
            throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept { Free(p); }
    template <class U>
    bool operator==(const AllocSTL<U>&) const noexcept { return true; }
};

// The same over RawAlloc, for containers that must outlive the module.
template <class T>
struct AllocSTL_raw {
    using value_type = T;
    AllocSTL_raw() noexcept = default;
    template <class U>
    AllocSTL_raw(const AllocSTL_raw<U>&) noexcept {}
    T* allocate(std::size_t n)
    {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T))
            throw std::bad_alloc();
        void* p = RawAlloc(n * sizeof(T));
        if (!p)
            throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept { RawFree(p); }
    template <class U>
    bool operator==(const AllocSTL_raw<U>&) const noexcept { return true; }
};

// Zero-filled construction.
template <class T>
T* NewZerofill()
{
    void* p = Allocate(sizeof(T), k_zerofill);
    return p ? new (p) T() : nullptr;
}
template <class T>
void DeleteZerofill(T* p)
{
    if (!p)
        return;
    p->~T();
    Free(p);
}

// Diagnostics that have nothing to check in this system.
inline unsigned GetBlockSize(const void*) { return 0; }
inline void ValidateRange(const void*, unsigned) {}
inline void ValidateSetRange(const void*, unsigned) {}
inline void ValidateClearRange(const void*, unsigned) {}
// The module's shutdown; there is nothing to release.
void Shutdown();

// The machine's memory in bytes, 0 when unknown.
unsigned long long GetPhysicalMemory();
// Raises the soft limit of open files towards the hard limit, at most 10240.
bool InitMemoryResources();

} // namespace Corvenal::Memory

namespace Corvenal {
// The core's string type.
using string = std::basic_string<char, std::char_traits<char>, Memory::AllocSTL<char>>;
} // namespace Corvenal

namespace Corvenal::Memory {

// Named shared memory between processes. The object is a header page (lock owner,
// use count, 64 process slots) followed by the data region.
struct SharedMemoryHeader {
    int32_t lockOwner; // process id, 0 = free, negative = the object is invalid
    int32_t useCount;  // mappings made and not yet deleted, over all processes
    int32_t processes[64];
};
static_assert(sizeof(SharedMemoryHeader) == 264, "shared between processes");

struct MemoryMappingHandle {
    string canonicalName;
    unsigned long size = 0;
    int fd = -1;
    void* data = reinterpret_cast<void*>(-1);
    void* header = reinterpret_cast<void*>(-1);
};

// Holds the header's lock for a scope; the lock survives a holder that died.
class SpinLock {
public:
    SpinLock(int owner, MemoryMappingHandle& handle);
    ~SpinLock();
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;
    // False only when the object was marked invalid while waiting.
    bool Held() const { return m_held; }

private:
    int m_owner;
    MemoryMappingHandle& m_handle;
    bool m_held;
};

// 0 failed, 1 first user of the mapping, 2 the mapping was already in use.
int CreateMemoryMapping(const char* name, unsigned long size, MemoryMappingHandle*& out);
void DeleteMemoryMapping(MemoryMappingHandle* handle);
void* GetMemoryMappedAddress(MemoryMappingHandle* const& handle);
// The object name: 32 hex digits of the MD5 of the lower-cased path and the size.
bool GetCanonicalName(const char* name, unsigned long size, char* out33);
MemoryMappingHandle* AttachToMemory(const char* canonicalName, unsigned long size);
bool DeleteHandle(MemoryMappingHandle* handle);

} // namespace Corvenal::Memory

// Flat entry points mirroring the standard allocation functions.
void* cvnmalloc(std::size_t size, const char* file, unsigned line);
void* cvncalloc(std::size_t count, std::size_t size, const char* file, unsigned line);
void* cvnrealloc(void* p, std::size_t size, const char* file, unsigned line);
void cvnfree(void* p);
char* cvnstrdup(const char* s, const char* file, unsigned line);
void* cvnvalloc(std::size_t size);
