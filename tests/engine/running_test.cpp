// Run, Stop, Unload and the destructor around the running flag that all
// copies of a host program share: one script at a time among them all, and
// an object only ever ends or clears its own run.
//
// Every test here takes the flag, so ctest runs them under one resource lock
// (CMakeLists.txt): they are processes of the same executable.
#include <gtest/gtest.h>

#include <nimbo_shared.h>

#include <optional>

#include "natives.h"
#include "scripts.h"

namespace {

using Notes = std::vector<std::string>;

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
    {
        CNimbo other;
        EXPECT_FALSE(other.Run(0, 0, THREAD_PRIORITY_NORMAL));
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
    EXPECT_EQ(TakeNotes(), Notes{"abort"});
}

// Nothing runs: true at once, and the module hears nothing.
TEST_F(Running, StopWhenNothingRuns)
{
    EXPECT_TRUE(m_nimbo.Stop(5000, true));
    EXPECT_EQ(Ask(PM_ABORTS), 0);
}

// A script that never looks at ABORTED: without force Stop gives up after
// the time-out and the script goes on; with force its worker is ended and
// the flag cleared; the object runs again afterwards.
TEST_F(Running, StubbornScript)
{
    ASSERT_TRUE(m_nimbo.Run(RUN_STUBBORN, 0, THREAD_PRIORITY_NORMAL));
    ASSERT_TRUE(WaitUntilInHandler(m_nimbo));
    const DWORD dwStart = GetTickCount();
    EXPECT_FALSE(m_nimbo.Stop(5000, false));
    EXPECT_GE(GetTickCount() - dwStart, 5000u);
    EXPECT_TRUE(ScriptRunning());
    EXPECT_EQ(Ask(PM_ABORTS), 1);
    EXPECT_EQ(Ask(PM_ABORTED), 1);
    EXPECT_EQ(TakeNotes(), Notes{"abort"});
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
    EXPECT_EQ(TakeNotes(), (Notes{"abort", "detach", "destructor"}));
}

INSTANTIATE_TEST_SUITE_P(
    Running, RunningTeardown,
    ::testing::Values(Teardown{"UnloadAbortAware", RUN_UNTIL_ABORTED, false},
                      Teardown{"UnloadStubborn", RUN_STUBBORN, false},
                      Teardown{"DestroyAbortAware", RUN_UNTIL_ABORTED, true},
                      Teardown{"DestroyStubborn", RUN_STUBBORN, true}),
    [](const ::testing::TestParamInfo<Teardown>& info) { return std::string(info.param.pszName); });

}  // namespace

// Another copy of the program: its Run must fail while the parent's script
// runs. Exit code 0 when it did.
NIMBO_CHILD(try_run)
{
    CNimbo nimbo;
    if (nimbo.Run(0, 0, THREAD_PRIORITY_NORMAL)) {
        WaitForWorker(nimbo, 10000);
        return 1;
    }
    return nimbo.Stop(100, true) ? 2 : 0;
}
