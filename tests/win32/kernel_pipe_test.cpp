// Pipes and handles: the end of a pipe, non-inheritable duplicates.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "child.h"
#include "windows.h"

TEST(KernelPipe, ReadAfterAllWritersClosedFailsWithBrokenPipe)
{
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE hRead = nullptr, hWrite = nullptr;
    ASSERT_TRUE(CreatePipe(&hRead, &hWrite, &sa, 0));
    HANDLE hWrite2 = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), hWrite, GetCurrentProcess(), &hWrite2, 0,
                                FALSE, DUPLICATE_SAME_ACCESS));
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(hWrite, "abc", 3, &n, nullptr));
    EXPECT_EQ(3u, n);
    ASSERT_TRUE(CloseHandle(hWrite));
    char buf[16];
    ASSERT_TRUE(ReadFile(hRead, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ("abc", std::string(buf, n));
    // One writer (the duplicate) is still open: bytes written there still come.
    ASSERT_TRUE(WriteFile(hWrite2, "d", 1, &n, nullptr));
    ASSERT_TRUE(ReadFile(hRead, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(1u, n);
    ASSERT_TRUE(CloseHandle(hWrite2));
    SetLastError(0);
    EXPECT_FALSE(ReadFile(hRead, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(DWORD(ERROR_BROKEN_PIPE), GetLastError());
    EXPECT_EQ(0u, n);
    EXPECT_TRUE(CloseHandle(hRead));
    // A closed handle is refused, not reused.
    EXPECT_FALSE(CloseHandle(hRead));
    EXPECT_EQ(DWORD(ERROR_INVALID_HANDLE), GetLastError());
}

// Windows reports a write without readers as an error; here the SIGPIPE that
// the system raises must neither end the process nor stay pending.
TEST(KernelPipe, WriteWithoutReadersFailsWithBrokenPipe)
{
    HANDLE hRead = nullptr, hWrite = nullptr;
    ASSERT_TRUE(CreatePipe(&hRead, &hWrite, nullptr, 0));
    ASSERT_TRUE(CloseHandle(hRead));
    for (int i = 0; i < 2; ++i) {
        DWORD n = 5;
        SetLastError(0);
        EXPECT_FALSE(WriteFile(hWrite, "abc", 3, &n, nullptr));
        EXPECT_EQ(DWORD(ERROR_BROKEN_PIPE), GetLastError());
        EXPECT_EQ(0u, n);
    }
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    CloseHandle(hWrite);
}

// A read end is waitable in this layer: signalled while the pipe holds bytes
// or has lost its last writer, and a wait takes nothing; a write end is not
// waitable. A duplicate is the same kind of end as its source.
TEST(KernelPipe, ReadEndIsSignalledWhileItHoldsBytesOrHasNoWriter)
{
    HANDLE hRead = nullptr, hWrite = nullptr;
    ASSERT_TRUE(CreatePipe(&hRead, &hWrite, nullptr, 0));
    HANDLE hReadDup = nullptr, hWriteDup = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), hRead, GetCurrentProcess(), &hReadDup, 0,
                                FALSE, DUPLICATE_SAME_ACCESS));
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), hWrite, GetCurrentProcess(), &hWriteDup, 0,
                                FALSE, DUPLICATE_SAME_ACCESS));
    for (HANDLE h : {hWrite, hWriteDup}) {
        SetLastError(0);
        EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(h, 0));
        EXPECT_EQ(DWORD(ERROR_INVALID_HANDLE), GetLastError());
    }
    EXPECT_EQ(DWORD(WAIT_TIMEOUT), WaitForSingleObject(hRead, 0));
    EXPECT_EQ(DWORD(WAIT_TIMEOUT), WaitForSingleObject(hReadDup, 20));

    DWORD n = 0;
    ASSERT_TRUE(WriteFile(hWriteDup, "abc", 3, &n, nullptr));
    for (HANDLE h : {hRead, hReadDup, hRead})
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, 0));
    // Beside an event, in the index order of the handles.
    HANDLE hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(nullptr, hEvent);
    HANDLE ah[2] = {hEvent, hRead};
    EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(2, ah, FALSE, 0));
    char buf[8];
    ASSERT_TRUE(ReadFile(hRead, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ("abc", std::string(buf, n));
    EXPECT_EQ(DWORD(WAIT_TIMEOUT), WaitForMultipleObjects(2, ah, FALSE, 0));
    CloseHandle(hEvent);

    // The last writer's close signals it; a writer left open does not.
    ASSERT_TRUE(CloseHandle(hWrite));
    EXPECT_EQ(DWORD(WAIT_TIMEOUT), WaitForSingleObject(hRead, 0));
    ASSERT_TRUE(CloseHandle(hWriteDup));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hRead, 0));
    SetLastError(0);
    EXPECT_FALSE(ReadFile(hReadDup, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(DWORD(ERROR_BROKEN_PIPE), GetLastError());
    CloseHandle(hRead);
    CloseHandle(hReadDup);
}

namespace {
struct WAITER
{
    HANDLE hRead;
    std::atomic<DWORD> dwResult{0xFFFF};
};
DWORD WINAPI WaitOnPipe(LPVOID pv)
{
    auto* p = static_cast<WAITER*>(pv);
    p->dwResult = WaitForSingleObject(p->hRead, 30000);
    return 0;
}
}  // namespace

// A wait on an empty pipe ends when bytes come from another thread.
TEST(KernelPipe, WaitOnAnEmptyPipeEndsWhenBytesCome)
{
    HANDLE hRead = nullptr, hWrite = nullptr;
    ASSERT_TRUE(CreatePipe(&hRead, &hWrite, nullptr, 0));
    WAITER w;
    w.hRead = hRead;
    HANDLE hThread = CreateThread(nullptr, 0, WaitOnPipe, &w, 0, nullptr);
    ASSERT_NE(nullptr, hThread);
    Sleep(50);
    EXPECT_EQ(0xFFFFu, w.dwResult.load());  // still waiting
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(hWrite, "x", 1, &n, nullptr));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hThread, 30000));
    EXPECT_EQ(WAIT_OBJECT_0, w.dwResult.load());
    CloseHandle(hThread);
    CloseHandle(hRead);
    CloseHandle(hWrite);
}
