// The engine when the system fails it (through the layer's edge) and when
// its limits pass on the layer's moved clock: Compile's step limit of a
// minute, Stop's time-out, a step whose tool cannot be started for want of a
// pipe, a process or a descriptor. Each time false, the designed text for
// the host, nothing left open, and the next Compile works.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "natives.h"
#include "nimbo_edge_test.h"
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
    std::string Out()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_strOut;
    }

private:
    std::mutex m_mutex;
    std::string m_strOut;
};

// From the moment the failure has happened on, the layer's clock runs a
// thousand times faster: a step that lost its tool waits out its minute in
// about 60 ms, while steps before it took their real time.
class CFastOnceHit
{
public:
    explicit CFastOnceHit(const CEdgeFailure& failure)
        : m_thread([this, &failure] {
              while (!m_bStop.load()) {
                  if (failure.Hit())
                      EdgeMoveClock(1000);
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          })
    {
    }
    ~CFastOnceHit()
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
// start-failure text, nothing is left open, and the compile after it works.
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
        {
            CEdgeFailure failure(f.pszCall, nNth, f.nErrno);
            CFastOnceHit clock(failure);
            bCompiled = nimbo.Compile("probe");
            bHit = failure.Hit();
        }
        if (!bHit) {
            EXPECT_TRUE(bCompiled);
            break;
        }
        ++nFailed;
        EXPECT_FALSE(bCompiled);
        EXPECT_EQ(nimbo.Out().rfind("Unable to start \"", 0), 0u) << nimbo.Out();
        EXPECT_FALSE(dir.Exists("probe.nmb"));
        EXPECT_TRUE(BackTo(before));
        EXPECT_TRUE(nimbo.Compile("probe")) << nimbo.Out();
    }
    EXPECT_GE(nFailed, 1u);
    EXPECT_TRUE(BackTo(before));
}

INSTANTIATE_TEST_SUITE_P(Edge, CompileWithoutTheSystem,
                         ::testing::Values(CompileFailure{"pipe2", EMFILE}, CompileFailure{"posix_spawn", EAGAIN},
                                           CompileFailure{"pidfd_open", EMFILE}),
                         [](const ::testing::TestParamInfo<CompileFailure>& info) {
                             return std::string(info.param.pszCall);
                         });
