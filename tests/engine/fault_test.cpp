// A script whose own code faults takes nothing down with it: the call into
// the module ends (NM_RUN on the worker, a host message, NM_ABORT from
// Stop), the worker's exit code is the fault's Windows exception code, the
// running flag is clear, the module is refused everything until it is
// unloaded, OnScriptFault hears it once on the thread that faulted, and the
// host mends the script, compiles, loads and runs it again. A fault in the
// host's own code (a native) is not contained.
//
// Each case runs in a child of its own, a copy of this program with a
// running flag of its own: a fault that is not contained ends the child,
// not the tests.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fstream>
#include <sstream>

#include <nimbo_shared.h>

#include "natives.h"
#include "scripts.h"

namespace {

// Every fault of the table, each in a function of its own so that the
// fault's place names it. NM_RUN's wParam, a host message's wParam or an
// armed NM_ABORT select the fault; 0 waits for ABORTED.
const char kFaultScript[] = R"(#include "nimbo.h"
#include <assert.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

DECLARE_NATIVE_FUNCTIONS

#define NOINLINE __attribute__((noinline))

static int* volatile g_pNowhere = 0;
static volatile int g_nZero = 0;
static volatile int g_nRuns = 0, g_nAbortFault = 0;

// What the exhausting case took, given back when the module goes.
struct Hoard
{
    std::vector<char*> blocks;
    ~Hoard() { for (char* p : blocks) delete[] p; }
} g_hoard;

static NOINLINE int WriteNull() { *g_pNowhere = 1; return 0; }
static NOINLINE int DivideByZero() { return 7 / g_nZero; }
static NOINLINE int Recurse(int n) { volatile char buf[256]; buf[0] = (char)n; return Recurse(n + 1) + buf[0]; }
static NOINLINE int Illegal() { __builtin_trap(); }
static NOINLINE int BusError()
{
    char szPath[] = "/tmp/nimbo-bus-XXXXXX";
    int fd = mkstemp(szPath);
    unlink(szPath);
    volatile char* p = (volatile char*)mmap(0, 4096, PROT_READ, MAP_SHARED, fd, 0);
    return p[0];  // beyond the end of the empty file
}
static NOINLINE int Throw() { throw 42; }
static NOINLINE int Exhaust() { for (;;) g_hoard.blocks.push_back(new char[1 << 20]); }
static NOINLINE int Exit() { exit(0); }
static NOINLINE int Abort() { abort(); }
static NOINLINE int QuickExit() { quick_exit(3); }
static NOINLINE int UnderscoreExit() { _exit(4); }
static NOINLINE int AssertFails() { assert(g_nZero == 1); return 0; }
static NOINLINE int HostFault() { return Host(1, 0); }

static int Fault(int nCase)
{
    switch (nCase) {
    case 1: return WriteNull();
    case 2: return DivideByZero();
    case 3: return Recurse(1);
    case 4: return Illegal();
    case 5: return BusError();
    case 6: return Throw();
    case 7: return Exhaust();
    case 8: return Exit();
    case 9: return Abort();
    case 10: return QuickExit();
    case 11: return UnderscoreExit();
    case 12: return AssertFails();
    case 13: return HostFault();
    }
    return 0;
}

BEGIN_MESSAGE_MAP
ON_MESSAGE_INLINE(NM_RUN)
    g_nRuns = g_nRuns + 1;
    if (wParam == 0) {
        while (!ABORTED)
            Sleep(1);
        return 7;
    }
    return Fault((int)wParam);
ON_MESSAGE_INLINE(NM_ABORT)
    if (g_nAbortFault != 0)
        return Fault(g_nAbortFault);
ON_MESSAGE_INLINE(100)
    return g_nRuns;
ON_MESSAGE_INLINE(110)
    return Fault((int)wParam);
ON_MESSAGE_INLINE(111)
    g_nAbortFault = (int)wParam;
END_MESSAGE_MAP
)";

enum { PM_FAULT = 110, PM_ARM_ABORT = 111 };
enum { FAULT_HOST = 13 };

