// TerminateThread: the thread ends wherever it is, nothing of its frames is
// cleaned up, the process goes on, the handle is signalled with the code.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "windows.h"

namespace {

std::atomic<int> g_nDestructorsRun{0};
std::atomic<bool> g_bNeverSet{false};

struct CCountsDestruction
{
    ~CCountsDestruction() { g_nDestructorsRun.fetch_add(1); }
};

struct SPINNER
{
    std::atomic<bool> bStarted{false};
};

DWORD WINAPI SpinHoldingALocal(LPVOID pv)
{
    CCountsDestruction local;
    static_cast<SPINNER*>(pv)->bStarted.store(true);
    volatile unsigned long n = 0;
    while (!g_bNeverSet.load(std::memory_order_relaxed))
        n = n + 1;
    return 1;
}

DWORD WINAPI SleepHoldingALocal(LPVOID pv)
{
    CCountsDestruction local;
    static_cast<SPINNER*>(pv)->bStarted.store(true);
    Sleep(60000);
    return 1;
}

// Waits for its own handle, then ends itself.
std::atomic<HANDLE> g_hSelf{nullptr};
DWORD WINAPI TerminateSelf(LPVOID)
{
    CCountsDestruction local;
    HANDLE h;
    while (!(h = g_hSelf.load()))
        Sleep(1);
    TerminateThread(h, 33);
    return 1;
}

DWORD WINAPI ReadPipe(LPVOID pv)
{
    char buf[16];
    DWORD n;
    ReadFile(static_cast<HANDLE>(pv), buf, sizeof buf, &n, nullptr);
    return 1;
}

bool WaitStarted(const SPINNER& s)
{
    for (int i = 0; i < 30000 && !s.bStarted.load(); ++i)
        Sleep(1);
    return s.bStarted.load();
}

}  // namespace

TEST(KernelThread, TerminateEndsASpinningOrSleepingThreadWithoutItsDestructors)
{
    for (LPTHREAD_START_ROUTINE pfn : {SpinHoldingALocal, SleepHoldingALocal}) {
        int nBefore = g_nDestructorsRun.load();
        SPINNER s;
        HANDLE h = CreateThread(nullptr, 0, pfn, &s, 0, nullptr);
        ASSERT_NE(nullptr, h);
        ASSERT_TRUE(WaitStarted(s));
        Sleep(10);  // well inside the loop or the sleep
        DWORD code = 0;
        ASSERT_TRUE(GetExitCodeThread(h, &code));
        EXPECT_EQ(DWORD(STILL_ACTIVE), code);
        ASSERT_TRUE(TerminateThread(h, 77));
        // Returns with the thread ended.
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, 0));
        ASSERT_TRUE(GetExitCodeThread(h, &code));
        EXPECT_EQ(77u, code);
        EXPECT_EQ(nBefore, g_nDestructorsRun.load());
        SetLastError(0);
        EXPECT_FALSE(TerminateThread(h, 78));
        EXPECT_NE(0u, GetLastError());
        ASSERT_TRUE(GetExitCodeThread(h, &code));
        EXPECT_EQ(77u, code);
        CloseHandle(h);
    }
}

TEST(KernelThread, AThreadMayTerminateItself)
{
    int nBefore = g_nDestructorsRun.load();
    g_hSelf.store(nullptr);
    HANDLE h = CreateThread(nullptr, 0, TerminateSelf, nullptr, 0, nullptr);
    ASSERT_NE(nullptr, h);
    g_hSelf.store(h);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, 30000));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(h, &code));
    EXPECT_EQ(33u, code);
    EXPECT_EQ(nBefore, g_nDestructorsRun.load());
    CloseHandle(h);
}

// A thread ended inside ReadFile lets go of the pipe end: once its handle
// is closed the pipe has no reader, and a write reports the broken pipe.
TEST(KernelThread, TerminatedInsideReadFileKeepsNoReference)
{
    HANDLE hRead, hWrite;
    ASSERT_TRUE(CreatePipe(&hRead, &hWrite, nullptr, 0));
    HANDLE h = CreateThread(nullptr, 0, ReadPipe, hRead, 0, nullptr);
    ASSERT_NE(nullptr, h);
    Sleep(20);
    ASSERT_TRUE(TerminateThread(h, 5));
    CloseHandle(h);
    CloseHandle(hRead);
    DWORD n = 0;
    SetLastError(0);
    EXPECT_FALSE(WriteFile(hWrite, "x", 1, &n, nullptr));
    EXPECT_EQ(DWORD(ERROR_BROKEN_PIPE), GetLastError());
    CloseHandle(hWrite);
}

namespace {
DWORD WINAPI WaitThenMark(LPVOID pv)
{
    auto* p = static_cast<std::pair<HANDLE, std::atomic<bool>>*>(pv);
    WaitForSingleObject(p->first, 30000);
    p->second.store(true);
    return 0;
}
}  // namespace

TEST(KernelThread, ClosingTheHandleLeavesTheThreadRunning)
{
    std::pair<HANDLE, std::atomic<bool>> shared{CreateEventA(nullptr, TRUE, FALSE, nullptr), false};
    HANDLE h = CreateThread(nullptr, 0, WaitThenMark, &shared, 0, nullptr);
    ASSERT_NE(nullptr, h);
    ASSERT_TRUE(SetThreadPriority(h, THREAD_PRIORITY_BELOW_NORMAL));
    ASSERT_TRUE(CloseHandle(h));
    ASSERT_TRUE(SetEvent(shared.first));
    for (int i = 0; i < 30000 && !shared.second.load(); ++i)
        Sleep(1);
    EXPECT_TRUE(shared.second.load());
    CloseHandle(shared.first);
}

