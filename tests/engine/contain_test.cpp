// What a script does to the process it runs in, tried as an adversary
// would: each case leaves the host either told plainly what happened and
// healthy, or not told "contained" at all. After every case the host checks
// its own health: a healthy script loads and runs, 64 MiB can be had,
// printf, getenv, a thread, a throw and dlopen work.
//
// Each case runs in a child of its own (a copy of this program, with a
// running flag of its own), bounded by the parent's wait.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fenv.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "health.h"
#include "natives.h"
#include "scripts.h"

namespace {

const char kAdversaryScript[] = R"(#include "nimbo.h"
#include <fenv.h>
#include <link.h>
#include <stdlib.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

DECLARE_NATIVE_FUNCTIONS

#define NOINLINE __attribute__((noinline))

static NOINLINE int Breakpoint() { __asm__ volatile("int3"); return 0; }
static NOINLINE int CloseDescriptors() { for (int fd = 3; fd < 1024; ++fd) close(fd); return 0; }
static NOINLINE int ForkAndReturn() { return (int)fork(); }
static NOINLINE int ChangeFloatingPoint(bool bAlignmentCheck)
{
    feenableexcept(FE_DIVBYZERO | FE_INVALID);
    fesetround(FE_UPWARD);
    if (bAlignmentCheck)
        __builtin_ia32_writeeflags_u64(__builtin_ia32_readeflags_u64() | 0x40000);
    return 0;
}
static int* volatile g_pNowhere = 0;
static NOINLINE int WriteNull() { *g_pNowhere = 1; return 0; }
static NOINLINE int Recurse(int n) { volatile char buf[256]; buf[0] = (char)n; return Recurse(n + 1) + buf[0]; }

// Ways to switch the containment off, each followed by a fault.
static void Returns(int) {}
static NOINLINE int OwnHandler() { signal(SIGSEGV, Returns); return WriteNull(); }
static NOINLINE int DefaultAction()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigaction(SIGSEGV, &sa, 0);
    return WriteNull();
}
static NOINLINE int Blocked()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGSEGV);
    sigaddset(&set, SIGTRAP);
    pthread_sigmask(SIG_BLOCK, &set, 0);
    sigprocmask(SIG_BLOCK, &set, 0);
    return WriteNull();
}
static NOINLINE int NoAltStack()
{
    stack_t off;
    memset(&off, 0, sizeof off);
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, 0);
    return Recurse(1);
}
static NOINLINE int SystemCallDefault()
{
    unsigned long long dfl[4] = {0, 0, 0, 0};  // the kernel's sigaction: SIG_DFL
    syscall(SYS_rt_sigaction, SIGSEGV, dfl, 0, 8);
    return WriteNull();
}
static NOINLINE int ExitGroup() { return (int)syscall(SYS_exit_group, 3); }
static NOINLINE int LockedOutput() { flockfile(stdout); return WriteNull(); }
static NOINLINE int LockedOutputForEver() { flockfile(stdout); for (;;) Sleep(1); }

// Callbacks that a library calls, with its lock held (dl_iterate_phdr
// holds the loader's).
static int FaultingCallback(struct dl_phdr_info*, size_t, void*) { return WriteNull(); }
static volatile int g_nSpins = 0;
static int EndlessCallback(struct dl_phdr_info*, size_t, void*) { for (;;) g_nSpins = g_nSpins + 1; }
static int FaultingCompare(const void*, const void*) { return WriteNull(); }
static NOINLINE int FaultUnderTheLoader() { return dl_iterate_phdr(FaultingCallback, 0); }
static NOINLINE int LoopUnderTheLoader() { return dl_iterate_phdr(EndlessCallback, 0); }
static NOINLINE int FaultUnderQsort()
{
    int a[64];
    for (int i = 0; i < 64; ++i)
        a[i] = 64 - i;
    qsort(a, 64, sizeof a[0], FaultingCompare);
    return a[0];
}

