// A compile never costs the last good module: however a compile fails, the
// module and key file of the last good build stay as they were, so that the
// good source put back finds them up to date without a compile. And the
// module is the one its key file describes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "natives.h"
#include "nimbo_edge_test.h"
#include "scripts.h"

namespace fs = std::filesystem;

namespace {

// A dllwrap that spoils the module it was to write (cuts it to nothing, as
// a linker writing in place does) and fails, as a linker that runs out of
// room would.
NIMBO_CHILD(as_dllwrap)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--dllname=", 0) == 0)
            std::ofstream(arg.substr(10), std::ios::trunc) << "";
    }
    std::fprintf(stderr, "dllwrap: no room left for the module\n");
    return 1;
}

// A copy of the kit whose dllwrap is this binary, as the child above.
class CSpoilingKit
{
public:
    CSpoilingKit()
    {
        const fs::path dllwrap = fs::path(m_kit.Bin()) / "dllwrap";
        fs::remove(dllwrap);
        std::error_code ec;
        fs::create_hard_link(SelfPath(), dllwrap, ec);
        if (ec)
            fs::copy_file(SelfPath(), dllwrap);
    }
    std::string Bin() const { return m_kit.Bin(); }

private:
    KitCopy m_kit;
};

// Ends the compile while its link runs (CompileDirect's hooks are on the
// calling thread).
class CCancellingHost : public CNimbo
{
public:
    CCancellingHost() : m_hCancel(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~CCancellingHost() override { CloseHandle(m_hCancel); }
    void OnCompilerStarted(LPCSTR lpszCmdLine) override
    {
        if (std::string(lpszCmdLine).find("dllwrap") != std::string::npos)
            SetEvent(m_hCancel);
    }
    HANDLE m_hCancel;
};

struct FailureCase
{
    const char* pszName;
    // Makes the compile of "s" fail; the script directory holds version 1,
    // compiled.
    std::function<bool(const ScriptDir&)> fail;
};

class LastGoodModule : public ::testing::TestWithParam<FailureCase>
{
};

TEST_P(LastGoodModule, SurvivesAFailedCompile)
{
    ScriptDir dir;
    {
        CNimbo nimbo;
        ASSERT_TRUE(BuildScript(nimbo, dir, "s", VersionScript(1)));
    }
    const std::string module = dir.Read("s.nmb"), key = dir.Read("s.ini");
    EXPECT_FALSE(GetParam().fail(dir));
    EXPECT_EQ(dir.Read("s.nmb"), module);
    EXPECT_EQ(dir.Read("s.ini"), key);
    EXPECT_EQ(dir.Files(), (std::vector<std::string>{"nimbo.def", "nimbo.h", "s.cpp", "s.ini", "s.lck", "s.nmb"}));

    g_strMinGWDir = KitDir();
    dir.Write("s.cpp", VersionScript(1));
    CNimbo nimbo;
    EXPECT_TRUE(nimbo.IsUpToDate("s"));
    ASSERT_TRUE(nimbo.Load("s"));
    EXPECT_EQ(nimbo.nmbSendMessage(100, 0), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Publish, LastGoodModule,
    ::testing::Values(
        FailureCase{"CompileError",
                    [](const ScriptDir& dir) {
                        CNimbo nimbo;
                        return BuildScript(nimbo, dir, "s", kErrorScript);
                    }},
        FailureCase{"LinkError",
                    [](const ScriptDir& dir) {
                        CNimbo nimbo;
                        dir.Write("s.cpp", kLinkErrorScript);
                        return nimbo.CompileDirect("s");
                    }},
        FailureCase{"LinkerSpoilsTheModule",
                    [](const ScriptDir& dir) {
                        CSpoilingKit kit;
                        g_strMinGWDir = kit.Bin();
                        CNimbo nimbo;
                        return BuildScript(nimbo, dir, "s", VersionScript(2));
                    }},
        FailureCase{"CancelledInTheLink",
                    [](const ScriptDir& dir) {
                        CCancellingHost nimbo;
                        dir.Write("s.cpp", VersionScript(2));
                        return nimbo.CompileDirect("s", nimbo.m_hCancel);
                    }},
        FailureCase{"ToolChainNotThere",
                    [](const ScriptDir& dir) {
                        g_strMinGWDir = dir.file("no/such/bin");
                        CNimbo nimbo;
                        CEdgeFastClock clock;
                        return BuildScript(nimbo, dir, "s", VersionScript(2));
                    }},
        FailureCase{"TimedOut",
                    [](const ScriptDir& dir) {
                        // A header that never gives its bytes: the compiler
                        // waits until the step's limit, on the moved clock.
                        const std::string fifo = dir.file("never.h");
                        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
                        bool bResult;
                        {
                            CNimbo nimbo;
                            CEdgeFastClock clock;
                            bResult = BuildScript(nimbo, dir, "s", "#include \"never.h\"\n");
                        }
                        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                        if (fd >= 0)
                            close(fd);
                        fs::remove(fifo);
                        return bResult;
                    }}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.pszName); });

// A module that is not the one its key file describes is stale, and the next
// compile builds it again: another valid module put in its place, the key
// file untouched; the module cut short; cut to nothing.
TEST(Publish, ModuleThatTheKeyDoesNotDescribeIsStale)
{
    ScriptDir dir;
    CNimbo nimbo;
    ASSERT_TRUE(BuildScript(nimbo, dir, "other", VersionScript(2)));
    ASSERT_TRUE(BuildScript(nimbo, dir, "s", VersionScript(1)));
    const std::string module = dir.Read("s.nmb");
    const std::function<void()> spoil[] = {
        [&] { fs::copy_file(dir.file("other.nmb"), dir.file("s.nmb"), fs::copy_options::overwrite_existing); },
        [&] { fs::resize_file(dir.file("s.nmb"), module.size() / 2); },
        [&] { fs::resize_file(dir.file("s.nmb"), 0); },
    };
    for (const auto& change : spoil) {
        ASSERT_TRUE(nimbo.IsUpToDate("s"));
        change();
        EXPECT_FALSE(nimbo.IsUpToDate("s"));
        ASSERT_TRUE(nimbo.Compile("s"));
        EXPECT_TRUE(nimbo.IsUpToDate("s"));
        ASSERT_TRUE(nimbo.Load("s"));
        EXPECT_EQ(nimbo.nmbSendMessage(100, 0), 1);
        nimbo.Unload();
    }
}

// A compile killed while its link ran can leave the last good module set
// aside and none in its place: the next compile puts it back before it
// starts, so that a failure of that compile still leaves it.
TEST(Publish, ModuleSetAsideByAKilledCompileIsPutBack)
{
    ScriptDir dir;
    CNimbo nimbo;
    ASSERT_TRUE(BuildScript(nimbo, dir, "s", VersionScript(1)));
    const std::string module = dir.Read("s.nmb");
    fs::rename(dir.file("s.nmb"), dir.file("s.nmb.4242.old.tmp"));
    EXPECT_FALSE(BuildScript(nimbo, dir, "s", kErrorScript));
    EXPECT_EQ(dir.Read("s.nmb"), module);
    EXPECT_FALSE(dir.Exists("s.nmb.4242.old.tmp"));
    dir.Write("s.cpp", VersionScript(1));
    EXPECT_TRUE(nimbo.IsUpToDate("s"));
}

}  // namespace
