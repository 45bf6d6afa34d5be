// Script modules built by the kit, loaded by the platform layer: exports,
// the start-up order, release, reloading after a recompile, and start-up
// code that faults or throws.
#include <gtest/gtest.h>

#include <thread>

#include "child.h"
#include "kit_tool.h"
#include "nimbo_guard.h"
#include "windows.h"

namespace {

typedef int (*PROCESSMESSAGE)(UINT, WPARAM, LPARAM);

// A module's export as the function it is.
template <class F>
F Proc(HMODULE h, const char* pszName)
{
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(h, pszName)));
}

// A header with a static object, included before the generated header, and
// a log that constructors, destructors and DllMain append to.
std::string OrderHeader(const std::string& log)
{
    return "#include <stdio.h>\n"
           "static void Log(const char* what)\n"
           "{ FILE* f = fopen(" + Literal(log) + ", \"a\"); fputs(what, f); fputc('\\n', f); fclose(f); }\n"
           "struct Noted\n"
           "{\n"
           "    const char* m_name;\n"
           "    explicit Noted(const char* name) : m_name(name)\n"
           "    { char b[64]; snprintf(b, sizeof b, \"ctor %s\", m_name); Log(b); }\n"
           "    ~Noted() { char b[64]; snprintf(b, sizeof b, \"dtor %s\", m_name); Log(b); }\n"
           "};\n"
           "static Noted g_header(\"header\");\n";
}

const char g_szOrderScript[] =
    "#include \"order.h\"\n"
    "#include \"nimbo.h\"\n"
    "DECLARE_NATIVE_FUNCTIONS\n"
    "static Noted g_script(\"script\");\n"
    "__attribute__((init_priority(101))) static Noted g_first(\"first\");\n"
    "int Helper() { return 1; }\n"
    "BEGIN_DLLMAIN\n"
    "ON_REASON_INLINE(DLL_PROCESS_ATTACH)\n"
    "    Log(\"attach\");\n"
    "    return ATTACH_RESULT;\n"
    "ON_REASON_INLINE(DLL_PROCESS_DETACH)\n"
    "    Log(\"detach\");\n"
    "END_DLLMAIN\n"
    "BEGIN_MESSAGE_MAP\n"
    "ON_MESSAGE_INLINE(NM_RUN)\n"
    "    Log(\"run\");\n"
    "    return 5 + Helper();\n"
    "END_MESSAGE_MAP\n";

// The natives' table of the generated header, in its order.
void __stdcall Note(const char*) {}
int __stdcall Twice(int n) { return 2 * n; }
int __stdcall Host(int, int) { return 0; }

class ModuleTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        WriteText(m_dir.file("order.h"), OrderHeader(m_dir.file("log.txt")));
    }
    std::string Log() const { return ReadText(m_dir.file("log.txt")); }
    TempDir m_dir;
};

}  // namespace

// Static constructors (priorities first, then the header's before the
// script's), then DllMain(DLL_PROCESS_ATTACH); at FreeLibrary
// DllMain(DLL_PROCESS_DETACH), then the destructors, and the module is gone.
TEST_F(ModuleTest, StartUpAndReleaseRunInTheOrderOfTheWindowsRunTime)
{
    ASSERT_TRUE(BuildScript(m_dir.str(), "order", std::string("#define ATTACH_RESULT TRUE\n") + g_szOrderScript).Clean());
    const std::string path = m_dir.file("order.nmb");

    HMODULE h = LoadLibraryA(path.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Log(), "ctor first\nctor header\nctor script\nattach\n");

    auto pfn = Proc<PROCESSMESSAGE>(h, "ProcessMessage");
    ASSERT_NE(pfn, nullptr);
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(h, "_Z14ProcessMessagejml")), reinterpret_cast<void*>(pfn));
    void* natives[3] = {reinterpret_cast<void*>(Note), reinterpret_cast<void*>(Twice), reinterpret_cast<void*>(Host)};
    pfn(3, reinterpret_cast<WPARAM>(natives), 0);
    EXPECT_EQ(pfn(1, 0, 0), 6);

    // Only the module's own exports: not its other functions, not what its
    // libraries define.
    for (const char* psz : {"_Z6Helperv", "g_natives", "fopen", "Log"}) {
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(h, psz), nullptr) << psz;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_PROC_NOT_FOUND));
    }

    EXPECT_TRUE(IsMapped(path));
    EXPECT_TRUE(FreeLibrary(h));
    EXPECT_EQ(Log(), "ctor first\nctor header\nctor script\nattach\nrun\ndetach\n"
                     "dtor script\ndtor header\ndtor first\n");
    EXPECT_FALSE(IsMapped(path));
}

