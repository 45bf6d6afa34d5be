// The kit's runs leave nothing behind and never outlive their end: their
// temporary files lie in a work directory that goes on every end a process
// can see coming, a kill that cannot be caught leaves one that the next run
// removes, and a driver that is ended, or whose host dies, ends what it
// started.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "child.h"
#include "kit_tool.h"
#include "windows.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> Listing(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A process's name as the system has it.
std::string ProcessName(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Waits up to nTimeoutMs ms for a running process of that name whose
// command line holds strText.
bool WaitForProcess(const std::string& name, const std::string& strText, unsigned nTimeoutMs)
{
    for (unsigned i = 0; i < nTimeoutMs / 10; ++i) {
        for (int pid : ProcessesMentioning(strText))
            if (ProcessName(pid) == name)
                return true;
        Sleep(10);
    }
    return false;
}

// A started tool, ended and released at the end of the test.
struct TOOL
{
    PROCESS_INFORMATION pi = {};
    bool Start(std::string cmdline)
    {
        STARTUPINFOA si = {};
        si.cb = sizeof si;
        return CreateProcessA(nullptr, cmdline.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi) !=
               FALSE;
    }
    bool Ended(DWORD dwTimeout) { return WaitForSingleObject(pi.hProcess, dwTimeout) == WAIT_OBJECT_0; }
    ~TOOL()
    {
        if (pi.hProcess) {
            TerminateProcess(pi.hProcess, 1);
            WaitForSingleObject(pi.hProcess, 30000);
            CloseHandle(pi.hProcess);
            CloseHandle(pi.hThread);
        }
    }
};

// Every test runs the kit with a temporary directory of its own.
class KitRunTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* psz = std::getenv("TMPDIR");
        m_bHadTmp = psz != nullptr;
        if (psz)
            m_strOldTmp = psz;
        setenv("TMPDIR", m_tmp.str().c_str(), 1);
        // A header that is a FIFO nobody writes: the compiler, and anything
        // else that reads it, waits on it for ever.
        ASSERT_EQ(mkfifo(m_dir.file("never.h").c_str(), 0600), 0);
        WriteText(m_dir.file("hang.cpp"), "#include \"never.h\"\n");
    }
    void TearDown() override
    {
        if (m_bHadTmp)
            setenv("TMPDIR", m_strOldTmp.c_str(), 1);
        else
            unsetenv("TMPDIR");
        // Nothing of a test may run on (it would hold the FIFO).
        for (int pid : ProcessesMentioning(m_dir.str()))
            kill(pid, SIGKILL);
    }
    std::string Compile(const std::string& name) const
    {
        const std::string base = m_dir.file(name);
        return "\"" + KitBin() + "/g++\" -c -DBUILD_DLL -o \"" + base + ".o\" \"" + base + ".cpp\"";
    }
    // Waits up to a few seconds for the temporary directory to be empty.
    bool TmpBecomesEmpty()
    {
        for (int i = 0; i < 1000 && !fs::is_empty(m_tmp.path()); ++i)
            Sleep(10);
        return fs::is_empty(m_tmp.path());
    }

    TempDir m_dir, m_tmp;
    bool m_bHadTmp = false;
    std::string m_strOldTmp;
};

}  // namespace

// Runs a tool given on its command line as a host would, says so, and waits
// (at most a minute) to be killed.
NIMBO_CHILD(kit_host)
{
    TOOL tool;
    std::string cmdline = argv[1];
    if (!tool.Start(cmdline))
        return 1;
    std::puts("started");
    std::fflush(stdout);
    Sleep(60000);
    return 0;
}

// Success and failure of either driver: the temporary directory ends as it
// was.
TEST_F(KitRunTest, WorkDirectoriesGoWhateverTheResult)
{
    struct Case
    {
        const char* pszSource;
        bool bCompiles, bLinks;
    } aCases[] = {
        {"#include \"nimbo.h\"\nDECLARE_NATIVE_FUNCTIONS\nBEGIN_MESSAGE_MAP\nEND_MESSAGE_MAP\n", true, true},
        {"#include <windows.h>\nint ProcessMessage(UINT, WPARAM, LPARAM) { return undeclared; }\n", false, false},
        {"#include <windows.h>\nvoid Nowhere();\nint ProcessMessage(UINT, WPARAM, LPARAM) { Nowhere(); return 0; }\n",
         true, false},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszSource);
        BuildResult b = BuildScript(m_dir.str(), "s", c.pszSource);
        EXPECT_EQ(b.compile.nExit == 0, c.bCompiles) << b.compile.err;
        EXPECT_EQ(b.link.nExit == 0, c.bLinks) << b.link.err;
        EXPECT_EQ(Listing(m_tmp.path()), std::vector<std::string>{});
    }
}

