/*
 * Exercises the recursive mutex, events, semaphores, one-time initialisation, atomics and
 * reference counts, mostly with real threads. Events and semaphores rest on POSIX named
 * semaphores, so their signals are counted with zero-timeout waits and their names are looked up
 * in /dev/shm. Threads are joined before the objects they use are destroyed.
 */
#include "Corvenal/Lock.h"
#include "Corvenal/Time.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace Corvenal;
using namespace Corvenal::Lock;

namespace {

// rfind with position 0 can match only at the start of the name, which makes it a prefix test. A
// directory that cannot be opened gives an empty list.
std::vector<std::string> ShmEntries(const std::string& prefix)
{
    std::vector<std::string> found;
    if (DIR* d = opendir("/dev/shm")) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0)
                found.push_back(e->d_name);
        closedir(d);
    }
    return found;
}

std::string SemaphoreFile(uint32_t stamp)
{
    char name[64];
    // On Linux a named semaphore appears in /dev/shm with "sem." before its name; stamp 0x1f gives
    // "sem.com.corvenal.sem-0000001f".
    std::snprintf(name, sizeof name, "sem.com.corvenal.sem-%08x", stamp);
    return name;
}

} // namespace

TEST(Lock, RecursiveMutexAndTimedEntry)
{
    RMutex m;
    MutexEnter(m);
    MutexEnter(m);
    MutexLeave(m);
    // Still held once: another thread cannot enter.
    std::thread([&] {
        // The attempts need a second thread, because the owner of a recursive mutex would simply
        // enter again. Failure is reported as null, success as the mutex's address.
        EXPECT_EQ(System_Lock::MutexTryEnter(m), nullptr);
        EXPECT_EQ(MutexEnter(0u, m), nullptr);
        unsigned start = Time::Milliseconds();
        EXPECT_EQ(MutexEnter(30u, m), nullptr);
        EXPECT_GE(Time::Milliseconds() - start, 30u);
    }).join();
    // Balances the second of the two enters; until then the other thread could not get in.
    MutexLeave(m);
    std::thread([&] {
        ASSERT_EQ(MutexEnter(30u, m), &m);
        MutexLeave(m);
    }).join();
    MutexDestroy(m);
}

TEST(Lock, EventsAndSemaphoresCountSignals)
{
    struct Case {
        bool event;
        int posts;
        int successes;
    };
    // An event keeps one signal however often it is set; a semaphore counts.
    for (Case c : {Case{true, 0, 0}, Case{true, 1, 1}, Case{true, 2, 1}, Case{false, 1, 1}, Case{false, 3, 3}}) {
        SCOPED_TRACE(::testing::Message() << (c.event ? "event" : "semaphore") << " posted " << c.posts);
        int got = 0;
        if (c.event) {
            REvent e;
            ASSERT_NE(e.m_sem, SEM_FAILED);
            for (int i = 0; i < c.posts; ++i)
                EventSet(e);
            // A successful wait takes one signal, so the number of zero-timeout waits that succeed
            // is the number of signals stored: 3 posts give 3 for a semaphore, 2 give 1 for an
            // event.
            while (EventWait(0, e))
                ++got;
            EventDestroy(e);
        } else {
            Semaphore s;
            SemaphoreCreate(s);
            ASSERT_NE(s.m_sem, SEM_FAILED);
            for (int i = 0; i < c.posts; ++i)
                SemaphoreSet(s);
            while (SemaphoreWait(0, s))
                ++got;
            SemaphoreDestroy(s);
        }
        EXPECT_EQ(got, c.successes);
    }
}

TEST(Lock, TimedWaitsAndWakeups)
{
    REvent e;
    unsigned start = Time::Milliseconds();
    EXPECT_FALSE(EventWait(50, e));
    EXPECT_GE(Time::Milliseconds() - start, 50u);

    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EventSet(e);
    });
    // The long timeout is only a limit for a failing run; the setter wakes the wait after about 20
    // ms.
    EXPECT_TRUE(EventWait(5000, e));
    setter.join();

    // The set may come before or after the wait starts. Both orders must work, since the event
    // keeps its signal until a wait takes it.
    std::thread later([&] { EventSet(e); });
    EventWaitForever(e);
    later.join();
    EXPECT_FALSE(EventWait(0, e));
    EventDestroy(e);
}

