// The layer's edge to the system: one table of system functions, which the
// test interface can make fail, replace and count, and the layer's clock.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "child.h"
#include "io.h"
#include "nimbo_edge_test.h"
#include "nimbo_shared.h"
#include "windows.h"

namespace fs = std::filesystem;

namespace {

size_t OpenDescriptors()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

}  // namespace

TEST(Edge, OneRowPerFunctionOfTheSystem)
{
    const std::vector<std::string> names = EdgeCallNames();
    const std::set<std::string> unique(names.begin(), names.end());
    EXPECT_EQ(unique.size(), names.size());
    for (const char* pszName : {"open", "read", "pipe2", "poll", "posix_spawn", "pidfd_open", "pthread_create",
                                "eventfd", "dlopen", "clock_gettime", "nanosleep"})
        EXPECT_TRUE(unique.count(pszName)) << pszName;
    EXPECT_FALSE(EdgeFailCall("no_such_call", 1, EIO));
    EXPECT_FALSE(EdgeFailCall("getpid", 1, EIO));  // cannot fail
    EXPECT_FALSE(EdgeFailCall("open", 0, EIO));
    EXPECT_EQ(EdgeDefaultCall("no_such_call"), nullptr);
    EdgeReset();
}

// The n-th call fails, the ones before and after it do not; failures are
// counted with the calls.
TEST(Edge, TheNthCallFails)
{
    TempDir dir;
    const std::string file = dir.file("x");
    EdgeCountCalls();
    ASSERT_TRUE(EdgeFailCall("unlink", 2, EACCES));
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(_unlink(file.c_str()), -1);  // nothing there
        EXPECT_EQ(errno, i == 2 ? EACCES : ENOENT) << i;
    }
    EXPECT_EQ(EdgeCallCount("unlink"), 3u);
    EdgeReset();
}

// The current function is the one that runs; null puts the system's back.
namespace {
std::atomic<int> g_nMkdirs{0};
int CountingMkdir(const char* pszPath, mode_t mode)
{
    ++g_nMkdirs;
    return reinterpret_cast<int (*)(const char*, mode_t)>(EdgeDefaultCall("mkdir"))(pszPath, mode);
}
}  // namespace

TEST(Edge, AFunctionReplaced)
{
    const std::string name = "edge-test-replaced-" + std::to_string(GetCurrentProcessId());
    ASSERT_TRUE(EdgeSetCall("mkdir", reinterpret_cast<void (*)()>(&CountingMkdir)));
    {
        CSharedFlag flag(name.c_str());
        EXPECT_NE(flag.Path(), nullptr);  // makes its directory first
    }
    EXPECT_GE(g_nMkdirs.load(), 1);
    ASSERT_TRUE(EdgeSetCall("mkdir", nullptr));
    const int nBefore = g_nMkdirs.load();
    {
        CSharedFlag flag(name.c_str());
        EXPECT_NE(flag.Path(), nullptr);
    }
    EXPECT_EQ(g_nMkdirs.load(), nBefore);
    EdgeReset();
}

// Every call that getting the running flag makes, failed in turn: the flag
// is refused with the failure's error and nothing is left open; the next
// use has it. A signal is no failure: the call is made again.
struct FlagFailure
{
    const char* pszCall;
    int nErrno;
    DWORD dwError;  // 0: no failure, the call is made again
};

class EdgeSharedFlag : public ::testing::TestWithParam<FlagFailure>
{
};

TEST_P(EdgeSharedFlag, EveryCallFailedInTurn)
{
    const FlagFailure& f = GetParam();
    const std::string name = std::string("edge-test-") + f.pszCall + "-" + std::to_string(GetCurrentProcessId());
    unsigned nCalls = 0;
    for (unsigned nNth = 1;; ++nNth) {
        ASSERT_LT(nNth, 100u);
        const size_t nFds = OpenDescriptors();
        bool bHit;
        {
            CEdgeFailure failure(f.pszCall, nNth, f.nErrno);
            {
                CSharedFlag flag(name.c_str());
                const bool bBusy = flag.TestAndSet();
                const DWORD dwError = GetLastError();
                if (failure.Hit() && f.dwError != 0) {
                    EXPECT_TRUE(bBusy) << nNth;
                    EXPECT_EQ(dwError, f.dwError) << nNth;
                } else {
                    EXPECT_FALSE(bBusy) << nNth << ": " << dwError;
                    flag.Clear();
                }
            }
            bHit = failure.Hit();  // also in letting go of the flag
        }
        EXPECT_EQ(OpenDescriptors(), nFds) << nNth;
        CSharedFlag again(name.c_str());
        EXPECT_FALSE(again.TestAndSet()) << nNth;
        again.Clear();
        if (!bHit)
            break;
        ++nCalls;
    }
    EXPECT_GE(nCalls, 1u) << f.pszCall << " is never called";
}

INSTANTIATE_TEST_SUITE_P(
    Edge, EdgeSharedFlag,
    ::testing::Values(FlagFailure{"mkdir", EACCES, ERROR_ACCESS_DENIED},
                      FlagFailure{"lstat", EACCES, ERROR_ACCESS_DENIED},
                      FlagFailure{"readlink", EACCES, ERROR_FILE_NOT_FOUND},
                      FlagFailure{"open", EMFILE, ERROR_TOO_MANY_OPEN_FILES},
                      FlagFailure{"open", EINTR, 0}, FlagFailure{"flock", ENOLCK, ERROR_NOT_ENOUGH_MEMORY},
                      FlagFailure{"fstat", EIO, ERROR_IO_DEVICE},
                      FlagFailure{"ftruncate", ENOSPC, ERROR_DISK_FULL},
                      FlagFailure{"mmap", ENOMEM, ERROR_NOT_ENOUGH_MEMORY}),
    [](const ::testing::TestParamInfo<FlagFailure>& info) {
        return std::string(info.param.pszCall) + (info.param.dwError ? "" : "Interrupted");
    });
