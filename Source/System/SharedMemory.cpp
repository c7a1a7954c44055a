/*
 * Gives processes named memory to share, built on POSIX shared memory objects. Name and size are
 * hashed into the object's name, so equal requests meet at one object: a page-aligned header
 * region, then the data. The header holds a lock word, a table of process ids and a use count;
 * table and count change only under SpinLock. Each successful CreateMemoryMapping needs one
 * DeleteMemoryMapping, and the one that brings the count to zero removes the object.
 */
#include "Corvenal/Memory.h"

#include "Corvenal/String.h"
#include "Corvenal/Util/Digest.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace System_Memory {

// Only "no such process" means the owner is gone: a live process of another user
// (an elevated copy) answers "permission denied".
bool ProcessIsGone(int pid) { return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH; }

} // namespace System_Memory

namespace Corvenal::Memory {

namespace {

constexpr int k_slotCount = 64;
void* const k_unmapped = reinterpret_cast<void*>(-1);

unsigned long PageSize()
{
    long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<unsigned long>(page) : 4096ul;
}

// With 4096-byte pages, 1 gives 4096 and 4097 gives 8192. A size near the type's maximum wraps to
// a small result, which AttachToMemory catches by comparing it with the request.
unsigned long RoundToPages(unsigned long n)
{
    unsigned long page = PageSize();
    return (n + page - 1) / page * page;
}

unsigned long HeaderRegionSize() { return RoundToPages(sizeof(SharedMemoryHeader)); }

// shm_open wants one leading slash.
string ObjectPath(const char* canonicalName) { return string("/") + canonicalName; }

SharedMemoryHeader* Header(MemoryMappingHandle& h) { return static_cast<SharedMemoryHeader*>(h.header); }

int LoadOwner(SharedMemoryHeader* header) { return __atomic_load_n(&header->lockOwner, __ATOMIC_ACQUIRE); }

// On failure the value found lands in the local copy of from, so callers must use LoadOwner to see
// it.
bool SwapOwner(SharedMemoryHeader* header, int from, int to)
{
    return __atomic_compare_exchange_n(&header->lockOwner, &from, to, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

} // namespace

// The lock word is 0 when free, the owner's process id when taken and negative when invalidated.
// The constructor can return without the lock, so callers must test Held(). It is not recursive: a
// nested lock on the same thread would spin forever.
SpinLock::SpinLock(int owner, MemoryMappingHandle& handle) : m_owner(owner), m_handle(handle), m_held(false)
{
    SharedMemoryHeader* header = Header(m_handle);
    for (;;) {
        if (SwapOwner(header, 0, m_owner))
            break;
        int current = LoadOwner(header);
        if (current < 0)
            return; // invalidated: nobody will free it
        // Exchanging against the dead id lets just one waiter take over: if two see 500 and one
        // stores its own id, the other no longer finds 500 and loops.
        if (current > 0 && System_Memory::ProcessIsGone(current) && SwapOwner(header, current, m_owner))
            break;
        sched_yield();
    }
    m_held = true;
}

SpinLock::~SpinLock()
{
    // The header must still be mapped here. An invalidated word no longer equals m_owner and stays
    // as it is.
    if (m_held)
        SwapOwner(Header(m_handle), m_owner, 0);
}

bool GetCanonicalName(const char* name, unsigned long size, char* out33)
{
    if (!name || !out33)
        return false;
    char path[1024];
    String::Copy(path, name, sizeof path);
    String::ToLower(path);
    // Consistent, then native: every separator becomes a slash.
    for (char* p = path; *p; ++p)
        if (*p == '\\')
            *p = '/';
    // The extra bytes hold the size, at most 20 digits for 64 bits. Foo\Bar with size 100 is
    // hashed as foo/bar100.
    char text[1024 + 24];
    String::Format(text, sizeof text, "%s%lu", path, size);
    Util::Digest<16> digest;
    Util::MD5::Hash(digest, text);
    return digest.ToAscii(out33, 33);
}

MemoryMappingHandle* AttachToMemory(const char* canonicalName, unsigned long size)
{
    if (!canonicalName)
        return nullptr;
    void* block = Allocate(sizeof(MemoryMappingHandle), 0, __FILE__, __LINE__, "MemoryMappingHandle");
    if (!block)
        return nullptr;
    auto* h = new (block) MemoryMappingHandle();
    h->size = size;
    unsigned long headerSize = HeaderRegionSize();
    unsigned long dataSize = RoundToPages(size);
    if (size == 0 || dataSize < size) {
        DeleteHandle(h);
        return nullptr;
    }
    // Shared by the user's and the elevated copy, so open to every user. An object
    // made here and not set up is removed again.
    string path = ObjectPath(canonicalName);
    bool created = true;
    h->fd = shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    if (h->fd < 0 && errno == EEXIST) {
        created = false;
        // O_CREAT stays because another process may unlink the name between the two calls.
        h->fd = shm_open(path.c_str(), O_RDWR | O_CREAT, 0666);
    }
    // A new object reads as zeros once extended, which already means a free lock, empty slots and
    // no uses.
    bool ok = h->fd >= 0 && ftruncate(h->fd, static_cast<off_t>(headerSize + size)) == 0;
    if (ok) {
        h->data = mmap(nullptr, dataSize, PROT_READ | PROT_WRITE, MAP_SHARED, h->fd, static_cast<off_t>(headerSize));
        h->header = mmap(nullptr, headerSize, PROT_READ | PROT_WRITE, MAP_SHARED, h->fd, 0);
        ok = h->data != MAP_FAILED && h->header != MAP_FAILED;
    }
    if (!ok) {
        if (created && h->fd >= 0)
            shm_unlink(path.c_str());
        DeleteHandle(h);
        return nullptr;
    }
    return h;
}

bool DeleteHandle(MemoryMappingHandle* h)
{
    if (!h)
        return false;
    if (h->data != k_unmapped)
        munmap(h->data, RoundToPages(h->size));
    if (h->header != k_unmapped)
        munmap(h->header, HeaderRegionSize());
    if (h->fd >= 0)
        close(h->fd);
    h->~MemoryMappingHandle();
    Free(h);
    return true;
}

// Returns 1 to the first user, who finds no earlier uses, 2 when joining a mapping in use, and 0
// on failure, with out left null.
int CreateMemoryMapping(const char* name, unsigned long size, MemoryMappingHandle*& out)
{
    out = nullptr;
    char canonical[33];
    if (!name || !GetCanonicalName(name, size, canonical))
        return 0;
    MemoryMappingHandle* h = AttachToMemory(canonical, size);
    if (!h)
        return 0;
    if (LoadOwner(Header(*h)) < 0) {
        // A left-over invalid object: start it afresh, once.
        shm_unlink(ObjectPath(canonical).c_str());
        DeleteHandle(h);
        h = AttachToMemory(canonical, size);
        if (!h)
            return 0;
        if (LoadOwner(Header(*h)) < 0) {
            DeleteHandle(h);
            return 0;
        }
    }

    int me = static_cast<int>(getpid());
    int result = 0;
    {
        SpinLock lock(me, *h);
        if (!lock.Held()) {
            // Unmapping inside the lock's scope works only because the lock is not held, so its
            // destructor leaves the header alone.
            DeleteHandle(h);
            return 0;
        }
        SharedMemoryHeader* header = Header(*h);
        bool present = false;
        int live = 0, freeSlot = -1;
        for (int i = 0; i < k_slotCount; ++i) {
            int pid = header->processes[i];
            if (pid == me)
                present = true;
            else if (pid != 0 && System_Memory::ProcessIsGone(pid))
                header->processes[i] = pid = 0;
            if (pid != 0)
                ++live;
            else
                freeSlot = i;
        }
        if (!present && freeSlot >= 0) {
            header->processes[freeSlot] = me;
            ++live;
        }
        if (!present && freeSlot < 0) {
            result = 0; // every slot holds a live process: refuse rather than overwrite one
        } else if (live == 1) {
            // If a crashed process left a count of 3 and this one is new and alone, the count
            // restarts at 0 and the result is 1.
            if (!present)
                header->useCount = 0; // uses left by processes that died
            result = header->useCount == 0 ? 1 : 2;
        } else {
            result = 2;
        }
        // Counts creates, not processes: two creates in one process take one slot but two uses.
        if (result != 0)
            ++header->useCount;
    }
    if (result == 0) {
        DeleteHandle(h);
        return 0;
    }
    h->canonicalName = canonical;
    out = h;
    return result;
}

void DeleteMemoryMapping(MemoryMappingHandle* h)
{
    if (!h)
        return;
    {
        // The inner scope releases the lock before DeleteHandle unmaps the word it lives in. On an
        // invalidated header only the local handle is released.
        SpinLock lock(static_cast<int>(getpid()), *h);
        if (lock.Held()) {
            SharedMemoryHeader* header = Header(*h);
            if (--header->useCount <= 0) {
                // The last user over all processes: the next create starts afresh.
                header->useCount = 0;
                for (int& pid : header->processes)
                    pid = 0;
                shm_unlink(ObjectPath(h->canonicalName.c_str()).c_str());
            }
        }
    }
    DeleteHandle(h);
}

void* GetMemoryMappedAddress(MemoryMappingHandle* const& h) { return h && h->data != k_unmapped ? h->data : nullptr; }

} // namespace Corvenal::Memory