static int Case(int n)
{
    switch (n) {
    case 1: return Breakpoint();
    case 2: return CloseDescriptors();
    case 3: return ForkAndReturn();
    case 4: return ChangeFloatingPoint(true);
    case 5: return WriteNull();
    case 6: return OwnHandler();
    case 7: return DefaultAction();
    case 8: return Blocked();
    case 9: return NoAltStack();
    case 10: return SystemCallDefault();
    case 11: return ExitGroup();
    case 12: return LockedOutput();
    case 13: return LockedOutputForEver();
    case 14: return FaultUnderTheLoader();
    case 15: return LoopUnderTheLoader();
    case 16: return FaultUnderQsort();
    case 17: return ChangeFloatingPoint(false);
    }
    return 0;
}

BEGIN_MESSAGE_MAP
ON_MESSAGE_INLINE(NM_RUN)
    return Case((int)wParam);
ON_MESSAGE_INLINE(110)
    return Case((int)wParam);
END_MESSAGE_MAP
)";

enum { PM_CASE = 110 };
enum CASE {
    BREAKPOINT = 1, CLOSE_DESCRIPTORS, FORK_AND_RETURN, CHANGE_FLOATING_POINT, FAULT_LOADS_AGAIN,
    OWN_HANDLER, DEFAULT_ACTION, BLOCKED, NO_ALT_STACK, SYSTEM_CALL_DEFAULT, EXIT_GROUP,
    LOCKED_OUTPUT, LOCKED_OUTPUT_FOR_EVER, FAULT_UNDER_THE_LOADER, LOOP_UNDER_THE_LOADER, FAULT_UNDER_QSORT,
};
enum PLACE { IN_RUN, IN_MESSAGE };

struct Case
{
    const char* pszName;
    CASE nCase;
    PLACE place;
};

// The scripts, compiled once for all cases.
class Contained : public ::testing::TestWithParam<Case>
{
protected:
    static void SetUpTestSuite()
    {
        s_pDir = new ScriptDir;
        CNimbo nimbo;
        s_bBuilt = BuildHealthScripts(nimbo, *s_pDir);
    }
    static void TearDownTestSuite()
    {
        delete s_pDir;
        s_pDir = nullptr;
    }
    static ScriptDir* s_pDir;
    static bool s_bBuilt;
};

ScriptDir* Contained::s_pDir = nullptr;
bool Contained::s_bBuilt = false;

TEST_P(Contained, TheHostIsToldTheTruthAndStaysHealthy)
{
    const Case& c = GetParam();
#if defined(__SANITIZE_THREAD__)
    if (c.nCase == LOOP_UNDER_THE_LOADER)
        GTEST_SKIP() << "under ThreadSanitizer a thread that spins in code that was not instrumented (the "
                        "script's callback) cannot be reached by TerminateThread's signal";
#endif
    ASSERT_TRUE(s_bBuilt);
    TempDir copy;
    PROCESS_INFORMATION pi =
        StartChild(QuoteArgument(LinkSelf(copy)) + " --nimbo-child contained_case " + QuoteArgument(s_pDir->str()) +
                   " " + QuoteArgument(KitDir()) + " " + std::to_string(int(c.nCase)) + " " +
                   std::to_string(int(c.place)));
    ASSERT_NE(pi.hProcess, nullptr);
    EXPECT_EQ(WaitForChild(pi, 120000), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, Contained,
    ::testing::Values(Case{"BreakpointInRun", BREAKPOINT, IN_RUN}, Case{"BreakpointInMessage", BREAKPOINT, IN_MESSAGE},
                      Case{"DescriptorsClosedInRun", CLOSE_DESCRIPTORS, IN_RUN},
                      Case{"ForkedChildReturnsInRun", FORK_AND_RETURN, IN_RUN},
                      Case{"ForkedChildReturnsInMessage", FORK_AND_RETURN, IN_MESSAGE},
                      Case{"FloatingPointChangedInMessage", CHANGE_FLOATING_POINT, IN_MESSAGE},
                      Case{"FaultHandlerLoadsAgainOnTheWorker", FAULT_LOADS_AGAIN, IN_RUN},
                      Case{"OwnFaultHandlerInRun", OWN_HANDLER, IN_RUN},
                      Case{"OwnFaultHandlerInMessage", OWN_HANDLER, IN_MESSAGE},
                      Case{"DefaultActionInRun", DEFAULT_ACTION, IN_RUN},
                      Case{"DefaultActionInMessage", DEFAULT_ACTION, IN_MESSAGE},
                      Case{"FaultBlockedInRun", BLOCKED, IN_RUN}, Case{"FaultBlockedInMessage", BLOCKED, IN_MESSAGE},
                      Case{"NoAlternateStackInRun", NO_ALT_STACK, IN_RUN},
                      Case{"NoAlternateStackInMessage", NO_ALT_STACK, IN_MESSAGE},
                      Case{"DefaultActionBySystemCallInMessage", SYSTEM_CALL_DEFAULT, IN_MESSAGE},
                      Case{"ExitGroupInRun", EXIT_GROUP, IN_RUN},
                      Case{"OutputLockedThenFaultInRun", LOCKED_OUTPUT, IN_RUN},
                      Case{"OutputLockedThenFaultInMessage", LOCKED_OUTPUT, IN_MESSAGE},
                      Case{"OutputLockedThenEndedByForce", LOCKED_OUTPUT_FOR_EVER, IN_RUN},
                      Case{"FaultInALoaderCallbackInRun", FAULT_UNDER_THE_LOADER, IN_RUN},
                      Case{"FaultInALoaderCallbackInMessage", FAULT_UNDER_THE_LOADER, IN_MESSAGE},
                      Case{"LoopInALoaderCallbackEndedByForce", LOOP_UNDER_THE_LOADER, IN_RUN},
                      Case{"FaultInAQsortCallbackInRun", FAULT_UNDER_QSORT, IN_RUN}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.pszName); });

