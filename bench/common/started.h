// started.h: the end of a warm start. The native Started records when a run
// reached its first native call; the measuring thread waits for the mark.
#ifndef NIMBO_BENCH_STARTED_H
#define NIMBO_BENCH_STARTED_H

#include <sched.h>

#include <atomic>

#include "measure.h"

namespace bench {

inline std::atomic<bool> g_bStarted{false};
inline double g_dStartedAt = 0;

inline void MarkStarted()
{
    g_dStartedAt = Now();
    g_bStarted.store(true, std::memory_order_release);
}

// Waits until Started has been called (bounded: false after dLimit
// seconds). It yields rather than spins: the system tends to start a new
// thread on its creator's processor, where a spinning waiter would hold it
// off until the next time slice.
inline bool AwaitStarted(double dLimit = 10)
{
    const double t = Now();
    while (!g_bStarted.load(std::memory_order_acquire)) {
        if (Now() - t > dLimit)
            return false;
        sched_yield();
    }
    return true;
}

}  // namespace bench

#endif
