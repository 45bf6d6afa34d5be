// A script's state across a reload: SaveState and RestoreState carry the
// bytes a module writes on NM_SAVE_STATE to the next version's
// NM_RESTORE_STATE, through the kit's <nimbo_state.h>; the engine's own
// messages cannot be sent by the host.
#include <gtest/gtest.h>

#include <mutex>

#include "StateCheck.h"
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
    EXPECT_GT(state.size(), sizeof(int));  // the count with its name and layout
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


// ON_STATE hands each variable over by its name, and the next version takes
// one only when its layout (type, size, alignment, the fields in order) is
// the same; the report says what became of each. Message 100 returns the
// probe, evaluated in the new version.
std::string StateScript(const std::string& decls, const std::string& names, const std::string& probe)
{
    return "#include \"nimbo.h\"\n#include <nimbo_state.h>\nDECLARE_NATIVE_FUNCTIONS\n" + decls +
           "\nBEGIN_MESSAGE_MAP\nON_MESSAGE_INLINE(100)\n    return (int)(" + probe + ");\n"
           "ON_STATE(" + names + ")\nEND_MESSAGE_MAP\n";
}

TEST(State, EachVariableIsTakenByNameWhenItsLayoutIsTheSame)
{
    struct
    {
        const char *pszOld, *pszOldNames, *pszNew, *pszNewNames, *pszProbe;
        int nProbe;
        const char* pszReport;
    } cases[] = {
        {"static int count = 7, speed = 9;", "count, speed", "static int count = 1; static float speed = 2;",
         "count, speed", "count * 100 + speed", 702, "count kept; speed refused: int became float"},
        {"static int a = 1, b = 2; static double c = 3;", "a, b, c", "static int a, b; static double c;",
         "a, b, c", "a * 100 + b * 10 + c", 123, "a kept; b kept; c kept"},
        {"static struct { int n; } g_state = {1020};", "g_state", "static struct { float n; } g_state = {5};",
         "g_state", "g_state.n", 5, "g_state refused: field 1: int became float"},
        {"static struct { int n; } g_state = {7};", "g_state", "static struct { int n, m; } g_state = {1, 2};",
         "g_state", "g_state.n * 10 + g_state.m", 12, "g_state refused: a field 2 was added"},
        {"static struct { int n, m; } g_state = {7, 8};", "g_state", "static struct { int n; } g_state = {1};",
         "g_state", "g_state.n", 1, "g_state refused: field 2 was removed"},
        {"struct S { int a; float b; };\nstatic S s = {7, 8};", "s", "struct S { float b; int a; };\nstatic S s = {2, 1};",
         "s", "s.a * 10 + s.b", 12, "s refused: field 1: int became float"},
        {"static struct { int n; struct { short x, y; } pos; } g = {1, {2, 3}};", "g",
         "static struct { int n; struct { short x; int y; } pos; } g = {4, {0, 0}};", "g", "g.n", 4,
         "g refused: field 2.2: short int became int"},
        {"static struct { char c; int n; } g = {1, 2};", "g",
         "static struct { char c; alignas(8) int n; } g = {3, 4};", "g", "g.c * 10 + g.n", 34,
         "g refused: field 2 moved from offset 4 to 8"},
        {"static int g_a[3] = {1, 2, 3};", "g_a", "static int g_a[4] = {9};", "g_a", "g_a[0]", 9,
         "g_a refused: int [3] became int [4]"},
        {"static struct { int n; char sz[8]; } g[2] = {{5, \"x\"}};", "g",
         "static struct { int n; char sz[8]; } g[2];", "g", "g[0].n * 10 + g[0].sz[0]", 50 + 'x',
         "g kept"},
        {"static int a = 5, b = 6;", "a, b", "static int a = 1, c = 2;", "a, c", "a * 10 + c", 52,
         "a kept; c is new; b is gone"},
    };
    for (const auto& c : cases) {
        ScriptDir dir;
        CNimbo nimbo;
        ASSERT_TRUE(BuildScript(nimbo, dir, "state", StateScript(c.pszOld, c.pszOldNames, "0"))) << c.pszOld;
        ASSERT_TRUE(nimbo.Load("state"));
        std::vector<BYTE> state, fresh;
        ASSERT_TRUE(nimbo.SaveState(state));
        nimbo.Unload();
        ASSERT_TRUE(BuildScript(nimbo, dir, "state", StateScript(c.pszNew, c.pszNewNames, c.pszProbe))) << c.pszNew;
        ASSERT_TRUE(nimbo.Load("state"));
        ASSERT_TRUE(nimbo.SaveState(fresh));
        int nKept = -2;
        EXPECT_EQ(CompareStates(state, fresh, &nKept), c.pszReport) << c.pszNew;
        ASSERT_TRUE(nimbo.RestoreState(state));
        EXPECT_EQ(nimbo.nmbSendMessage(100, 0), c.nProbe) << c.pszNew;
        int nKeptInReport = 0;
        for (size_t n = 0; (n = std::string(c.pszReport).find(" kept", n)) != std::string::npos; ++n)
            ++nKeptInReport;
        EXPECT_EQ(nKept, nKeptInReport) << c.pszNew;
    }
}

// A state variable that holds a pointer would point into the version that
// is unloaded: ON_STATE refuses it when the script is compiled, wherever it
// sits in the variable.
class CErrorTextNimbo : public CNimbo
{
public:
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

private:
    std::mutex m_mutex;
    std::string m_strErr;
};

TEST(State, APointerInTheStateIsRefusedWhenTheScriptIsCompiled)
{
    const char* apszDecls[] = {
        "static const char* g = \"text\";",
        "static struct { int n; const char* psz; } g;",
        "static struct { int n; struct { int* p; } inner[2]; } g;",
        "struct S { int n; };\nstatic struct { int S::* pm; } g;",
    };
    for (const char* pszDecls : apszDecls) {
        ScriptDir dir;
        CErrorTextNimbo nimbo;
        EXPECT_FALSE(BuildScript(nimbo, dir, "pointer", StateScript(pszDecls, "g", "0"))) << pszDecls;
        EXPECT_NE(nimbo.Err().find("a state variable must hold no pointer or reference"), std::string::npos)
            << pszDecls << nimbo.Err();
    }
}

}  // namespace
