// Compile: the two tool steps with their exact command lines, the success
// rule (exit code 0 and the step's output written; error text is
// diagnostics), the key, and the files left behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "hostchild.h"
#include "natives.h"
#include "nimbo_edge_test.h"
#include "scripts.h"

namespace {

using Names = std::vector<std::string>;

// A host that hears every hook, from whichever thread it comes.
class Recorder : public CNimbo
{
public:
    void OnCompilerStarted(LPCSTR lpszCmdLine) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_started.push_back(lpszCmdLine);
    }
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
    void OnCompilerTerminate(DWORD dwSucceeded) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_terminated.push_back(dwSucceeded);
    }
    void OnCompilerDiagnostic(const NIMBO_DIAGNOSTIC* pDiagnostic) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_severities.push_back(pDiagnostic->lpszSeverity);
    }

    std::mutex m_mutex;
    Names m_started, m_severities;
    std::string m_strOut, m_strErr;
    std::vector<DWORD> m_terminated;
};

std::string CompileLine(const std::string& mingw, const std::string& base)
{
    return "\"" + mingw + "/g++\" -c -DBUILD_DLL -o \"" + base + ".o\" \"" + base + ".cpp\"";
}

std::string LinkLine(const std::string& mingw, const std::string& dir, const std::string& base)
{
    return "\"" + mingw + "/dllwrap\" --output-lib=\"" + base + ".a\" --dllname=\"" + base +
           ".nmb\" --driver-name=g++ --def=\"" + dir + "/nimbo.def\" \"" + base + ".o\"";
}

// Success leaves the module and the key file, nothing else; the hooks get
// the exact command lines, and nothing on standard error.
TEST(Compile, SuccessLeavesModuleAndKeyFile)
{
    ScriptDir dir;
    Recorder nimbo;
    ASSERT_TRUE(BuildScript(nimbo, dir, "probe", kProbeScript));
    EXPECT_EQ(dir.Files(), (Names{"nimbo.def", "nimbo.h", "probe.cpp", "probe.ini", "probe.lck", "probe.nmb"}));
    const std::string base = dir.str() + "/probe";
    EXPECT_EQ(nimbo.m_started,
              (Names{CompileLine(KitDir(), base), LinkLine(KitDir(), dir.str(), base)}));
    EXPECT_EQ(nimbo.m_terminated, (std::vector<DWORD>{1, 1}));
    EXPECT_EQ(nimbo.m_strErr, "");
    EXPECT_EQ(nimbo.m_strOut, "");
    EXPECT_TRUE(nimbo.m_bSucceeded && nimbo.m_bTerminated && !nimbo.m_bStdErrWritten);
    const std::string ini = dir.Read("probe.ini");
    EXPECT_EQ(ini.find("[Nimbo]"), 0u) << ini;
    EXPECT_NE(ini.find("\nKey="), std::string::npos) << ini;
}

// The script directory with a trailing separator and a relative MinGW
// directory, as the host's working directory resolves it: the paths are
// passed as they are built.
TEST(Compile, DirectoriesAsConfigured)
{
    ScriptDir dir;
    const std::filesystem::path kit = std::filesystem::path(KitDir());  // <sdk>/MinGW/bin
    const std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(kit.parent_path().parent_path());
    g_strScriptDir = dir.str() + "/";
    g_strMinGWDir = "MinGW/bin";
    Recorder nimbo;
    const bool bCompiled = BuildScript(nimbo, dir, "probe", kProbeScript);
    std::filesystem::current_path(cwd);
    EXPECT_TRUE(bCompiled) << nimbo.m_strOut << nimbo.m_strErr;
    const std::string base = dir.str() + "//probe";
    EXPECT_EQ(nimbo.m_started,
              (Names{CompileLine("MinGW/bin", base), LinkLine("MinGW/bin", dir.str() + "/", base)}));
    EXPECT_TRUE(nimbo.Load("probe"));
}

