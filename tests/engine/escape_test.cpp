// Ways a script leaves traces past its own end, or reaches the process's
// end by a side door: threads of its own that keep every module they ran
// mapped, a static destructor that throws, exit found through dlsym. Each
// case runs in a host of its own (a copy of this program, as the containment
// cases do), which checks its health afterwards. And what the README says
// is not contained: the host ends as it would without Nimbo.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "health.h"
#include "natives.h"
#include "scripts.h"

namespace {

const char kEscaperScript[] = R"(#include "nimbo.h"
#include <assert.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <cxxabi.h>

DECLARE_NATIVE_FUNCTIONS

static void* Forever(void*)
{
    for (;;)
        sleep(60);
    return 0;
}

static volatile int g_bThrowAtTheEnd = 0;
struct Thrower
{
    ~Thrower() noexcept(false)
    {
        if (g_bThrowAtTheEnd)
            throw 7;
    }
} g_thrower;

typedef void (*EXITPROC)(int);

// What is not contained.
static int* volatile g_pNowhere = 0;
static void* FaultLater(void*)
{
    usleep(100000);  // after NM_RUN has returned
    *g_pNowhere = 1;
    return 0;
}
static void Terminates() noexcept { throw 7; }
static const char* volatile g_pszBad = (const char*)16;

BEGIN_MESSAGE_MAP
ON_MESSAGE_INLINE(NM_RUN)
    if (wParam == 2) {
        // lParam: 0 exit, 1 _exit, 2 exit looked up in the C library itself.
        void* pvFrom = lParam == 2 ? dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD) : RTLD_DEFAULT;
        EXITPROC pfnExit = (EXITPROC)dlsym(pvFrom, lParam == 1 ? "_exit" : "exit");
        pfnExit(3);
    }
    if (wParam == 3) {
        switch (lParam) {
        case 0: return Host(1, 0);  // the host's own code faults
        case 1: return (int)strlen(g_pszBad);
        case 2: kill(getpid(), SIGKILL); break;
        case 3: { pthread_t thread; pthread_create(&thread, 0, FaultLater, 0); pthread_detach(thread); return 0; }
        case 4: Terminates(); break;
        case 5: __asm__ volatile("syscall" : : "a"(231), "D"(5) : "rcx", "r11", "memory"); break;  // exit_group
        case 6: alarm(1); for (;;) pause();
        }
    }
    return 0;
ON_MESSAGE_INLINE(111)
    g_bThrowAtTheEnd = 1;
    return 0;
ON_MESSAGE_INLINE(113)
    // Each function looked up by name is the one the module's own calls
    // reach, the kit's in the library's place where it has one: the number
    // of the first that is not, or 0.
    {
        struct { const char* pszName; void* pv; } aFunctions[] = {
            {"exit", (void*)&exit}, {"_exit", (void*)&_exit}, {"_Exit", (void*)&_Exit},
            {"quick_exit", (void*)&quick_exit}, {"abort", (void*)&abort}, {"__assert_fail", (void*)&__assert_fail},
            {"__cxa_throw", (void*)&__cxa_throw}, {"signal", (void*)&signal}, {"sigset", (void*)&sigset},
            {"sigaction", (void*)&sigaction}, {"sigprocmask", (void*)&sigprocmask},
            {"pthread_sigmask", (void*)&pthread_sigmask}, {"sigaltstack", (void*)&sigaltstack},
            {"syscall", (void*)&syscall}, {"flockfile", (void*)&flockfile}, {"ftrylockfile", (void*)&ftrylockfile},
            {"funlockfile", (void*)&funlockfile}, {"setvbuf", (void*)&setvbuf}, {"setbuf", (void*)&setbuf},
            {"setbuffer", (void*)&setbuffer}, {"putenv", (void*)&putenv}, {"on_exit", (void*)&on_exit},
            {"timer_create", (void*)&timer_create},
            {"pthread_key_create", (void*)&pthread_key_create}, {"pthread_create", (void*)&pthread_create},
            {"dlopen", (void*)&dlopen}, {"dlsym", (void*)&dlsym}, {"dlvsym", (void*)&dlvsym},
        };
        for (unsigned i = 0; i < sizeof aFunctions / sizeof aFunctions[0]; ++i)
            if (dlsym(RTLD_DEFAULT, aFunctions[i].pszName) != aFunctions[i].pv)
                return (int)i + 1;
    }
    return 0;
