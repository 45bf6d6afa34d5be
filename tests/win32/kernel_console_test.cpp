// Ctrl-C: the handlers a program installs get CTRL_C_EVENT on a thread of
// the layer, the one added last first; a program whose handlers all decline,
// or that has none, ends as SIGINT ends it. Each case runs in a child that
// the test interrupts with a real SIGINT.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "child.h"
#include "windows.h"

namespace {

HANDLE g_hHandled = nullptr;
DWORD g_dwMainThread = 0;
DWORD g_dwHandlerThread = 0;
volatile int g_nFirstCalls = 0;
DWORD g_dwCtrlType = 99;

BOOL WINAPI Handle(DWORD dwCtrlType)
{
    g_dwCtrlType = dwCtrlType;
    g_dwHandlerThread = GetCurrentThreadId();
    SetEvent(g_hHandled);
    return TRUE;
}

BOOL WINAPI Decline(DWORD)
{
    g_nFirstCalls = g_nFirstCalls + 1;
    return FALSE;
}

void Ready(const char* pszPath)
{
    std::ofstream(std::string(pszPath) + ".tmp") << "ready";
    std::filesystem::rename(std::string(pszPath) + ".tmp", pszPath);
}

}  // namespace

// argv[1]: the file that says the child is ready; argv[2]: which handlers.
// Exit 7 when Handle took CTRL_C_EVENT on another thread and Decline, added
// before it, was never asked; 8 when it came otherwise; 9 when nothing came
// within the time.
NIMBO_CHILD(console_ctrl)
{
    const std::string how = argv[2];
    g_hHandled = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    g_dwMainThread = GetCurrentThreadId();
    if (how == "handle") {
        if (!SetConsoleCtrlHandler(Decline, TRUE) || !SetConsoleCtrlHandler(Handle, TRUE))
            return 10;
    } else if (how == "decline") {
        if (!SetConsoleCtrlHandler(Decline, TRUE))
            return 10;
    } else if (how == "removed") {
        if (!SetConsoleCtrlHandler(Handle, TRUE) || !SetConsoleCtrlHandler(Handle, FALSE))
            return 10;
    }
    Ready(argv[1]);
    if (WaitForSingleObject(g_hHandled, 60000) != WAIT_OBJECT_0)
        return 9;
    return g_dwCtrlType == CTRL_C_EVENT && g_dwHandlerThread != g_dwMainThread && g_nFirstCalls == 0
               ? 7
               : 8;
}

namespace {

// Starts the child, waits until it is ready, interrupts it and returns its
// exit code (128 + the signal when one ended it).
DWORD InterruptChild(const std::string& how)
{
    TempDir dir;
    const std::string ready = dir.file("ready");
    std::string cmd = ChildCommandLine("console_ctrl", {ready, how});
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return 1000;
    CloseHandle(pi.hThread);
    for (int i = 0; i < 6000 && !std::filesystem::exists(ready); ++i) {
        if (WaitForSingleObject(pi.hProcess, 10) == WAIT_OBJECT_0)
            break;
    }
    kill(pid_t(pi.dwProcessId), SIGINT);
    DWORD dwCode = 1001;
    if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0)
        GetExitCodeProcess(pi.hProcess, &dwCode);
    else
        TerminateProcess(pi.hProcess, 1), WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hProcess);
    return dwCode;
}

TEST(KernelConsole, HandlerAddedLastTakesCtrlC)
{
    EXPECT_EQ(InterruptChild("handle"), 7u);
}

TEST(KernelConsole, WithoutAHandlerTheProcessEndsAsSigintEndsIt)
{
    for (const char* how : {"none", "decline", "removed"})
        EXPECT_EQ(InterruptChild(how), DWORD(128 + SIGINT)) << how;
}

TEST(KernelConsole, RefusedArguments)
{
    SetLastError(0);
    EXPECT_FALSE(SetConsoleCtrlHandler(nullptr, TRUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    SetLastError(0);
    EXPECT_FALSE(SetConsoleCtrlHandler(Decline, FALSE));  // never added
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

}  // namespace
