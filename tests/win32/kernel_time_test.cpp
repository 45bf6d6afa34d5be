// Time and system: GetTickCount is the monotonic clock in milliseconds cut
// to 32 bits (plus what a test moved the layer's clock by), Sleep sleeps at
// least as long as asked, no Windows 9x.
#include <gtest/gtest.h>

#include <ctime>

#include "nimbo_edge_test.h"
#include "windows.h"

namespace {
uint64_t MonotonicMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u + EdgeClockShift();
}
}  // namespace

TEST(KernelTime, TickCountIsTheMonotonicClockModulo2To32)
{
    uint64_t before = MonotonicMs();
    DWORD dwTicks = GetTickCount();
    uint64_t after = MonotonicMs();
    // Compared as unsigned 32-bit differences, the idiom that callers use:
    // right whatever the high bits of the clock are.
    EXPECT_LE(DWORD(dwTicks - DWORD(before)), DWORD(after - before));
    EXPECT_LE(DWORD(DWORD(after) - dwTicks), DWORD(after - before));
}

TEST(KernelTime, SleepLastsAtLeastItsTime)
{
    DWORD dwPrevious = GetTickCount();
    for (DWORD ms : {0u, 1u, 20u}) {
        DWORD dwStart = GetTickCount();
        EXPECT_LE(DWORD(dwStart - dwPrevious), 0x7FFFFFFFu);  // never backwards
        Sleep(ms);
        DWORD dwElapsed = GetTickCount() - dwStart;
        EXPECT_GE(dwElapsed, ms);
        EXPECT_LT(dwElapsed, 0x7FFFFFFFu);
        dwPrevious = dwStart;
    }
}

TEST(KernelTime, VersionIsNoWindows9x)
{
    EXPECT_EQ(0u, GetVersion() & 0x80000000u);
    EXPECT_NE(0u, GetVersion() & 0xFFu);  // a major version
}