ON_MESSAGE_INLINE(112)
    {
        pthread_t thread;
        if (pthread_create(&thread, 0, Forever, 0) != 0)
            return -1;
        pthread_detach(thread);
    }
    return 0;
END_MESSAGE_MAP
)";

enum CASE {
    THREADS_LEFT = 1, DESTRUCTOR_THROWS, EXIT_THROUGH_DLSYM, _EXIT_THROUGH_DLSYM, EXIT_FROM_LIBC, LOOKED_UP_BY_NAME,
    // Not contained (README): NOT_CONTAINED + the script's lParam.
    NOT_CONTAINED = 100, FAULT_IN_A_NATIVE = NOT_CONTAINED, FAULT_IN_THE_C_LIBRARY, KILL_OF_ITS_OWN_PROCESS,
    FAULT_ON_A_THREAD_OF_ITS_OWN, TERMINATE, SYSTEM_CALL_OF_ITS_OWN, ALARM,
};

struct Case
{
    const char* pszName;
    CASE nCase;
    DWORD dwHostEnd = 0;  // not contained: how the host ends (128 + a signal, or an exit status)
};

void PrintTo(const Case& c, std::ostream* pOut)
{
    *pOut << c.pszName;
}

class Escape : public ::testing::TestWithParam<Case>
{
protected:
    static void SetUpTestSuite()
    {
        s_pDir = new ScriptDir;
        CNimbo nimbo;
        s_bBuilt = BuildHealthScripts(nimbo, *s_pDir) && BuildScript(nimbo, *s_pDir, "escaper", kEscaperScript);
    }
    static void TearDownTestSuite()
    {
        delete s_pDir;
        s_pDir = nullptr;
    }
    static ScriptDir* s_pDir;
    static bool s_bBuilt;
};

ScriptDir* Escape::s_pDir = nullptr;
bool Escape::s_bBuilt = false;

// Runs the case in a host of its own: the host's exit code.
DWORD RunCase(const ScriptDir& dir, CASE nCase)
{
    TempDir copy;
    PROCESS_INFORMATION pi =
        StartChild(QuoteArgument(LinkSelf(copy)) + " --nimbo-child escape_case " + QuoteArgument(dir.str()) + " " +
                   QuoteArgument(KitDir()) + " " + std::to_string(int(nCase)));
    return pi.hProcess != nullptr ? WaitForChild(pi, 240000) : STILL_ACTIVE;
}

}  // namespace

TEST_P(Escape, TheHostIsToldAndStaysHealthy)
{
    ASSERT_TRUE(s_bBuilt);
    EXPECT_EQ(RunCase(*s_pDir, GetParam().nCase), 0u);
}

INSTANTIATE_TEST_SUITE_P(Engine, Escape,
                         ::testing::Values(Case{"ThreadsLeftRunningBy1030Modules", THREADS_LEFT},
                                           Case{"StaticDestructorThrows", DESTRUCTOR_THROWS},
                                           Case{"ExitThroughDlsym", EXIT_THROUGH_DLSYM},
                                           Case{"UnderscoreExitThroughDlsym", _EXIT_THROUGH_DLSYM},
                                           Case{"ExitThroughDlsymOfTheCLibrary", EXIT_FROM_LIBC},
                                           Case{"LookedUpByNameIsWhatACallReaches", LOOKED_UP_BY_NAME}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.pszName); });

// The README's list of what is not contained holds: the host ends as it
// would without Nimbo (90: the host was told, and went on).
class NotContained : public Escape
{
};

TEST_P(NotContained, TheHostEndsAsWithoutNimbo)
{
    const Case& c = GetParam();
    ASSERT_TRUE(s_bBuilt);
    const DWORD dwExit = RunCase(*s_pDir, c.nCase);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer reports a fault in the host's code and exits its own way.
    if (c.dwHostEnd > 128) {
        EXPECT_TRUE(dwExit != 0 && dwExit != 90 && dwExit != STILL_ACTIVE) << dwExit;
        return;
    }
#endif
    EXPECT_EQ(dwExit, c.dwHostEnd);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, NotContained,
    ::testing::Values(Case{"FaultInANative", FAULT_IN_A_NATIVE, 128 + SIGSEGV},
                      Case{"FaultInTheCLibrary", FAULT_IN_THE_C_LIBRARY, 128 + SIGSEGV},
                      Case{"KillOfItsOwnProcess", KILL_OF_ITS_OWN_PROCESS, 128 + SIGKILL},
                      Case{"FaultOnAThreadOfItsOwn", FAULT_ON_A_THREAD_OF_ITS_OWN, 128 + SIGSEGV},
                      Case{"Terminate", TERMINATE, 128 + SIGABRT},
                      Case{"SystemCallOfItsOwn", SYSTEM_CALL_OF_ITS_OWN, 5}, Case{"Alarm", ALARM, 128 + SIGALRM}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.pszName); });

