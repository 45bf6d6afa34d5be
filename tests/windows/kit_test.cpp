// The Windows kit end to end: real scripts compiled by the kit's drivers
// with the Windows-hosted tool chain below them (./nimbo.sh windows-kit
// builds it), loaded and run by the engine. Without the tool chain every
// test here is skipped, and says why.
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "child.h"
#include "engine_host.h"

namespace fs = std::filesystem;

namespace {

// The staged kit (build-windows/sdk/MinGW) as this process names it.
std::string KitDir()
{
    return HostPath(NIMBO_TEST_WINDOWS_KIT);
}

const char g_szNoToolChain[] =
    "the Windows kit has no tool chain: ./nimbo.sh windows-kit builds it, ./nimbo.sh windows stages it";

bool HasToolChain()
{
    return fs::exists(fs::path(KitDir()) / "toolchain" / "bin" / "g++.exe");
}

// Where the kit keeps its precompiled header: the user's local
// application data.
fs::path UserCache()
{
    char szDir[MAX_PATH] = "";
    SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, szDir);
    return fs::path(szDir) / "nimbo";
}

// A host that keeps what the compile hooks hear.
class CKitNimbo : public CNimbo
{
public:
    ~CKitNimbo() override { Unload(); }
    void OnCompilerStdOutWrite(LPCSTR lpszOutput) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_strOut += lpszOutput;
    }
    void OnCompilerStdErrWrite(LPCSTR lpszOutput) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_strErr += lpszOutput;
    }
    std::string Err()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_strErr;
    }
    std::string Out()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_strOut;
    }

private:
    std::mutex m_mutex;
    std::string m_strOut, m_strErr;
};

// Notes its value (from value.h) and a std::string's length, so that the
// module needs the C++ library, then runs until it is stopped.
const char g_szValueScript[] =
    "#include \"nimbo.h\"\n"
    "#include <string>\n"
    "#include \"value.h\"\n"
    "DECLARE_NATIVE_FUNCTIONS\n"
    "BEGIN_MESSAGE_MAP\n"
    "\tON_MESSAGE_INLINE(NM_RUN)\n"
    "\t\tstd::string s = \"value \" + std::to_string(VALUE);\n"
    "\t\tNote(s.c_str());\n"
    "\t\twhile (!ABORTED)\n"
    "\t\t\tSleep(1);\n"
    "\t\treturn Twice((int)s.size());\n"
    "END_MESSAGE_MAP\n";

// Loads, runs and stops the script; the note it made ("" when none).
std::string RunOnce(CNimbo& nimbo, const char* pszName)
{
    TakeNotes();
    if (!nimbo.Load(pszName) || !nimbo.Run(0, 0, THREAD_PRIORITY_NORMAL))
        return "";
    std::string strNote;
    const DWORD dwStart = GetTickCount();
    while (strNote.empty() && GetTickCount() - dwStart < 30000) {
        std::vector<std::string> notes = TakeNotes();
        if (!notes.empty())
            strNote = notes.front();
        Sleep(5);
    }
    nimbo.Stop(10000, true);
    nimbo.Unload();
    return strNote;
}

// The start failure's text: the designed line, then the compiler's full
// path and the system's words for a missing file or folder.
bool StartFailureSaid(const std::string& strOut, const std::string& strDir)
{
    const std::string strTool = strDir + "\\NoKit\\bin\\g++.exe";
    if (strOut.rfind("Unable to start \"" + strTool + "\"", 0) != 0)
        return false;
    for (DWORD dwError : {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND}) {
        char szReason[256] = "";
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, dwError, 0, szReason,
                       sizeof szReason, nullptr);
        std::string strReason = szReason;
        strReason = strReason.substr(0, strReason.find_last_not_of("\r\n ") + 1);
        if (!strReason.empty() && strOut.find("\n" + strTool + ": " + strReason + "\n") != std::string::npos)
            return true;
    }
    return false;
}

class WindowsKit : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!HasToolChain())
            GTEST_SKIP() << g_szNoToolChain;
        g_strMinGWDir = KitDir() + "\\bin";
    }
    ScriptDir m_dir;
};

}  // namespace

// The engine's compile in a copy of this program whose current directory
// is argv[2]: exit 0 when the module of "value" in argv[1] is up to date
// there, loads and runs, 1..3 for the step that failed.
NIMBO_CHILD(kit_from_other_directory)
{
    if (!SetCurrentDirectoryA(argv[2]))
        return 9;
    g_strScriptDir = argv[1];
    g_strMinGWDir = KitDir() + "\\bin";
    CNimbo nimbo;
    if (!nimbo.IsUpToDate("value"))
        return 1;
    if (!nimbo.Compile("value"))
        return 2;
    return RunOnce(nimbo, "value") == "value 15" ? 0 : 3;
}

