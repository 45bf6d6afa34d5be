// What a script leaves with the C and C++ libraries: a pointer into its
// module that the library keeps (a stream's buffer, an environment string,
// a new-handler, a terminate handler, a timer's, an on_exit, a key's or a
// signal's function)
// keeps the module mapped after Unload, counted, and the host uses it
// safely afterwards; an exception object or a thread_local object of the
// script whose destructor faults is destroyed under a guard.
//
// Each case runs in a host of its own (a copy of this program), which
// checks its health after the case (health.h) and exits 0.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include <nimbo_guard.h>

#include "health.h"
#include "natives.h"

namespace {

// VERSION is replaced by the script's version.
const char kLibraryScript[] = R"SCRIPT(#include "nimbo.h"
#include <exception>
#include <new>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

DECLARE_NATIVE_FUNCTIONS

static int* volatile g_pNowhere = 0;
static volatile int g_nCalls = 0, g_nCallbacks = 0;
static char g_szBuffer[4096];

static void OnNoMemory() { std::set_new_handler(0); }
static void OnTick(union sigval) { g_nCallbacks = g_nCallbacks + 1; }
static void OnExit(int, void*) { g_nCallbacks = g_nCallbacks + 1; }
static void OnKeyEnd(void*) { g_nCallbacks = g_nCallbacks + 1; }
static void OnSignal(int) { g_nCallbacks = g_nCallbacks + 1; }
static void OnTerminate() { _exit(0); }
static void OnSignalFaults(int) { *g_pNowhere = 2; }

struct Faulty
{
    int n = 0;
    ~Faulty() { *g_pNowhere = n; }
};
static thread_local Faulty t_faulty;

static int StartTimer()
{
    timer_t timer;
    struct sigevent ev = {};
    ev.sigev_notify = SIGEV_THREAD;
    ev.sigev_notify_function = OnTick;
    if (timer_create(CLOCK_MONOTONIC, &ev, &timer) != 0)
        return -1;
    struct itimerspec every = {{0, 20000000}, {0, 20000000}};
    return timer_settime(timer, 0, &every, 0);
}

static int SetKey()
{
    pthread_key_t key;
    if (pthread_key_create(&key, OnKeyEnd) != 0)
        return -1;
    return pthread_setspecific(key, g_szBuffer);
}

static int Case(int n)
{
    switch (n) {
    case 1: return setvbuf(stdout, g_szBuffer, _IOFBF, sizeof g_szBuffer);
    case 2: return putenv((char*)"NIMBO_CLIB_PUT=yes");
    case 3: std::set_new_handler(OnNoMemory); return 0;
    case 4: return StartTimer();
    case 5: return on_exit(OnExit, 0);
    case 6: return SetKey();
    case 7: return signal(SIGUSR1, OnSignal) == SIG_ERR ? -1 : 0;
    case 8: throw Faulty{1};
    case 9: t_faulty.n = 1; return 0;
    case 10: return g_nCalls = g_nCalls + 1;
    case 11: std::set_terminate(OnTerminate); return 0;
    case 12: return signal(SIGUSR2, OnSignalFaults) == SIG_ERR ? -1 : 0;
    }
    return -1;
}

BEGIN_MESSAGE_MAP
ON_MESSAGE_INLINE(NM_RUN)
    return Case((int)wParam);
ON_MESSAGE_INLINE(100)
    return VERSION;
ON_MESSAGE_INLINE(110)
    return Case((int)wParam);
END_MESSAGE_MAP
)SCRIPT";

std::string LibraryScript(int nVersion)
{
    std::string text = kLibraryScript;
    const size_t at = text.find("return VERSION;");
    return text.replace(at + 7, 7, std::to_string(nVersion));
}

