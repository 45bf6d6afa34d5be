// The engine library's place in a host's namespace: its global symbols are
// what the installed headers declare (the platform layer's functions under
// names of Nimbo's own), so a host with a Win32 layer of its own links.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "sdk_probe.h"

namespace fs = std::filesystem;

namespace {

const std::string kLibDir = NIMBO_INSTALL_LIBDIR;

// The text of the installed headers.
std::string HeadersOf(const fs::path& sdk)
{
    std::string text;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(sdk / "include" / "nimbo"))
        if (entry.is_regular_file())
            text += ReadText(entry.path());
    return text;
}

// Every global symbol the archive defines that no other object may define
// as well (inline and template code is weak: any object may hold it), as
// its demangled name.
std::vector<std::string> StrongGlobals(const fs::path& archive)
{
    RUNRESULT nm = RunProgram({NIMBO_NM, "-g", "--defined-only", "-C", archive.string()}, archive.parent_path());
    EXPECT_EQ(nm.nExit, 0) << Describe(nm);
    std::vector<std::string> names;
    std::istringstream lines(nm.strOut);
    const std::regex symbol(R"(^[0-9a-f]* ([A-Za-z]) (.*)$)");
    std::smatch m;
    for (std::string line; std::getline(lines, line);)
        if (std::regex_match(line, m, symbol) && std::string("TDBRC").find(m[1].str()) != std::string::npos)
            names.push_back(m[2]);
    return names;
}

// What a symbol names at its outermost: the class of a member ("CNimbo" of
// "CNimbo::Run(unsigned int)", of "vtable for CNimbo"), or the function or
// variable.
std::string Outermost(std::string name)
{
    for (const char* pszPrefix : {"vtable for ", "typeinfo for ", "typeinfo name for ", "VTT for "})
        if (name.rfind(pszPrefix, 0) == 0)
            name = name.substr(std::strlen(pszPrefix));
    return name.substr(0, name.find_first_of("(:<["));
}

// Each strong global symbol of both archives is declared by an installed
// header: a class's member, or a function or variable of that name there
// (a layer function as NimboW32_<its Win32 name>); the only other one is
// pthread_create, which the layer replaces for the whole process by design.
// What the engine and the layer keep to themselves is local.
TEST(SdkLibrary, GlobalSymbolsAreWhatTheInstalledHeadersDeclare)
{
    TempDir dir;
    const fs::path sdk = dir.path() / "sdk";
    ASSERT_TRUE(InstallSdk(sdk));
    const std::string headers = HeadersOf(sdk);
    for (const char* pszArchive : {"libNimboLib.a", "libNimboLib-d.a"}) {
        const std::vector<std::string> globals = StrongGlobals(sdk / kLibDir / pszArchive);
        EXPECT_GT(globals.size(), 100u) << pszArchive;
        bool bSleep = false;
        for (const std::string& global : globals) {
            std::string name = Outermost(global);
            if (name.rfind("NimboW32_", 0) == 0) {
                name = name.substr(9);
                bSleep = bSleep || name == "Sleep";
                EXPECT_NE(headers.find(" " + name + "("), std::string::npos) << pszArchive << ": " << global;
                continue;
            }
            if (name == "pthread_create")
                continue;
            const std::regex declared("(class|struct) " + name + "\\b|[ *&]" + name + "(\\(|;)");
            EXPECT_TRUE(std::regex_search(headers, declared)) << pszArchive << ": " << global;
        }
        EXPECT_TRUE(bSleep) << pszArchive;
        // The engine's and the layer's own, by their names before.
        for (const std::string& global : globals)
            for (const char* pszInternal : {"CMD5", "DesCrypt", "GuardedCall", "CScriptLock", "CSharedFlag",
                                            "CDiagnosticParser", "ComputeSourceKey", "RunTool", "nimbo::",
                                            "Sleep(", "CreateThread("})
                EXPECT_NE(global.rfind(pszInternal, 0), 0u) << pszArchive << ": " << global;
    }
}

// A Win32 layer of the host's own: functions of the Win32 names with the
// layer's very types, as another emulation of the interface defines them.
// Its Sleep counts its calls: only the host's own code calls it.
const char kEmulation[] = R"(#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

