// A mutex-guarded double-ended queue. Each operation holds the mutex for its
// length, except the NoLock forms, whose caller already holds it.
#pragma once

#include "Corvenal/Lock.h"
#include "Corvenal/Memory.h"

#include <deque>

namespace Corvenal::Util {

template <class T>
class ThreadSafeQueue {
public:
    ThreadSafeQueue() { Lock::MutexCreate(m_mutex); }
    virtual ~ThreadSafeQueue() { Lock::MutexDestroy(m_mutex); }

    ThreadSafeQueue(const ThreadSafeQueue&) = delete;
    ThreadSafeQueue& operator=(const ThreadSafeQueue&) = delete;

    void Push(const T& item)
    {
        Lock::ScopedMutex hold(m_mutex);
        m_queue.push_back(item);
    }

    bool Pop()
    {
        Lock::ScopedMutex hold(m_mutex);
        return PopNoLock();
    }
    bool Pop(T& item)
    {
        Lock::ScopedMutex hold(m_mutex);
        return PopNoLock(item);
    }

    bool PopNoLock()
    {
        if (m_queue.empty())
            return false;
        m_queue.pop_front();
        return true;
    }
    bool PopNoLock(T& item)
    {
        if (m_queue.empty())
            return false;
        item = m_queue.front();
        m_queue.pop_front();
        return true;
    }

    // The queue must not be empty; the reference is valid while no other thread pops.
    T& Front()
    {
        Lock::ScopedMutex hold(m_mutex);
        return m_queue.front();
    }

    // Removes every item; reference-counting items release their references.
    void Clear()
    {
        Lock::ScopedMutex hold(m_mutex);
        m_queue.clear();
    }

    std::size_t Size()
    {
        Lock::ScopedMutex hold(m_mutex);
        return m_queue.size();
    }

    // The mutex that callers of the NoLock forms hold.
    Lock::Mutex& Mutex() { return m_mutex; }

private:
    Lock::Mutex m_mutex;
    std::deque<T, Memory::AllocSTL<T>> m_queue;
};

} // namespace Corvenal::Util
