// Inspecting the threads of this process: listing them, suspending and
// resuming them, reading a suspended thread's registers, and reading memory
// that may not be mapped without faulting.
//
// A suspended thread sits in a real-time signal handler that has saved its
// registers and waits until it is resumed. Suspensions nest: a thread runs
// again when every SuspendThread has been matched by a ResumeThread.
#pragma once

#include <sys/types.h>
#include <sys/ucontext.h>

#include <cstddef>

namespace Platform {

// The kernel's id of the calling thread.
pid_t CurrentThreadId();

// The ids of the process's threads in the kernel's order (from /proc/self/task);
// at most max are stored, the return value is the number stored.
unsigned ListThreads(pid_t* ids, unsigned max);

// False for the calling thread, for a thread that has gone, and for one that
// did not stop within a second (it may block the signal).
bool SuspendThread(pid_t id);
// False when the thread was not suspended.
bool ResumeThread(pid_t id);
// The general registers saved when the thread stopped; false unless it is suspended.
bool GetThreadRegisters(pid_t id, gregset_t& out);

// Suspends every other thread for the life of the object (except one more
// thread when given) and resumes them when it ends.
class SuspendOtherThreads {
public:
    explicit SuspendOtherThreads(pid_t except = 0);
    ~SuspendOtherThreads();
    SuspendOtherThreads(const SuspendOtherThreads&) = delete;
    SuspendOtherThreads& operator=(const SuspendOtherThreads&) = delete;

    unsigned Count() const { return m_count; }

    static constexpr unsigned k_maxThreads = 256;

private:
    pid_t m_ids[k_maxThreads];
    unsigned m_count = 0;
};

// Copies length bytes from address into out through the kernel; false, and
// nothing faults, when any byte of the range is unreadable.
bool ReadMemory(const void* address, void* out, std::size_t length);

} // namespace Platform