// A DllMain that refuses DLL_PROCESS_ATTACH: detached again, unloaded,
// ERROR_DLL_INIT_FAILED.
TEST_F(ModuleTest, RefusedAttachUnloadsTheModule)
{
    ASSERT_TRUE(BuildScript(m_dir.str(), "order", std::string("#define ATTACH_RESULT FALSE\n") + g_szOrderScript).Clean());
    const std::string path = m_dir.file("order.nmb");
    SetLastError(0);
    EXPECT_EQ(LoadLibraryA(path.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DLL_INIT_FAILED));
    EXPECT_EQ(Log(), "ctor first\nctor header\nctor script\nattach\ndetach\n"
                     "dtor script\ndtor header\ndtor first\n");
    EXPECT_FALSE(IsMapped(path));
}

// A library that the kit did not build is left to the system loader.
TEST_F(ModuleTest, OtherLibrariesLoadTheOrdinaryWay)
{
    WriteText(m_dir.file("plain.cpp"), "#include \"order.h\"\nextern \"C\" int Answer() { return 42; }\n");
    ToolResult r = RunTool(std::string("\"") + NIMBO_REAL_CXX + "\" -shared -fPIC -o \"" + m_dir.file("plain.so") +
                           "\" \"" + m_dir.file("plain.cpp") + "\"");
    ASSERT_EQ(r.nExit, 0) << r.err;
    HMODULE h = LoadLibraryA(m_dir.file("plain.so").c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Log(), "ctor header\n");
    auto pfn = Proc<int (*)()>(h, "Answer");
    ASSERT_NE(pfn, nullptr);
    EXPECT_EQ(pfn(), 42);
    EXPECT_TRUE(FreeLibrary(h));
    EXPECT_EQ(Log(), "ctor header\ndtor header\n");
}