enum { PM_VERSION = 100, PM_CASE = 110 };
enum CASE {
    STREAM_BUFFER = 1, ENVIRONMENT_STRING, NEW_HANDLER, THREAD_TIMER, EXIT_HANDLER, KEY_DESTRUCTOR,
    SIGNAL_HANDLER, THROWN_OBJECT_FAULTS, THREAD_LOCAL_FAULTS, COUNT_CALLS, TERMINATE_HANDLER,
    FAULTING_SIGNAL_HANDLER,
    NEW_BUILD_AFTER_KEPT = 100,  // the host's own: the script's current code after a kept module
};
enum PLACE { IN_RUN, IN_MESSAGE, IN_MESSAGE_ON_A_THREAD };

struct Case
{
    const char* pszName;
    CASE nCase;
    PLACE place;
};

class CLibraryHost : public CNimbo
{
public:
    void OnScriptFault(DWORD dwCode, LPCSTR) override
    {
        m_dwCode = dwCode;
        m_nFaults++;
    }
    std::atomic<int> m_nFaults{0};
    std::atomic<DWORD> m_dwCode{0};
};

int Fail(int n, const std::string& why)
{
    std::fprintf(stderr, "clib_case: %s\n", why.c_str());
    return n;
}

PROCESS_INFORMATION StartCase(const TempDir& copy, const ScriptDir& dir, CASE nCase, PLACE place)
{
    return StartChild(QuoteArgument(LinkSelf(copy)) + " --nimbo-child clib_case " + QuoteArgument(dir.str()) + " " +
                      QuoteArgument(KitDir()) + " " + std::to_string(int(nCase)) + " " + std::to_string(int(place)));
}

// The scripts, compiled once for all cases.
class KeptByTheLibrary : public ::testing::TestWithParam<Case>
{
protected:
    static void SetUpTestSuite()
    {
        s_pDir = new ScriptDir;
        CNimbo nimbo;
        s_bBuilt = BuildHealthScripts(nimbo, *s_pDir) && BuildScript(nimbo, *s_pDir, "clib", LibraryScript(1));
    }
    static void TearDownTestSuite()
    {
        delete s_pDir;
        s_pDir = nullptr;
    }
    static ScriptDir* s_pDir;
    static bool s_bBuilt;
};

ScriptDir* KeptByTheLibrary::s_pDir = nullptr;
bool KeptByTheLibrary::s_bBuilt = false;

TEST_P(KeptByTheLibrary, TheHostUsesTheLibraryAfterUnloadAndStaysHealthy)
{
    const Case& c = GetParam();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    if (c.nCase == NEW_HANDLER)
        GTEST_SKIP() << "the sanitizer's operator new never calls the new-handler: an allocation it cannot serve "
                        "ends the process with its report";
#endif
#if defined(__SANITIZE_THREAD__)
    if (c.nCase == THREAD_TIMER)
        GTEST_SKIP() << "the C library starts a SIGEV_THREAD timer's helper thread past ThreadSanitizer's "
                        "interceptors: the sanitizer faults in that thread's first malloc, before the timer's "
                        "function is called";
#endif
    ASSERT_TRUE(s_bBuilt);
    TempDir copy;
    PROCESS_INFORMATION pi = StartCase(copy, *s_pDir, c.nCase, c.place);
    ASSERT_NE(pi.hProcess, nullptr);
    EXPECT_EQ(WaitForChild(pi, 120000), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, KeptByTheLibrary,
    ::testing::Values(Case{"StreamBufferInRun", STREAM_BUFFER, IN_RUN},
                      Case{"EnvironmentStringInMessage", ENVIRONMENT_STRING, IN_MESSAGE},
                      Case{"NewHandlerInMessage", NEW_HANDLER, IN_MESSAGE},
                      Case{"ThreadTimerInRun", THREAD_TIMER, IN_RUN},
                      Case{"ExitHandlerInMessage", EXIT_HANDLER, IN_MESSAGE},
                      Case{"KeyDestructorOnAHostThread", KEY_DESTRUCTOR, IN_MESSAGE_ON_A_THREAD},
                      Case{"SignalHandlerInRun", SIGNAL_HANDLER, IN_RUN},
                      Case{"TerminateHandlerInMessage", TERMINATE_HANDLER, IN_MESSAGE},
                      Case{"ThrownObjectFaultsInRun", THROWN_OBJECT_FAULTS, IN_RUN},
                      Case{"ThrownObjectFaultsInMessage", THROWN_OBJECT_FAULTS, IN_MESSAGE},
                      Case{"ThreadLocalFaultsOnTheWorker", THREAD_LOCAL_FAULTS, IN_RUN},
                      Case{"ThreadLocalFaultsOnTheHostsThreadAtExit", THREAD_LOCAL_FAULTS, IN_MESSAGE}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.pszName); });