// A step succeeds when its tool says so: it exits with 0 and writes its
// output. What the compiler or the linker writes on standard error beside
// that is diagnostics (a warning stays a warning): delivered, parsed, and
// the module is built and loads. A compiler that exits with 0 but writes no
// object (-fsyntax-only in the kit's settings) fails its step. Both
// Compile and CompileDirect.
struct StepCase
{
    const char* pszName;
    const char* pszSource;
    const char* pszFlags;  // the kit's settings, when not its own
    std::vector<DWORD> ends;
    const char* pszText;  // on standard error
};

class StepSuccess : public ::testing::TestWithParam<StepCase>
{
};

TEST_P(StepSuccess, IsTheToolsWord)
{
    const StepCase& c = GetParam();
    ScriptDir dir;
    std::optional<KitCopy> kit;
    if (c.pszFlags) {
        kit.emplace();
        std::ofstream(kit->Bin() + "/g++.flags") << c.pszFlags;
        g_strMinGWDir = kit->Bin();
    }
    const bool bBuilt = c.ends == std::vector<DWORD>{1, 1};
    for (bool bDirect : {false, true}) {
        Recorder nimbo;
        dir.Write("step.cpp", c.pszSource);
        EXPECT_EQ(bDirect ? nimbo.CompileDirect("step") : nimbo.Compile("step"), bBuilt) << nimbo.m_strErr;
        EXPECT_EQ(nimbo.m_terminated, c.ends);
        EXPECT_NE(nimbo.m_strErr.find(c.pszText), std::string::npos) << nimbo.m_strErr;
        if (c.pszText[0] != '\0') {
            EXPECT_NE(std::find(nimbo.m_severities.begin(), nimbo.m_severities.end(), "warning"),
                      nimbo.m_severities.end());
        }
        EXPECT_EQ(nimbo.IsUpToDate("step"), bBuilt);
        EXPECT_EQ(nimbo.Load("step"), bBuilt);
        nimbo.Unload();
        std::filesystem::remove(dir.file("step.nmb"));
        std::filesystem::remove(dir.file("step.ini"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Compile, StepSuccess,
    ::testing::Values(StepCase{"CompilerWarning", kWarningScript, nullptr, {1, 1}, "a script that warns"},
                      StepCase{"LinkerWarning", kLinkWarningScript, nullptr, {1, 1}, "dangerous"},
                      StepCase{"NoObject", kProbeScript, "-fsyntax-only\n", {0}, ""}),
    [](const ::testing::TestParamInfo<StepCase>& info) { return std::string(info.param.pszName); });

// Failures, each with a host that overrides every hook and one that
// overrides none: the same result and the same files. A failed compile
// step never links; the module and the key file of the earlier success
// stay (not up to date with the new source).
struct Failure
{
    const char* pszName;
    const char* pszSource;
    const char* pszErrorText;
};

class CompileFailure : public ::testing::TestWithParam<Failure>
{
};

TEST_P(CompileFailure, FailsAtTheCompileStepAndCleansUp)
{
    ScriptDir dir;
    Recorder recorder;
    CNimbo plain;
    for (CNimbo* pNimbo : {static_cast<CNimbo*>(&recorder), &plain}) {
        ASSERT_TRUE(BuildScript(*pNimbo, dir, "script", kProbeScript));
        ASSERT_TRUE(dir.Exists("script.nmb") && dir.Exists("script.ini"));
        EXPECT_FALSE(BuildScript(*pNimbo, dir, "script", GetParam().pszSource));
        EXPECT_EQ(dir.Files(), (Names{"nimbo.def", "nimbo.h", "script.cpp", "script.ini", "script.lck", "script.nmb"}));
        EXPECT_FALSE(pNimbo->IsUpToDate("script"));
        EXPECT_FALSE(pNimbo->m_bSucceeded);
    }
    const std::string base = dir.str() + "/script";
    const std::string link = LinkLine(KitDir(), dir.str(), base);
    EXPECT_EQ(recorder.m_started, (Names{CompileLine(KitDir(), base), link,
                                         CompileLine(KitDir(), base)}));
    EXPECT_EQ(recorder.m_terminated, (std::vector<DWORD>{1, 1, 0}));
    EXPECT_NE(recorder.m_strErr.find(GetParam().pszErrorText), std::string::npos)
        << recorder.m_strErr;
}

INSTANTIATE_TEST_SUITE_P(
    Compile, CompileFailure,
    ::testing::Values(Failure{"Error", kErrorScript, "undeclared_name"}),
    [](const ::testing::TestParamInfo<Failure>& info) { return std::string(info.param.pszName); });

// A module rebuilt under the same name and loaded again in the same process
// runs the new code, also while another object still holds the old one.
TEST(Compile, RecompiledModuleRunsTheNewCode)
{
    ScriptDir dir;
    CNimbo nimbo, holder;
    ASSERT_TRUE(BuildScript(nimbo, dir, "versioned", VersionScript(1)));
    ASSERT_TRUE(nimbo.Load("versioned"));
    EXPECT_EQ(nimbo.nmbSendMessage(100, 0), 1);
    nimbo.Unload();
    ASSERT_TRUE(BuildScript(nimbo, dir, "versioned", VersionScript(2)));
    ASSERT_TRUE(nimbo.Load("versioned"));
    EXPECT_EQ(nimbo.nmbSendMessage(100, 0), 2);

    ASSERT_TRUE(holder.Load("versioned"));
    nimbo.Unload();
    ASSERT_TRUE(BuildScript(nimbo, dir, "versioned", VersionScript(3)));
    ASSERT_TRUE(nimbo.Load("versioned"));
    EXPECT_EQ(nimbo.nmbSendMessage(100, 0), 3);
    EXPECT_EQ(holder.nmbSendMessage(100, 0), 2);
}

// A source that includes a FIFO nobody writes: the compiler waits on it for
// ever. The object ends with whatever still waits on it.
class CHangingSource
{
public:
    explicit CHangingSource(const ScriptDir& dir) : m_strFifo(dir.file("never.h"))
    {
        EXPECT_EQ(mkfifo(m_strFifo.c_str(), 0600), 0);
        dir.Write("hang.cpp", "#include \"never.h\"\n");
    }
    ~CHangingSource()
    {
        // A writer that comes and goes gives a reader still there the end.
        int fd = open(m_strFifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            close(fd);
    }

private:
    std::string m_strFifo;
};

// The kit's tools run with a temporary directory of the test's own.
class CTempDirOfTheTools
{
public:
    CTempDirOfTheTools()
    {
        const char* psz = std::getenv("TMPDIR");
        m_bHad = psz != nullptr;
        if (psz)
            m_strOld = psz;
        setenv("TMPDIR", m_dir.str().c_str(), 1);
    }
    ~CTempDirOfTheTools()
    {
        if (m_bHad)
            setenv("TMPDIR", m_strOld.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    bool IsEmpty() const { return std::filesystem::is_empty(m_dir.path()); }

private:
    TempDir m_dir;
    bool m_bHad = false;
    std::string m_strOld;
};

// Hooks that take their time (3 s for each step's end, 300 ms for each
// chunk of text): Compile returns only when none of them runs any more, and
// the text all came before the end of its step.
TEST(Compile, SlowHooksAllReturnBeforeCompileDoes)
{
    ScriptDir dir;
    struct SlowHost : Recorder
    {
        void OnCompilerStdErrWrite(LPCSTR lpszOutput) override
        {
            Sleep(300);
            Recorder::OnCompilerStdErrWrite(lpszOutput);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bTextAfterEnd = m_bTextAfterEnd || !m_terminated.empty();
        }
        void OnCompilerTerminate(DWORD dwSucceeded) override
        {
            Sleep(3000);
            Recorder::OnCompilerTerminate(dwSucceeded);
        }
        bool m_bTextAfterEnd = false;
    } host;
    // Many lines of error text, in several chunks.
    std::string source = "#include \"nimbo.h\"\nDECLARE_NATIVE_FUNCTIONS\n";
    for (int i = 0; i < 400; ++i)
        source += "#warning \"line " + std::to_string(i) + " of a long text of warnings\"\n";
    source += "BEGIN_MESSAGE_MAP\nEND_MESSAGE_MAP\n";
    EXPECT_TRUE(BuildScript(host, dir, "slow", source));
    {
        std::lock_guard<std::mutex> lock(host.m_mutex);
        EXPECT_EQ(host.m_terminated, (std::vector<DWORD>{1, 1}));
        EXPECT_NE(host.m_strErr.find("line 399 of a long text"), std::string::npos);
        EXPECT_FALSE(host.m_bTextAfterEnd);
    }
    ASSERT_TRUE(BuildScript(host, dir, "probe", kProbeScript));
    std::lock_guard<std::mutex> lock(host.m_mutex);
    EXPECT_EQ(host.m_terminated, (std::vector<DWORD>{1, 1, 1, 1}));
}

// A host that dies while its compiler runs leaves no tool running.
TEST(Compile, HostKilledMidCompileLeavesNoToolRunning)
{
    ScriptDir dir;
    CHangingSource source(dir);
    CHostChild host;
    ASSERT_TRUE(host.Start(dir.str(), "hang", 1));
    ASSERT_TRUE(host.WaitForLine("started 1", 60000)) << host.Output();
    bool bCompiling = false;
    for (int i = 0; i < 6000 && !bCompiling; ++i) {
        bCompiling = ProcessesMentioning(dir.file("hang.cpp")).size() >= 3;  // host, driver, compilers
        if (!bCompiling)
            Sleep(10);
    }
    ASSERT_TRUE(bCompiling);
    host.Kill();
    host.Wait(30000);
    EXPECT_TRUE(NoProcessMentions(dir.str(), 10000));
}

// A tool that never ends fails its step at the limit, and every process of
// the step is ended with it: the driver, and the compiler it started. What
// they left in the temporary directory goes with the next compile.
TEST(CompileSlow, HangingToolIsEndedWithEverythingItStarted)
{
    ScriptDir dir;
    CTempDirOfTheTools tmp;
    Recorder nimbo;
    {
        CHangingSource source(dir);
        const DWORD dwStart = GetTickCount();
        EXPECT_FALSE(nimbo.Compile("hang"));
        EXPECT_GE(GetTickCount() - dwStart, 60000u);
        EXPECT_TRUE(NoProcessMentions(dir.str(), 10000));
        EXPECT_EQ(nimbo.m_terminated, (std::vector<DWORD>{0}));
        EXPECT_EQ(dir.Files(), (Names{"hang.cpp", "hang.lck", "never.h", "nimbo.def", "nimbo.h"}));
    }
    EXPECT_FALSE(tmp.IsEmpty());
    ASSERT_TRUE(BuildScript(nimbo, dir, "probe", kProbeScript));
    EXPECT_TRUE(tmp.IsEmpty());
}

// A tool chain that is not there: the base's start-failure text for the
// compile step, no start or end reported, and false at once, since no end
// of a tool will ever come: the step does not wait out its limit of a
// minute for one (it did, and the host's buttons stayed greyed meanwhile).
TEST(Compile, MissingToolChainFailsAtOnce)
{
    ScriptDir dir;
    g_strMinGWDir = dir.str() + "/no/such/bin";
    Recorder nimbo;
    const auto realStart = std::chrono::steady_clock::now();
    EXPECT_FALSE(BuildScript(nimbo, dir, "probe", kProbeScript));
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(30));
    const std::string line = CompileLine(g_strMinGWDir, dir.str() + "/probe");
    EXPECT_EQ(nimbo.m_strOut, "Unable to start " + line + "\n");
    EXPECT_TRUE(nimbo.m_started.empty());
    EXPECT_TRUE(nimbo.m_terminated.empty());
    EXPECT_EQ(dir.Files(), (Names{"nimbo.def", "nimbo.h", "probe.cpp", "probe.lck"}));
}

// The kit's g++ driver killed outright (SIGKILL, as an out-of-memory kill
// would) while the compiler proper it started runs: the step's process
// group ends with it, before Compile returns and touches the script's
// files, so no orphan compiler runs on to write into the script directory.
// The source waits on a FIFO header; once Compile has returned, nothing
// reads it any more. Compile and CompileDirect.
TEST(Compile, KilledDriverTakesItsCompilerWithIt)
{
    ScriptDir dir;
    const std::string fifo = dir.file("never.h");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    dir.Write("hang.cpp", "#include \"never.h\"\n");
    const std::filesystem::path driver = std::filesystem::canonical(KitDir() + "/g++");
    for (bool bDirect : {false, true}) {
        SCOPED_TRACE(bDirect ? "CompileDirect" : "Compile");
        Recorder nimbo;
        std::atomic<int> nResult{-1};
        std::thread compile([&] { nResult = (bDirect ? nimbo.CompileDirect("hang") : nimbo.Compile("hang")) ? 1 : 0; });
        int nDriver = 0;
        for (int i = 0; i < 6000 && nDriver == 0; ++i) {
            const std::vector<int> pids = ProcessesMentioning(dir.file("hang.cpp"));
            if (pids.size() >= 3) {  // the driver, the compiler's driver, cc1plus
                for (int pid : pids) {
                    std::error_code ec;
                    if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == driver)
                        nDriver = pid;
                }
            }
            if (nDriver == 0)
                Sleep(10);
        }
        EXPECT_NE(nDriver, 0);
        if (nDriver != 0)
            kill(nDriver, SIGKILL);
        compile.join();
        EXPECT_EQ(nResult, 0);
        EXPECT_TRUE(ProcessesMentioning(dir.str()).empty());
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        EXPECT_LT(fd, 0) << "a process still reads the header";
        if (fd >= 0)
            close(fd);  // lets the orphan go on, so that the test ends
        NoProcessMentions(dir.str(), 10000);
        EXPECT_FALSE(dir.Exists("hang.o"));
        EXPECT_FALSE(dir.Exists("hang.d"));
    }
}

// A host started from another directory, with the kit's directory relative
// to its executable: the kit is found beside the executable, as the script
// directory is, and the module is built and up to date.
TEST(Compile, RelativeKitIsFoundBesideTheExecutable)
{
    ScriptDir dir;
    TempDir elsewhere;
    const std::filesystem::path exeDir = std::filesystem::path(SelfPath()).parent_path();
    const std::filesystem::path cwd = std::filesystem::current_path();
    g_strMinGWDir = std::filesystem::relative(KitDir(), exeDir).string();
    ASSERT_FALSE(g_strMinGWDir.empty());
    std::filesystem::current_path(elsewhere.path());
    Recorder nimbo;
    const bool bBuilt = BuildScript(nimbo, dir, "probe", kProbeScript);
    const bool bUpToDate = nimbo.IsUpToDate("probe");
    std::filesystem::current_path(cwd);
    EXPECT_TRUE(bBuilt) << nimbo.m_strOut << nimbo.m_strErr;
    EXPECT_TRUE(bUpToDate);
}

// Hooks slower than the tool (2.5 s for each chunk of its text, far more
// than a step's limit in all): every byte is delivered, the limit counts
// the tool's own time, and the compile succeeds (its text is warnings).
// Compile and CompileDirect at once, on two threads.
TEST(CompileSlow, SlowHooksCostNoData)
{
    std::string source = "#include \"nimbo.h\"\nDECLARE_NATIVE_FUNCTIONS\n";
    for (int i = 0; i < 2000; ++i)
        source += "#warning \"line " + std::to_string(i) + " of a long text of warnings that takes its time\"\n";
    source += "BEGIN_MESSAGE_MAP\nEND_MESSAGE_MAP\n";
    struct SlowHost : Recorder
    {
        void OnCompilerStdErrWrite(LPCSTR lpszOutput) override
        {
            Sleep(2500);
            Recorder::OnCompilerStdErrWrite(lpszOutput);
        }
    };
    ScriptDir dirA, dirB;
    g_strScriptDir = dirA.str();
    SlowHost a;
    g_strScriptDir = dirB.str();
    SlowHost b;
    dirA.Write("slow.cpp", source);
    dirB.Write("slow.cpp", source);
    bool bA = false, bB = false;
    std::thread ta([&] { bA = a.Compile("slow"); }), tb([&] { bB = b.CompileDirect("slow"); });
    ta.join();
    tb.join();
    for (SlowHost* p : {&a, &b}) {
        EXPECT_NE(p->m_strErr.find("line 1999 of a long text"), std::string::npos);
        EXPECT_EQ(p->m_terminated, (std::vector<DWORD>{1, 1}));
    }
    EXPECT_TRUE(bA);
    EXPECT_TRUE(bB);
}

}  // namespace
