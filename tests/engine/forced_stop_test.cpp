// Stop(t, true) ends a script that ignores ABORTED wherever it is, and
// leaves the process healthy: a script that loops in printf, in malloc and
// free, or in a native of the host's that writes a private-profile file is
// ended 100 times, and after each end the host prints, allocates and writes
// its profile again without hanging.
//
// Each loop runs in a child of its own, a copy of this program with a
// running flag of its own; a child that hangs is ended as hung.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "natives.h"
#include "scripts.h"

namespace {

// NM_RUN's wParam: 1 prints for ever, 2 allocates for ever, 3 has the host
// write its profile for ever. None looks at ABORTED.
const char kLoopScript[] = R"(#include "nimbo.h"
#include <stdio.h>
#include <stdlib.h>

DECLARE_NATIVE_FUNCTIONS

static volatile int g_nRuns = 0;

BEGIN_MESSAGE_MAP
ON_MESSAGE_INLINE(NM_RUN)
    g_nRuns = g_nRuns + 1;
    if (wParam == 1) {
        for (unsigned n = 0;; ++n)
            printf("line %u of a script that prints for ever\n", n);
    }
    if (wParam == 2) {
        void* volatile ap[64] = {0};
        for (unsigned n = 0;; ++n) {
            free(ap[n % 64]);
            ap[n % 64] = malloc(16 + n % 4000);
        }
    }
    if (wParam == 3) {
        for (int n = 0;; ++n)
            Host(2, n);
    }
    return 0;
ON_MESSAGE_INLINE(100)
    return g_nRuns;
END_MESSAGE_MAP
)";

struct Loop
{
    const char* pszName;
    int nLoop;
};

class ForcedStop : public ::testing::TestWithParam<Loop>
{
};

TEST_P(ForcedStop, LeavesTheHostHealthy)
{
    ScriptDir dir;
    {
        CNimbo nimbo;
        ASSERT_TRUE(BuildScript(nimbo, dir, "loop", kLoopScript));
    }
#if defined(__SANITIZE_ADDRESS__)
    // The end waits for the script to leave the allocator, and a free under
    // AddressSanitizer now and then recycles a tenth of its whole
    // quarantine, which takes the stepping thread longer than the wait
    // (even a 4 MiB quarantine did on a loaded machine: the child hung,
    // ended inside the allocator): the child has no quarantine. Its other
    // memory errors are found all the same; a use after free only when the
    // memory has not been handed out again.
    const char* pszOptions = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string(pszOptions ? pszOptions : "") +
                                ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
#endif
    TempDir copy;
    PROCESS_INFORMATION pi = StartChild(QuoteArgument(LinkSelf(copy)) + " --nimbo-child forced_stops " +
                                        QuoteArgument(dir.str()) + " " + QuoteArgument(KitDir()) + " " +
                                        std::to_string(GetParam().nLoop) + " " + QuoteArgument(copy.file("host.ini")));
    ASSERT_NE(pi.hProcess, nullptr);
    const DWORD dwExit = WaitForChild(pi, 240000);
    EXPECT_EQ(dwExit, 0u) << (dwExit == STILL_ACTIVE ? "hung" : "failed");
}

INSTANTIATE_TEST_SUITE_P(Engine, ForcedStop,
                         ::testing::Values(Loop{"Printf", 1}, Loop{"MallocFree", 2}, Loop{"NativeWritesProfile", 3}),
                         [](const ::testing::TestParamInfo<Loop>& info) { return std::string(info.param.pszName); });

}  // namespace

// argv: script dir, kit dir, loop, profile file. 0 when all 100 rounds
// came through; the round that failed otherwise.
NIMBO_CHILD(forced_stops)
{
    g_strScriptDir = argv[1];
    g_strMinGWDir = argv[2];
    const int nLoop = std::atoi(argv[3]);
    g_strProfile = argv[4];
    // What the scripts and the host print goes nowhere.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        return 1000;
    CNimbo nimbo;
    if (!nimbo.Load("loop"))
        return 1001;
    for (int i = 0; i < 100; ++i) {
        const int nRuns = nimbo.nmbSendMessage(PM_RUNS, 0);
        if (!nimbo.Run(WPARAM(nLoop), 0, THREAD_PRIORITY_NORMAL))
            return 1 + i;
        const DWORD dwStart = GetTickCount();
        while (nimbo.nmbSendMessage(PM_RUNS, 0) == nRuns) {
            if (GetTickCount() - dwStart > 30000)
                return 1 + i;
            Sleep(1);
        }
        Sleep(DWORD(i % 5));
        if (!nimbo.Stop(20, true))
            return 1 + i;
        // The host goes on: it prints, allocates and keeps its profile.
        std::printf("the host prints after round %d\n", i);
        std::fflush(stdout);
        std::vector<char> buffer(size_t(1000 + i));
        void* p = std::malloc(size_t(100 + i));
        std::free(p);
        char szValue[16], szRead[16] = "";
        std::snprintf(szValue, sizeof szValue, "%d", 1000 + i);
        WritePrivateProfileStringA("Host", "Round", szValue, g_strProfile.c_str());
        GetPrivateProfileStringA("Host", "Round", "", szRead, sizeof szRead, g_strProfile.c_str());
        if (std::string(szRead) != szValue)
            return 1 + i;
    }
    return 0;
}
