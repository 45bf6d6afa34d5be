// A fault that the engine contains unwinds the script's frames on the way
// to the guard, as a C++ exception would: their destructors run, and what
// they own goes back. Where a frame may not throw (noexcept, a destructor)
// the unwinding stops and the rest is left as a jump leaves it, and a
// destructor that faults again ends the unwinding there; the host is told
// of one fault and stays healthy either way.
//
// Each case runs in a host of its own (this program as a child, with a
// running flag of its own), which checks its health afterwards.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <fstream>
#include <new>
#include <string>

#include "health.h"
#include "natives.h"

namespace {

const char kUnwindScript[] = R"(#include "nimbo.h"
#include <string>
#include <vector>

DECLARE_NATIVE_FUNCTIONS

#define NOINLINE __attribute__((noinline))

static int* volatile g_pNowhere = 0;
static volatile int g_nZero = 0;

// 64 MiB, touched, and counted when it goes.
struct Big
{
    std::vector<char> v;
    Big() : v(size_t(64) << 20, 'x') {}
    ~Big() { Note("destroyed"); }
};
struct FaultsWhenDestroyed
{
    ~FaultsWhenDestroyed() { *g_pNowhere = 2; }
};

static std::vector<std::string> g_kept;
static NOINLINE int WriteNull() { *g_pNowhere = 1; return 0; }
static NOINLINE int WriteNullMayNotThrow() noexcept { *g_pNowhere = 1; return 0; }
static NOINLINE int Recurse(int n) { volatile char buf[256]; buf[0] = (char)n; return Recurse(n + 1) + buf[0]; }

static NOINLINE int Case(int n)
{
    switch (n) {
    case 11: { Big big; *g_pNowhere = big.v[5]; return 0; }
    case 12: { Big big; return WriteNull() + big.v[5]; }
    case 13: { Big big; return WriteNullMayNotThrow() + big.v[5]; }
    case 14: { Big outer; { Big inner; FaultsWhenDestroyed f; WriteNull(); } return outer.v[5]; }
    case 15:
        try { Big big; WriteNull(); } catch (...) { Note("caught"); }
        return 7;
    case 16: {
        Big outer;
        try { Big big; WriteNull(); } catch (...) { Note("caught"); throw; }
        return outer.v[5];
    }
    case 17: { Big big; return 7 / g_nZero + big.v[5]; }
    case 18: { Big big; return Recurse(1) + big.v[5]; }
    case 19:
        try {
            try { throw 1; } catch (int) { Big big; WriteNull(); }
        } catch (...) { Note("caught"); }
        return 7;
    case 20: {
        std::vector<std::string> v;
        for (;;)
            v.emplace_back(1000, 'x');
    }
    case 21:
        for (;;)
            g_kept.emplace_back(1000, 'x');
    case 22:
        try { Big big; WriteNull(); } catch (...) { Note("caught"); WriteNull(); }
        return 7;
    }
    return -1;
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
    LOCAL_THEN_FAULT = 11, FAULT_IN_A_CALLEE, FAULT_WHERE_NOTHING_MAY_THROW, DESTRUCTOR_FAULTS_AGAIN,
    CATCH_ALL_ENDS, CATCH_ALL_RETHROWS, DIVIDE_BY_ZERO, STACK_OVERFLOW, FAULT_IN_A_CATCH_BLOCK,
    LOCAL_UNTIL_BAD_ALLOC, KEPT_UNTIL_BAD_ALLOC, FAULT_IN_A_CATCH_ALL,
};
enum PLACE { IN_MESSAGE, IN_RUN };

struct Case
{
    const char* pszName;
    CASE nCase;
    PLACE place;
    int nTimes;
    DWORD dwCode;     // what the host hears each time
    int nDestroyed;   // the Big objects destroyed each time
    int nCaught;      // the script's catch (...) blocks that ran each time
};

const Case kCases[] = {
    // 200 faults, each with 64 MiB of its own frames: the host's memory
    // stays where it was.
    {"LocalThenFaultInMessage", LOCAL_THEN_FAULT, IN_MESSAGE, 200, EXCEPTION_ACCESS_VIOLATION, 1, 0},
    {"LocalThenFaultInRun", LOCAL_THEN_FAULT, IN_RUN, 40, EXCEPTION_ACCESS_VIOLATION, 1, 0},
    {"FaultInACalleeInMessage", FAULT_IN_A_CALLEE, IN_MESSAGE, 40, EXCEPTION_ACCESS_VIOLATION, 1, 0},
    {"DivideByZeroInMessage", DIVIDE_BY_ZERO, IN_MESSAGE, 40, EXCEPTION_INT_DIVIDE_BY_ZERO, 1, 0},
    {"CatchAllThatEndsInMessage", CATCH_ALL_ENDS, IN_MESSAGE, 40, EXCEPTION_ACCESS_VIOLATION, 1, 1},
    {"CatchAllThatRethrowsInRun", CATCH_ALL_RETHROWS, IN_RUN, 40, EXCEPTION_ACCESS_VIOLATION, 2, 1},
    {"CatchAllThatRethrowsInMessage", CATCH_ALL_RETHROWS, IN_MESSAGE, 3, EXCEPTION_ACCESS_VIOLATION, 2, 1},
    {"FaultInACatchAllInMessage", FAULT_IN_A_CATCH_ALL, IN_MESSAGE, 3, EXCEPTION_ACCESS_VIOLATION, 1, 1},
    // Where the unwinding stops: the frames beyond are left, and the host
    // is told of the first fault once.
    {"FaultWhereNothingMayThrowInMessage", FAULT_WHERE_NOTHING_MAY_THROW, IN_MESSAGE, 3, EXCEPTION_ACCESS_VIOLATION,
     0, 0},
    {"DestructorFaultsAgainInMessage", DESTRUCTOR_FAULTS_AGAIN, IN_MESSAGE, 3, EXCEPTION_ACCESS_VIOLATION, 0, 0},
    {"DestructorFaultsAgainInRun", DESTRUCTOR_FAULTS_AGAIN, IN_RUN, 3, EXCEPTION_ACCESS_VIOLATION, 0, 0},
    {"StackOverflowInRun", STACK_OVERFLOW, IN_RUN, 3, EXCEPTION_STACK_OVERFLOW, 0, 0},
    {"FaultInACatchBlockInMessage", FAULT_IN_A_CATCH_BLOCK, IN_MESSAGE, 3, EXCEPTION_ACCESS_VIOLATION, 0, 0},
    // Out of memory: what the script held in its frames goes back with
    // them, what it keeps goes at Unload, and the host allocates again.
    {"LocalUntilBadAllocInMessage", LOCAL_UNTIL_BAD_ALLOC, IN_MESSAGE, 3, NIMBO_STATUS_CPP_EXCEPTION, 0, 0},
    {"LocalUntilBadAllocInRun", LOCAL_UNTIL_BAD_ALLOC, IN_RUN, 3, NIMBO_STATUS_CPP_EXCEPTION, 0, 0},
    {"KeptUntilBadAllocInRun", KEPT_UNTIL_BAD_ALLOC, IN_RUN, 3, NIMBO_STATUS_CPP_EXCEPTION, 0, 0},
};

class Unwind : public ::testing::TestWithParam<Case>
{
protected:
    static void SetUpTestSuite()
    {
        s_pDir = new ScriptDir;
        CNimbo nimbo;
        s_bBuilt = BuildScript(nimbo, *s_pDir, "unwind", kUnwindScript) && BuildHealthScripts(nimbo, *s_pDir);
    }
    static void TearDownTestSuite()
    {
        delete s_pDir;
        s_pDir = nullptr;
    }
    static ScriptDir* s_pDir;
    static bool s_bBuilt;
};

ScriptDir* Unwind::s_pDir = nullptr;
bool Unwind::s_bBuilt = false;

TEST_P(Unwind, TheFramesUnwindAndTheHostStaysHealthy)
{
    const Case& c = GetParam();
    ASSERT_TRUE(s_bBuilt);
    TempDir copy;
    PROCESS_INFORMATION pi =
        StartChild(QuoteArgument(LinkSelf(copy)) + " --nimbo-child unwind_case " + QuoteArgument(s_pDir->str()) +
                   " " + QuoteArgument(KitDir()) + " " + c.pszName);
    ASSERT_NE(pi.hProcess, nullptr);
    EXPECT_EQ(WaitForChild(pi, 240000), 0u);
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Engine, Unwind, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.pszName); });