TEST_F(ModuleTest, LoadFailuresSetTheLastError)
{
    struct Case
    {
        std::string path;
        DWORD dwError;
    } aCases[] = {
        {m_dir.file("missing.nmb"), ERROR_MOD_NOT_FOUND},
        {m_dir.file("order.h"), ERROR_BAD_EXE_FORMAT},
        {"", ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : aCases) {
        SetLastError(0);
        EXPECT_EQ(LoadLibraryA(c.path.c_str()), nullptr) << c.path;
        EXPECT_EQ(GetLastError(), c.dwError) << c.path;
    }
    EXPECT_FALSE(FreeLibrary(nullptr));
    EXPECT_EQ(GetProcAddress(nullptr, "ProcessMessage"), nullptr);
    EXPECT_NE(GetModuleHandleA(nullptr), nullptr);
}

// A module released by FreeLibrary leaves the process, also one whose
// inline functions and templates hold static locals (g++ would make them
// "unique" symbols, which pin a library): the recompiled module of the same
// name runs its new code.
TEST_F(ModuleTest, RecompiledModuleOfTheSameNameRunsTheNewCode)
{
    auto source = [](int nVersion) {
        return "#define VERSION " + std::to_string(nVersion) +
               "\n"
               "#include <windows.h>\n"
               "template <int N> struct Counter { static int& Value() { static int n = N; return n; } };\n"
               "inline int Shared() { static int s = VERSION; return s; }\n"
               "int ProcessMessage(UINT, WPARAM, LPARAM) { return Shared() * 10 + Counter<VERSION>::Value(); }\n";
    };
    const std::string path = m_dir.file("again.nmb");
    for (int nVersion : {1, 2, 3}) {
        ASSERT_TRUE(BuildScript(m_dir.str(), "again", source(nVersion)).Clean());
        HMODULE h = LoadLibraryA(path.c_str());
        ASSERT_NE(h, nullptr);
        auto pfn = Proc<PROCESSMESSAGE>(h, "ProcessMessage");
        ASSERT_NE(pfn, nullptr);
        EXPECT_EQ(pfn(1, 0, 0), nVersion * 11);
        EXPECT_TRUE(FreeLibrary(h));
        EXPECT_FALSE(IsMapped(path)) << "version " << nVersion << " stayed in the process";
    }
}

// A module that holds a module loaded while the kit renames a new one into
// its place: loading the path again gives the new file, not the old module.
TEST_F(ModuleTest, ReplacedFileIsLoadedAfreshWhileTheOldOneIsHeld)
{
    auto source = [](int n) {
        return "#include <windows.h>\nint ProcessMessage(UINT, WPARAM, LPARAM) { return " + std::to_string(n) + "; }\n";
    };
    const std::string path = m_dir.file("held.nmb");
    ASSERT_TRUE(BuildScript(m_dir.str(), "held", source(1)).Clean());
    HMODULE hOld = LoadLibraryA(path.c_str());
    ASSERT_NE(hOld, nullptr);
    ASSERT_TRUE(BuildScript(m_dir.str(), "held", source(2)).Clean());
    HMODULE hNew = LoadLibraryA(path.c_str());
    ASSERT_NE(hNew, nullptr);
    EXPECT_NE(hNew, hOld);
    EXPECT_EQ(Proc<PROCESSMESSAGE>(hOld, "ProcessMessage")(0, 0, 0), 1);
    EXPECT_EQ(Proc<PROCESSMESSAGE>(hNew, "ProcessMessage")(0, 0, 0), 2);
    // The same file again is the same module, counted.
    HMODULE hNewAgain = LoadLibraryA(path.c_str());
    EXPECT_EQ(hNewAgain, hNew);
    EXPECT_TRUE(FreeLibrary(hNewAgain));
    EXPECT_TRUE(FreeLibrary(hNew));
    EXPECT_TRUE(FreeLibrary(hOld));
    EXPECT_FALSE(IsMapped(path));
}

namespace {

// Start-up code that ends abnormally, each in a module of its own.
struct BadStartup
{
    const char* pszName;
    const char* pszSource;
};

const BadStartup g_aBadStartups[] = {
    {"nullctor",
     "#include <windows.h>\n"
     "static int* volatile g_p = nullptr;\n"
     "struct Bad { Bad() { *g_p = 1; } };\n"
     "static Bad g_bad;\n"
     "int ProcessMessage(UINT, WPARAM, LPARAM) { return 0; }\n"},
    {"throwctor",
     "#include <windows.h>\n#include <stdexcept>\n"
     "struct Bad { Bad() { throw std::runtime_error(\"no\"); } };\n"
     "static Bad g_bad;\n"
     "int ProcessMessage(UINT, WPARAM, LPARAM) { return 0; }\n"},
    {"divctor",
     "#include <windows.h>\n"
     "static volatile int g_zero = 0;\n"
     "static int g_n = 7 / g_zero;\n"
     "int ProcessMessage(UINT, WPARAM, LPARAM) { return g_n; }\n"},
    {"nullattach",
     "#include <windows.h>\n"
     "static int* volatile g_p = nullptr;\n"
     "extern \"C\" BOOL WINAPI DllMain(HINSTANCE, DWORD r, LPVOID)\n"
     "{ if (r == DLL_PROCESS_ATTACH) *g_p = 1; return TRUE; }\n"
     "int ProcessMessage(UINT, WPARAM, LPARAM) { return 0; }\n"},
};

const char g_szGoodSource[] =
    "#include <windows.h>\n#include <string>\n"
    "static std::string g_s = \"forty-two\";\n"
    "int ProcessMessage(UINT, WPARAM, LPARAM) { return (int)g_s.size() * 0 + 42; }\n";

}  // namespace

// Each bad module under GuardedCall: LoadLibraryA returns to the guard; a
// second load of the same file is refused without running its code. Then
// another thread loads and runs a good module, and the process ends the
// ordinary way (exit needs the system loader's lock too).
NIMBO_CHILD(bad_startups)
{
    const std::string dir = argv[1];
    int n = 0;
    for (const BadStartup& bad : g_aBadStartups) {
        const std::string path = dir + "/" + bad.pszName + ".nmb";
        HMODULE h = nullptr;
        n++;
        if (CallGuarded([&] { h = LoadLibraryA(path.c_str()); }))
            return 10 + n;
        SetLastError(0);
        if (LoadLibraryA(path.c_str()) != nullptr || GetLastError() != ERROR_DLL_INIT_FAILED)
            return 20 + n;
    }
    int nResult = 0;
    std::thread worker([&] {
        HMODULE h = LoadLibraryA((dir + "/good.nmb").c_str());
        if (h == nullptr)
            return;
        auto pfn = Proc<PROCESSMESSAGE>(h, "ProcessMessage");
        nResult = pfn != nullptr ? pfn(1, 0, 0) : -1;
        FreeLibrary(h);
    });
    worker.join();
    return nResult == 42 ? 0 : 30;
}

TEST_F(ModuleTest, FaultingOrThrowingStartUpReturnsToTheGuardAndTheHostStaysHealthy)
{
    for (const BadStartup& bad : g_aBadStartups)
        ASSERT_TRUE(BuildScript(m_dir.str(), bad.pszName, bad.pszSource).Clean()) << bad.pszName;
    ASSERT_TRUE(BuildScript(m_dir.str(), "good", g_szGoodSource).Clean());
    ToolResult r = RunTool(ChildCommandLine("bad_startups", {m_dir.str()}));
    EXPECT_EQ(r.nExit, 0) << r.err;
}

// The script's author mends a module whose start-up faulted and builds it
// again: the broken module stays in the process, unused, and the new one
// of the same name is loaded.
TEST_F(ModuleTest, MendedModuleLoadsAfterItsStartUpFaulted)
{
    const std::string path = m_dir.file("mended.nmb");
    ASSERT_TRUE(BuildScript(m_dir.str(), "mended", g_aBadStartups[0].pszSource).Clean());
    HMODULE h = nullptr;
    EXPECT_FALSE(CallGuarded([&] { h = LoadLibraryA(path.c_str()); }));
    EXPECT_EQ(h, nullptr);

    ASSERT_TRUE(BuildScript(m_dir.str(), "mended", g_szGoodSource).Clean());
    h = LoadLibraryA(path.c_str());
    ASSERT_NE(h, nullptr);
    auto pfn = Proc<PROCESSMESSAGE>(h, "ProcessMessage");
    ASSERT_NE(pfn, nullptr);
    EXPECT_EQ(pfn(1, 0, 0), 42);
    EXPECT_TRUE(FreeLibrary(h));
}

// Two threads load a module whose start-up takes a while: one start-up, one
// DLL_PROCESS_ATTACH, the same handle for both; DLL_PROCESS_DETACH and the
// destructors come with the last release only.
TEST_F(ModuleTest, StartUpRunsOnceAndDetachComesWithTheLastRelease)
{
    const char szSource[] =
        "#include \"order.h\"\n"
        "#include <windows.h>\n"
        "struct Slow { Slow() { Log(\"slow ctor\"); Sleep(300); } ~Slow() { Log(\"slow dtor\"); } };\n"
        "static Slow g_slow;\n"
        "extern \"C\" BOOL WINAPI DllMain(HINSTANCE, DWORD r, LPVOID)\n"
        "{ Log(r == DLL_PROCESS_ATTACH ? \"attach\" : r == DLL_PROCESS_DETACH ? \"detach\" : \"other\"); return TRUE; }\n"
        "int ProcessMessage(UINT, WPARAM, LPARAM) { return (int)(GetTickCount() & 0x7fffffff); }\n";
    ASSERT_TRUE(BuildScript(m_dir.str(), "slow", szSource).Clean());
    const std::string path = m_dir.file("slow.nmb");
    HMODULE ah[2] = {};
    std::thread first([&] { ah[0] = LoadLibraryA(path.c_str()); });
    Sleep(100);
    std::thread second([&] { ah[1] = LoadLibraryA(path.c_str()); });
    first.join();
    second.join();
    ASSERT_NE(ah[0], nullptr);
    EXPECT_EQ(ah[1], ah[0]);
    EXPECT_EQ(Log(), "ctor header\nslow ctor\nattach\n");

    // The module's GetTickCount counts as the host's does.
    DWORD dwBefore = GetTickCount();
    DWORD dwModule = DWORD(Proc<PROCESSMESSAGE>(ah[0], "ProcessMessage")(0, 0, 0));
    DWORD dwAfter = GetTickCount();
    EXPECT_LE((dwModule - dwBefore) & 0x7fffffffu, (dwAfter - dwBefore) & 0x7fffffffu);

    EXPECT_TRUE(FreeLibrary(ah[1]));
    EXPECT_EQ(Log(), "ctor header\nslow ctor\nattach\n");
    EXPECT_TRUE(IsMapped(path));
    EXPECT_TRUE(FreeLibrary(ah[0]));
    EXPECT_EQ(Log(), "ctor header\nslow ctor\nattach\ndetach\nslow dtor\ndtor header\n");
    EXPECT_FALSE(IsMapped(path));
}
