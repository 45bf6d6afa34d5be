// GetModuleFileNameA(NULL, ...): the resolved path of the running program.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "windows.h"

// Compares the path and length that GetModuleFileNameA gives with what the /proc/self/exe link
// resolves to, first with a buffer that is large enough, then with sizes that cut the path short.
TEST(FilesExePath, IsTheResolvedPathOfThisProgram)
{
    char buf[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, buf, MAX_PATH);
    const std::string real = std::filesystem::canonical("/proc/self/exe").string();
    ASSERT_LT(real.size(), static_cast<size_t>(MAX_PATH));
    EXPECT_EQ(n, real.size());
    EXPECT_EQ(std::string(buf), real);
    // The executable's own handle names the same file.
    char buf2[MAX_PATH];
    EXPECT_EQ(GetModuleFileNameA(GetModuleHandleA(nullptr), buf2, MAX_PATH), real.size());
    EXPECT_STREQ(buf2, real.c_str());
}

TEST(FilesExePath, TruncationIsReported)
{
    const std::string real = std::filesystem::canonical("/proc/self/exe").string();
    // For a path of 20 characters the sizes are 20, 10 and 1: the first lacks room for just the
    // NUL, the last holds nothing but the NUL.
    for (DWORD nSize : {static_cast<DWORD>(real.size()), static_cast<DWORD>(real.size() / 2), 1u}) {
        char buf[MAX_PATH];
        // The fill shows, at buf[nSize], whether anything was written past the given size.
        std::memset(buf, '#', sizeof buf);
        SetLastError(0);
        EXPECT_EQ(GetModuleFileNameA(nullptr, buf, nSize), nSize);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        EXPECT_EQ(std::string(buf), real.substr(0, nSize - 1));
        EXPECT_EQ(buf[nSize], '#');
    }
    // One more character than the path is enough.
    char buf[MAX_PATH];
    EXPECT_EQ(GetModuleFileNameA(nullptr, buf, static_cast<DWORD>(real.size() + 1)), real.size());
}
