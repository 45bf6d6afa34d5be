// The engine when the system fails it (through the layer's edge) and when
// its limits pass on the layer's moved clock: Compile's step limit of a
// minute, Stop's time-out, a step whose tool cannot be started for want of a
// pipe, a process or a descriptor. Each time false, the designed text for
// the host, nothing left open, and the next Compile works.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "natives.h"
#include "nimbo_edge_test.h"
#include "nimbo_shared.h"
#include "scripts.h"

namespace fs = std::filesystem;

namespace {

size_t CountEntries(const char* pszDir)
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(pszDir))
        ++n;
    return n;
}

// What the process holds of the system: descriptors, threads, handles of
// the layer. Threads end a moment after the waits that saw them end, so the
// count is given a few seconds to come back.
struct HOLDINGS
{
    size_t nFds, nThreads, nHandles;
    static HOLDINGS Now() { return {CountEntries("/proc/self/fd"), CountEntries("/proc/self/task"), EdgeOpenHandles()}; }
};

::testing::AssertionResult BackTo(const HOLDINGS& before)
{
    HOLDINGS now = HOLDINGS::Now();
    for (int i = 0; i < 5000 && now.nThreads > before.nThreads; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        now = HOLDINGS::Now();
    }
    if (now.nFds == before.nFds && now.nThreads <= before.nThreads && now.nHandles == before.nHandles)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "descriptors " << before.nFds << " -> " << now.nFds << ", threads "
                                         << before.nThreads << " -> " << now.nThreads << ", handles "
                                         << before.nHandles << " -> " << now.nHandles;
}

// Keeps the compile hooks' text.
class CHookText : public CNimbo
{
public:
    void OnCompilerStdOutWrite(LPCSTR lpszOutput) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_strOut += lpszOutput;
    }
    // The engine's own line, for a compile that could not take its turn.
    void OnCompilerStdErrWrite(LPCSTR lpszOutput) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (std::string(lpszOutput).rfind("Nimbo: ", 0) == 0)
            m_strOut += lpszOutput;
    }
    std::string Out()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_strOut;
    }

private:
    std::mutex m_mutex;
    std::string m_strOut;
};