TEST(Lock, NamesInDevShm)
{
    // Events are private at once; a semaphore's name lives until it is destroyed.
    // Only this test's own names are looked for: other tests run beside it.
    REvent a, b;
    EXPECT_NE(a.m_stamp, b.m_stamp);
    EventSet(a);
    EXPECT_FALSE(EventWait(0, b));
    EXPECT_TRUE(EventWait(0, a));
    // Both events are still open here, so their names must have been removed while the semaphores
    // stay usable.
    for (uint32_t stamp : {a.m_stamp, b.m_stamp}) {
        char event[64];
        std::snprintf(event, sizeof event, "sem.com.corvenal.event-%08x", stamp);
        EXPECT_TRUE(ShmEntries(event).empty()) << event;
    }
    EventDestroy(a);
    EventDestroy(b);

    Semaphore s;
    SemaphoreCreate(s);
    ASSERT_NE(s.m_sem, SEM_FAILED);
    std::string file = SemaphoreFile(s.m_stamp);
    EXPECT_EQ(ShmEntries(file).size(), 1u);
    Event opened;
    char name[64];
    std::snprintf(name, sizeof name, s_semaphoreNamePattern, s.m_stamp);
    EventGet(opened, name);
    ASSERT_NE(opened.m_sem, SEM_FAILED);
    EventSet(opened);
    // The signal was posted through the handle opened by name and is taken through the creator's,
    // which proves that both refer to one count.
    EXPECT_TRUE(SemaphoreWait(0, s)); // the same semaphore
    EventDestroy(opened);
    SemaphoreDestroy(s);
    EXPECT_TRUE(ShmEntries(file).empty());

    Event missing;
    EventGet(missing, "com.corvenal.sem-nosuchname");
    EXPECT_EQ(missing.m_sem, SEM_FAILED);
    // A wait on an event that failed to open must report no signal rather than block.
    EXPECT_FALSE(EventWait(0, missing));
}

TEST(Lock, ConcurrentSettersLeaveOneSignal)
{
    REvent e;
    // Each round makes 4 * 20 = 80 competing sets. If checking for a signal and posting one were
    // not a single step for the setters, two could post and the second wait would succeed.
    for (int round = 0; round < 50; ++round) {
        std::vector<std::thread> setters;
        for (int i = 0; i < 4; ++i)
            setters.emplace_back([&] {
                for (int k = 0; k < 20; ++k)
                    EventSet(e);
            });
        for (auto& t : setters)
            t.join();
        ASSERT_TRUE(EventWait(0, e));
        ASSERT_FALSE(EventWait(0, e)) << "round " << round;
    }
    EventDestroy(e);
}

TEST(Lock, DoOnceRunsOnceForAllCallers)
{
    static DoOnceData once;
    static std::atomic<int> runs{0};
    static std::atomic<bool> finished{false};
    std::atomic<int> sawUnfinished{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            DoOnce(
                once,
                [](void*) {
                    ++runs;
                    // Keeps the first caller inside the function while the others arrive. They
                    // must wait for it to finish; returning early would show up in sawUnfinished.
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    finished = true;
                },
                nullptr);
            if (!finished)
                ++sawUnfinished;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(sawUnfinished, 0);

    struct Counter {
        int value = 41;
    };
    static ConstructOnce<Counter> lazy;
    // The increment has to survive to the next Get: a newly built Counter would read 41 again.
    EXPECT_EQ(++lazy.Get()->value, 42);
    EXPECT_EQ(lazy.Get()->value, 42);
}

TEST(Lock, AtomicsAndRefCounting)
{
    int v = 0;
    EXPECT_EQ(Atomic::Increment(&v), 1);
    EXPECT_EQ(Atomic::Decrement(&v), 0);
    // The arguments are the expected value, the new value and the address. v is 0, not 5, so
    // nothing is stored; the next call expects 0 and stores 7.
    EXPECT_FALSE(Atomic::CompareAndSwap(5, 7, &v));
    EXPECT_TRUE(Atomic::CompareAndSwap(0, 7, &v));
    EXPECT_EQ(v, 7);

    static int destroyed;
    struct Obj : RefCounted {
        ~Obj() override { ++destroyed; }
    };
    auto* o = new Obj;
    o->AddRef();
    o->AddRef();
    // A new object starts with no references: two AddRef calls make 2, the first Release returns
    // 1, and the second returns 0 and deletes the object through its virtual destructor.
    EXPECT_EQ(o->Release(), 1);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(o->Release(), 0);
    EXPECT_EQ(destroyed, 1);
}
