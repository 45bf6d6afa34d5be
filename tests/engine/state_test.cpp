// A script's state across a reload: SaveState and RestoreState carry the
// bytes a module writes on NM_SAVE_STATE to the next version's
// NM_RESTORE_STATE, through the kit's <nimbo_state.h>; the engine's own
// messages cannot be sent by the host.
#include <gtest/gtest.h>

#include "natives.h"
#include "scripts.h"

namespace {

// A counter kept in a struct handed over with ON_STATE; message 100 adds
// wParam and returns the count; 101 to 104 give NM_SAVE_STATE,
// NM_RESTORE_STATE, the size of NIMBO_STATE_WRITER and the offset of its
// pfnWrite as the script sees them.
std::string CounterScript(const char* pszStateType)
{
    return std::string("#include \"nimbo.h\"\n#include <nimbo_state.h>\nDECLARE_NATIVE_FUNCTIONS\n") +
           "static struct { " + pszStateType + " nCount; } g_state = {0};\n"
           "BEGIN_MESSAGE_MAP\n"
           "ON_MESSAGE_INLINE(100)\n    g_state.nCount += wParam;\n    return (int)g_state.nCount;\n"
           "ON_MESSAGE_INLINE(101)\n    return (int)NM_SAVE_STATE;\n"
           "ON_MESSAGE_INLINE(102)\n    return (int)NM_RESTORE_STATE;\n"
           "ON_MESSAGE_INLINE(103)\n    return (int)sizeof(NIMBO_STATE_WRITER);\n"
           "ON_MESSAGE_INLINE(104)\n    return (int)__builtin_offsetof(NIMBO_STATE_WRITER, pfnWrite);\n"
           "ON_STATE(g_state)\n"
           "END_MESSAGE_MAP\n";
}

TEST(State, CounterGoesOnInTheNextVersion)
{
    ScriptDir dir;
    CNimbo nimbo;
    ASSERT_TRUE(BuildScript(nimbo, dir, "counter", CounterScript("int")));
    ASSERT_TRUE(nimbo.Load("counter"));
    // The script's definitions are the host's.
    EXPECT_EQ(UINT(nimbo.nmbSendMessage(101, 0)), NM_SAVE_STATE);
    EXPECT_EQ(UINT(nimbo.nmbSendMessage(102, 0)), NM_RESTORE_STATE);
    EXPECT_EQ(size_t(nimbo.nmbSendMessage(103, 0)), sizeof(NIMBO_STATE_WRITER));
    EXPECT_EQ(size_t(nimbo.nmbSendMessage(104, 0)), offsetof(NIMBO_STATE_WRITER, pfnWrite));
    EXPECT_EQ(nimbo.nmbSendMessage(100, 5), 5);
    std::vector<BYTE> state;
    ASSERT_TRUE(nimbo.SaveState(state));
    EXPECT_EQ(state.size(), sizeof(int));
    nimbo.Unload();

    // The next version: the same layout takes the count and goes on.
    ASSERT_TRUE(BuildScript(nimbo, dir, "counter", CounterScript("int") + "// version 2\n"));
    ASSERT_TRUE(nimbo.Load("counter"));
    ASSERT_TRUE(nimbo.RestoreState(state));
    EXPECT_EQ(nimbo.nmbSendMessage(100, 1), 6);
    nimbo.Unload();

    // A version whose state has another size starts afresh.
    ASSERT_TRUE(BuildScript(nimbo, dir, "counter", CounterScript("long long")));
    ASSERT_TRUE(nimbo.Load("counter"));
    ASSERT_TRUE(nimbo.RestoreState(state));
    EXPECT_EQ(nimbo.nmbSendMessage(100, 1), 1);
}

// A module without state entries writes nothing and ignores what it gets;
// without a module both calls fail; a write past the limit is refused and
// leaves what was written.
TEST(State, WithoutStateWithoutModuleAndPastTheLimit)
{
    ScriptDir dir;
    CNimbo nimbo;
    std::vector<BYTE> state = {1, 2, 3};
    EXPECT_FALSE(nimbo.SaveState(state));
    EXPECT_TRUE(state.empty());
    EXPECT_FALSE(nimbo.RestoreState({1}));

    ASSERT_TRUE(BuildScript(nimbo, dir, "plain", VersionScript(4)));
    ASSERT_TRUE(nimbo.Load("plain"));
    EXPECT_TRUE(nimbo.SaveState(state));
    EXPECT_TRUE(state.empty());
    EXPECT_TRUE(nimbo.RestoreState({1, 2}));
    EXPECT_EQ(nimbo.nmbSendMessage(100, 0), 4);

    ASSERT_TRUE(BuildScript(nimbo, dir, "huge",
                            "#include \"nimbo.h\"\n#include <nimbo_state.h>\nDECLARE_NATIVE_FUNCTIONS\n"
                            "static char g_sz[4] = \"abc\";\nstatic int g_nRefused = -1;\n"
                            "BEGIN_MESSAGE_MAP\nON_MESSAGE_INLINE(NM_SAVE_STATE)\n"
                            "    NimboSaveState(wParam, g_sz, 3);\n"
                            "    g_nRefused = !NimboSaveState(wParam, g_sz, 0xFFFFFFF0u);\n"
                            "ON_MESSAGE_INLINE(100)\n    return g_nRefused;\nEND_MESSAGE_MAP\n"));
    ASSERT_TRUE(nimbo.Load("huge"));
    EXPECT_TRUE(nimbo.SaveState(state));
    EXPECT_EQ(state, (std::vector<BYTE>{'a', 'b', 'c'}));
    EXPECT_EQ(nimbo.nmbSendMessage(100, 0), 1);
}

// The engine's range is the engine's: the host's nmbSendMessage refuses it
// without asking the module; FAKE_NUMBER and the host's own values pass.
TEST(State, EngineMessagesAreRefusedToTheHost)
{
    ScriptDir dir;
    CNimbo nimbo;
    ASSERT_TRUE(BuildScript(nimbo, dir, "counter", CounterScript("int")));
    ASSERT_TRUE(nimbo.Load("counter"));
    for (UINT nMsg : {NM_ENGINE_FIRST, NM_SAVE_STATE, NM_RESTORE_STATE, NM_ENGINE_LAST})
        EXPECT_EQ(nimbo.nmbSendMessage(nMsg, 0, 0), -1) << nMsg;
    EXPECT_EQ(nimbo.nmbSendMessage(FAKE_NUMBER, 0, 0), 0);
    EXPECT_EQ(nimbo.nmbSendMessage(100, 2), 2);
}

}  // namespace
