// nmbSendMessage and what a conforming module does with each message.
#include <gtest/gtest.h>

#include "natives.h"
#include "scripts.h"

namespace {

TEST(Message, NothingLoadedGivesMinusOne)
{
    ScriptDir dir;
    CNimbo nimbo;
    EXPECT_EQ(nimbo.nmbSendMessage(NM_RUN, 0), -1);
    EXPECT_FALSE(nimbo.Load("missing"));  // no module file
    EXPECT_EQ(nimbo.nmbSendMessage(PM_RUNS, 0), -1);
    EXPECT_EQ(nimbo.m_hModule, nullptr);
    EXPECT_EQ(nimbo.m_pfnProcessMessage, nullptr);
}

// One probe module, loaded with its natives, answers the built-in and the
// host-defined messages.
TEST(Message, BuiltInsAndTheMessageMap)
{
    ScriptDir dir;
    CNimbo nimbo;
    ASSERT_TRUE(BuildScript(nimbo, dir, "probe", kProbeScript));
    ASSERT_TRUE(nimbo.Load("probe"));

    // NM_RUN on the calling thread, with the natives.
    EXPECT_EQ(nimbo.nmbSendMessage(NM_RUN, 20, 2), 42);
    EXPECT_EQ(TakeNotes(), std::vector<std::string>{"run"});
    // A host message passes unchanged, through ON_MESSAGE.
    EXPECT_EQ(nimbo.nmbSendMessage(PM_MINUS, 50, 8), 42);
    // An NM_ABORT to an idle module is forgotten by the next NM_RUN.
    nimbo.nmbSendMessage(NM_ABORT, 0);
    EXPECT_EQ(nimbo.nmbSendMessage(PM_ABORTED, 0), 1);
    EXPECT_EQ(nimbo.nmbSendMessage(NM_RUN, RUN_REPORT_ABORTED), 0);
    EXPECT_EQ(nimbo.nmbSendMessage(PM_ABORTED, 0), 0);
    // Unmapped, and the reserved number.
    EXPECT_EQ(nimbo.nmbSendMessage(555, 1, 2), 0);
    EXPECT_EQ(nimbo.nmbSendMessage(FAKE_NUMBER, 1, 2), 0);

    // Natives withdrawn: NM_REGISTER_NATIVES with 0 answers -1, and NM_RUN
    // is refused from then on without reaching the handler.
    EXPECT_EQ(TakeNotes(), std::vector<std::string>{"abort"});
    const int nRuns = nimbo.nmbSendMessage(PM_RUNS, 0);
    EXPECT_EQ(nimbo.nmbSendMessage(NM_REGISTER_NATIVES, 0), -1);
    EXPECT_EQ(nimbo.nmbSendMessage(NM_RUN, 20, 2), -1);
    EXPECT_EQ(nimbo.nmbSendMessage(PM_RUNS, 0), nRuns);
    EXPECT_TRUE(TakeNotes().empty());
}

// A module that never got its natives refuses NM_RUN, and the handler does
// not run.
TEST(Message, RunBeforeTheNativesIsRefused)
{
    ScriptDir dir;
    CNimbo nimbo;
    ASSERT_TRUE(BuildScript(nimbo, dir, "probe", kProbeScript));
    g_bSendNatives = false;
    ASSERT_TRUE(nimbo.Load("probe"));
    EXPECT_EQ(nimbo.nmbSendMessage(NM_RUN, 20, 2), -1);
    EXPECT_EQ(nimbo.nmbSendMessage(PM_RUNS, 0), 0);
    EXPECT_TRUE(TakeNotes().empty());
}

}  // namespace
