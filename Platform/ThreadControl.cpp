/*
 * Stops threads by signal and coordinates with them through a fixed table of slots. SuspendThread
 * claims a slot, raises its count and signals the thread; the handler there copies the registers,
 * sets state to k_stopped and sleeps until count reaches zero. ResumeThread lowers the count, and
 * the last resume wakes the thread and frees the slot. Callers change the table under s_tableLock,
 * whereas the handler works with atomic loads and stores and no lock.
 */
#include "Platform/ThreadControl.h"

#include <fcntl.h>
#include <sched.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace Platform {

namespace {

// Well away from the low real-time signals that threading libraries take.
int SuspendSignal() { return SIGRTMAX - 3; }

// One slot per suspended thread. The table is fixed so that the signal
// handler never allocates and never takes a lock.
enum : int { k_running = 0, k_stopped = 1 };

// Callers set tid and count; the stopped thread fills regs and moves state. regs belongs to the
// current stop only while state is k_stopped.
struct Slot {
    int tid;     // 0 when free
    int count;   // outstanding suspensions
    int state;   // k_running or k_stopped
    gregset_t regs;
};

constexpr unsigned k_slots = SuspendOtherThreads::k_maxThreads;
Slot s_slots[k_slots];
int s_tableLock; // a spin lock: the crash path may run inside a signal handler
int s_installed;

int Load(const int* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void Store(int* p, int v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

long Futex(int* addr, int op, int value, const timespec* timeout)
{
    return syscall(SYS_futex, addr, op, value, timeout, nullptr, 0);
}

void FutexWake(int* addr) { Futex(addr, FUTEX_WAKE, 0x7fffffff, nullptr); }

// Waits until *addr differs from value or the deadline (CLOCK_MONOTONIC) passes.
bool WaitWhile(int* addr, int value, const timespec& deadline)
{
    for (;;) {
        if (Load(addr) != value)
            return true;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long left = (deadline.tv_sec - now.tv_sec) * 1000000000LL + (deadline.tv_nsec - now.tv_nsec);
        if (left <= 0)
            return Load(addr) != value;
        // FUTEX_WAIT takes a relative timeout, so the time left is worked out anew on each pass;
        // 1.5 s left becomes 1 s and 500000000 ns.
        timespec rel{static_cast<time_t>(left / 1000000000LL), static_cast<long>(left % 1000000000LL)};
        Futex(addr, FUTEX_WAIT, value, &rel);
    }
}

timespec DeadlineIn(long ms)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += (ms % 1000) * 1000000L;
    // tv_nsec must stay below one second: 1500 ms from 10.7 s gives 11 s and 1200000000 ns,
    // carried to 12 s and 200000000 ns.
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

void LockTable()
{
    while (__atomic_exchange_n(&s_tableLock, 1, __ATOMIC_ACQUIRE))
        sched_yield();
}
void UnlockTable() { __atomic_store_n(&s_tableLock, 0, __ATOMIC_RELEASE); }

Slot* FindSlot(pid_t tid)
{
    for (Slot& s : s_slots)
        if (Load(&s.tid) == tid)
            return &s;
    return nullptr;
}

void OnSuspendSignal(int, siginfo_t*, void* context)
{
    // The interrupted code may be about to read errno, which the system calls here can change.
    int savedErrno = errno;
    Slot* slot = FindSlot(CurrentThreadId());
    // A signal arriving after SuspendThread gave up may find no slot or a zero count; the thread
    // then just runs on.
    if (slot && Load(&slot->count) > 0) {
        std::memcpy(slot->regs, static_cast<ucontext_t*>(context)->uc_mcontext.gregs, sizeof(gregset_t));
        // regs must be complete before this is published, as GetThreadRegisters copies them once
        // it sees k_stopped.
        Store(&slot->state, k_stopped);
        FutexWake(&slot->state);
        // The kernel sleeps only if count still equals n, so a resume between the load and the
        // call is not missed. The loop rereads count after every wake.
        for (int n; (n = Load(&slot->count)) > 0;)
            Futex(&slot->count, FUTEX_WAIT, n, nullptr);
        Store(&slot->state, k_running);
        FutexWake(&slot->state);
    }
    errno = savedErrno;
}

bool InstallHandler()
{
    if (Load(&s_installed))
        return true;
    struct sigaction sa {};
    sa.sa_sigaction = OnSuspendSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigfillset(&sa.sa_mask);
    // Faults inside the handler must still reach the crash path.
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT})
        sigdelset(&sa.sa_mask, sig);
    if (sigaction(SuspendSignal(), &sa, nullptr) != 0)
        return false;
    Store(&s_installed, 1);
    return true;
}

// Drops one suspension taken under the table lock; frees the slot at zero.
void DropSuspension(Slot* slot)
{
    // Only the drop to zero wakes the thread: after two suspensions the first resume gives 1 and
    // it sleeps on.
    if (__atomic_sub_fetch(&slot->count, 1, __ATOMIC_ACQ_REL) == 0) {
        FutexWake(&slot->count);
        // The slot is reused only after its thread has left the handler.
        timespec deadline = DeadlineIn(1000);
        WaitWhile(&slot->state, k_stopped, deadline);
        Store(&slot->tid, 0);
    }
}

} // namespace

