// What TerminateThread holds back: it never ends a thread inside the C
// library, which may hold a lock of its own there (the thread steps out to
// its caller's code first), nor inside code of the layer that defers it
// (the thread ends as the deferral ends).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "nimbo_edge_test.h"
#include "windows.h"

namespace {

// The system call that a thread of this process is blocked in ("0 ..." for
// read), or "running".
std::string SystemCallOf(DWORD dwTid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(dwTid) + "/syscall");
    std::string line;
    std::getline(in, line);
    return line;
}

bool WaitUntil(const std::function<bool()>& done)
{
    for (int i = 0; i < 30000; ++i) {
        if (done())
            return true;
        Sleep(1);
    }
    return done();
}

std::atomic<bool> g_bAfterCall{false};

DWORD WINAPI ReadALine(LPVOID pv)
{
    char szLine[64];
    std::fgets(szLine, sizeof szLine, static_cast<FILE*>(pv));  // holds the stream's lock while it waits
    g_bAfterCall.store(true);
    return 1;
}

}  // namespace

// Ended while fgets waits on an empty pipe, the thread leaves the C library
// before it ends: the stream's lock is free again.
TEST(KernelTerminate, StepsOutOfTheCLibraryFirst)
{
    int fds[2];
    ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
    FILE* pStream = fdopen(fds[0], "r");
    ASSERT_NE(nullptr, pStream);
    g_bAfterCall.store(false);
    DWORD dwTid = 0;
    HANDLE h = CreateThread(nullptr, 0, ReadALine, pStream, 0, &dwTid);
    ASSERT_NE(nullptr, h);
    // Inside read, under the stream's lock.
    ASSERT_TRUE(WaitUntil([&] { return SystemCallOf(dwTid).rfind("0 ", 0) == 0; })) << SystemCallOf(dwTid);
    ASSERT_NE(0, ftrylockfile(pStream)) << "the reader holds the stream";

    ASSERT_TRUE(TerminateThread(h, 9));
    DWORD dwCode = 0;
    ASSERT_TRUE(GetExitCodeThread(h, &dwCode));
    EXPECT_EQ(9u, dwCode);
    EXPECT_FALSE(g_bAfterCall.load());
    const int nLocked = ftrylockfile(pStream);
    EXPECT_EQ(0, nLocked) << "the ended reader left the stream locked";
    if (nLocked == 0) {
        funlockfile(pStream);
        std::fclose(pStream);
    }
    close(fds[1]);
    CloseHandle(h);
}

namespace {

// A system function of the layer's, replaced: it waits until the end's
// signal has come (the wait is interrupted), then does its work.
std::atomic<bool> g_bEntered{false}, g_bInterrupted{false}, g_bReturned{false};

int WaitForTheEndThenSetPriority(__priority_which_t which, id_t who, int nNice)
{
    g_bEntered.store(true);
    g_bInterrupted.store(poll(nullptr, 0, 20000) == -1 && errno == EINTR);
    auto pfn = reinterpret_cast<int (*)(__priority_which_t, id_t, int)>(EdgeDefaultCall("setpriority"));
    const int nResult = pfn(which, who, nNice);
    g_bReturned.store(true);
    return nResult;
}

DWORD WINAPI Sleeper(LPVOID)
{
    Sleep(60000);
    return 0;
}

DWORD WINAPI LowerThePriority(LPVOID pv)
{
    SetThreadPriority(static_cast<HANDLE>(pv), THREAD_PRIORITY_BELOW_NORMAL);
    g_bAfterCall.store(true);
    return 1;
}

}  // namespace

// SetThreadPriority defers the end for its length: a thread ended inside
// the system call it makes ends only once the call has returned, and before
// its caller's code goes on.
TEST(KernelTerminate, HeldBackUntilTheDeferringCallReturns)
{
    DWORD dwSleeper = 0;
    HANDLE hSleeper = CreateThread(nullptr, 0, Sleeper, nullptr, 0, &dwSleeper);
    ASSERT_NE(nullptr, hSleeper);
    g_bEntered.store(false);
    g_bInterrupted.store(false);
    g_bReturned.store(false);
    g_bAfterCall.store(false);
    ASSERT_TRUE(EdgeSetCall("setpriority", reinterpret_cast<void (*)()>(&WaitForTheEndThenSetPriority)));
    HANDLE h = CreateThread(nullptr, 0, LowerThePriority, hSleeper, 0, nullptr);
    ASSERT_NE(nullptr, h);
    ASSERT_TRUE(WaitUntil([] { return g_bEntered.load(); }));

    EXPECT_TRUE(TerminateThread(h, 9));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, 30000));
    EdgeReset();
    DWORD dwCode = 0;
    ASSERT_TRUE(GetExitCodeThread(h, &dwCode));
    EXPECT_EQ(9u, dwCode);
    EXPECT_TRUE(g_bInterrupted.load()) << "the end's signal did not come during the call";
    EXPECT_TRUE(g_bReturned.load()) << "ended inside the call";
    EXPECT_FALSE(g_bAfterCall.load()) << "not ended as the call returned";
    CloseHandle(h);
    // A thread ended inside the call left the sleeper's lock taken for
    // good: the sleeper stays.
    if (g_bReturned.load()) {
        EXPECT_TRUE(TerminateThread(hSleeper, 0));
    }
    CloseHandle(hSleeper);
}
