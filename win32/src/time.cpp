// Time and system: Sleep, GetTickCount, GetVersion.
#include "handle.h"

#include <cerrno>
#include <ctime>

// Sleeps the whole time, also when signals interrupt the sleep.
void WINAPI Sleep(DWORD dwMilliseconds)
{
    timespec ts;
    ts.tv_sec = time_t(dwMilliseconds / 1000);
    ts.tv_nsec = long(dwMilliseconds % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Milliseconds of the monotonic clock, cut to 32 bits: it wraps after
// 49.7 days, and callers measure with unsigned differences.
DWORD WINAPI GetTickCount()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
    return DWORD(ms);
}

// The version of an NT-line system (10.0, build number 0): the high bit is
// clear, which is what Nimbo asks of it (no Windows 9x).
DWORD WINAPI GetVersion()
{
    return 0x0000000Au;  // major 10 in the low byte, minor 0 above it
}
