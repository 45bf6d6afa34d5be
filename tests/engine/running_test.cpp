// Run, Stop, Unload and the destructor around the running flag that all
// copies of a host program share: one script at a time among them all, and
// an object only ever ends or clears its own run.
//
// Every test here takes the flag, so ctest runs them under one resource lock
// (CMakeLists.txt): they are processes of the same executable.
#include <gtest/gtest.h>

#include <nimbo_shared.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

#include "natives.h"
#include "nimbo_edge_test.h"
#include "scripts.h"

namespace {

using Notes = std::vector<std::string>;

// Stop sends NM_ABORT at each of its polls: the notes with each run of
// "abort" as one.
Notes Collapsed(const Notes& notes)
{
    Notes out;
    for (const std::string& s : notes)
        if (s != "abort" || out.empty() || out.back() != "abort")
            out.push_back(s);
    return out;
}

// The flag as every copy of this executable sees it.
bool ScriptRunning()
{
    static CSharedFlag flag("ScriptRunning");
    return flag.IsSet();
}

// Waits up to dwTimeout ms for the flag to clear.
bool WaitForFlagClear(DWORD dwTimeout)
{
    const DWORD dwStart = GetTickCount();
    while (ScriptRunning()) {
        if (GetTickCount() - dwStart > dwTimeout)
            return false;
        Sleep(5);
    }
    return true;
}

// An NM_ABORT that comes before the worker has entered NM_RUN is forgotten
// by it, as an abort to an idle module is: a test that stops a run first
// waits for the script to be in its handler.
bool WaitUntilInHandler(CNimbo& nimbo)
{
    const DWORD dwStart = GetTickCount();
    while (nimbo.nmbSendMessage(PM_RUNS, 0) < 1) {
        if (GetTickCount() - dwStart > 10000)
            return false;
        Sleep(1);
    }
    return true;
}

class Running : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(ScriptRunning()) << "a script of another test still runs";
        ASSERT_TRUE(BuildScript(m_nimbo, m_dir, "probe", kProbeScript));
        ASSERT_TRUE(m_nimbo.Load("probe"));
        TakeNotes();
    }
    void TearDown() override
    {
        m_nimbo.Stop(5000, true);
        EXPECT_FALSE(ScriptRunning());
    }
    int Ask(UINT nMsg) { return m_nimbo.nmbSendMessage(nMsg, 0); }

    ScriptDir m_dir;
    CNimbo m_nimbo;
};

// Without a module the worker ends at once with -1; the flag is clear
// again, and every later Run works too (each closes the last worker's
// handle).
TEST(RunningWithoutModule, EndsAtOnce)
{
    ASSERT_FALSE(ScriptRunning());
    ScriptDir dir;
    CNimbo nimbo;
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(nimbo.Run(0, 0, THREAD_PRIORITY_NORMAL)) << i;
        ASSERT_EQ(WaitForWorker(nimbo, 10000), static_cast<DWORD>(-1));
        ASSERT_TRUE(WaitForFlagClear(10000));
    }
    EXPECT_TRUE(nimbo.Stop(5000, true));
    EXPECT_EQ(nimbo.m_hThread, nullptr);  // the ended worker's handle is closed
}

TEST_F(Running, WorkerGetsTheArgumentsAndTheNatives)
{
    ASSERT_TRUE(m_nimbo.Run(20, 2, THREAD_PRIORITY_BELOW_NORMAL));
    EXPECT_EQ(WaitForWorker(m_nimbo, 10000), 42u);
    EXPECT_TRUE(WaitForFlagClear(10000));
    EXPECT_EQ(TakeNotes(), Notes{"run"});
}

