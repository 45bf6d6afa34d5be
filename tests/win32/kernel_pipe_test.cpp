// Pipes and handles: the end of a pipe, non-inheritable duplicates.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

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
