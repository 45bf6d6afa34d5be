// Load and Unload: the module's start-up and end as the script sees them,
// and modules that are not what they should be.
#include <gtest/gtest.h>

#include <io.h>

#include <filesystem>
#include <thread>

#include "natives.h"
#include "scripts.h"

namespace {

using Notes = std::vector<std::string>;

// DllMain hears ATTACH after the module's static constructors, and DETACH
// at Unload, before its static destructors; an idle module hears NM_ABORT
// first. The module then leaves the process.
TEST(Load, ModuleStartAndEndInOrder)
{
    ScriptDir dir;
    CNimbo nimbo;
    ASSERT_TRUE(BuildScript(nimbo, dir, "probe", kProbeScript));
    ASSERT_TRUE(nimbo.Load("probe"));
    EXPECT_TRUE(IsMapped(dir.file("probe.nmb")));
    EXPECT_EQ(nimbo.nmbSendMessage(PM_ATTACH, 0), 1);
    EXPECT_TRUE(TakeNotes().empty());
    nimbo.Unload();
    EXPECT_EQ(TakeNotes(), (Notes{"abort", "detach", "destructor"}));
    EXPECT_FALSE(IsMapped(dir.file("probe.nmb")));
    EXPECT_EQ(nimbo.m_hModule, nullptr);
    EXPECT_EQ(nimbo.nmbSendMessage(PM_ATTACH, 0), -1);
    nimbo.Unload();  // nothing loaded: nothing happens
    EXPECT_TRUE(TakeNotes().empty());
}

// Without a MinGW directory the engine has no directories: Load unloads
// what it had and touches no file.
TEST(Load, EmptyMinGWDirUnloadsAndTouchesNothing)
{
    ScriptDir dir;
    CNimbo nimbo;
    ASSERT_TRUE(BuildScript(nimbo, dir, "probe", kProbeScript));
    ASSERT_TRUE(nimbo.Load("probe"));
    TakeNotes();
    const auto before = std::filesystem::last_write_time(dir.file("probe.nmb"));
    const std::vector<std::string> files = dir.Files();
    nimbo.m_szMinGWDir[0] = '\0';
    EXPECT_FALSE(nimbo.Load("probe"));
    EXPECT_EQ(TakeNotes(), (Notes{"abort", "detach", "destructor"}));
    EXPECT_FALSE(IsMapped(dir.file("probe.nmb")));
    EXPECT_EQ(nimbo.nmbSendMessage(PM_RUNS, 0), -1);
    EXPECT_EQ(dir.Files(), files);
    EXPECT_EQ(std::filesystem::last_write_time(dir.file("probe.nmb")), before);
}

// A library without ProcessMessage is released again, and its file stays.
TEST(Load, LibraryWithoutProcessMessage)
{
    ScriptDir dir;
    dir.Write("nimbo.def", "EXPORTS\nOther");
    CNimbo nimbo;
    ASSERT_TRUE(BuildScript(nimbo, dir, "plain", "extern \"C\" int Other() { return 1; }\n"));
    EXPECT_FALSE(nimbo.Load("plain"));
    EXPECT_EQ(nimbo.m_hModule, nullptr);
    EXPECT_EQ(nimbo.nmbSendMessage(PM_RUNS, 0), -1);
    EXPECT_FALSE(IsMapped(dir.file("plain.nmb")));
    EXPECT_TRUE(dir.Exists("plain.nmb"));
}

// A module whose own code faults while it is loaded or takes its natives.
struct Fault
{
    const char* pszName;
    const char* pszBody;
    bool bLoadedFirst;  // the fault came after LoadLibraryA had returned
};

class LoadFault : public ::testing::TestWithParam<Fault>
{
};

// The host survives, Load is false, the module is released (also one that
// faulted in its natives, after LoadLibraryA had returned: Windows deletes
// no module that is loaded) and its file deleted; nothing calls into the
// module any more (nmbSendMessage -1). Afterwards the host
// loads and runs other modules, also on another thread, and ends normally.
// Runs in a child: a fault the guard misses, or a loader lock left held,
// ends or hangs the child, not the tests.
TEST_P(LoadFault, HostSurvivesAndGoesOn)
{
    ScriptDir dir;
    CNimbo nimbo;
    ASSERT_TRUE(BuildScript(nimbo, dir, "faulty", std::string(kFaultScriptHead) + GetParam().pszBody));
    ASSERT_TRUE(BuildScript(nimbo, dir, "good", kProbeScript));
    ASSERT_TRUE(BuildScript(nimbo, dir, "other", kProbeScript));
    const std::string cmdline = ChildCommandLine(
        "load_after_fault", {dir.str(), KitDir(), GetParam().bLoadedFirst ? "1" : "0"});
    EXPECT_EQ(RunChild(cmdline, 60000), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Load, LoadFault,
    ::testing::Values(Fault{"ConstructorSegv", kFaultInConstructorSegv, false},
                      Fault{"ConstructorThrow", kFaultInConstructorThrow, false},
                      Fault{"DllMainSegv", kFaultInDllMain, false},
                      Fault{"NativesSegv", kFaultInNativesSegv, true},
                      Fault{"NativesThrow", kFaultInNativesThrow, true},
                      Fault{"NativesFpe", kFaultInNativesFpe, true}),
    [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.pszName); });

}  // namespace

// argv: script dir, kit dir, 1 when the fault came after LoadLibraryA had
// returned (Load then releases the module it had).
NIMBO_CHILD(load_after_fault)
{
    g_strScriptDir = argv[1];
    g_strMinGWDir = argv[2];
    const bool bLoadedFirst = argv[3][0] == '1';
    const std::string module = g_strScriptDir + "/faulty.nmb";
    CNimbo nimbo;
    if (nimbo.Load("faulty"))
        return 10;
    if (_access(module.c_str(), 0) == 0)
        return 11;
    if (nimbo.m_hModule != nullptr)
        return 12;
    if (nimbo.m_pfnProcessMessage != nullptr || nimbo.nmbSendMessage(PM_RUNS, 0) != -1)
        return 21;  // no call into a module whose code faulted
    if (bLoadedFirst && IsMapped(module))
        return 13;
    nimbo.Unload();
    if (nimbo.m_hModule != nullptr)
        return 15;
    if (!nimbo.Load("good") || !nimbo.Run(20, 2, THREAD_PRIORITY_NORMAL))
        return 16;
    if (WaitForWorker(nimbo, 10000) != 42)
        return 17;
    int nOther = 0;
    std::thread([&nOther] {
        CNimbo other;
        if (!other.Load("other"))
            nOther = 18;
        else if (!other.Run(5, 1, THREAD_PRIORITY_NORMAL))
            nOther = 19;
        else if (WaitForWorker(other, 10000) != 11)
            nOther = 20;
    }).join();
    return nOther;
}