// Where the fault shows: on the worker in NM_RUN, on the host's thread in
// a message, or in the NM_ABORT that Stop sends.
enum PLACE { IN_RUN, IN_MESSAGE, IN_ABORT };

struct Case
{
    const char* pszName;
    int nFault;
    DWORD dwCode;
    const char* pszFunction;  // in "fault.nmb!<function>+0x..."; null: "fault.nmb" alone
    PLACE place;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool g_bSanitizer = true;
#else
const bool g_bSanitizer = false;
#endif

class ScriptFault : public ::testing::TestWithParam<Case>
{
};

TEST_P(ScriptFault, IsContainedAndTheHostGoesOn)
{
    const Case& c = GetParam();
    if (c.nFault == 7 && g_bSanitizer)
        GTEST_SKIP() << "a sanitizer's allocator ends the process when memory runs out, instead of throwing "
                        "std::bad_alloc, and its shadow memory cannot live under the address-space limit";
    ScriptDir dir;
    {
        CNimbo nimbo;
        ASSERT_TRUE(BuildScript(nimbo, dir, "fault", kFaultScript));
    }
    TempDir copy;
    char szCode[16];
    std::snprintf(szCode, sizeof szCode, "%u", unsigned(c.dwCode));
    PROCESS_INFORMATION pi = StartChild(
        QuoteArgument(LinkSelf(copy)) + " --nimbo-child contained_fault " + QuoteArgument(dir.str()) + " " +
        QuoteArgument(KitDir()) + " " + std::to_string(c.nFault) + " " + std::to_string(int(c.place)) + " " +
        szCode + " " + QuoteArgument(c.pszFunction ? c.pszFunction : ""));
    ASSERT_NE(pi.hProcess, nullptr);
    EXPECT_EQ(WaitForChild(pi, 120000), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, ScriptFault,
    ::testing::Values(Case{"NullInRun", 1, EXCEPTION_ACCESS_VIOLATION, "WriteNull", IN_RUN},
                      Case{"DivideInRun", 2, EXCEPTION_INT_DIVIDE_BY_ZERO, "DivideByZero", IN_RUN},
                      Case{"StackOverflowInRun", 3, EXCEPTION_STACK_OVERFLOW, "Recurse", IN_RUN},
                      Case{"IllegalInRun", 4, EXCEPTION_ILLEGAL_INSTRUCTION, "Illegal", IN_RUN},
                      Case{"BusErrorInRun", 5, EXCEPTION_IN_PAGE_ERROR, "BusError", IN_RUN},
                      Case{"ThrowInRun", 6, NIMBO_STATUS_CPP_EXCEPTION, "Throw", IN_RUN},
                      Case{"BadAllocInRun", 7, NIMBO_STATUS_CPP_EXCEPTION, nullptr, IN_RUN},
                      Case{"ExitInRun", 8, NIMBO_STATUS_SCRIPT_EXIT, "Exit", IN_RUN},
                      Case{"AbortInRun", 9, NIMBO_STATUS_SCRIPT_EXIT, "Abort", IN_RUN},
                      Case{"QuickExitInRun", 10, NIMBO_STATUS_SCRIPT_EXIT, "QuickExit", IN_RUN},
                      Case{"UnderscoreExitInRun", 11, NIMBO_STATUS_SCRIPT_EXIT, "UnderscoreExit", IN_RUN},
                      Case{"AssertInRun", 12, NIMBO_STATUS_SCRIPT_EXIT, "AssertFails", IN_RUN},
                      Case{"NullInMessage", 1, EXCEPTION_ACCESS_VIOLATION, "WriteNull", IN_MESSAGE},
                      Case{"StackOverflowInMessage", 3, EXCEPTION_STACK_OVERFLOW, "Recurse", IN_MESSAGE},
                      Case{"ThrowInMessage", 6, NIMBO_STATUS_CPP_EXCEPTION, "Throw", IN_MESSAGE},
                      Case{"ExitInMessage", 8, NIMBO_STATUS_SCRIPT_EXIT, "Exit", IN_MESSAGE},
                      Case{"DivideInAbort", 2, EXCEPTION_INT_DIVIDE_BY_ZERO, "DivideByZero", IN_ABORT},
                      Case{"ThrowInAbort", 6, NIMBO_STATUS_CPP_EXCEPTION, "Throw", IN_ABORT},
                      Case{"AbortInAbort", 9, NIMBO_STATUS_SCRIPT_EXIT, "Abort", IN_ABORT}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.pszName); });

// What a child returns when it went on after a fault that should have
// ended it.
const int SURVIVED = 77;

// A fault in the host's own code, called by the script, is the host's: it
// ends the process as it would without Nimbo.
TEST(ScriptFaultInNative, IsNotContained)
{
    ScriptDir dir;
    {
        CNimbo nimbo;
        ASSERT_TRUE(BuildScript(nimbo, dir, "fault", kFaultScript));
    }
    for (PLACE place : {IN_RUN, IN_MESSAGE}) {
        TempDir copy;
        PROCESS_INFORMATION pi =
            StartChild(QuoteArgument(LinkSelf(copy)) + " --nimbo-child native_fault " + QuoteArgument(dir.str()) +
                       " " + QuoteArgument(KitDir()) + " " + std::to_string(int(place)));
        ASSERT_NE(pi.hProcess, nullptr);
        const DWORD dwExit = WaitForChild(pi, 120000);
        EXPECT_NE(dwExit, 0u) << place;
        EXPECT_NE(dwExit, DWORD(SURVIVED)) << place;
        EXPECT_NE(dwExit, DWORD(STILL_ACTIVE)) << place;
    }
}

// The host's side: what OnScriptFault heard, and on which thread.
class CFaultHost : public CNimbo
{
public:
    void OnScriptFault(DWORD dwCode, LPCSTR lpszWhere) override
    {
        m_nFaults++;
        m_dwCode = dwCode;
        m_strWhere = lpszWhere;
        m_dwThread = GetCurrentThreadId();
    }
    std::atomic<int> m_nFaults{0};
    DWORD m_dwCode = 0;
    std::string m_strWhere;
    DWORD m_dwThread = 0;
};

bool ScriptRunning()
{
    static CSharedFlag flag("ScriptRunning");
    return flag.IsSet();
}

// The address space this process has now, in bytes.
rlim_t AddressSpace()
{
    std::ifstream statm("/proc/self/statm");
    unsigned long nPages = 0;
    statm >> nPages;
    return rlim_t(nPages) * rlim_t(sysconf(_SC_PAGESIZE));
}

// Prints why a child failed, and gives its code.
int Fail(int n, const std::string& why)
{
    std::fprintf(stderr, "contained_fault: %s\n", why.c_str());
    return n;
}

}  // namespace

