// Ways a script leaves traces past its own end, or reaches the process's
// end by a side door: threads of its own that keep every module they ran
// mapped, a static destructor that throws, exit found through dlsym. Each
// case runs in a host of its own (a copy of this program, as the containment
// cases do), which checks its health afterwards.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "health.h"
#include "natives.h"
#include "scripts.h"

namespace {

const char kEscaperScript[] = R"(#include "nimbo.h"
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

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

BEGIN_MESSAGE_MAP
ON_MESSAGE_INLINE(NM_RUN)
    if (wParam == 1) {
        pthread_t thread;
        if (pthread_create(&thread, 0, Forever, 0) != 0)
            return -1;
        pthread_detach(thread);
        return 0;
    }
    if (wParam == 2) {
        // lParam: 0 exit, 1 _exit, 2 exit looked up in the C library itself.
        void* pvFrom = lParam == 2 ? dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD) : RTLD_DEFAULT;
        EXITPROC pfnExit = (EXITPROC)dlsym(pvFrom, lParam == 1 ? "_exit" : "exit");
        pfnExit(3);
    }
    return 0;
ON_MESSAGE_INLINE(111)
    g_bThrowAtTheEnd = 1;
    return 0;
END_MESSAGE_MAP
)";

enum CASE { THREADS_LEFT = 1, DESTRUCTOR_THROWS, EXIT_THROUGH_DLSYM, _EXIT_THROUGH_DLSYM, EXIT_FROM_LIBC };

struct Case
{
    const char* pszName;
    CASE nCase;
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

}  // namespace

TEST_P(Escape, TheHostIsToldAndStaysHealthy)
{
    ASSERT_TRUE(s_bBuilt);
    TempDir copy;
    PROCESS_INFORMATION pi =
        StartChild(QuoteArgument(LinkSelf(copy)) + " --nimbo-child escape_case " + QuoteArgument(s_pDir->str()) +
                   " " + QuoteArgument(KitDir()) + " " + std::to_string(int(GetParam().nCase)));
    ASSERT_NE(pi.hProcess, nullptr);
    EXPECT_EQ(WaitForChild(pi, 240000), 0u);
}

INSTANTIATE_TEST_SUITE_P(Engine, Escape,
                         ::testing::Values(Case{"ThreadsLeftRunningBy1030Modules", THREADS_LEFT},
                                           Case{"StaticDestructorThrows", DESTRUCTOR_THROWS},
                                           Case{"ExitThroughDlsym", EXIT_THROUGH_DLSYM},
                                           Case{"UnderscoreExitThroughDlsym", _EXIT_THROUGH_DLSYM},
                                           Case{"ExitThroughDlsymOfTheCLibrary", EXIT_FROM_LIBC}),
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
            if (RunToItsEnd(nimbo, 1, 0) != 0)
                return Fail(2, "Run " + std::to_string(i));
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
    }
    return CheckHealth();
}
