// The short sleeps of the core's own polling loops (lock waits, thread
// start-up, the watchdog). Not the replaceable Process::Sleep: a test that
// stubs out the program's sleeps must not turn these loops into spins.
#pragma once

#include <ctime>

namespace System_Nap {

inline void SleepMs(unsigned ms)
{
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

} // namespace System_Nap