namespace {

class CFaultHost : public CNimbo
{
public:
    void OnScriptFault(DWORD dwCode, LPCSTR lpszWhere) override
    {
        m_dwCode = dwCode;
        m_strWhere = lpszWhere;
        m_nFaults++;
    }
    std::atomic<int> m_nFaults{0};
    DWORD m_dwCode = 0;
    std::string m_strWhere;
};

int Fail(int n, const std::string& why)
{
    std::fprintf(stderr, "unwind_case: %s\n", why.c_str());
    return n;
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// What the process's address space holds now, in bytes.
size_t AddressSpace()
{
    std::ifstream statm("/proc/self/statm");
    size_t nPages = 0;
    statm >> nPages;
    return nPages * size_t(sysconf(_SC_PAGESIZE));
}
#endif

}  // namespace

// argv: script dir, kit dir, the case's name.
NIMBO_CHILD(unwind_case)
{
    g_strScriptDir = argv[1];
    g_strMinGWDir = argv[2];
    const Case* pCase = nullptr;
    for (const Case& c : kCases)
        if (std::string(c.pszName) == argv[3])
            pCase = &c;
    if (pCase == nullptr)
        return Fail(1, std::string("no case ") + argv[3]);
    const Case& c = *pCase;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A bound on the address space, as a host on a small machine has: a
    // fault's 64 MiB that stayed would use it up within a few faults, and a
    // contained bad_alloc leaves the host room for its own 64 MiB. (The
    // sanitizers reserve more address space than any such bound.)
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = AddressSpace() + (size_t(1) << 30);
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        return Fail(1, "setrlimit");
#else
    if (c.nCase == LOCAL_UNTIL_BAD_ALLOC || c.nCase == KEPT_UNTIL_BAD_ALLOC)
        return 0;  // without the bound, until bad_alloc is the machine's whole memory
#endif

    TakeNotes();
    CFaultHost nimbo;
    // A case's 64 MiB, or filling the address space, may outlast a
    // message's bound on a busy machine or under a sanitizer; what is tried
    // here is the unwinding, not the bound.
    nimbo.m_dwScriptCallBound = INFINITE;
    for (int i = 0; i < c.nTimes; ++i) {
        nimbo.m_nFaults = 0;
        nimbo.m_dwCode = 0;
        if (!nimbo.Load("unwind"))
            return Fail(2, "Load");
        if (c.place == IN_MESSAGE) {
            nimbo.nmbSendMessage(PM_CASE, WPARAM(c.nCase));
        } else {
            if (!nimbo.Run(WPARAM(c.nCase), 0, THREAD_PRIORITY_NORMAL))
                return Fail(3, "Run");
            if (WaitForWorker(nimbo, 60000) != c.dwCode)
                return Fail(4, "the worker's exit code");
        }
        const DWORD dwStart = GetTickCount();
        while (nimbo.m_nFaults.load() == 0 && GetTickCount() - dwStart < 10000)
            Sleep(1);
        if (nimbo.m_nFaults.load() != 1 || nimbo.m_dwCode != c.dwCode)
            return Fail(5, "fault " + std::to_string(i) + ": heard " + std::to_string(nimbo.m_nFaults.load()) +
                               ", code " + std::to_string(nimbo.m_dwCode));
        int nDestroyed = 0, nCaught = 0;
        for (const std::string& note : TakeNotes()) {
            nDestroyed += note == "destroyed";
            nCaught += note == "caught";
        }
        if (nDestroyed != c.nDestroyed || nCaught != c.nCaught)
            return Fail(6, "fault " + std::to_string(i) + ": destroyed " + std::to_string(nDestroyed) +
                               ", caught " + std::to_string(nCaught) + " (" + nimbo.m_strWhere + ")");
        // The host's thread handles no exception, and has none uncaught.
        if (c.place == IN_MESSAGE && (std::uncaught_exceptions() != 0 || abi::__cxa_current_exception_type() != nullptr))
            return Fail(7, "fault " + std::to_string(i) + ": the C++ library counts an exception on the host's thread");
        nimbo.Unload();
    }
    void* p = std::malloc(size_t(64) << 20);
    if (p == nullptr)
        return Fail(8, "the host's own 64 MiB after the faults");
    std::free(p);
    return CheckHealth();
}


