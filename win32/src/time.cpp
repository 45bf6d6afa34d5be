// Time and system: Sleep, GetTickCount, GetVersion, on the layer's clock
// (edge.h).
#include "edge.h"
#include "handle.h"

using namespace nimbo;

// Sleeps the whole time, also when signals interrupt the sleep. Sleep(0)
// gives the processor up once, as on Windows.
void WINAPI Sleep(DWORD dwMilliseconds)
{
    if (dwMilliseconds == 0) {
        timespec zero{0, 0};
        os::nanosleep(&zero, nullptr);
        return;
    }
    SleepUntilNs(ClockNs() + (long long)dwMilliseconds * 1000000LL);
}

// Milliseconds of the layer's clock, cut to 32 bits: it wraps after 49.7
// days, and callers measure with unsigned differences.
DWORD WINAPI GetTickCount()
{
    return DWORD(uint64_t(ClockNs()) / 1000000u);
}

// The version of an NT-line system (10.0, build number 0): the high bit is
// clear, which is what Nimbo asks of it (no Windows 9x).
DWORD WINAPI GetVersion()
{
    return 0x0000000Au;  // major 10 in the low byte, minor 0 above it
}
