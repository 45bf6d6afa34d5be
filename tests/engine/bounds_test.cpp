// Every call into a script from the host has a bound: a script that loops
// in its start-up code, its release code, its NM_ABORT handler or a message
// cannot keep Load, Unload, Stop or nmbSendMessage from returning. The call
// is ended past m_dwScriptCallBound, the host hears it (once, with the
// code that says whether it was contained), the module is abandoned, and
// the host stays healthy. A call ended inside a library, past the bound or
// by Stop's force, is told as not contained, and so is a fault in a
// callback whose library never returns to where the fault could be taken.
//
// Each case runs in a host of its own (a copy of this program, with a
// running flag of its own), bounded by the parent's wait, and checks the
// host's health afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "health.h"
#include "natives.h"

namespace {

// What each case makes the script do comes from the host's environment,
// set before Load. Spin loops in the script's own code; Wait mostly inside
// the C library (Sleep), which the bound's end steps out of.
const char kBoundsScript[] = R"(#include "nimbo.h"
#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>

DECLARE_NATIVE_FUNCTIONS

enum { CONSTRUCTOR = 1, ATTACH, REGISTER, DESTRUCTOR, DETACH, ABORT, MESSAGE, LOCKED, LOCKED_RUN, UNDER_A_LIBRARY };

static int Case()
{
    const char* psz = getenv("NIMBO_BOUNDS_CASE");
    return psz != 0 ? atoi(psz) : 0;
}

static volatile int g_nSpins = 0;
static __attribute__((noinline)) void Spin() { for (;;) g_nSpins = g_nSpins + 1; }
static __attribute__((noinline)) void Wait() { for (;;) Sleep(1); }

struct Loops
{
    Loops() { if (Case() == CONSTRUCTOR) Spin(); }
    ~Loops() { if (Case() == DESTRUCTOR) Wait(); }
} g_loops;

static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
static void LockTwice()
{
    pthread_mutex_lock(&g_mutex);
    pthread_mutex_lock(&g_mutex);  // never returns, inside the C library
}

// A callback that faults, called by a library that never returns after it.
static int* volatile g_pNowhere = 0;
static int FaultingCallback() { return *g_pNowhere = 1; }
static int CallUnderTheLibrary()
{
    void* h = dlopen(getenv("NIMBO_BOUNDS_LIBRARY"), RTLD_NOW);
    int (*pfn)(int (*)()) = h != 0 ? (int (*)(int (*)()))dlsym(h, "CallThenBlock") : 0;
    return pfn != 0 ? pfn(FaultingCallback) : -2;
}

BEGIN_DLLMAIN
ON_REASON_INLINE(DLL_PROCESS_ATTACH)
    if (Case() == ATTACH)
        Wait();
ON_REASON_INLINE(DLL_PROCESS_DETACH)
    if (Case() == DETACH)
        Spin();
END_DLLMAIN

BEGIN_MESSAGE_MAP
ON_MESSAGE_INLINE(NM_REGISTER_NATIVES)
    if (Case() == REGISTER)
        Spin();
ON_MESSAGE_INLINE(NM_RUN)
    if (Case() == LOCKED_RUN)
        LockTwice();
    while (!ABORTED)
        Sleep(1);
    return 7;
ON_MESSAGE_INLINE(NM_ABORT)
    if (Case() == ABORT)
        Spin();
ON_MESSAGE_INLINE(120)
    if (Case() == MESSAGE)
        Wait();
    if (Case() == LOCKED)
        LockTwice();
    if (Case() == UNDER_A_LIBRARY)
        return CallUnderTheLibrary();
    return 1;
END_MESSAGE_MAP
)";

// A library (not a script module) that calls back, then blocks for good.
const char kBlockingLibrary[] = R"(#include <pthread.h>
static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
extern "C" int CallThenBlock(int (*pfn)())
{
    const int n = pfn();
    pthread_mutex_lock(&g_mutex);
    pthread_mutex_lock(&g_mutex);
    return n;
}
)";

enum { PM_LOOP = 120 };
enum CASE { CONSTRUCTOR = 1, ATTACH, REGISTER, DESTRUCTOR, DETACH, ABORT, MESSAGE, LOCKED, LOCKED_RUN, UNDER_A_LIBRARY };

struct Case
{
    const char* pszName;
    CASE nCase;
    bool bSpins;  // in the script's own code, which ThreadSanitizer's signals cannot reach
};

class Bounds : public ::testing::TestWithParam<Case>
{
protected:
    static void SetUpTestSuite()
    {
        s_pDir = new ScriptDir;
        CNimbo nimbo;
        s_bBuilt = BuildScript(nimbo, *s_pDir, "bounds", kBoundsScript) && BuildHealthScripts(nimbo, *s_pDir);
        s_pDir->Write("blocking.cpp", kBlockingLibrary);
        s_bBuilt = s_bBuilt && RunChild(QuoteArgument(KitDir() + "/g++") + " -shared -o " +
                                            QuoteArgument(s_pDir->file("libblocking.so")) + " " +
                                            QuoteArgument(s_pDir->file("blocking.cpp")),
                                        120000) == 0;
    }
    static void TearDownTestSuite()
    {
        delete s_pDir;
        s_pDir = nullptr;
    }
    static ScriptDir* s_pDir;
    static bool s_bBuilt;
};

ScriptDir* Bounds::s_pDir = nullptr;
bool Bounds::s_bBuilt = false;

