// The script directory: resolved against the executable's directory, once;
// a directory that would not fit is refused, and no path is built from it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "natives.h"

namespace {

std::string ExeDir()
{
    return std::filesystem::path(SelfPath()).parent_path().string();
}

struct Resolution
{
    const char* pszName;
    const char* pszConfigured;
    std::string strExpected;  // after the executable's directory
    bool bRelative;
};

class DirectoryResolution : public ::testing::TestWithParam<Resolution>
{
};

TEST_P(DirectoryResolution, IsAbsoluteAndStable)
{
    const Resolution& r = GetParam();
    g_strScriptDir = r.pszConfigured;
    g_strMinGWDir = "MinGW/bin";
    CNimbo nimbo;
    EXPECT_STREQ(nimbo.m_szScriptDir, r.pszConfigured);
    nimbo.ResolveScriptDir();
    const std::string expected = r.bRelative ? ExeDir() + r.strExpected : r.strExpected;
    EXPECT_EQ(nimbo.m_szScriptDir, expected);
    nimbo.ResolveScriptDir();
    EXPECT_EQ(nimbo.m_szScriptDir, expected);
    EXPECT_STREQ(nimbo.m_szMinGWDir, "MinGW/bin");  // used as given, never resolved
}

INSTANTIATE_TEST_SUITE_P(
    Directory, DirectoryResolution,
    ::testing::Values(Resolution{"Empty", "", "", true},
                      Resolution{"Relative", "MyNimboDir", "/MyNimboDir", true},
                      Resolution{"RelativeWithDots", "a/./b/../scripts", "/a/scripts", true},
                      Resolution{"AbsoluteWithSeparator", "/srv/scripts/", "/srv/scripts/", false},
                      Resolution{"Absolute", "/srv/scripts", "/srv/scripts", false}),
    [](const ::testing::TestParamInfo<Resolution>& info) { return std::string(info.param.pszName); });

// An absolute directory keeps its trailing separator; paths built from it
// hold two in a row, which name the same file.
TEST(Directory, TrailingSeparatorStillFindsTheModule)
{
    TempDir dir;
    g_strScriptDir = dir.str() + "/";
    g_strMinGWDir = "MinGW/bin";
    std::ofstream(dir.file("test.nmb")) << "x";
    CNimbo nimbo;
    EXPECT_TRUE(nimbo.ModuleExists("test"));
    EXPECT_EQ(nimbo.m_szScriptDir, dir.str() + "/");
}

// Too long once joined with the executable's directory: the value stays as
// configured, relative, and nothing is looked up, loaded or compiled.
TEST(Directory, TooLongAfterJoiningIsRefused)
{
    const std::string relative(MAX_PATH - 2, 'd');
    g_strScriptDir = relative;
    g_strMinGWDir = KitDir();
    struct Host : CNimbo
    {
        int nStarted = 0;
        void OnCompilerStarted(LPCSTR) override { ++nStarted; }
    } nimbo;
    nimbo.ResolveScriptDir();
    EXPECT_EQ(nimbo.m_szScriptDir, relative);
    EXPECT_FALSE(nimbo.ModuleExists("test"));
    EXPECT_FALSE(nimbo.IsUpToDate("test"));
    EXPECT_FALSE(nimbo.Load("test"));
    EXPECT_FALSE(nimbo.Compile("test"));
    EXPECT_EQ(nimbo.nStarted, 0);
    EXPECT_EQ(nimbo.nmbSendMessage(NM_RUN, 0), -1);
}

// The whole path must fit MAX_PATH with its NUL: 259 characters are
// used, 260 are refused, and then nothing is touched.
TEST(Directory, PathLimitIsExact)
{
    TempDir dir;
    for (size_t cch : {MAX_PATH - 1, MAX_PATH}) {
        std::string deep = dir.str() + "/" + std::to_string(cch);
        deep += std::string(cch - 6 - deep.size(), 'n');  // then "/x.nmb"
        std::filesystem::create_directory(deep);
        std::ofstream(deep + "/x.nmb") << "x";
        g_strScriptDir = deep;
        g_strMinGWDir = KitDir();
        CNimbo nimbo;
        EXPECT_EQ(nimbo.ModuleExists("x"), cch < MAX_PATH) << cch;
        if (cch == MAX_PATH) {
            EXPECT_FALSE(nimbo.Compile("x"));
            EXPECT_FALSE(nimbo.Load("x"));
            EXPECT_TRUE(std::filesystem::exists(deep + "/x.nmb"));
        }
    }
}

// Nimbo_Init handing out a value longer than the engine's buffers leaves
// the engine without directories, not with a cut or overrun one.
TEST(Directory, OverlongConfigurationLeavesNoDirectories)
{
    g_strScriptDir = std::string(2 * MAX_PATH, 's');
    g_strMinGWDir = "MinGW/bin";
    CNimbo nimbo;
    EXPECT_STREQ(nimbo.m_szScriptDir, "");
    EXPECT_STREQ(nimbo.m_szMinGWDir, "");
    EXPECT_FALSE(nimbo.ModuleExists("test"));
    EXPECT_FALSE(nimbo.Load("test"));
}

}  // namespace