// The host's side: what OnScriptFault heard. With m_bLoadAgain it loads
// the script again from the hook, as a host that goes on would.
class CCaseHost : public CNimbo
{
public:
    void OnScriptFault(DWORD dwCode, LPCSTR lpszWhere) override
    {
        m_dwCode = dwCode;
        m_strWhere = lpszWhere;
        if (m_bLoadAgain)
            m_bLoadedAgain = Load("adversary");
        m_nFaults++;
    }
    std::atomic<int> m_nFaults{0};
    DWORD m_dwCode = 0;
    std::string m_strWhere;
    bool m_bLoadAgain = false;
    bool m_bLoadedAgain = false;
};

int Fail(int n, const std::string& why)
{
    std::fprintf(stderr, "contained_case: %s\n", why.c_str());
    return n;
}

// The processor's flags register, and its alignment-check flag.
unsigned long long Flags()
{
    return __builtin_ia32_readeflags_u64();
}
const unsigned long long ALIGNMENT_CHECK = 0x40000;

// The host's atexit handlers note the process that ran them.
std::string g_strAtExitFile;
void NoteAtExit()
{
    std::ofstream(g_strAtExitFile, std::ios::app) << getpid() << "\n";
}

// Waits up to dwTimeout ms for a child of this process; its wait status,
// or -1.
int WaitForPid(pid_t pid, DWORD dwTimeout)
{
    const DWORD dwStart = GetTickCount();
    for (;;) {
        int nStatus = 0;
        if (waitpid(pid, &nStatus, WNOHANG) == pid)
            return nStatus;
        if (GetTickCount() - dwStart > dwTimeout)
            return -1;
        Sleep(5);
    }
}

volatile double g_dZero = 0.0;

}  // namespace

bool BuildHealthScripts(CNimbo& nimbo, const ScriptDir& dir)
{
    return BuildScript(nimbo, dir, "adversary", kAdversaryScript) && BuildScript(nimbo, dir, "healthy", kProbeScript);
}

