// The catch-all guard on Windows: faults and exceptions end the guarded
// procedure and the program goes on; the loader keeps a fault in a module's
// start-up code to itself and leaves no lock held.
#include <gtest/gtest.h>

#include <windows.h>

#include <stdexcept>
#include <string>

#include "child.h"
#include "winchild.h"
#include "modules/fault.h"
#include "nimbo_guard.h"

// A fault of the host's own code inside a call into a module: no guard may
// take it, the process ends with it.
NIMBO_CHILD(host_fault_in_script_call)
{
    // The fault ends the process without a crash dialog or a debugger.
    SetErrorMode(SEM_NOGPFAULTERRORBOX | SEM_FAILCRITICALERRORS);
    HMODULE hModule = LoadLibraryA(argv[1]);
    SCRIPTFAULT fault;
    CallGuarded([&] { CallScriptGuarded(hModule, [] { AccessViolation(); }, &fault); });
    return 0;
}

namespace {

std::string ModulePath(const char* pszName)
{
    return HostPath(NIMBO_TEST_MODULE_DIR) + "\\" + pszName;
}

// Deeper until the stack runs out (n never turns negative before that).
int Recurse(int n)
{
    volatile char by[4096];
    by[0] = static_cast<char>(n);
    if (n < 0)
        return 0;
    return Recurse(n + 1) + by[0];
}

// Loads a module on a thread of its own and waits at most 10 s: a loader
// lock left held by a fault would hang it.
HMODULE LoadOnAnotherThread(const std::string& strPath)
{
    struct Job
    {
        std::string strPath;
        HMODULE hModule;
    } job{strPath, nullptr};
    HANDLE hThread = CreateThread(
        nullptr, 0,
        [](LPVOID pv) -> DWORD {
            Job* pJob = static_cast<Job*>(pv);
            pJob->hModule = LoadLibraryA(pJob->strPath.c_str());
            return 0;
        },
        &job, 0, nullptr);
    EXPECT_NE(hThread, nullptr);
    EXPECT_EQ(WaitForSingleObject(hThread, 10000), WAIT_OBJECT_0) << "the loader is held";
    CloseHandle(hThread);
    return job.hModule;
}

}  // namespace

TEST(WindowsGuard, ReturnsTrueWhenTheProcedureReturns)
{
    int n = 0;
    EXPECT_TRUE(CallGuarded([&n] { n = 7; }));
    EXPECT_EQ(n, 7);
}

TEST(WindowsGuard, FaultsAndExceptionsEndTheProcedureOnly)
{
    volatile int nZero = 0;
    struct Case
    {
        const char* pszWhat;
        void (*pfn)(volatile int&);
    };
    const Case cases[] = {
        {"access violation", [](volatile int&) { AccessViolation(); }},
        {"integer divide by zero", [](volatile int& z) { z = 10 / z; }},
        {"C++ exception", [](volatile int&) { throw std::runtime_error("x"); }},
        {"stack overflow", [](volatile int& z) { z = Recurse(z); }},
        {"illegal instruction", [](volatile int&) { __builtin_trap(); }},
    };
    for (int nRound = 0; nRound < 2; ++nRound) {
        for (const Case& c : cases) {
            bool bAfter = false;
            EXPECT_FALSE(CallGuarded([&] {
                c.pfn(nZero);
                bAfter = true;
            })) << c.pszWhat;
            EXPECT_FALSE(bAfter) << c.pszWhat;
        }
    }
    EXPECT_TRUE(CallGuarded([] {}));
}

TEST(WindowsGuard, GuardsNest)
{
    bool bInner = true;
    EXPECT_TRUE(CallGuarded([&bInner] { bInner = CallGuarded([] { AccessViolation(); }); }));
    EXPECT_FALSE(bInner);
}

