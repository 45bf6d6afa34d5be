// CompileDirect: the designed compile's command lines, files, key and hooks,
// each step over once its tool is, every hook on the calling thread; a tool
// chain that cannot be started fails at once; a cancel event ends a tool
// that hangs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "natives.h"
#include "scripts.h"

namespace {

using Names = std::vector<std::string>;

class ThreadRecorder : public CNimbo
{
public:
    void Note(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(what);
        m_threads.push_back(GetCurrentThreadId());
    }
    void OnCompilerStarted(LPCSTR lpszCmdLine) override
    {
        Note(std::string("start ") + lpszCmdLine);
        if (m_hStarted)
            SetEvent(m_hStarted);
    }
    void OnCompilerStdOutWrite(LPCSTR lpszOutput) override { Note(std::string("out ") + lpszOutput); }
    void OnCompilerStdErrWrite(LPCSTR lpszOutput) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_strErr += lpszOutput;
        m_threads.push_back(GetCurrentThreadId());
    }
    void OnCompilerDiagnostic(const NIMBO_DIAGNOSTIC* p) override
    {
        Note(std::string("diagnostic ") + p->lpszSeverity);
    }
    void OnCompilerTerminate(DWORD dwSucceeded) override { Note("end " + std::to_string(dwSucceeded)); }

    std::mutex m_mutex;
    Names m_events;
    std::vector<DWORD> m_threads;
    std::string m_strErr;
    HANDLE m_hStarted = nullptr;
};

std::string CompileLine(const std::string& base)
{
    return "\"" + KitDir() + "/g++\" -c -DBUILD_DLL -o \"" + base + ".o\" \"" + base + ".cpp\"";
}

std::string LinkLine(const ScriptDir& dir, const std::string& base)
{
    return "\"" + KitDir() + "/dllwrap\" --output-lib=\"" + base + ".a\" --dllname=\"" + base +
           ".nmb\" --driver-name=g++ --def=\"" + dir.str() + "/nimbo.def\" \"" + base + ".o\"";
}

bool AllOn(const std::vector<DWORD>& threads, DWORD dwThread)
{
    for (DWORD d : threads)
        if (d != dwThread)
            return false;
    return true;
}

TEST(CompileDirect, BuildsLikeCompileWithEveryHookOnTheCallingThread)
{
    ScriptDir dir;
    ThreadRecorder nimbo;
    dir.Write("probe.cpp", kProbeScript);
    ASSERT_TRUE(nimbo.CompileDirect("probe"));
    const std::string base = dir.str() + "/probe";
    EXPECT_EQ(nimbo.m_events,
              (Names{"start " + CompileLine(base), "end 1", "start " + LinkLine(dir, base), "end 1"}));
    EXPECT_TRUE(AllOn(nimbo.m_threads, GetCurrentThreadId()));
    EXPECT_EQ(dir.Files(), (Names{"nimbo.def", "nimbo.h", "probe.cpp", "probe.ini", "probe.lck", "probe.nmb"}));
    EXPECT_TRUE(nimbo.IsUpToDate("probe"));
    ASSERT_TRUE(nimbo.Load("probe"));
    EXPECT_EQ(nimbo.nmbSendMessage(PM_MINUS, 9, 2), 7);
}

// A failing step: its text and diagnostics, then its end; no link; the
// files of a failed compile.
TEST(CompileDirect, FailsLikeCompile)
{
    ScriptDir dir;
    ThreadRecorder nimbo;
    dir.Write("bad.cpp", kErrorScript);
    EXPECT_FALSE(nimbo.CompileDirect("bad"));
    const std::string base = dir.str() + "/bad";
    EXPECT_EQ(nimbo.m_events, (Names{"start " + CompileLine(base), "diagnostic error", "end 0"}));
    EXPECT_NE(nimbo.m_strErr.find("undeclared_name"), std::string::npos);
    EXPECT_TRUE(AllOn(nimbo.m_threads, GetCurrentThreadId()));
    EXPECT_EQ(dir.Files(), (Names{"bad.cpp", "bad.lck", "nimbo.def", "nimbo.h"}));
}

// No 60 s wait for a tool chain that is not there: the start-failure text,
// no start or end reported, false at once (a generous bound, well below the
// designed 60 s).
TEST(CompileDirect, MissingToolChainFailsAtOnce)
{
    ScriptDir dir;
    g_strMinGWDir = dir.str() + "/no/such/bin";
    ThreadRecorder nimbo;
    dir.Write("probe.cpp", kProbeScript);
    const DWORD dwStart = GetTickCount();
    EXPECT_FALSE(nimbo.CompileDirect("probe"));
    EXPECT_LT(GetTickCount() - dwStart, 30000u);
    const std::string line = "\"" + g_strMinGWDir + "/g++\" -c -DBUILD_DLL -o \"" + dir.str() +
                             "/probe.o\" \"" + dir.str() + "/probe.cpp\"";
    EXPECT_EQ(nimbo.m_events, (Names{"out Unable to start " + line + "\n"}));
    EXPECT_EQ(dir.Files(), (Names{"nimbo.def", "nimbo.h", "probe.cpp", "probe.lck"}));
}

// A compile that hangs (its source includes a FIFO that nobody writes) ends
// when the cancel event is set: the tool is ended, its end reported as still
// running, the compile fails and leaves no module.
TEST(CompileDirect, CancelEndsAHangingTool)
{
    ScriptDir dir;
    const std::string fifo = dir.file("hang.h");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    dir.Write("hang.cpp", "#include \"hang.h\"\n");
    ThreadRecorder nimbo;
    HANDLE hCancel = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    nimbo.m_hStarted = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread canceller([&] {
        if (WaitForSingleObject(nimbo.m_hStarted, 30000) == WAIT_OBJECT_0)
            SetEvent(hCancel);
    });
    EXPECT_FALSE(nimbo.CompileDirect("hang", hCancel));
    canceller.join();
    // Let whatever may still wait on the FIFO (the compiler proper) go.
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0)
        close(fd);
    const std::string base = dir.str() + "/hang";
    ASSERT_GE(nimbo.m_events.size(), 2u);
    EXPECT_EQ(nimbo.m_events.front(), "start " + CompileLine(base));
    EXPECT_EQ(nimbo.m_events.back(), "end 0");
    EXPECT_FALSE(dir.Exists("hang.nmb"));
    EXPECT_FALSE(dir.Exists("hang.ini"));
    CloseHandle(hCancel);
    CloseHandle(nimbo.m_hStarted);
}

}  // namespace