namespace {
void SpinMicroseconds(unsigned us)
{
    uint64_t end = 0;
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    end = uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u + us;
    do
        clock_gettime(CLOCK_MONOTONIC, &ts);
    while (uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u < end);
}

DWORD WINAPI MarkAndReturn4(LPVOID pv)
{
    SpinMicroseconds(unsigned(reinterpret_cast<uintptr_t>(pv)));
    return 4;
}
}  // namespace

// A termination that comes while the thread is still starting (before the
// layer's jump buffer is ready) is not lost: the thread ends before its
// procedure gets far, instead of sleeping on.
TEST(KernelThread, TerminateRightAfterCreate)
{
    for (int i = 0; i < 50; ++i) {
        SPINNER s;
        HANDLE h = CreateThread(nullptr, 0, SleepHoldingALocal, &s, 0, nullptr);
        ASSERT_NE(nullptr, h);
        ASSERT_TRUE(TerminateThread(h, 9)) << i;
        DWORD code = 0;
        ASSERT_TRUE(GetExitCodeThread(h, &code));
        EXPECT_EQ(9u, code);
        CloseHandle(h);
    }
}

// TerminateThread racing the thread's own return: either the termination
// wins (TRUE, its code) or the return does (FALSE, the procedure's result);
// never a lost code, a hang or a signal to a thread that is gone.
TEST(KernelThread, TerminateRacingTheThreadsReturn)
{
    int nTerminated = 0;
    for (unsigned i = 0; i < 300; ++i) {
        HANDLE h = CreateThread(nullptr, 0, MarkAndReturn4,
                                reinterpret_cast<LPVOID>(uintptr_t(i % 50)), 0, nullptr);
        ASSERT_NE(nullptr, h);
        SpinMicroseconds((i * 7) % 100);
        BOOL bTerminated = TerminateThread(h, 9);
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, 30000));
        DWORD code = 0;
        ASSERT_TRUE(GetExitCodeThread(h, &code));
        EXPECT_EQ(bTerminated ? 9u : 4u, code) << i;
        nTerminated += bTerminated ? 1 : 0;
        CloseHandle(h);
    }
    RecordProperty("terminations", nTerminated);
}

namespace {
// Written by the thread with no synchronisation of its own: only the end
// that the waiter sees orders it (and ThreadSanitizer checks that order).
int g_nPlain = 0;

struct WRITER : SPINNER
{
    int nValue = 0;  // written, and returned; 0: write on until terminated
};

DWORD WINAPI WritePlainly(LPVOID pv)
{
    auto* p = static_cast<WRITER*>(pv);
    g_nPlain = p->nValue;
    p->bStarted.store(true);
    if (p->nValue != 0)
        return DWORD(p->nValue);
    for (;;) {
        g_nPlain = g_nPlain + 1;
        Sleep(1);
    }
}
}  // namespace

// What a thread wrote is there for whoever saw its end, by a wait or by the
// return of TerminateThread, as on Windows; the exit code need not be read.
// The waits test the handle from the moment the thread ends, over and over,
// so that some of them see the end before the thread has let go of anything
// that would order its writes by chance.
TEST(KernelThread, WhatTheThreadWroteIsSeenOnceItsEndIs)
{
    for (int i = 1; i <= 100; ++i) {
        WRITER w;
        w.nValue = i;
        HANDLE h = CreateThread(nullptr, 0, WritePlainly, &w, 0, nullptr);
        ASSERT_NE(nullptr, h);
        const DWORD dwStart = GetTickCount();
        DWORD dwWait;
        while ((dwWait = WaitForSingleObject(h, 0)) == WAIT_TIMEOUT && GetTickCount() - dwStart < 30000) {
        }
        ASSERT_EQ(WAIT_OBJECT_0, dwWait);
        EXPECT_EQ(i, g_nPlain);
        CloseHandle(h);
    }

    WRITER w;
    HANDLE h = CreateThread(nullptr, 0, WritePlainly, &w, 0, nullptr);
    ASSERT_NE(nullptr, h);
    ASSERT_TRUE(WaitStarted(w));
    Sleep(10);  // a few more writes
    ASSERT_TRUE(TerminateThread(h, 3));
    const int nSeen = g_nPlain;
    EXPECT_GE(nSeen, 1);
    Sleep(10);
    EXPECT_EQ(nSeen, g_nPlain);  // none after the end
    CloseHandle(h);
}

namespace {
// Exit code: the thread's nice value + 100, read once the event is set.
DWORD WINAPI NiceAfterEvent(LPVOID pv)
{
    WaitForSingleObject(static_cast<HANDLE>(pv), 30000);
    errno = 0;
    return DWORD(getpriority(PRIO_PROCESS, id_t(GetCurrentThreadId())) + 100);
}
}  // namespace

// Levels are relative to the nice value that the thread started with; a
// lower priority is always granted, whether asked before or after the
// thread got going.
TEST(KernelThread, LowerPriorityRaisesTheNiceValue)
{
    int nBase = getpriority(PRIO_PROCESS, 0);
    if (nBase > 14)
        GTEST_SKIP() << "already at nice " << nBase;
    for (bool bLate : {false, true}) {
        HANDLE hGo = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HANDLE h = CreateThread(nullptr, 0, NiceAfterEvent, hGo, 0, nullptr);
        ASSERT_NE(nullptr, h);
        if (bLate)
            Sleep(20);
        ASSERT_TRUE(SetThreadPriority(h, THREAD_PRIORITY_BELOW_NORMAL));
        SetEvent(hGo);
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, 30000));
        DWORD code = 0;
        ASSERT_TRUE(GetExitCodeThread(h, &code));
        EXPECT_EQ(DWORD(nBase + 5 + 100), code) << bLate;
        CloseHandle(h);
        CloseHandle(hGo);
    }
}