// The loader turns a fault in DllMain or in a static constructor into a
// failed load (ERROR_NOACCESS); the guard around it sees a normal return,
// and a load on another thread afterwards goes through.
TEST(WindowsGuard, TheLoaderKeepsAStartUpFaultAndItsLock)
{
    for (const char* pszModule : {"fault_dllmain.dll", "fault_ctor.dll"}) {
        HMODULE hModule = reinterpret_cast<HMODULE>(1);
        DWORD dwError = 0;
        const std::string strPath = ModulePath(pszModule);
        EXPECT_TRUE(CallGuarded([&] {
            hModule = LoadLibraryA(strPath.c_str());
            dwError = GetLastError();
        })) << pszModule;
        EXPECT_EQ(hModule, nullptr) << pszModule;
        EXPECT_EQ(dwError, static_cast<DWORD>(ERROR_NOACCESS)) << pszModule;
        HMODULE hOther = LoadOnAnotherThread(ModulePath("fault_call.dll"));
        ASSERT_NE(hOther, nullptr) << pszModule;
        FreeLibrary(hOther);
    }
}

// A fault or an exception in a loaded module's code, under the guard: the
// guard returns false, and the module can be released and loaded again from
// another thread.
TEST(WindowsGuard, CatchesFaultsInALoadedModule)
{
    HMODULE hModule = LoadLibraryA(ModulePath("fault_call.dll").c_str());
    ASSERT_NE(hModule, nullptr);
    auto pfnFine = reinterpret_cast<int (*)()>(reinterpret_cast<void*>(GetProcAddress(hModule, "Fine")));
    auto pfnSegv = reinterpret_cast<void (*)()>(reinterpret_cast<void*>(GetProcAddress(hModule, "Segv")));
    auto pfnThrow = reinterpret_cast<void (*)()>(reinterpret_cast<void*>(GetProcAddress(hModule, "Throw")));
    ASSERT_TRUE(pfnFine && pfnSegv && pfnThrow);
    EXPECT_FALSE(CallGuarded([pfnSegv] { pfnSegv(); }));
    EXPECT_FALSE(CallGuarded([pfnThrow] { pfnThrow(); }));
    int n = 0;
    EXPECT_TRUE(CallGuarded([pfnFine, &n] { n = pfnFine(); }));
    EXPECT_EQ(n, 42);
    EXPECT_TRUE(FreeLibrary(hModule));
    HMODULE hAgain = LoadOnAnotherThread(ModulePath("fault_call.dll"));
    ASSERT_NE(hAgain, nullptr);
    FreeLibrary(hAgain);
}

// CallScript contains what the module's own code does wrong: its faults and
// the exceptions that leave it, with the module and the offset; the module
// stays usable.
TEST(WindowsGuard, CallScriptContainsTheModulesFaults)
{
    HMODULE hModule = LoadLibraryA(ModulePath("fault_call.dll").c_str());
    ASSERT_NE(hModule, nullptr);
    auto pfnSegv = reinterpret_cast<void (*)()>(reinterpret_cast<void*>(GetProcAddress(hModule, "Segv")));
    auto pfnThrow = reinterpret_cast<void (*)()>(reinterpret_cast<void*>(GetProcAddress(hModule, "Throw")));
    auto pfnFine = reinterpret_cast<int (*)()>(reinterpret_cast<void*>(GetProcAddress(hModule, "Fine")));
    ASSERT_TRUE(pfnSegv && pfnThrow && pfnFine);
    for (HMODULE hGuarded : {hModule, static_cast<HMODULE>(nullptr)}) {
        SCRIPTFAULT fault{};
        EXPECT_FALSE(CallScriptGuarded(hGuarded, [pfnSegv] { pfnSegv(); }, &fault));
        EXPECT_EQ(fault.dwCode, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
        EXPECT_TRUE(fault.bInScript);
        EXPECT_EQ(std::string(fault.szWhere).rfind("fault_call.dll+0x", 0), 0u) << fault.szWhere;

        fault = SCRIPTFAULT{};
        EXPECT_FALSE(CallScriptGuarded(hGuarded, [pfnThrow] { pfnThrow(); }, &fault));
        EXPECT_EQ(fault.dwCode, 0xE06D7363u);
        EXPECT_TRUE(fault.bInScript);
    }
    int n = 0;
    SCRIPTFAULT fault{};
    EXPECT_TRUE(CallScriptGuarded(hModule, [&] { n = pfnFine(); }, &fault));
    EXPECT_EQ(n, 42);
    FreeLibrary(hModule);
}

TEST(WindowsGuard, AFaultOfTheHostInACallIntoAModuleEndsTheProcess)
{
    EXPECT_EQ(RunChild(ChildCommandLine("host_fault_in_script_call", {ModulePath("fault_call.dll")}), 30000),
              static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
}