// Compile, load, run, stop; the module is up to date afterwards, and a
// script that uses the C++ library loads without the kit on PATH.
TEST_F(WindowsKit, CompilesLoadsRunsAndIsUpToDate)
{
    char szPath[32768] = "";
    GetEnvironmentVariableA("PATH", szPath, sizeof szPath);
    ASSERT_EQ(std::string(szPath).find("MinGW"), std::string::npos) << szPath;
    m_dir.Write("value.cpp", g_szValueScript);
    m_dir.Write("value.h", "#define VALUE 15\n");
    // The kit's precompiled header is built into the user's cache by the
    // first compile that may use it.
    const fs::path cache = UserCache();
    std::error_code ec;
    fs::remove_all(cache, ec);
    CKitNimbo nimbo;
    ASSERT_FALSE(nimbo.IsUpToDate("value"));
    ASSERT_TRUE(nimbo.Compile("value")) << nimbo.Out() << nimbo.Err();
    EXPECT_TRUE(nimbo.IsUpToDate("value"));
    bool bPrecompiled = false;
    for (fs::recursive_directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec))
        bPrecompiled = bPrecompiled || it->path().filename() == "nimbo-pch.h.gch";
    EXPECT_TRUE(bPrecompiled) << cache.string();
    EXPECT_EQ(RunOnce(nimbo, "value"), "value 15");
    EXPECT_TRUE(nimbo.IsUpToDate("value"));
    EXPECT_EQ(RunOnce(nimbo, "value"), "value 15");
}

// What makes the module stale: the script's own header (from the
// dependency file the kit's g++ writes), the kit's g++.flags.
TEST_F(WindowsKit, AHeaderEditMakesTheModuleStale)
{
    m_dir.Write("value.cpp", g_szValueScript);
    m_dir.Write("value.h", "#define VALUE 15\n");
    CKitNimbo nimbo;
    ASSERT_TRUE(nimbo.Compile("value")) << nimbo.Err();
    ASSERT_TRUE(nimbo.IsUpToDate("value"));
    std::vector<std::string> inputs;
    ASSERT_TRUE(nimbo.GetScriptInputs("value", inputs));
    bool bHeader = false;
    for (const std::string& input : inputs)
        bHeader = bHeader || fs::path(input).filename() == "value.h";
    EXPECT_TRUE(bHeader);

    m_dir.Write("value.h", "#define VALUE 35\n");
    EXPECT_FALSE(nimbo.IsUpToDate("value"));
    ASSERT_TRUE(nimbo.Compile("value")) << nimbo.Err();
    EXPECT_TRUE(nimbo.IsUpToDate("value"));
    EXPECT_EQ(RunOnce(nimbo, "value"), "value 35");
}

// A warning is diagnostics: the compile succeeds and the module is there.
TEST_F(WindowsKit, AScriptWithAWarningCompiles)
{
    m_dir.Write("warned.cpp",
                "#include \"nimbo.h\"\n"
                "DECLARE_NATIVE_FUNCTIONS\n"
                "#warning \"careful here\"\n"
                "BEGIN_MESSAGE_MAP\n"
                "\tON_MESSAGE_INLINE(NM_RUN)\n"
                "\t\tNote(\"warned\");\n"
                "\t\treturn 0;\n"
                "END_MESSAGE_MAP\n");
    CKitNimbo nimbo;
    ASSERT_TRUE(nimbo.Compile("warned")) << nimbo.Err();
    EXPECT_NE(nimbo.Err().find("careful here"), std::string::npos) << nimbo.Err();
    EXPECT_TRUE(m_dir.Exists("warned.nmb"));
    EXPECT_EQ(RunOnce(nimbo, "warned"), "warned");
}

// 60 errors (10 KB and more on standard error) through CompileDirect: the
// compile fails with every error delivered, and nothing waits on a pipe.
TEST_F(WindowsKit, SixtyErrorsThroughCompileDirect)
{
    std::string strSource = "#include \"nimbo.h\"\nDECLARE_NATIVE_FUNCTIONS\n";
    for (int i = 1; i <= 60; i++)
        strSource += "int g_nError" + std::to_string(i) + " = undeclared_name_number_" + std::to_string(i) + ";\n";
    m_dir.Write("errors.cpp", strSource);
    CKitNimbo nimbo;
    EXPECT_FALSE(nimbo.CompileDirect("errors"));
    const std::string strErr = nimbo.Err();
    EXPECT_GT(strErr.size(), 10000u);
    EXPECT_NE(strErr.find("undeclared_name_number_1'"), std::string::npos);
    EXPECT_NE(strErr.find("undeclared_name_number_60'"), std::string::npos);
    EXPECT_FALSE(m_dir.Exists("errors.nmb"));
}