// A second Run fails while a script runs: in the same object, in another
// object, and in another process of the same program. None of them can
// stop or end the run that is not theirs.
TEST_F(Running, OneScriptAtATime)
{
    ASSERT_TRUE(m_nimbo.Run(RUN_UNTIL_ABORTED, 0, THREAD_PRIORITY_NORMAL));
    ASSERT_TRUE(WaitUntilInHandler(m_nimbo));
    EXPECT_FALSE(m_nimbo.Run(0, 0, THREAD_PRIORITY_NORMAL));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUSY));
    {
        CNimbo other;
        EXPECT_FALSE(other.Run(0, 0, THREAD_PRIORITY_NORMAL));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUSY));
        EXPECT_FALSE(other.Stop(100, true));  // not its run: waits, never ends it
        other.Unload();
    }
    EXPECT_EQ(RunChild(ChildCommandLine("try_run"), 30000), 0u);
    EXPECT_EQ(WaitForWorker(m_nimbo, 0), static_cast<DWORD>(STILL_ACTIVE));
    EXPECT_TRUE(ScriptRunning());
    EXPECT_EQ(Ask(PM_ABORTED), 0);

    EXPECT_TRUE(m_nimbo.Stop(5000, false));
    EXPECT_FALSE(ScriptRunning());
    EXPECT_EQ(m_nimbo.m_hThread, nullptr);
    EXPECT_EQ(Collapsed(TakeNotes()), Notes{"abort"});
}

// Nothing runs: true at once, and the module hears nothing.
TEST_F(Running, StopWhenNothingRuns)
{
    EXPECT_TRUE(m_nimbo.Stop(5000, true));
    EXPECT_EQ(Ask(PM_ABORTS), 0);
}

// A script that never looks at ABORTED: without force Stop gives up after
// the time-out (passed on the layer's moved clock) and the script goes on;
// with force its worker is ended and the flag cleared; the object runs
// again afterwards.
TEST_F(Running, StubbornScript)
{
    ASSERT_TRUE(m_nimbo.Run(RUN_STUBBORN, 0, THREAD_PRIORITY_NORMAL));
    ASSERT_TRUE(WaitUntilInHandler(m_nimbo));
    const DWORD dwStart = GetTickCount();
    {
        CEdgeFastClock clock;  // the 5000 ms pass on the layer's clock
        EXPECT_FALSE(m_nimbo.Stop(5000, false));
    }
    EXPECT_GE(GetTickCount() - dwStart, 5000u);
    EXPECT_TRUE(ScriptRunning());
    EXPECT_GT(Ask(PM_ABORTS), 1);  // once more at each poll
    EXPECT_EQ(Ask(PM_ABORTED), 1);
    EXPECT_EQ(Collapsed(TakeNotes()), Notes{"abort"});
    const int nTicks = Ask(PM_TICKS);
    Sleep(100);
    EXPECT_GT(Ask(PM_TICKS), nTicks);  // goes on

    EXPECT_TRUE(m_nimbo.Stop(5000, true));
    EXPECT_FALSE(ScriptRunning());
    EXPECT_EQ(m_nimbo.m_hThread, nullptr);
    const int nEnded = Ask(PM_TICKS);
    Sleep(100);
    EXPECT_EQ(Ask(PM_TICKS), nEnded);  // ended

    ASSERT_TRUE(m_nimbo.Run(20, 2, THREAD_PRIORITY_NORMAL));
    EXPECT_EQ(WaitForWorker(m_nimbo, 10000), 42u);
}

// Unload while a script runs stops it first (5000 ms, then by force), and
// only then releases the module; so does the destructor.
struct Teardown
{
    const char* pszName;
    WPARAM wRun;
    bool bDestroy;
};

class RunningTeardown : public Running, public ::testing::WithParamInterface<Teardown>
{
};

TEST_P(RunningTeardown, StopsThenReleases)
{
    CNimbo* pNimbo = &m_nimbo;
    std::optional<CNimbo> owned;
    if (GetParam().bDestroy) {
        m_nimbo.Unload();  // the module's only user is to be the destroyed object
        owned.emplace();
        pNimbo = &*owned;
        ASSERT_TRUE(pNimbo->Load("probe"));
    }
    TakeNotes();
    ASSERT_TRUE(pNimbo->Run(GetParam().wRun, 0, THREAD_PRIORITY_NORMAL));
    ASSERT_TRUE(WaitUntilInHandler(*pNimbo));
    if (GetParam().bDestroy)
        owned.reset();
    else
        pNimbo->Unload();
    EXPECT_FALSE(ScriptRunning());
    EXPECT_FALSE(IsMapped(m_dir.file("probe.nmb")));
    EXPECT_EQ(Collapsed(TakeNotes()), (Notes{"abort", "detach", "destructor"}));
}