// argv: script dir, kit dir, fault, place, expected code, function.
NIMBO_CHILD(contained_fault)
{
    g_strScriptDir = argv[1];
    g_strMinGWDir = argv[2];
    const int nFault = std::atoi(argv[3]);
    const PLACE place = PLACE(std::atoi(argv[4]));
    const DWORD dwCode = DWORD(std::strtoul(argv[5], nullptr, 10));
    const std::string function = argv[6];
    const std::string where = function.empty() ? "fault.nmb" : "fault.nmb!" + function + "+0x";
    const DWORD dwHostThread = GetCurrentThreadId();

    CFaultHost nimbo;
    if (!nimbo.Load("fault"))
        return Fail(1, "Load");
    rlimit previous = {};
    if (nFault == 7) {
        // Memory that runs out in a while, not after the whole machine's.
        getrlimit(RLIMIT_AS, &previous);
        rlimit limit = previous;
        limit.rlim_cur = AddressSpace() + (rlim_t(512) << 20);
        setrlimit(RLIMIT_AS, &limit);
    }
    switch (place) {
    case IN_RUN: {
        if (!nimbo.Run(WPARAM(nFault), 0, THREAD_PRIORITY_NORMAL))
            return Fail(2, "Run");
        const DWORD dwExit = WaitForWorker(nimbo, 60000);
        if (dwExit != dwCode)
            return Fail(3, "the worker's exit code " + std::to_string(dwExit));
        const DWORD dwStart = GetTickCount();
        while (nimbo.m_nFaults.load() == 0 && GetTickCount() - dwStart < 10000)
            Sleep(1);
        if (nimbo.m_dwThread == dwHostThread)
            return Fail(4, "heard on the host's thread");
        break;
    }
    case IN_MESSAGE:
        if (nimbo.nmbSendMessage(PM_FAULT, WPARAM(nFault)) != -1)
            return Fail(2, "the message's answer");
        if (nimbo.m_dwThread != dwHostThread)
            return Fail(4, "not heard on the host's thread");
        break;
    case IN_ABORT: {
        nimbo.nmbSendMessage(PM_ARM_ABORT, WPARAM(nFault));
        if (!nimbo.Run(0, 0, THREAD_PRIORITY_NORMAL))
            return Fail(2, "Run");
        // NM_ABORT sets ABORTED before the script's handler faults: the run
        // ends all the same. No NM_ABORT goes into the module after its
        // fault, so the run must have begun before the first one.
        const DWORD dwStart = GetTickCount();
        while (nimbo.nmbSendMessage(PM_RUNS, 0) < 1) {
            if (GetTickCount() - dwStart > 30000)
                return Fail(2, "the run did not begin");
            Sleep(1);
        }
        if (!nimbo.Stop(5000, false))
            return Fail(3, "Stop");
        if (nimbo.m_dwThread != dwHostThread)
            return Fail(4, "not heard on the host's thread");
        break;
    }
    }
    if (nimbo.m_nFaults.load() != 1)
        return Fail(5, "heard " + std::to_string(nimbo.m_nFaults.load()) + " times");
    if (nimbo.m_dwCode != dwCode)
        return Fail(6, "the code heard " + std::to_string(nimbo.m_dwCode));
    if (function.empty() ? nimbo.m_strWhere != where : nimbo.m_strWhere.rfind(where, 0) != 0)
        return Fail(7, "where: " + nimbo.m_strWhere);
    if (ScriptRunning())
        return Fail(8, "the running flag stays set");
    // Refused until unloaded, without another fault.
    if (nimbo.Run(0, 0, THREAD_PRIORITY_NORMAL) || nimbo.nmbSendMessage(PM_RUNS, 0) != -1)
        return Fail(9, "a faulted module was called");
    if (!nimbo.Stop(1000, true) || nimbo.m_nFaults.load() != 1)
        return Fail(10, "Stop");

    // The author mends the script, and the host goes on with it.
    nimbo.Unload();
    if (nFault == 7) {
        setrlimit(RLIMIT_AS, &previous);  // the hoard went with the module
        std::vector<char> buffer(size_t(64) << 20, 'x');
        if (buffer[1000] != 'x')
            return Fail(11, "allocation");
    }
    std::ofstream(g_strScriptDir + "/fault.cpp", std::ios::binary | std::ios::trunc) << kProbeScript;
    if (!nimbo.Compile("fault") || !nimbo.Load("fault"))
        return Fail(12, "the mended script");
    if (!nimbo.Run(20, 2, THREAD_PRIORITY_NORMAL) || WaitForWorker(nimbo, 60000) != 42)
        return Fail(13, "the mended script's run");
    if (nimbo.m_nFaults.load() != 1)
        return Fail(14, "another fault");
    return 0;
}

// argv: script dir, kit dir, place. Runs into the host's own fault through
// the native Host; SURVIVED when the process went on.
NIMBO_CHILD(native_fault)
{
    g_strScriptDir = argv[1];
    g_strMinGWDir = argv[2];
    CFaultHost nimbo;
    if (!nimbo.Load("fault"))
        return 1;
    if (PLACE(std::atoi(argv[3])) == IN_RUN) {
        nimbo.Run(WPARAM(FAULT_HOST), 0, THREAD_PRIORITY_NORMAL);
        WaitForWorker(nimbo, 60000);
    } else {
        nimbo.nmbSendMessage(PM_FAULT, WPARAM(FAULT_HOST));
    }
    return SURVIVED;
}