struct _SECURITY_ATTRIBUTES;
typedef uint32_t DWORD;
typedef DWORD (*LPTHREAD_START_ROUTINE)(void*);

static int g_nSleeps = 0;

void Sleep(DWORD dwMilliseconds)
{
    g_nSleeps += dwMilliseconds == 1;
}

void* CreateThread(_SECURITY_ATTRIBUTES*, size_t, LPTHREAD_START_ROUTINE pfnStart, void* pvArg, DWORD, DWORD* pdwId)
{
    *pdwId = pfnStart(pvArg);
    return nullptr;
}

static DWORD Seven(void*) { return 7; }

static void Report() { std::fprintf(stderr, "the host's Sleep: %d calls\n", g_nSleeps); }

static int g_nStart = [] {
    DWORD dwId = 0;
    CreateThread(nullptr, 0, Seven, nullptr, 0, &dwId);
    Sleep(1);
    std::fprintf(stderr, "the host's CreateThread: %u\n", dwId);
    return std::atexit(Report);
}();
)";

TEST(SdkLibrary, HostWithItsOwnSleepAndCreateThreadLinksAndRunsItsScript)
{
    TempDir dir;
    const fs::path sdk = dir.path() / "sdk", src = dir.path() / "hello", bld = dir.path() / "hello-build";
    ASSERT_TRUE(InstallSdk(sdk));
    CopyExample(src);
    WriteText(src / "emulation.cpp", kEmulation);
    std::string lists = ReadText(src / "CMakeLists.txt");
    const std::string sources = "add_executable(hello main.cpp natives.cpp";
    ASSERT_NE(lists.find(sources), std::string::npos);
    WriteText(src / "CMakeLists.txt", lists.insert(lists.find(sources) + sources.size(), " emulation.cpp"));
    for (const char* pszBuildType : {"Release", "Debug"}) {
        const fs::path build = bld / pszBuildType;
        ASSERT_TRUE(BuildWithCMake(src, build, sdk, {std::string("-DCMAKE_BUILD_TYPE=") + pszBuildType}));
        RUNRESULT run = RunExample(build);
        EXPECT_EQ(run.nExit, 0) << pszBuildType << ": " << Describe(run);
        EXPECT_EQ(run.strOut, kExampleOutput) << pszBuildType;
        EXPECT_NE(run.strErr.find("the host's CreateThread: 7\n"), std::string::npos) << run.strErr;
        EXPECT_NE(run.strErr.find("the host's Sleep: 1 calls\n"), std::string::npos) << run.strErr;
    }
}

// A program that uses CNimbo but links no glue: the library's one object
// names the glue's functions, and the program stops at its first CNimbo
// with the reason instead of running without natives.
TEST(SdkLibrary, ProgramWithoutItsGlueStopsWithTheReason)
{
    TempDir dir;
    const fs::path sdk = dir.path() / "sdk";
    ASSERT_TRUE(InstallSdk(sdk));
    WriteText(dir.path() / "host.cpp", "#include \"Nimbo.h\"\nint main()\n{\n    CNimbo nimbo;\n    return 0;\n}\n");
    RUNRESULT flags = RunProgram({"/usr/bin/env", "PKG_CONFIG_PATH=" + (sdk / kLibDir / "pkgconfig").string(),
                                  NIMBO_PKG_CONFIG, "--cflags", "--libs", "nimbo"},
                                 dir.path());
    ASSERT_EQ(flags.nExit, 0) << Describe(flags);
    std::vector<std::string> build = {NIMBO_HOST_CXX, (dir.path() / "host.cpp").string(), "-o",
                                      (dir.path() / "host").string()};
    std::istringstream words(std::string(NIMBO_HOST_SANITIZE) + " " + flags.strOut);
    for (std::string word; words >> word;)
        build.push_back(word);
    RUNRESULT compile = RunProgram(build, dir.path(), 300);
    ASSERT_EQ(compile.nExit, 0) << Describe(compile);
    RUNRESULT run = RunProgram({(dir.path() / "host").string()}, dir.path());
    EXPECT_NE(run.nExit, 0) << Describe(run);
    EXPECT_NE(run.strErr.find("NimboLib: this program uses CNimbo but defines no Nimbo_Init"), std::string::npos)
        << Describe(run);
}

}  // namespace
