/*
 * Runs functions on reusable worker threads, one per task object, and limits how many tasks a pool
 * has out at once. PerformTask stores a function and its argument and signals the start event; the
 * thread runs the function, clears both fields and signals the done event that the blocking calls
 * wait for. PerformTask refuses new work while a function is still set. The pool hands out idle
 * tasks before it makes new ones, and it deletes only those that have been returned by the time it
 * ends.
 */
#include "Corvenal/Kalvo/DistributedTask.h"

#include "Corvenal/Hardware.h"

#include <algorithm>

namespace Corvenal {

namespace {

constexpr int k_taskStackSize = 262144;

unsigned CoreCount()
{
    int cores = Hardware::NumCores();
    return cores > 0 ? static_cast<unsigned>(cores) : 1u;
}

} // namespace

DistributedTask::DistributedTask()
{
    if (m_start.m_sem != SEM_FAILED && m_done.m_sem != SEM_FAILED)
        Thread::Create(Dispatcher, this, &m_thread, nullptr, 0, k_taskStackSize);
}

DistributedTask::~DistributedTask()
{
    if (m_thread) {
        {
            Lock::ScopedMutex hold(m_cycleMutex);
            // A null function is the order to end: the dispatcher wakes on the start event, finds
            // nothing to run and returns. The events are destroyed only after the thread has been
            // waited for.
            m_function = nullptr;
        }
        Lock::EventSet(m_start);
        Thread::WaitForever(m_thread);
        Thread::Close(m_thread);
    }
    Lock::EventDestroy(m_start);
    Lock::EventDestroy(m_done);
    Lock::MutexDestroy(m_cycleMutex);
}

unsigned DistributedTask::Dispatcher(void* self)
{
    auto* task = static_cast<DistributedTask*>(self);
    for (;;) {
        Lock::EventWaitForever(task->m_start);
        Function function = task->m_function;
        if (!function)
            return 0;
        function(task->m_arg);
        // The fields are cleared before the done event is set, so a caller that wakes from its
        // wait can hand over the next function at once without being refused.
        Lock::ScopedMutex hold(task->m_cycleMutex);
        task->m_arg = nullptr;
        task->m_function = nullptr;
        Lock::EventSet(task->m_done);
    }
}

bool DistributedTask::PerformTask(Function function, void* arg)
{
    Lock::ScopedMutex hold(m_cycleMutex);
    if (m_function)
        return false;
    // A finished cycle that nobody waited for left its signal pending; without
    // this the next wait would return before the new function has run.
    Lock::EventWait(0, m_done);
    m_arg = arg;
    m_function = function;
    Lock::EventSet(m_start);
    return true;
}

bool DistributedTask::TaskCycleIsComplete() const { return m_function == nullptr; }

void DistributedTask::BlockUntilTaskCompletes() { Lock::EventWaitForever(m_done); }

bool DistributedTask::BlockForDurationUntilTaskCompletes(unsigned int ms) { return Lock::EventWait(ms, m_done); }

DistributedTaskPool::DistributedTaskPool() : m_maximum(CoreCount()) {}

DistributedTaskPool::~DistributedTaskPool()
{
    for (DistributedTask* task : m_idle)
        delete task;
    m_idle.clear();
    Lock::MutexDestroy(m_mutex);
}

unsigned DistributedTaskPool::GetTasks(unsigned int n, DistributedTask** out)
{
    Lock::ScopedMutex hold(m_mutex);
    uint32_t maximum = m_maximum;
    // The maximum may have been lowered below the number already out.
    uint32_t room = maximum > m_handedOut ? maximum - m_handedOut : 0;
    // With a maximum of 8 and 6 already out, a request for 4 gets 2; callers must go by the
    // returned count.
    n = std::min<uint32_t>(n, room);
    unsigned given = 0;
    while (given < n) {
        DistributedTask* task = nullptr;
        if (!m_idle.empty()) {
            task = m_idle.back();
            m_idle.pop_back();
        } else {
            task = new DistributedTask();
            if (!task->Started()) {
                delete task;
                break;
            }
        }
        out[given++] = task;
    }
    m_handedOut += given;
    return given;
}

void DistributedTaskPool::ReturnTasks(unsigned int n, DistributedTask** tasks)
{
    if (n == 0)
        return;
    Lock::ScopedMutex hold(m_mutex);
    m_idle.insert(m_idle.end(), tasks, tasks + n);
    // The subtraction is clamped so that the unsigned count cannot wrap below zero.
    m_handedOut -= std::min<uint32_t>(n, m_handedOut);
}

void DistributedTaskPool::SetMaximumDistributedTasks(unsigned int maximum) { m_maximum = maximum; }

} // namespace Corvenal