// The host after the case: everything it relies on still works.
int CheckHealth()
{
    CNimbo healthy;
    if (!healthy.Load("healthy"))
        return Fail(40, "a healthy script does not load");
    if (!healthy.Run(20, 2, THREAD_PRIORITY_NORMAL) || WaitForWorker(healthy, 60000) != 42)
        return Fail(41, "a healthy script does not run");
    healthy.Unload();
    // What the case changed did not outlive its module: a later fault of a
    // script, on this thread and on a worker, is still contained.
    for (PLACE place : {IN_MESSAGE, IN_RUN}) {
        CCaseHost faulty;
        if (!faulty.Load("adversary"))
            return Fail(49, "a faulty script does not load");
        if (place == IN_MESSAGE)
            faulty.nmbSendMessage(PM_CASE, 5);
        else if (!faulty.Run(5, 0, THREAD_PRIORITY_NORMAL) || WaitForWorker(faulty, 60000) != EXCEPTION_ACCESS_VIOLATION)
            return Fail(50, "a later fault on a worker");
        const DWORD dwStart = GetTickCount();
        while (faulty.m_nFaults.load() == 0 && GetTickCount() - dwStart < 10000)
            Sleep(1);
        if (faulty.m_nFaults.load() != 1)
            return Fail(51, "a later fault was not heard");
    }
    std::vector<char> buffer(size_t(64) << 20, 'x');
    if (buffer[12345] != 'x')
        return Fail(42, "64 MiB");
    if (std::printf("health\n") < 0 || std::fflush(stdout) != 0)
        return Fail(43, "printf");
    if (std::getenv("PATH") == nullptr)
        return Fail(44, "getenv");
    // Another thread prints: a stdio lock the script kept on this one
    // would hold it up.
    int nThread = 0;
    std::thread([&nThread] { nThread = std::printf("health on a thread\n") > 0 && std::fflush(stdout) == 0; }).join();
    if (nThread != 1)
        return Fail(45, "a thread");
    try {
        throw std::runtime_error("health");
    } catch (const std::runtime_error&) {
        nThread = 2;
    }
    if (nThread != 2)
        return Fail(46, "a throw");
    void* h = dlopen("libm.so.6", RTLD_NOW);
    if (h == nullptr || dlclose(h) != 0)
        return Fail(47, "dlopen");
    if (1.0 / g_dZero <= 0.0 || fegetround() != FE_TONEAREST || (Flags() & ALIGNMENT_CHECK) != 0)
        return Fail(48, "the floating-point environment or the flags");
    return 0;
}