TEST_P(Bounds, TheCallReturnsAndTheHostIsTold)
{
    const Case& c = GetParam();
#if defined(__SANITIZE_THREAD__)
    if (c.bSpins)
        GTEST_SKIP() << "under ThreadSanitizer a signal reaches no thread that spins in code that was not "
                        "instrumented (the script's loop), so its bound cannot end it";
    if (c.nCase == LOCKED || c.nCase == LOCKED_RUN || c.nCase == UNDER_A_LIBRARY)
        GTEST_SKIP() << "ThreadSanitizer takes a second lock of a mutex by the thread that holds it for a deadlock";
#endif
    ASSERT_TRUE(s_bBuilt);
    TempDir copy;
    PROCESS_INFORMATION pi = StartChild(QuoteArgument(LinkSelf(copy)) + " --nimbo-child bounds_case " +
                                        QuoteArgument(s_pDir->str()) + " " + QuoteArgument(KitDir()) + " " +
                                        std::to_string(int(c.nCase)));
    ASSERT_NE(pi.hProcess, nullptr);
    EXPECT_EQ(WaitForChild(pi, 120000), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, Bounds,
    ::testing::Values(Case{"ConstructorLoops", CONSTRUCTOR, true}, Case{"AttachLoops", ATTACH, false},
                      Case{"RegisterNativesLoops", REGISTER, true}, Case{"DestructorLoops", DESTRUCTOR, false},
                      Case{"DetachLoops", DETACH, true}, Case{"AbortLoopsInStop", ABORT, true},
                      Case{"MessageLoops", MESSAGE, false}, Case{"MessageBlocksInALibrary", LOCKED, false},
                      Case{"RunBlocksInALibraryEndedByForce", LOCKED_RUN, false},
                      Case{"FaultUnderALibraryThatNeverReturns", UNDER_A_LIBRARY, false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.pszName); });

class CBoundsHost : public CNimbo
{
public:
    void OnScriptFault(DWORD dwCode, LPCSTR lpszWhere) override
    {
        m_dwCode = dwCode;
        m_strWhere = lpszWhere;
        m_nFaults++;
    }
    std::atomic<int> m_nFaults{0};
    std::atomic<DWORD> m_dwCode{0};
    std::string m_strWhere;
};

int Fail(int n, const std::string& why)
{
    std::fprintf(stderr, "bounds_case: %s\n", why.c_str());
    return n;
}

}  // namespace

// argv: script dir, kit dir, case. The module under a name of this case's
// own: a Load that is ended deletes its file, as after a fault.
NIMBO_CHILD(bounds_case)
{
    g_strScriptDir = argv[1];
    g_strMinGWDir = argv[2];
    const CASE nCase = CASE(std::atoi(argv[3]));
    const std::string name = "bounds-" + std::to_string(int(nCase));
    const std::string module = g_strScriptDir + "/" + name + ".nmb";
    std::error_code error;
    std::filesystem::copy_file(g_strScriptDir + "/bounds.nmb", module, error);
    if (error)
        return Fail(1, "copy: " + error.message());
    setenv("NIMBO_BOUNDS_CASE", argv[3], 1);
    setenv("NIMBO_BOUNDS_LIBRARY", (g_strScriptDir + "/libblocking.so").c_str(), 1);

    CBoundsHost nimbo;
    const bool bLoadsAtAll = nCase != CONSTRUCTOR && nCase != ATTACH && nCase != REGISTER;
    if (bLoadsAtAll && !nimbo.Load(name.c_str()))
        return Fail(2, "Load");
    const DWORD dwStart = GetTickCount();
    switch (nCase) {
    case CONSTRUCTOR:
    case ATTACH:
    case REGISTER:
        if (nimbo.Load(name.c_str()))
            return Fail(3, "Load succeeded");
        if (nimbo.nmbSendMessage(PM_LOOP, 0) != -1)
            return Fail(4, "a message reached the module");
        break;
    case DESTRUCTOR:
    case DETACH:
        nimbo.Unload();
        if (!IsMapped(module))
            return Fail(5, "an abandoned module was unmapped");
        break;
    case ABORT:
    case LOCKED_RUN:
        if (!nimbo.Run(0, 0, THREAD_PRIORITY_NORMAL))
            return Fail(6, "Run");
        Sleep(50);
        if (!nimbo.Stop(1000, true))
            return Fail(7, "Stop");
        break;
    case MESSAGE:
    case LOCKED:
    case UNDER_A_LIBRARY:
        if (nimbo.nmbSendMessage(PM_LOOP, 0) != -1 || nimbo.nmbSendMessage(PM_LOOP, 0) != -1)
            return Fail(8, "a message answered");
        break;
    }
    const DWORD dwSpent = GetTickCount() - dwStart;
    // The bound, the hold-back of a thread inside a library, and a margin
    // for a loaded machine: a call that never returns is what fails here.
    if (dwSpent > NIMBO_SCRIPT_CALL_BOUND + 2000 + 15000)
        return Fail(9, "the call took " + std::to_string(dwSpent) + " ms");
    const DWORD dwCode =
        nCase == LOCKED || nCase == LOCKED_RUN || nCase == UNDER_A_LIBRARY ? NIMBO_STATUS_NOT_CONTAINED
                                                                           : NIMBO_STATUS_SCRIPT_TIMEOUT;
    if (nimbo.m_nFaults.load() != 1 || nimbo.m_dwCode.load() != dwCode)
        return Fail(10, "heard " + std::to_string(nimbo.m_nFaults.load()) + ", code " +
                            std::to_string(nimbo.m_dwCode.load()));
    if (nimbo.m_strWhere.rfind(name + ".nmb", 0) != 0)
        return Fail(11, "where: " + nimbo.m_strWhere);
    nimbo.Unload();
    unsetenv("NIMBO_BOUNDS_CASE");
    return CheckHealth();
}