// What the library calls by itself runs outside any guard: a fault there
// ends the host as it would without Nimbo (90: the host went on).
TEST(KeptByTheLibrary, AFaultInAFunctionThatTheLibraryCallsEndsTheHost)
{
    ScriptDir dir;
    CNimbo nimbo;
    ASSERT_TRUE(BuildHealthScripts(nimbo, dir) && BuildScript(nimbo, dir, "clib", LibraryScript(1)));
    TempDir copy;
    PROCESS_INFORMATION pi = StartCase(copy, dir, FAULTING_SIGNAL_HANDLER, IN_MESSAGE);
    ASSERT_NE(pi.hProcess, nullptr);
    const DWORD dwExit = WaitForChild(pi, 120000);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    EXPECT_TRUE(dwExit != 0 && dwExit != 90 && dwExit != STILL_ACTIVE) << dwExit;  // the sanitizer's report
#else
    EXPECT_EQ(dwExit, DWORD(128 + SIGSEGV));
#endif
}

// A kept module is never handed out again: the same file loads into a
// fresh image, and a new build of the script at the same path runs its own
// code.
TEST(KeptByTheLibrary, ANewBuildOfTheScriptRunsItsOwnCode)
{
    ScriptDir dir;
    CNimbo nimbo;
    ASSERT_TRUE(BuildHealthScripts(nimbo, dir) && BuildScript(nimbo, dir, "clib", LibraryScript(1)));
    TempDir copy;
    PROCESS_INFORMATION pi = StartCase(copy, dir, NEW_BUILD_AFTER_KEPT, IN_MESSAGE);
    ASSERT_NE(pi.hProcess, nullptr);
    EXPECT_EQ(WaitForChild(pi, 120000), 0u);
}

volatile size_t g_cbTooMuch = size_t(1) << 62;
char* volatile g_pTooMuch = nullptr;

}  // namespace

