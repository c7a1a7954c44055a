// The archive engine's task pool: worker threads that each run one function
// at a time on request, for spreading work over the processor cores.
#pragma once

#include "Corvenal/Lock.h"
#include "Corvenal/Thread.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace Corvenal {

class DistributedTask {
public:
    using Function = void (*)(void*);

    // Starts the task's thread.
    DistributedTask();
    // Ends the thread after the function in progress, if any.
    ~DistributedTask();
    DistributedTask(const DistributedTask&) = delete;
    DistributedTask& operator=(const DistributedTask&) = delete;

    // False, leaving the task alone, while a function runs.
    bool PerformTask(Function function, void* arg);
    bool TaskCycleIsComplete() const;
    // Waits for the end of the function last handed to PerformTask.
    void BlockUntilTaskCompletes();
    bool BlockForDurationUntilTaskCompletes(unsigned int ms);

private:
    friend class DistributedTaskPool;
    static unsigned Dispatcher(void* self);
    bool Started() const { return m_thread != nullptr; }

    Thread::ThreadRecord* m_thread = nullptr;
    Lock::REvent m_start;
    Lock::REvent m_done;
    std::atomic<Function> m_function{nullptr};
    std::atomic<void*> m_arg{nullptr};
    // Makes "function cleared, done set" one step as seen by PerformTask.
    Lock::RMutex m_cycleMutex;
};

class DistributedTaskPool {
public:
    // The maximum starts at the number of processor cores.
    DistributedTaskPool();
    // Destroys the idle tasks; tasks still handed out belong to their callers.
    ~DistributedTaskPool();
    DistributedTaskPool(const DistributedTaskPool&) = delete;
    DistributedTaskPool& operator=(const DistributedTaskPool&) = delete;

    // Hands out up to n tasks (idle ones first) within the maximum; returns how many.
    unsigned GetTasks(unsigned int n, DistributedTask** out);
    void ReturnTasks(unsigned int n, DistributedTask** tasks);
    void SetMaximumDistributedTasks(unsigned int maximum);

private:
    Lock::RMutex m_mutex;
    std::vector<DistributedTask*> m_idle;
    uint32_t m_handedOut = 0;
    std::atomic<uint32_t> m_maximum;
};

} // namespace Corvenal

namespace System_KLVGlobals {
// The engine's process-wide task pool.
Corvenal::DistributedTaskPool& GetDistributedTaskPool();
} // namespace System_KLVGlobals
