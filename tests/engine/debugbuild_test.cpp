// The debug build of a script (CNimbo::SetDebugBuild): the same source
// compiled with -O0 -g into a module of its own under a key of its own,
// beside the optimised module, which stays as it is; its line information
// names the script's own file.
#include <gtest/gtest.h>

#include <string>

#include "natives.h"
#include "scripts.h"

namespace {

CNimbo* Build(bool bDebug)
{
    CNimbo* pNimbo = new CNimbo;
    pNimbo->SetDebugBuild(bDebug);
    return pNimbo;
}

// Each step compiles with one of the two builds, or changes the source;
// then whether each build is up to date.
TEST(DebugBuild, HasItsOwnModuleAndKeyBesideTheOptimisedOne)
{
    ScriptDir dir;
    dir.Write("probe.cpp", kProbeScript);
    std::unique_ptr<CNimbo> normal(Build(false)), debug(Build(true));
    EXPECT_FALSE(normal->IsDebugBuild());
    EXPECT_TRUE(debug->IsDebugBuild());
    enum { COMPILE_NORMAL, COMPILE_DEBUG, COMPILE_DEBUG_DIRECT, EDIT };
    struct
    {
        int nStep;
        bool bNormalUpToDate, bDebugUpToDate;
    } steps[] = {
        {COMPILE_NORMAL, true, false},
        {COMPILE_DEBUG, true, true},
        {COMPILE_NORMAL, true, true},
        {EDIT, false, false},
        {COMPILE_DEBUG_DIRECT, false, true},
        {COMPILE_NORMAL, true, true},
    };
    int nStep = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE("step " + std::to_string(++nStep));
        const std::string module = dir.Read("probe.nmb");
        switch (s.nStep) {
        case COMPILE_NORMAL:
            ASSERT_TRUE(normal->Compile("probe"));
            break;
        case COMPILE_DEBUG:
            ASSERT_TRUE(debug->Compile("probe"));
            break;
        case COMPILE_DEBUG_DIRECT:
            ASSERT_TRUE(debug->CompileDirect("probe"));
            break;
        case EDIT:
            dir.Write("probe.cpp", std::string(kProbeScript) + "// edited\n");
            break;
        }
        if (s.nStep != COMPILE_NORMAL) {
            EXPECT_EQ(dir.Read("probe.nmb"), module);  // the optimised module untouched
        }
        EXPECT_EQ(normal->IsUpToDate("probe"), s.bNormalUpToDate);
        EXPECT_EQ(debug->IsUpToDate("probe"), s.bDebugUpToDate);
    }
    EXPECT_EQ(dir.Files(), (std::vector<std::string>{"nimbo.def", "nimbo.h", "probe.cpp", "probe.debug.ini",
                                                     "probe.debug.lck", "probe.debug.nmb", "probe.ini", "probe.lck",
                                                     "probe.nmb"}));

    // The script's debugging information at -O0 (its compile's flags end
    // with -O0), naming its own file; none in the optimised module (the
    // kit's run-time part brings its own to both).
    const std::string debugModule = dir.Read("probe.debug.nmb"), module = dir.Read("probe.nmb");
    EXPECT_NE(debugModule.find(" -O0 "), std::string::npos);
    EXPECT_NE(debugModule.find(dir.file("probe.cpp")), std::string::npos);
    EXPECT_EQ(module.find(" -O0 "), std::string::npos);
    EXPECT_EQ(module.find(dir.file("probe.cpp")), std::string::npos);

    // Each loads and runs its own module.
    std::vector<std::string> inputs;
    for (CNimbo* pNimbo : {normal.get(), debug.get()}) {
        ASSERT_TRUE(pNimbo->ModuleExists("probe"));
        ASSERT_TRUE(pNimbo->Load("probe"));
        EXPECT_EQ(pNimbo->nmbSendMessage(PM_MINUS, 9, 4), 5);
        pNimbo->Unload();
        ASSERT_TRUE(pNimbo->GetScriptInputs("probe", inputs));
        EXPECT_EQ(inputs.at(0), dir.file("probe.cpp"));
    }
}

// A script whose name ends as a debug build's files do, with the same
// source: its key, which names no debug flags, never passes the other
// script's debug build for up to date.
TEST(DebugBuild, NoOtherKeyPassesForIt)
{
    ScriptDir dir;
    dir.Write("probe.cpp", kProbeScript);
    dir.Write("probe.debug.cpp", kProbeScript);
    std::unique_ptr<CNimbo> normal(Build(false)), debug(Build(true));
    ASSERT_TRUE(normal->Compile("probe.debug"));
    EXPECT_TRUE(normal->IsUpToDate("probe.debug"));
    EXPECT_FALSE(debug->IsUpToDate("probe"));
    ASSERT_TRUE(debug->Compile("probe"));
    EXPECT_TRUE(debug->IsUpToDate("probe"));
    EXPECT_FALSE(normal->IsUpToDate("probe.debug"));
}

}  // namespace
