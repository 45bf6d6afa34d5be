// Calls into a script module's code under CallScript, and the module's
// release: what the module's own code does wrong ends that call only, and
// its calls that end the process do so only where nothing contains them.
#include <gtest/gtest.h>

#include <thread>

#include <nimbo_guard.h>

#include "child.h"
#include "kit_tool.h"
#include "windows.h"

namespace {

typedef int (*PROCESSMESSAGE)(UINT, WPARAM, LPARAM);

template <class F>
F Proc(HMODULE h, const char* pszName)
{
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(h, pszName)));
}

// ProcessMessage(n) does what case n says; 0 returns 5.
const char g_szEnds[] =
    "#include <windows.h>\n#include <stdlib.h>\n"
    "static int* volatile g_p = 0;\n"
    "static __attribute__((noinline)) int Nowhere() { return *g_p; }\n"
    "int ProcessMessage(UINT n, WPARAM, LPARAM)\n"
    "{\n"
    "    if (n == 1) return Nowhere();\n"
    "    if (n == 2) exit(23);\n"
    "    if (n == 3) abort();\n"
    "    if (n == 4) throw 5;\n"
    "    return 5;\n"
    "}\n";

// Release code that faults: DllMain's DLL_PROCESS_DETACH, a static
// destructor, or a destructor function; each step logs, so that the steps
// after a fault are seen to run all the same.
std::string ReleaseSource(const std::string& log, int nFaulting)
{
    return "#include <windows.h>\n#include <stdio.h>\n"
           "#define FAULTING " + std::to_string(nFaulting) + "\n"
           "static int* volatile g_p = 0;\n"
           "static void Log(const char* what)\n"
           "{ FILE* f = fopen(" + Literal(log) + ", \"a\"); fputs(what, f); fputc('\\n', f); fclose(f); }\n"
           "static void Step(int n, const char* what) { Log(what); if (n == FAULTING) *g_p = n; }\n"
           "struct Static { ~Static() { Step(2, \"static\"); } } g_static;\n"
           "__attribute__((destructor)) static void Function() { Step(3, \"function\"); }\n"
           "extern \"C\" BOOL WINAPI DllMain(HINSTANCE, DWORD r, LPVOID)\n"
           "{ if (r == DLL_PROCESS_DETACH) Step(1, \"detach\"); return TRUE; }\n"
           "int ProcessMessage(UINT, WPARAM, LPARAM) { return 0; }\n";
}

int Ask(HMODULE h, UINT n, SCRIPTFAULT* pFault)
{
    PROCESSMESSAGE pfn = Proc<PROCESSMESSAGE>(h, "ProcessMessage");
    int nResult = -1;
    if (!CallScriptGuarded(h, [&] { nResult = pfn(n, 0, 0); }, pFault))
        return -1;
    return nResult;
}

class ContainTest : public ::testing::Test
{
protected:
    TempDir m_dir;
};

}  // namespace

// argv: the module. Each case under CallScript, twice (the guard works again
// after a fault); then the module's exit outside any guard exits the
// process with the script's status.
NIMBO_CHILD(contained_calls)
{
    HMODULE h = LoadLibraryA(argv[1]);
    if (h == nullptr)
        return 1;
    const struct
    {
        UINT n;
        DWORD dwCode;
        const char* pszWhere;
    } aCases[] = {
        {1, EXCEPTION_ACCESS_VIOLATION, "ends.nmb!Nowhere+0x"},
        {2, NIMBO_STATUS_SCRIPT_EXIT, "ends.nmb!ProcessMessage+0x"},
        {3, NIMBO_STATUS_SCRIPT_EXIT, "ends.nmb!ProcessMessage+0x"},
        {4, NIMBO_STATUS_CPP_EXCEPTION, "ends.nmb!ProcessMessage+0x"},
    };
    for (const auto& c : aCases) {
        for (int i = 0; i < 2; i++) {
            SCRIPTFAULT fault = {};
            if (Ask(h, c.n, &fault) != -1 || fault.dwCode != c.dwCode || !fault.bInScript ||
                std::string(fault.szWhere).rfind(c.pszWhere, 0) != 0) {
                std::fprintf(stderr, "case %u: %08x %s\n", c.n, unsigned(fault.dwCode), fault.szWhere);
                return 10 + int(c.n);
            }
        }
    }
    SCRIPTFAULT fault = {};
    if (Ask(h, 0, &fault) != 5)
        return 2;
    // The catch-all guard takes an exit too.
    PROCESSMESSAGE pfn = Proc<PROCESSMESSAGE>(h, "ProcessMessage");
    if (CallGuarded([pfn] { pfn(2, 0, 0); }))
        return 3;
    pfn(2, 0, 0);  // exit(23), for real
    return 4;
}

TEST_F(ContainTest, ModuleFaultsEndTheCallAndItsExitOnlyWhereNothingContainsIt)
{
    ASSERT_TRUE(BuildScript(m_dir.str(), "ends", g_szEnds).Clean());
    ToolResult r = RunTool(ChildCommandLine("contained_calls", {m_dir.file("ends.nmb")}));
    EXPECT_EQ(r.nExit, 23) << r.err;
}

// argv: the module, the log. FreeLibrary under CallScript: the fault of
// one step reaches the guard after every step has run and the module is
// gone; the host then loads a module on another thread and ends normally.
NIMBO_CHILD(faulting_release)
{
    const std::string path = argv[1];
    HMODULE h = LoadLibraryA(path.c_str());
    if (h == nullptr)
        return 1;
    SCRIPTFAULT fault = {};
    if (CallScriptGuarded(nullptr, [h] { FreeLibrary(h); }, &fault))
        return 2;
    if (fault.dwCode != EXCEPTION_ACCESS_VIOLATION || !fault.bInScript ||
        std::string(fault.szWhere).rfind("release.nmb!", 0) != 0) {
        std::fprintf(stderr, "%08x %s\n", unsigned(fault.dwCode), fault.szWhere);
        return 3;
    }
    if (IsMapped(path))
        return 4;
    int nResult = 0;
    std::thread([&] {
        HMODULE hAgain = LoadLibraryA(path.c_str());
        nResult = hAgain != nullptr ? 0 : 5;
        if (hAgain != nullptr)
            CallGuarded([hAgain] { FreeLibrary(hAgain); });
    }).join();
    return nResult;
}

TEST_F(ContainTest, FaultInTheReleaseReachesTheGuardOnceTheModuleIsGone)
{
    for (int nFaulting : {1, 2, 3}) {
        const std::string log = m_dir.file("log" + std::to_string(nFaulting) + ".txt");
        ASSERT_TRUE(BuildScript(m_dir.str(), "release", ReleaseSource(log, nFaulting)).Clean());
        ToolResult r = RunTool(ChildCommandLine("faulting_release", {m_dir.file("release.nmb")}));
        EXPECT_EQ(r.nExit, 0) << "step " << nFaulting << ": " << r.err;
        // Every step ran, in the order of the Windows run-time, the second
        // load's release too.
        EXPECT_EQ(ReadText(log), "detach\nstatic\nfunction\ndetach\nstatic\nfunction\n") << nFaulting;
    }
}