// A signal that a driver can catch ends the programs it runs (also when the
// driver itself is stuck reading), removes its work directory and what it
// wrote aside, and ends it.
TEST_F(KitRunTest, SignalEndsTheRunAndWhatItStarted)
{
    ASSERT_TRUE(BuildScript(m_dir.str(), "ok", "#include <windows.h>\nint ProcessMessage(UINT, WPARAM, LPARAM) "
                                                "{ return 0; }\n")
                    .Clean());
    const std::string base = m_dir.file("ok");
    const std::string link = "\"" + KitBin() + "/dllwrap\" --output-lib=\"" + base + ".a\" --dllname=\"" + base +
                             ".nmb\" --driver-name=g++ --def=\"" + m_dir.file("nimbo.def") + "\" ";
    struct Case
    {
        const char* pszWhat;
        std::string strCmdLine;
        const char* pszWaiting;  // the process that waits on the FIFO
        int nSignal;
    } aCases[] = {
        {"the compiler waits", Compile("hang"), "cc1plus", SIGTERM},
        // dllwrap runs ld.lld itself where it is installed, else the driver's collect2.
        {"the linker waits", link + "-Wl,@" + m_dir.file("never.h") + " \"" + base + ".o\"",
         access("/usr/bin/ld.lld", X_OK) == 0 ? "ld.lld" : "collect2", SIGINT},
        {"dllwrap itself waits", link + "\"" + m_dir.file("never.h") + "\"", "dllwrap", SIGHUP},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszWhat);
        TOOL tool;
        ASSERT_TRUE(tool.Start(c.strCmdLine));
        ASSERT_TRUE(WaitForProcess(c.pszWaiting, m_dir.str(), 60000));
        for (int i = 0; i < 3000 && fs::is_empty(m_tmp.path()); ++i)
            Sleep(10);
        ASSERT_FALSE(fs::is_empty(m_tmp.path()));
        Sleep(200);  // into the read that never ends
        ASSERT_EQ(kill(pid_t(tool.pi.dwProcessId), c.nSignal), 0);
        EXPECT_TRUE(tool.Ended(30000));
        EXPECT_TRUE(NoProcessMentions(m_dir.str(), 10000));
        EXPECT_EQ(Listing(m_tmp.path()), std::vector<std::string>{});
        for (const std::string& name : Listing(m_dir.path()))
            EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
}

// A host that dies while the kit runs takes the run with it: no tool of it
// runs on, and its work directory goes.
TEST_F(KitRunTest, HostThatDiesTakesTheRunWithIt)
{
    TOOL host;
    ASSERT_TRUE(host.Start(ChildCommandLine("kit_host", {Compile("hang")})));
    ASSERT_TRUE(WaitForProcess("cc1plus", m_dir.str(), 60000));
    ASSERT_TRUE(TerminateProcess(host.pi.hProcess, 9));
    EXPECT_TRUE(NoProcessMentions(m_dir.str(), 10000));
    EXPECT_TRUE(TmpBecomesEmpty()) << Listing(m_tmp.path()).size();
}

// A run killed outright (as a host's time-out ends a tool and its process
// group) leaves its work directory, with what the run's programs wrote in
// it; the next run of the kit removes it.
TEST_F(KitRunTest, KilledRunIsSweptByTheNext)
{
    {
        TOOL tool;
        ASSERT_TRUE(tool.Start(Compile("hang")));
        ASSERT_TRUE(WaitForProcess("cc1plus", m_dir.str(), 60000));
        ASSERT_TRUE(TerminateProcess(tool.pi.hProcess, 1));
        EXPECT_TRUE(tool.Ended(30000));
        EXPECT_TRUE(NoProcessMentions(m_dir.str(), 10000));
    }
    const std::vector<std::string> left = Listing(m_tmp.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind("nimbo-kit-", 0), 0u) << left[0];
    // The compiler (-pipe) had written no file yet: one stands for what a
    // program of the run leaves there.
    WriteText((m_tmp.path() / left[0] / "cc-left.s").string(), "");

    // A work directory whose process runs is not the next run's to remove;
    // one whose process id now names a process started at another time is.
    std::ifstream in("/proc/self/stat");
    std::string stat;
    std::getline(in, stat);
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string start;
    for (int i = 3; i <= 22; ++i)
        fields >> start;
    const std::string live = "nimbo-kit-" + std::to_string(getpid()) + "-" + start + "-live00";
    fs::create_directory(m_tmp.path() / live);
    fs::create_directory(m_tmp.path() / ("nimbo-kit-" + std::to_string(getpid()) + "-1-stale0"));
    ASSERT_TRUE(BuildScript(m_dir.str(), "ok", "#include <windows.h>\nint ProcessMessage(UINT, WPARAM, LPARAM) "
                                                "{ return 0; }\n")
                    .Clean());
    EXPECT_EQ(Listing(m_tmp.path()), std::vector<std::string>{live});
}