// A host started in another current directory finds the module up to date
// and compiles with the kit (its drivers find the tool chain beside them).
TEST_F(WindowsKit, AHostInAnotherCurrentDirectory)
{
    m_dir.Write("value.cpp", g_szValueScript);
    m_dir.Write("value.h", "#define VALUE 15\n");
    {
        CKitNimbo nimbo;
        ASSERT_TRUE(nimbo.Compile("value")) << nimbo.Err();
    }
    TempDir other;
    EXPECT_EQ(RunChild(ChildCommandLine("kit_from_other_directory", {m_dir.str(), other.str()}), 120000), 0u);
}

// nimbo-run --watch from the Windows SDK, with the kit beside it: the
// script runs, and a save of it brings the next version.
TEST_F(WindowsKit, NimboRunWatchReloadsOnASave)
{
    const std::string strScript =
        "#include \"nimbo.h\"\n"
        "DECLARE_NATIVE_FUNCTIONS\n"
        "static int OnRun(WPARAM, LPARAM)\n"
        "{\n"
        "\twhile (!ABORTED) {\n"
        "\t\tPrint(\"version VERSION\");\n"
        "\t\tPause(100);\n"
        "\t}\n"
        "\treturn 0;\n"
        "}\n"
        "BEGIN_MESSAGE_MAP\n"
        "\tON_MESSAGE(NM_RUN, OnRun)\n"
        "END_MESSAGE_MAP\n";
    auto version = [&strScript](const char* pszVersion) {
        std::string str = strScript;
        str.replace(str.find("VERSION"), 7, pszVersion);
        return str;
    };
    TempDir dir;  // nimbo-run puts its own nimbo.h and nimbo.def there
    std::ofstream(dir.file("watched.cpp"), std::ios::binary) << version("one");
    const std::string strOut = dir.file("out.txt");
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE hOut = CreateFileA(strOut.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(hOut, INVALID_HANDLE_VALUE);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = si.hStdError = hOut;
    PROCESS_INFORMATION pi = {};
    std::string strLine = "\"" + HostPath(NIMBO_TEST_WINDOWS_SDK) + "\\nimbo-run.exe\" --watch --dir \"" + dir.str() +
                          "\" watched";
    ASSERT_TRUE(CreateProcessA(nullptr, strLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
        << GetLastError();
    CloseHandle(hOut);
    auto seen = [&strOut, &pi](const char* pszText, DWORD dwTimeout) {
        const DWORD dwStart = GetTickCount();
        for (bool bEnded = false;; bEnded = WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0) {
            std::ifstream in(strOut, std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (text.find(pszText) != std::string::npos)
                return true;
            if (bEnded || GetTickCount() - dwStart > dwTimeout)
                return false;  // nimbo-run ended (what it said is in the file), or the time is up
            Sleep(50);
        }
    };
    EXPECT_TRUE(seen("version one", 120000));
    std::ofstream(dir.file("watched.cpp"), std::ios::binary | std::ios::trunc) << version("two");
    EXPECT_TRUE(seen("version two", 120000));
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    std::ifstream in(strOut, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("version two"), std::string::npos) << text;
}

// A compile whose compiler cannot start, in a copy of this program: exit 0
// when Compile (argv[1] "0") or CompileDirect ("1") failed and said why and
// where.
NIMBO_CHILD(kit_start_failure)
{
    ScriptDir dir;
    dir.Write("value.cpp", g_szValueScript);
    g_strMinGWDir = dir.str() + "\\NoKit\\bin";
    CKitNimbo nimbo;
    const bool bDirect = std::string(argv[1]) == "1";
    if (bDirect ? nimbo.CompileDirect("value") : nimbo.Compile("value"))
        return 1;
    if (!StartFailureSaid(nimbo.Out(), dir.str())) {
        std::fprintf(stderr, "%s", nimbo.Out().c_str());
        return 2;
    }
    return 0;
}

// A tool chain that cannot start: the step fails at once, with the system's
// reason and the program's place. Compile waited out its step's limit (60 s)
// for an end that never came: the child gets less.
TEST(WindowsKitAbsent, AToolThatCannotStartSaysWhyAndWhere)
{
    for (const char* pszDirect : {"0", "1"})
        EXPECT_EQ(RunChild(ChildCommandLine("kit_start_failure", {pszDirect}), 40000), 0u) << pszDirect;
}
