// PeekNamedPipe, which the readers of CRedirect use to see what a pipe holds
// without blocking in it.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace {

struct PIPE
{
    HANDLE hRead = NULL;
    HANDLE hWrite = NULL;
    PIPE() { EXPECT_TRUE(CreatePipe(&hRead, &hWrite, NULL, 0)); }
    ~PIPE()
    {
        if (hRead)
            CloseHandle(hRead);
        if (hWrite)
            CloseHandle(hWrite);
    }
    void CloseWriter()
    {
        CloseHandle(hWrite);
        hWrite = NULL;
    }
};

// Peeks; returns the count, or -1 with the error in *pdwError.
long Peek(HANDLE h, DWORD* pdwError)
{
    DWORD dwAvail = 12345, dwLeft = 12345;
    if (!PeekNamedPipe(h, NULL, 0, NULL, &dwAvail, &dwLeft)) {
        *pdwError = GetLastError();
        return -1;
    }
    EXPECT_EQ(dwLeft, 0u);
    return long(dwAvail);
}

TEST(PeekNamedPipe, CountsWithoutTakingAndSeesTheEnd)
{
    PIPE p;
    DWORD dwError = 0;
    EXPECT_EQ(Peek(p.hRead, &dwError), 0);  // empty, writer open: no end

    DWORD dw = 0;
    ASSERT_TRUE(WriteFile(p.hWrite, "hello", 5, &dw, NULL));
    EXPECT_EQ(Peek(p.hRead, &dwError), 5);
    EXPECT_EQ(Peek(p.hRead, &dwError), 5);  // nothing was taken

    p.CloseWriter();
    EXPECT_EQ(Peek(p.hRead, &dwError), 5);  // bytes left behind still count
    char sz[8] = {};
    ASSERT_TRUE(ReadFile(p.hRead, sz, sizeof sz, &dw, NULL));
    EXPECT_EQ(std::string(sz, dw), "hello");

    EXPECT_EQ(Peek(p.hRead, &dwError), -1);  // empty and no writer: the end
    EXPECT_EQ(dwError, static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

TEST(PeekNamedPipe, RefusesABufferAndABadHandle)
{
    PIPE p;
    char sz[4];
    DWORD dwAvail = 0;
    EXPECT_FALSE(PeekNamedPipe(p.hRead, sz, sizeof sz, NULL, &dwAvail, NULL));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    HANDLE hClosed = p.hWrite;
    p.CloseWriter();
    EXPECT_FALSE(PeekNamedPipe(hClosed, NULL, 0, NULL, &dwAvail, NULL));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