pid_t CurrentThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

unsigned ListThreads(pid_t* ids, unsigned max)
{
    // getdents64 rather than opendir: no heap, so it may run in a damaged process.
    int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    unsigned count = 0;
    alignas(8) char buf[4096];
    for (;;) {
        long n = syscall(SYS_getdents64, fd, buf, sizeof(buf));
        if (n <= 0)
            break;
        for (long pos = 0; pos < n;) {
            struct Dirent64 {
                uint64_t ino;
                int64_t off;
                unsigned short reclen;
                unsigned char type;
                char name[1];
            };
            const Dirent64* d = reinterpret_cast<const Dirent64*>(buf + pos);
            pos += d->reclen;
            long tid = 0;
            const char* p = d->name;
            if (*p < '0' || *p > '9')
                continue;
            for (; *p >= '0' && *p <= '9'; ++p)
                tid = tid * 10 + (*p - '0');
            if (count < max)
                ids[count++] = static_cast<pid_t>(tid);
        }
    }
    close(fd);
    return count;
}

bool SuspendThread(pid_t id)
{
    if (id <= 0 || id == CurrentThreadId() || !InstallHandler())
        return false;
    LockTable();
    Slot* slot = FindSlot(id);
    bool first = false;
    if (!slot) {
        for (Slot& s : s_slots) {
            if (Load(&s.tid) == 0) {
                slot = &s;
                break;
            }
        }
        if (!slot) {
            UnlockTable();
            return false;
        }
        // The handler finds slots by tid without the lock, so state and count are set before tid
        // makes the slot visible.
        Store(&slot->state, k_running);
        Store(&slot->count, 0);
        Store(&slot->tid, id);
    }
    // The count rises before the signal is sent, or the handler could see 0 and return. Only the
    // suspension that makes it 1 sends a signal.
    first = __atomic_add_fetch(&slot->count, 1, __ATOMIC_ACQ_REL) == 1;
    UnlockTable();

    if (first && syscall(SYS_tgkill, getpid(), id, SuspendSignal()) != 0) {
        LockTable();
        DropSuspension(slot);
        UnlockTable();
        return false;
    }
    // A nested suspension also waits, in case the first one is still on its way.
    timespec deadline = DeadlineIn(1000);
    if (!WaitWhile(&slot->state, k_running, deadline)) {
        LockTable();
        DropSuspension(slot);
        UnlockTable();
        return false;
    }
    return true;
}

bool ResumeThread(pid_t id)
{
    LockTable();
    // FindSlot(0) would return a free slot, whose tid is 0.
    Slot* slot = id > 0 ? FindSlot(id) : nullptr;
    bool ok = slot && Load(&slot->count) > 0;
    if (ok)
        DropSuspension(slot);
    UnlockTable();
    return ok;
}

bool GetThreadRegisters(pid_t id, gregset_t& out)
{
    LockTable();
    Slot* slot = id > 0 ? FindSlot(id) : nullptr;
    // A count above zero is not enough: until the handler has run, regs holds nothing from this
    // stop.
    bool ok = slot && Load(&slot->count) > 0 && Load(&slot->state) == k_stopped;
    if (ok)
        std::memcpy(out, slot->regs, sizeof(gregset_t));
    UnlockTable();
    return ok;
}

// Works from a single listing, and only threads that did stop go into m_ids, so the destructor
// resumes just those. A stopped thread may hold the heap's lock, so code run during the object's
// life must not rely on allocating.
SuspendOtherThreads::SuspendOtherThreads(pid_t except)
{
    pid_t all[k_maxThreads];
    unsigned n = ListThreads(all, k_maxThreads);
    pid_t self = CurrentThreadId();
    for (unsigned i = 0; i < n; ++i) {
        if (all[i] == self || all[i] == except)
            continue;
        if (SuspendThread(all[i]))
            m_ids[m_count++] = all[i];
    }
}

SuspendOtherThreads::~SuspendOtherThreads()
{
    for (unsigned i = m_count; i-- > 0;)
        ResumeThread(m_ids[i]);
}

bool ReadMemory(const void* address, void* out, std::size_t length)
{
    if (length == 0)
        return true;
    iovec local{out, length};
    iovec remote{const_cast<void*>(address), length};
    ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    // A range that runs into unreadable memory can give a short count, which is reported as
    // failure; out may then be partly filled.
    return n >= 0 && static_cast<std::size_t>(n) == length;
}

} // namespace Platform