namespace {

class CEscapeHost : public CNimbo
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
    std::fprintf(stderr, "escape_case: %s\n", why.c_str());
    return n;
}

// Runs the escaper with wParam, lParam to its end: the worker's exit code.
DWORD RunToItsEnd(CEscapeHost& nimbo, WPARAM wParam, LPARAM lParam)
{
    if (!nimbo.Run(wParam, lParam, THREAD_PRIORITY_NORMAL))
        return STILL_ACTIVE;
    return WaitForWorker(nimbo, 60000);
}

}  // namespace

// argv: script dir, kit dir, case.
NIMBO_CHILD(escape_case)
{
    g_strScriptDir = argv[1];
    g_strMinGWDir = argv[2];
    const CASE nCase = CASE(std::atoi(argv[3]));
    CEscapeHost nimbo;
    switch (nCase) {
    case THREADS_LEFT:
        // Each module stays mapped while its thread runs: more of them
        // than the layer first made room for.
        for (int i = 0; i < 1030; ++i) {
            if (!nimbo.Load("escaper"))
                return Fail(1, "Load " + std::to_string(i) + " failed");
            if (nimbo.nmbSendMessage(112, 0, 0) != 0)
                return Fail(2, "no thread " + std::to_string(i));
            nimbo.Unload();
        }
        break;
    case DESTRUCTOR_THROWS: {
        if (!nimbo.Load("escaper") || nimbo.nmbSendMessage(111, 0, 0) != 0)
            return Fail(1, "Load");
        nimbo.Unload();
        if (nimbo.m_nFaults.load() != 1 || nimbo.m_dwCode != NIMBO_STATUS_CPP_EXCEPTION)
            return Fail(10, "heard " + std::to_string(nimbo.m_nFaults.load()) + ", code " +
                                std::to_string(nimbo.m_dwCode));
        if (nimbo.m_strWhere.rfind("escaper.nmb!Thrower::~Thrower+0x", 0) != 0)
            return Fail(11, "where: \"" + nimbo.m_strWhere + "\"");
        break;
    }
    case EXIT_THROUGH_DLSYM:
    case _EXIT_THROUGH_DLSYM:
    case EXIT_FROM_LIBC: {
        if (!nimbo.Load("escaper"))
            return Fail(1, "Load");
        const LPARAM lParam = nCase == EXIT_THROUGH_DLSYM ? 0 : nCase == _EXIT_THROUGH_DLSYM ? 1 : 2;
        const DWORD dwExit = RunToItsEnd(nimbo, 2, lParam);
        const DWORD dwStart = GetTickCount();
        while (nimbo.m_nFaults.load() == 0 && GetTickCount() - dwStart < 10000)
            Sleep(1);
        if (dwExit == STILL_ACTIVE || nimbo.m_nFaults.load() != 1 ||
            nimbo.m_dwCode != NIMBO_STATUS_SCRIPT_EXIT)
            return Fail(20, "worker's end " + std::to_string(dwExit) + ", heard " +
                                std::to_string(nimbo.m_nFaults.load()) + ", code " + std::to_string(nimbo.m_dwCode));
        nimbo.Unload();
        break;
    }
    case LOOKED_UP_BY_NAME: {
        if (!nimbo.Load("escaper"))
            return Fail(1, "Load");
        const int nWrong = nimbo.nmbSendMessage(113, 0, 0);
        if (nWrong != 0)
            return Fail(30, "function " + std::to_string(nWrong) + " of the script's list, looked up by name, is "
                                                                   "not what its call reaches");
        nimbo.Unload();
        break;
    }
    default:
        if (!nimbo.Load("escaper"))
            return Fail(1, "Load");
        RunToItsEnd(nimbo, 3, nCase - NOT_CONTAINED);
        if (nCase == FAULT_ON_A_THREAD_OF_ITS_OWN)
            Sleep(10000);
        return Fail(90, "contained after all: heard " + std::to_string(nimbo.m_nFaults.load()) + ", code " +
                            std::to_string(nimbo.m_dwCode));
    }
    return CheckHealth();
}