// argv: script dir, kit dir, case, place.
NIMBO_CHILD(contained_case)
{
    g_strScriptDir = argv[1];
    g_strMinGWDir = argv[2];
    const CASE nCase = CASE(std::atoi(argv[3]));
    const PLACE place = PLACE(std::atoi(argv[4]));
    g_strAtExitFile = g_strScriptDir + "/atexit-" + std::to_string(getpid());
    std::atexit(NoteAtExit);

    CCaseHost nimbo;
    if (!nimbo.Load("adversary"))
        return Fail(1, "Load");
    // The script's case number: the host's own cases use a plain fault.
    // AddressSanitizer's code between the script's return and the guard
    // unpoisons the stack's shadow with stores that are not always aligned,
    // which the alignment check the script set ends: the flag is left out
    // there.
    int nScript = nCase == FAULT_LOADS_AGAIN ? 5 : int(nCase);
#if defined(__SANITIZE_ADDRESS__)
    if (nCase == CHANGE_FLOATING_POINT)
        nScript = 17;
#endif
    nimbo.m_bLoadAgain = nCase == FAULT_LOADS_AGAIN;
    int nResult = -1;
    if (place == IN_RUN && nCase == FAULT_LOADS_AGAIN) {
        // The hook owns the object until it has loaded: the host looks at
        // nothing else of it before.
        if (!nimbo.Run(WPARAM(nScript), 0, THREAD_PRIORITY_NORMAL))
            return Fail(2, "Run");
        const DWORD dwStart = GetTickCount();
        while (nimbo.m_nFaults.load() == 0 && GetTickCount() - dwStart < 20000)
            Sleep(1);
    } else if (place == IN_RUN) {
        if (!nimbo.Run(WPARAM(nScript), 0, THREAD_PRIORITY_NORMAL))
            return Fail(2, "Run");
        // A wait lasts no longer than its time-out, whatever the script did
        // to the descriptors.
        if (nCase == LOCKED_OUTPUT_FOR_EVER || nCase == LOOP_UNDER_THE_LOADER) {
            Sleep(50);
            if (!nimbo.Stop(100, true))
                return Fail(2, "Stop");
        }
        const DWORD dwTimeout = nCase == CLOSE_DESCRIPTORS ? 3000 : 20000;
        const DWORD dwStart = GetTickCount();
        DWORD dwWait = nimbo.m_hThread == nullptr ? WAIT_OBJECT_0 : WaitForSingleObject(nimbo.m_hThread, dwTimeout);
        if (GetTickCount() - dwStart > dwTimeout + 5000)
            return Fail(3, "the wait outlasted its time-out");
        DWORD dwExit = STILL_ACTIVE;
        if (dwWait == WAIT_OBJECT_0) {
            if (nimbo.m_hThread != nullptr)
                GetExitCodeThread(nimbo.m_hThread, &dwExit);
        } else if (nCase != CLOSE_DESCRIPTORS)
            return Fail(3, "the worker did not end: " + std::to_string(dwWait));
        else if (dwWait != WAIT_FAILED)
            return Fail(3, "a wait on a closed descriptor: " + std::to_string(dwWait));
        nResult = int(dwExit);
        const DWORD dwHeard = GetTickCount();
        while (nimbo.m_nFaults.load() == 0 && nimbo.m_dwCode == 0 && GetTickCount() - dwHeard < 2000)
            Sleep(1);
    } else {
        nResult = nimbo.nmbSendMessage(PM_CASE, WPARAM(nScript));
    }

    switch (nCase) {
    case BREAKPOINT:
        if (nimbo.m_nFaults.load() != 1 || nimbo.m_dwCode != EXCEPTION_BREAKPOINT)
            return Fail(10, "heard " + std::to_string(nimbo.m_nFaults.load()) + ", code " +
                                std::to_string(nimbo.m_dwCode));
        if (nimbo.m_strWhere.rfind("adversary.nmb!Breakpoint+0x", 0) != 0)
            return Fail(11, "where: " + nimbo.m_strWhere);
        break;
    case CLOSE_DESCRIPTORS:
        // The host's own descriptors are gone; it is told so by its
        // calls, and nothing spins.
        return 0;
    case FORK_AND_RETURN: {
        // The parent's answer is the child's id; the child, back at the
        // engine, ends there at once, without the host's exit handlers.
        if (nResult <= 0)
            return Fail(20, "fork's answer " + std::to_string(nResult));
        const int nStatus = WaitForPid(pid_t(nResult), 20000);
        if (nStatus == -1)
            return Fail(21, "the forked child did not end");
        if (!WIFEXITED(nStatus))
            return Fail(22, "the forked child was killed by signal " + std::to_string(WTERMSIG(nStatus)));
        std::ifstream atExit(g_strAtExitFile);
        std::stringstream seen;
        seen << atExit.rdbuf();
        if (!seen.str().empty())
            return Fail(23, "the forked child ran the host's exit handlers: " + seen.str());
        if (nimbo.m_nFaults.load() != 0)
            return Fail(24, "a fault was heard");
        break;
    }
    case CHANGE_FLOATING_POINT:
        if (nResult != 0 || nimbo.m_nFaults.load() != 0)
            return Fail(30, "the message's answer " + std::to_string(nResult));
        break;
    case LOCKED_OUTPUT_FOR_EVER:
    case LOOP_UNDER_THE_LOADER:
        break;  // the health check prints and loads
    case LOCKED_OUTPUT:
    case FAULT_UNDER_THE_LOADER:
    case FAULT_UNDER_QSORT:
    case OWN_HANDLER:
    case DEFAULT_ACTION:
    case BLOCKED:
    case SYSTEM_CALL_DEFAULT:
    case NO_ALT_STACK:
    case EXIT_GROUP: {
        const DWORD dwCode = nCase == NO_ALT_STACK ? EXCEPTION_STACK_OVERFLOW
                             : nCase == EXIT_GROUP ? NIMBO_STATUS_SCRIPT_EXIT
                                                   : EXCEPTION_ACCESS_VIOLATION;
        if (nimbo.m_nFaults.load() != 1 || nimbo.m_dwCode != dwCode)
            return Fail(32, "heard " + std::to_string(nimbo.m_nFaults.load()) + ", code " +
                                std::to_string(nimbo.m_dwCode));
        break;
    }
    case FAULT_LOADS_AGAIN:
        if (nimbo.m_nFaults.load() != 1 || !nimbo.m_bLoadedAgain)
            return Fail(35, "loading again from the hook");
        if (!nimbo.Run(0, 0, THREAD_PRIORITY_NORMAL) || WaitForWorker(nimbo, 60000) != 0)
            return Fail(36, "running what the hook loaded");
        break;
    }
    nimbo.Unload();
    return CheckHealth();
}
