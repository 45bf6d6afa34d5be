// Unload and the destructor never wait for ever: a worker that cannot be
// ended (its script blocks every signal with a system call of its own,
// which the kit cannot refuse as it refuses sigprocmask, so even
// TerminateThread cannot reach it) keeps its module, the object forgets both, and the host goes on
// and ends with its own exit status.
#include <gtest/gtest.h>

#include "natives.h"
#include "scripts.h"

namespace {

// Blocks every signal it can (rt_sigprocmask, SIG_BLOCK, a full set),
// then loops without end.
const char kBlockerScript[] = R"(#include "nimbo.h"
#include <sys/syscall.h>

DECLARE_NATIVE_FUNCTIONS

static volatile int g_nRuns = 0, g_nTicks = 0;

static void BlockEverySignal()
{
    unsigned long long all = ~0ULL;
    register long nSize __asm__("r10") = 8;
    long nResult;
    __asm__ volatile("syscall"
                     : "=a"(nResult)
                     : "0"((long)SYS_rt_sigprocmask), "D"(0L), "S"(&all), "d"(0L), "r"(nSize)
                     : "rcx", "r11", "memory");
}

BEGIN_MESSAGE_MAP
ON_MESSAGE_INLINE(NM_RUN)
    BlockEverySignal();
    g_nRuns = g_nRuns + 1;
    for (;;)
        g_nTicks = g_nTicks + 1;
ON_MESSAGE_INLINE(100)
    return g_nRuns;
ON_MESSAGE_INLINE(103)
    return g_nTicks;
END_MESSAGE_MAP
)";

// The host's exit status, to tell a normal end from any other.
const int HOST_STATUS = 42;

TEST(UnloadBounded, WorkerThatCannotBeEndedIsLeftWithItsModule)
{
    ScriptDir dir;
    {
        CNimbo nimbo;
        ASSERT_TRUE(BuildScript(nimbo, dir, "blocker", kBlockerScript));
        ASSERT_TRUE(BuildScript(nimbo, dir, "probe", kProbeScript));
    }
    // Each child is another program (a running flag of its own), so that
    // both run at once.
    TempDir unloadCopy, destroyCopy;
    PROCESS_INFORMATION aChildren[] = {
        StartChild(QuoteArgument(LinkSelf(unloadCopy)) + " --nimbo-child stuck_worker " +
                   QuoteArgument(dir.str()) + " " + QuoteArgument(KitDir()) + " unload"),
        StartChild(QuoteArgument(LinkSelf(destroyCopy)) + " --nimbo-child stuck_worker " +
                   QuoteArgument(dir.str()) + " " + QuoteArgument(KitDir()) + " destroy"),
    };
    for (PROCESS_INFORMATION& pi : aChildren)
        ASSERT_NE(pi.hProcess, nullptr);
    EXPECT_EQ(WaitForChild(aChildren[0], 120000), DWORD(HOST_STATUS)) << "Unload";
    EXPECT_EQ(WaitForChild(aChildren[1], 120000), DWORD(HOST_STATUS)) << "destructor";
}

}  // namespace

// argv: script dir, kit dir, "unload" or "destroy". Runs the blocker, which
// Stop(1000, true) cannot end; then Unload, or the destructor, must come
// back with the module still mapped for the worker, and the host loads and
// uses another module. HOST_STATUS when all of that held, something else
// otherwise.
NIMBO_CHILD(stuck_worker)
{
    g_strScriptDir = argv[1];
    g_strMinGWDir = argv[2];
    const bool bDestroy = std::string(argv[3]) == "destroy";
    const std::string module = g_strScriptDir + "/blocker.nmb";
    {
        CNimbo nimbo;
        if (!nimbo.Load("blocker") || !nimbo.Run(0, 0, THREAD_PRIORITY_NORMAL))
            return 1;
        const DWORD dwStart = GetTickCount();
        while (nimbo.nmbSendMessage(PM_RUNS, 0) < 1) {
            if (GetTickCount() - dwStart > 30000)
                return 2;
            Sleep(1);
        }
        if (nimbo.Stop(1000, true))
            return 3;  // the worker blocks the signal that ends it
        if (!bDestroy) {
            nimbo.Unload();
            if (nimbo.m_hModule != nullptr || nimbo.m_hThread != nullptr)
                return 4;
            if (nimbo.nmbSendMessage(PM_RUNS, 0) != -1)
                return 5;
        }
    }
    if (!IsMapped(module))
        return 6;  // never released under its worker
    CNimbo other;
    if (!other.Load("probe") || other.nmbSendMessage(PM_MINUS, 7, 2) != 5)
        return 7;
    // The stuck worker still holds the running flag of this program.
    if (other.Run(0, 0, THREAD_PRIORITY_NORMAL))
        return 8;
    return HOST_STATUS;
}