INSTANTIATE_TEST_SUITE_P(
    Running, RunningTeardown,
    ::testing::Values(Teardown{"UnloadAbortAware", RUN_UNTIL_ABORTED, false},
                      Teardown{"UnloadStubborn", RUN_STUBBORN, false},
                      Teardown{"DestroyAbortAware", RUN_UNTIL_ABORTED, true},
                      Teardown{"DestroyStubborn", RUN_STUBBORN, true}),
    [](const ::testing::TestParamInfo<Teardown>& info) { return std::string(info.param.pszName); });

// Stop right after Run: the worker's NM_RUN handler clears ABORTED as it
// starts, so an NM_ABORT that came before it would be lost; Stop repeats it
// at each poll, and a script that obeys it ends within a poll. The bound
// only tells that apart from Stop's time-out (5000 ms and more).
TEST_F(Running, EarlyStopIsNotLost)
{
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(m_nimbo.Run(RUN_UNTIL_ABORTED, 0, THREAD_PRIORITY_NORMAL)) << i;
        const DWORD dwStart = GetTickCount();
        ASSERT_TRUE(m_nimbo.Stop(5000, false)) << i;
        EXPECT_LT(GetTickCount() - dwStart, 2500u) << i;
        EXPECT_FALSE(ScriptRunning());
    }
    EXPECT_EQ(Ask(PM_RUNS), 50);
}

// The same, 10 000 rounds with 0 to 1 ms between Run and Stop: ten copies of
// this program (each its own running flag) run 1000 rounds each at once.
TEST(EarlyStop, TenThousandRounds)
{
    ScriptDir dir;
    {
        CNimbo nimbo;
        ASSERT_TRUE(BuildScript(nimbo, dir, "probe", kProbeScript));
    }
    std::vector<std::unique_ptr<TempDir>> copies;
    std::vector<PROCESS_INFORMATION> children;
    for (int nCopy = 0; nCopy < 10; ++nCopy) {
        copies.push_back(std::make_unique<TempDir>());
        const std::string exe = LinkSelf(*copies.back());
        std::string cmd = QuoteArgument(exe) + " --nimbo-child early_stops " + QuoteArgument(dir.str()) +
                          " " + QuoteArgument(KitDir()) + " 1000";
        children.push_back(StartChild(cmd));
        ASSERT_NE(children.back().hProcess, nullptr);
    }
    for (size_t n = 0; n < children.size(); ++n)
        EXPECT_EQ(WaitForChild(children[n], 240000), 0u) << "copy " << n;
}

}  // namespace

// argv: script dir, kit dir, rounds. Each round: Run, 0 to 1 ms, then
// Stop(5000, false), which must find the run ended well before its time-out.
// 0 when every round did; otherwise 1 + the round that did not.
NIMBO_CHILD(early_stops)
{
    g_strScriptDir = argv[1];
    g_strMinGWDir = argv[2];
    const int nRounds = std::atoi(argv[3]);
    CNimbo nimbo;
    if (!nimbo.Load("probe"))
        return 125;
    for (int i = 0; i < nRounds; ++i) {
        if (!nimbo.Run(RUN_UNTIL_ABORTED, 0, THREAD_PRIORITY_NORMAL))
            return 1 + i;
        // 0, 0.1, ... 1 ms between the two.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100 * (i % 11));
        while (std::chrono::steady_clock::now() < until) {
        }
        const DWORD dwStart = GetTickCount();
        if (!nimbo.Stop(5000, false) || GetTickCount() - dwStart >= 2500)
            return 1 + i;
    }
    return 0;
}

// Another copy of the program: its Run must fail while the parent's script
// runs. Exit code 0 when it did.
NIMBO_CHILD(try_run)
{
    CNimbo nimbo;
    if (nimbo.Run(0, 0, THREAD_PRIORITY_NORMAL)) {
        WaitForWorker(nimbo, 10000);
        return 1;
    }
    if (GetLastError() != ERROR_BUSY)
        return 3;
    return nimbo.Stop(100, true) ? 2 : 0;
}