// argv: script dir, kit dir, case, place.
NIMBO_CHILD(clib_case)
{
    g_strScriptDir = argv[1];
    g_strMinGWDir = argv[2];
    const CASE nCase = CASE(std::atoi(argv[3]));
    const PLACE place = PLACE(std::atoi(argv[4]));

    CLibraryHost nimbo;
    if (!nimbo.Load("clib"))
        return Fail(1, "Load");
    if (nCase == NEW_BUILD_AFTER_KEPT) {
        if (nimbo.nmbSendMessage(PM_CASE, COUNT_CALLS) != 1 || nimbo.nmbSendMessage(PM_CASE, ENVIRONMENT_STRING) != 0)
            return Fail(60, "the first image");
        nimbo.Unload();
        if (KeptScriptModules() != 1)
            return Fail(61, "kept " + std::to_string(KeptScriptModules()));
        if (!nimbo.Load("clib") || nimbo.nmbSendMessage(PM_CASE, COUNT_CALLS) != 1)
            return Fail(62, "the same file again is not a fresh image");
        nimbo.Unload();
        FILE* pFile = std::fopen((g_strScriptDir + "/clib.cpp").c_str(), "w");
        const std::string text = LibraryScript(2);
        if (pFile == nullptr || std::fputs(text.c_str(), pFile) < 0 || std::fclose(pFile) != 0)
            return Fail(63, "writing the new build");
        if (!nimbo.Compile("clib") || !nimbo.Load("clib") || nimbo.nmbSendMessage(PM_VERSION, 0) != 2)
            return Fail(64, "the new build does not run its own code");
        nimbo.Unload();
        return CheckHealth();
    }

    // The case, on the worker, on the host's thread, or on a thread of the
    // host's that ends only after Unload.
    int nResult = -1;
    std::atomic<bool> bUnloaded{false};
    std::thread hostThread;
    if (place == IN_RUN) {
        if (!nimbo.Run(WPARAM(nCase), 0, THREAD_PRIORITY_NORMAL))
            return Fail(2, "Run");
        nResult = int(WaitForWorker(nimbo, 20000));
    } else if (place == IN_MESSAGE) {
        nResult = nimbo.nmbSendMessage(PM_CASE, WPARAM(nCase));
    } else {
        std::atomic<bool> bSent{false};
        hostThread = std::thread([&] {
            nResult = nimbo.nmbSendMessage(PM_CASE, WPARAM(nCase));
            bSent = true;
            const DWORD dwStart = GetTickCount();
            while (!bUnloaded && GetTickCount() - dwStart < 20000)
                Sleep(1);
        });
        const DWORD dwStart = GetTickCount();
        while (!bSent && GetTickCount() - dwStart < 20000)
            Sleep(1);
    }
    const DWORD dwHeard = GetTickCount();
    const bool bThrows = nCase == THROWN_OBJECT_FAULTS;
    while (bThrows && nimbo.m_nFaults.load() == 0 && GetTickCount() - dwHeard < 2000)
        Sleep(1);
    if (bThrows) {
        // Heard once, as the exception that ended the call.
        if (nimbo.m_nFaults.load() != 1 || nimbo.m_dwCode.load() != NIMBO_STATUS_CPP_EXCEPTION)
            return Fail(10, "heard " + std::to_string(nimbo.m_nFaults.load()) + ", code " +
                                std::to_string(nimbo.m_dwCode.load()));
    } else if (nResult != 0 || nimbo.m_nFaults.load() != 0) {
        return Fail(10, "the case's answer " + std::to_string(nResult) + ", faults heard " +
                            std::to_string(nimbo.m_nFaults.load()));
    }
    nimbo.Unload();

    // What the library does with what it kept, after the module's release.
    const bool bKept = nCase != THROWN_OBJECT_FAULTS && nCase != THREAD_LOCAL_FAULTS;
    if (KeptScriptModules() != (bKept ? 1u : 0u))
        return Fail(20, "kept " + std::to_string(KeptScriptModules()));
    switch (nCase) {
    case STREAM_BUFFER:
        if (std::printf("into the script's buffer\n") < 0 || std::fflush(stdout) != 0)
            return Fail(21, "printf");
        break;
    case ENVIRONMENT_STRING: {
        const char* psz = std::getenv("NIMBO_CLIB_PUT");
        if (psz == nullptr || std::string(psz) != "yes" || std::getenv("NIMBO_CLIB_NOTHING") != nullptr)
            return Fail(22, "getenv");
        break;
    }
    case NEW_HANDLER:
        try {
            g_pTooMuch = new char[g_cbTooMuch];
            return Fail(23, "an allocation of 4 EiB");
        } catch (const std::bad_alloc&) {
        }
        break;
    case THREAD_TIMER:
        Sleep(300);  // the timer goes on every 20 ms
        break;
    case KEY_DESTRUCTOR:
        bUnloaded = true;
        hostThread.join();
        break;
    case SIGNAL_HANDLER:
        std::raise(SIGUSR1);
        break;
    case FAULTING_SIGNAL_HANDLER:
        std::raise(SIGUSR2);
        return 90;
    default:
        break;  // the on_exit handler and the host thread's thread_local destructor run at exit
    }
    const int nHealth = CheckHealth();
    if (nHealth == 0 && nCase == TERMINATE_HANDLER)
        std::terminate();  // the script's handler ends the process with 0
    return nHealth;
}