// Once a step's tool could not be started (the start-failure text has
// come), the layer's clock runs a thousand times faster: that step waits out
// its minute in about 60 ms, while the steps that run take their real time.
class CFastOnceUnstarted
{
public:
    explicit CFastOnceUnstarted(CHookText& nimbo)
        : m_thread([this, &nimbo] {
              while (!m_bStop.load()) {
                  if (nimbo.Out().find("Unable to start") != std::string::npos)
                      EdgeMoveClock(1000);
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          })
    {
    }
    ~CFastOnceUnstarted()
    {
        m_bStop.store(true);
        m_thread.join();
    }

private:
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

}  // namespace

// Every call of one system function that a compile makes, failed in turn:
// the step whose tool could not be started fails the compile with the
// start-failure text, a lock that cannot be had with the engine's line (or,
// for a failure the compile can do without, it succeeds whole), the last
// good module and key file stay, nothing is left open, and the compile
// after it works.
struct CompileFailure
{
    const char* pszCall;
    int nErrno;
};

void PrintTo(const CompileFailure& f, std::ostream* pOut)
{
    *pOut << f.pszCall;
}

class CompileWithoutTheSystem : public ::testing::TestWithParam<CompileFailure>
{
};

TEST_P(CompileWithoutTheSystem, FailsCleanlyAndTheNextCompileWorks)
{
    const CompileFailure& f = GetParam();
    ScriptDir dir;
    {
        CHookText warm;  // the first compile's one-time set-ups are done
        ASSERT_TRUE(BuildScript(warm, dir, "probe", kProbeScript));
    }
    const HOLDINGS before = HOLDINGS::Now();
    unsigned nFailed = 0;
    for (unsigned nNth = 1; nNth < 30; ++nNth) {
        SCOPED_TRACE("call " + std::to_string(nNth) + " of " + f.pszCall);
        CHookText nimbo;
        bool bCompiled, bHit;
        const std::string module = dir.Read("probe.nmb"), key = dir.Read("probe.ini");
        {
            CEdgeFailure failure(f.pszCall, nNth, f.nErrno);
            CFastOnceUnstarted clock(nimbo);
            bCompiled = nimbo.Compile("probe");
            bHit = failure.Hit();
        }
        if (!bHit) {
            EXPECT_TRUE(bCompiled);
            break;
        }
        if (bCompiled) {
            // A failure the compile can do without: all the same a whole
            // success.
            EXPECT_TRUE(nimbo.IsUpToDate("probe"));
        } else {
            ++nFailed;
            // A tool that could not be started, or the lock that keeps
            // compiles of one script apart that could not be had (said).
            const std::string out = nimbo.Out();
            EXPECT_TRUE(out.rfind("Unable to start \"", 0) == 0 ||
                        out.rfind("Nimbo: cannot take the turn to compile", 0) == 0)
                << out;
            // The last good module and its key file stay as they were.
            EXPECT_EQ(dir.Read("probe.nmb"), module);
            EXPECT_EQ(dir.Read("probe.ini"), key);
        }
        EXPECT_TRUE(BackTo(before));
        EXPECT_TRUE(nimbo.Compile("probe")) << nimbo.Out();
    }
    EXPECT_GE(nFailed, 1u);
    EXPECT_TRUE(BackTo(before));
}

INSTANTIATE_TEST_SUITE_P(Edge, CompileWithoutTheSystem,
                         ::testing::Values(CompileFailure{"pipe2", EMFILE}, CompileFailure{"posix_spawn", EAGAIN},
                                           CompileFailure{"pidfd_open", EMFILE}, CompileFailure{"eventfd", EMFILE},
                                           CompileFailure{"pthread_create", EAGAIN}),
                         [](const ::testing::TestParamInfo<CompileFailure>& info) {
                             return std::string(info.param.pszCall);
                         });

// Run whose worker cannot be made: false with the reason as the last error,
// the running flag clear again, no worker, nothing left open; the next Run
// works. (It takes the program's running flag: the tests named Running*
// take turns with it.)
TEST(RunningWithoutTheSystem, RunFailsAndTheFlagIsClearAgain)
{
    struct
    {
        const char* pszCall;
        int nErrno;
        DWORD dwError;
    } aCases[] = {{"pthread_create", EAGAIN, ERROR_NOT_ENOUGH_MEMORY}, {"eventfd", EMFILE, ERROR_TOO_MANY_OPEN_FILES}};
    CSharedFlag flag("ScriptRunning");
    ASSERT_FALSE(flag.IsSet()) << "a script of another test still runs";
    CNimbo nimbo;  // no module: a worker ends at once with -1
    ASSERT_TRUE(nimbo.Run(0, 0, THREAD_PRIORITY_NORMAL));
    ASSERT_EQ(WaitForWorker(nimbo, 10000), static_cast<DWORD>(-1));
    ASSERT_TRUE(nimbo.Stop(5000, false));
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.pszCall);
        // The last worker's thread ends a moment after Stop saw it end, and
        // what it held goes with it: counted before that, it would be
        // missed afterwards. So the count is taken once it has stayed the
        // same for 200 ms (a sanitizer's own thread, made with the first
        // worker, stays for good).
        HOLDINGS before = HOLDINGS::Now();
        for (int nSame = 0, i = 0; nSame < 200 && i < 10000; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const HOLDINGS now = HOLDINGS::Now();
            nSame = now.nThreads == before.nThreads && now.nFds == before.nFds ? nSame + 1 : 0;
            before = now;
        }
        {
            CEdgeFailure failure(c.pszCall, 1, c.nErrno);
            EXPECT_FALSE(nimbo.Run(0, 0, THREAD_PRIORITY_NORMAL));
            EXPECT_EQ(GetLastError(), c.dwError);
            EXPECT_TRUE(failure.Hit());
        }
        EXPECT_EQ(nimbo.m_hThread, nullptr);
        EXPECT_FALSE(flag.IsSet());
        EXPECT_TRUE(BackTo(before));
        ASSERT_TRUE(nimbo.Run(0, 0, THREAD_PRIORITY_NORMAL));
        EXPECT_EQ(WaitForWorker(nimbo, 10000), static_cast<DWORD>(-1));
        EXPECT_TRUE(nimbo.Stop(5000, false));
    }
}

namespace {

// open(), except that the file a key is written into aside cannot be made:
// the disk is full.
int OpenWithoutRoomForTheKey(const char* pszPath, int nFlags, mode_t mode)
{
    const std::string path = pszPath;
    if ((nFlags & O_CREAT) && path.find(".ini.") != std::string::npos && path.size() > 4 &&
        path.compare(path.size() - 4, 4, ".tmp") == 0) {
        errno = ENOSPC;
        return -1;
    }
    return reinterpret_cast<int (*)(const char*, int, mode_t)>(EdgeDefaultCall("open"))(pszPath, nFlags, mode);
}

}  // namespace

// A key that cannot be stored: the compile's module is there and loads, but
// is not up to date (no key file, nothing written aside left), so the next
// IsUpToDate asks for a compile, which stores it.
TEST(CompileWithoutTheSystem, KeyThatCannotBeStoredLeavesTheModuleNotUpToDate)
{
    ScriptDir dir;
    CNimbo nimbo;
    ASSERT_TRUE(EdgeSetCall("open", reinterpret_cast<void (*)()>(&OpenWithoutRoomForTheKey)));
    const bool bCompiled = BuildScript(nimbo, dir, "probe", kProbeScript);
    EdgeReset();
    EXPECT_TRUE(bCompiled);
    EXPECT_EQ(dir.Files(), (std::vector<std::string>{"nimbo.def", "nimbo.h", "probe.cpp", "probe.lck", "probe.nmb"}));
    EXPECT_FALSE(nimbo.IsUpToDate("probe"));
    EXPECT_TRUE(nimbo.Load("probe"));
    nimbo.Unload();
    EXPECT_TRUE(nimbo.Compile("probe"));
    EXPECT_TRUE(nimbo.IsUpToDate("probe"));
}
