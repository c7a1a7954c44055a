/*
 * Measures per-thread access and uncontended locking, with the standard library's counterparts
 * alongside. The thread-local cases run on one to eight threads, each incrementing its own record,
 * while the mutex cases run on one thread only.
 */
#include "Corvenal/Lock.h"
#include "Corvenal/Thread.h"

#include <benchmark/benchmark.h>

#include <mutex>

namespace {

struct Record {
    int value = 0;
};

Corvenal::Thread::LocalObject<Record> g_record;
thread_local Record t_record;

void CurrentThread(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(Corvenal::Thread::CurrentThread());
}
BENCHMARK(CurrentThread)->ThreadRange(1, 8);

void LocalObjectGet(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(++g_record.Get()->value);
}
BENCHMARK(LocalObjectGet)->ThreadRange(1, 8);

void CxxThreadLocal(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(++t_record.value);
}
BENCHMARK(CxxThreadLocal)->ThreadRange(1, 8);

void MutexEnterLeave(benchmark::State& state)
{
    // Static, so the mutex is constructed once, and the loop times just an enter and leave pair
    // that never waits.
    static Corvenal::Lock::RMutex m;
    for (auto _ : state) {
        Corvenal::Lock::MutexEnter(m);
        Corvenal::Lock::MutexLeave(m);
    }
}
BENCHMARK(MutexEnterLeave);

void StdRecursiveMutex(benchmark::State& state)
{
    static std::recursive_mutex m;
    for (auto _ : state) {
        m.lock();
        m.unlock();
    }
}
BENCHMARK(StdRecursiveMutex);

} // namespace

BENCHMARK_MAIN();
