// Handles: a handle that was closed reaches nothing, also once its slot in
// the table holds a new object.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "child.h"
#include "windows.h"

namespace {

// The slot part of a handle's value; the table reuses a freed slot first.
uint32_t SlotOf(HANDLE h)
{
    // Keeps the low 32 bits and drops the rest, so 0x300000004 gives 4; two handles can share a
    // slot and still differ as whole values.
    return uint32_t(reinterpret_cast<uintptr_t>(h));
}

DWORD WINAPI WaitForEvent(LPVOID pv)
{
    // Exit code 7 means the event was set; a timeout or a failed wait gives 8, so the code tells
    // how the thread came to its end.
    return WaitForSingleObject(static_cast<HANDLE>(pv), 60000) == WAIT_OBJECT_0 ? 7 : 8;
}

// The new object in the stale handle's slot: made, then checked to be as
// the stale handle's calls must have left it, then ended.
struct Successor
{
    const char* pszName;
    // Must return null on failure, and the handle it returns must be the one that landed in the
    // freed slot.
    std::function<HANDLE()> make;
    std::function<void(HANDLE)> checkUntouched;
    // Also closes the handle, so nothing may use it afterwards.
    std::function<void(HANDLE)> end;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const Successor& s, std::ostream* pOut)
{
    *pOut << s.pszName;
}

// The thread successor reads this when its make runs, not when the table is built, so the test
// body has to set it first.
HANDLE g_hRelease = nullptr;  // lets a successor thread end

const Successor g_aSuccessors[] = {
    {"Event", [] { return CreateEventA(nullptr, TRUE, FALSE, nullptr); },
     [](HANDLE h) { EXPECT_EQ(WaitForSingleObject(h, 0), DWORD(WAIT_TIMEOUT)) << "set through the stale handle"; },
     [](HANDLE h) { EXPECT_TRUE(CloseHandle(h)); }},
    {"Pipe",
     [] {
         HANDLE hRead = nullptr, hWrite = nullptr;
         if (!CreatePipe(&hRead, &hWrite, nullptr, 0))
             return HANDLE(nullptr);
         CloseHandle(hWrite);  // the write end takes the next slot
         return hRead;
     },
     [](HANDLE h) {
         DWORD dwAvail = 1;
         // The error tells the cases apart: a read end closed through the stale handle would give
         // ERROR_INVALID_HANDLE here, not ERROR_BROKEN_PIPE.
         EXPECT_FALSE(PeekNamedPipe(h, nullptr, 0, nullptr, &dwAvail, nullptr));  // no writer: its end
         EXPECT_EQ(GetLastError(), DWORD(ERROR_BROKEN_PIPE));
     },
     [](HANDLE h) { EXPECT_TRUE(CloseHandle(h)); }},
    {"Thread", [] { return CreateThread(nullptr, 0, WaitForEvent, g_hRelease, 0, nullptr); },
     [](HANDLE h) { EXPECT_EQ(WaitForSingleObject(h, 0), DWORD(WAIT_TIMEOUT)) << "ended through the stale handle"; },
     [](HANDLE h) {
         SetEvent(g_hRelease);
         EXPECT_EQ(WaitForSingleObject(h, 30000), WAIT_OBJECT_0);
         DWORD dwCode = 0;
         EXPECT_TRUE(GetExitCodeThread(h, &dwCode));
         // 7 comes only from the released wait; the stale TerminateThread call would have left 5.
         EXPECT_EQ(dwCode, 7u);
         EXPECT_TRUE(CloseHandle(h));
     }},
    {"Process",
     [] {
         STARTUPINFOA si{};
         si.cb = sizeof si;
         PROCESS_INFORMATION pi{};
         std::string cmd = ChildCommandLine("kernel_sleep", {"60000"});
         if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
             return HANDLE(nullptr);
         CloseHandle(pi.hThread);
         return pi.hProcess;
     },
     [](HANDLE h) {
         DWORD dwCode = 0;
         EXPECT_TRUE(GetExitCodeProcess(h, &dwCode));
         // The stale TerminateProcess call passes 5, which would show here in place of
         // STILL_ACTIVE.
         EXPECT_EQ(dwCode, DWORD(STILL_ACTIVE)) << "ended through the stale handle";
     },
     [](HANDLE h) {
         EXPECT_TRUE(TerminateProcess(h, 3));
         // Termination may complete after the call returns, so the wait confirms that the child is
         // gone.
         EXPECT_EQ(WaitForSingleObject(h, 30000), WAIT_OBJECT_0);
         EXPECT_TRUE(CloseHandle(h));
     }},
};

class KernelStaleHandle : public ::testing::TestWithParam<Successor>
{
};

// Every call with the closed event's handle fails with ERROR_INVALID_HANDLE
// and does nothing to whatever now holds its slot.
TEST_P(KernelStaleHandle, ReachesNothingInItsReusedSlot)
{
    // Made before the stale handle, so that it cannot take the slot freed below.
    g_hRelease = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(g_hRelease, nullptr);
    HANDLE hStale = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(hStale, nullptr);
    // From here until make runs no other handle may be created, or it would take the freed slot.
    ASSERT_TRUE(CloseHandle(hStale));
    HANDLE hNew = GetParam().make();
    ASSERT_NE(hNew, nullptr);
    // Without a shared slot the calls below would pass without testing anything.
    ASSERT_EQ(SlotOf(hNew), SlotOf(hStale)) << "the slot was not reused";
    ASSERT_NE(hNew, hStale);

    // Each entry reduces its call to a BOOL; the waits return a DWORD, so WAIT_FAILED is mapped to
    // FALSE.
    const std::function<BOOL()> calls[] = {
        [&] { return SetEvent(hStale); },
        [&] { return ResetEvent(hStale); },
        [&] { return BOOL(WaitForSingleObject(hStale, 0) != WAIT_FAILED); },
        [&] { return BOOL(WaitForMultipleObjects(1, &hStale, FALSE, 0) != WAIT_FAILED); },
        [&] {
            HANDLE hDup = nullptr;
            // DUPLICATE_CLOSE_SOURCE makes this a second way to close the successor by mistake.
            return DuplicateHandle(GetCurrentProcess(), hStale, GetCurrentProcess(), &hDup, 0, FALSE,
                                   DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE);
        },
        [&] {
            char c = 'x';
            DWORD dw = 0;
            return WriteFile(hStale, &c, 1, &dw, nullptr);
        },
        [&] {
            char c;
            DWORD dw = 0;
            return ReadFile(hStale, &c, 1, &dw, nullptr);
        },
        [&] {
            DWORD dw = 0;
            return PeekNamedPipe(hStale, nullptr, 0, nullptr, &dw, nullptr);
        },
        [&] { return SetThreadPriority(hStale, THREAD_PRIORITY_LOWEST); },
        [&] { return TerminateThread(hStale, 5); },
        [&] {
            DWORD dw = 0;
            return GetExitCodeThread(hStale, &dw);
        },
        [&] { return TerminateProcess(hStale, 5); },
        [&] {
            DWORD dw = 0;
            return GetExitCodeProcess(hStale, &dw);
        },
        [&] { return CloseHandle(hStale); },
    };
    // Identifies the failing entry in the messages: call 4, for example, is DuplicateHandle.
    int i = 0;
    for (const std::function<BOOL()>& call : calls) {
        // Cleared each time, so that the error left by the previous call cannot satisfy the check.
        SetLastError(0);
        EXPECT_FALSE(call()) << "call " << i;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE)) << "call " << i;
        ++i;
    }
    // Has to come before end, which changes the object's state and closes it.
    GetParam().checkUntouched(hNew);
    GetParam().end(hNew);
    // Closed last because the thread successor's end still sets it.
    CloseHandle(g_hRelease);
}

INSTANTIATE_TEST_SUITE_P(Kernel, KernelStaleHandle, ::testing::ValuesIn(g_aSuccessors),
                         [](const ::testing::TestParamInfo<Successor>& info) {
                             return std::string(info.param.pszName);
                         });

}  // namespace
