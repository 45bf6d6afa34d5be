// Events, threads and waits: which object a wait reports, time-outs, exit
// codes of threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "child.h"
#include "windows.h"

namespace {

// The parameter is the number itself, not an address to read: 1234 cast to a pointer comes back as
// exit code 1234.
DWORD WINAPI ReturnParameter(LPVOID pv)
{
    return DWORD(reinterpret_cast<uintptr_t>(pv));
}

// pv is the event handle itself. The thread lives until the event is set, or 30 s at most, and
// returns 7 whatever the wait gave.
DWORD WINAPI WaitForEventThenReturn7(LPVOID pv)
{
    WaitForSingleObject(static_cast<HANDLE>(pv), 30000);
    return 7;
}

}  // namespace

TEST(KernelWait, ThreadExitCodeIsTheProcedureResult)
{
    HANDLE h = CreateThread(nullptr, 0, ReturnParameter, reinterpret_cast<LPVOID>(uintptr_t(1234)),
                            0, nullptr);
    ASSERT_NE(nullptr, h);
    // The wait must come first: a thread that still runs has STILL_ACTIVE as its exit code.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, 30000));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(h, &code));
    EXPECT_EQ(1234u, code);
    EXPECT_FALSE(TerminateThread(h, 5));  // it has ended
    // Read again to show that the refused call did not put 5 in place of 1234.
    ASSERT_TRUE(GetExitCodeThread(h, &code));
    EXPECT_EQ(1234u, code);
    EXPECT_TRUE(CloseHandle(h));
}

TEST(KernelWait, ManualAndAutoResetEvents)
{
    // The two flags are manual reset and initial state: hManual starts unset, hAuto starts set.
    HANDLE hManual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE hAuto = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    ASSERT_NE(nullptr, hManual);
    ASSERT_NE(nullptr, hAuto);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(hManual, 0));
    ASSERT_TRUE(SetEvent(hManual));
    ASSERT_TRUE(SetEvent(hManual));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hManual, 0));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hManual, 0));  // stays set
    ASSERT_TRUE(ResetEvent(hManual));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(hManual, 10));
    // An auto-reset event lets one wait through.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hAuto, 0));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(hAuto, 10));
    ASSERT_TRUE(SetEvent(hAuto));
    // An event is a state and not a counter: two sets let one wait through, and the next times
    // out.
    ASSERT_TRUE(SetEvent(hAuto));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hAuto, 0));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(hAuto, 0));
    CloseHandle(hManual);
    CloseHandle(hAuto);
}

TEST(KernelWait, WaitForMultipleObjectsGivesTheSignalledIndex)
{
    HANDLE hStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE hGo = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE hThread = CreateThread(nullptr, 0, WaitForEventThenReturn7, hGo, 0, nullptr);
    PROCESS_INFORMATION pi{};
    STARTUPINFOA si{};
    si.cb = sizeof si;
    std::string cmd = ChildCommandLine("kernel_sleep", {"60000"});
    ASSERT_TRUE(CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                               &si, &pi));
    // The order matters: the objects are signalled from index 2 down to 0 and stay signalled, so
    // each later wait must pick the new, lower index over the older ones.
    HANDLE ah[3] = {hStop, pi.hProcess, hThread};

    // Nothing signalled yet: a time-out, also with a 1 ms limit.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(3, ah, FALSE, 1));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(3, ah, FALSE, 0));

    // The thread ends: index 2.
    ASSERT_TRUE(SetEvent(hGo));
    EXPECT_EQ(WAIT_OBJECT_0 + 2, WaitForMultipleObjects(3, ah, FALSE, 30000));
    // The process ends too: the lower index wins.
    ASSERT_TRUE(TerminateProcess(pi.hProcess, 1));
    // TerminateProcess can return before the process has ended; without this wait the next call
    // could still report index 2.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(pi.hProcess, 30000));
    EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(3, ah, FALSE, 30000));
    // And the event, lower still.
    ASSERT_TRUE(SetEvent(hStop));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(3, ah, FALSE, 30000));

    // A closed handle makes the wait fail.
    CloseHandle(hStop);
    // Cleared so that the code checked below comes from the failed wait.
    SetLastError(0);
    // ah[0] still holds the closed handle; the wait fails although the process and the thread are
    // signalled.
    EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(3, ah, FALSE, 0));
    EXPECT_EQ(DWORD(ERROR_INVALID_HANDLE), GetLastError());
    for (HANDLE h : {hGo, hThread, pi.hProcess, pi.hThread})
        CloseHandle(h);
}

// A wait that times out has lasted its whole time-out, on the system's
// clock, never a little less (a poll's time-out rounded down would end it
// early).
TEST(KernelWait, ATimedOutWaitLastsAtLeastItsTimeOut)
{
    HANDLE hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(hEvent, nullptr);
    for (DWORD dwTimeout : {1u, 7u, 50u, 120u}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(WaitForSingleObject(hEvent, dwTimeout), DWORD(WAIT_TIMEOUT));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_GE(elapsed, std::chrono::milliseconds(dwTimeout)) << dwTimeout;
    }
    CloseHandle(hEvent);
}
