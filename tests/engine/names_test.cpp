// Script names: a name is one file name inside the script directory. Any
// other text is refused by Compile, Load, IsUpToDate and ModuleExists
// before anything is started or any file is touched.
#include <gtest/gtest.h>

#include <filesystem>

#include "natives.h"
#include "scripts.h"

namespace fs = std::filesystem;

namespace {

// Counts the tool starts a host would hear of.
class Host : public CNimbo
{
public:
    void OnCompilerStarted(LPCSTR) override { ++m_nStarted; }
    void OnCompilerStdOutWrite(LPCSTR) override { ++m_nOutput; }
    std::atomic<int> m_nStarted{0}, m_nOutput{0};
};

// Every file below a directory with its size and time, to see that nothing
// was touched.
std::vector<std::string> Snapshot(const fs::path& root)
{
    std::vector<std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string s = e.path().string();
        if (e.is_regular_file())
            s += " " + std::to_string(e.file_size()) + " " +
                 std::to_string(e.last_write_time().time_since_epoch().count());
        entries.push_back(s);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

TEST(Names, OnlyOneFileNameInsideTheScriptDirectory)
{
    // A good module one level up, which "../escape" would name.
    ScriptDir outer;
    {
        CNimbo nimbo;
        ASSERT_TRUE(BuildScript(nimbo, outer, "escape", kProbeScript));
        ASSERT_TRUE(nimbo.IsUpToDate("escape"));
    }
    const fs::path inner = fs::path(outer.str()) / "scripts";
    fs::create_directory(inner);
    for (const char* name : {"nimbo.h", "nimbo.def"})
        fs::copy_file(fs::path(outer.str()) / name, inner / name);
    g_strScriptDir = inner.string();

    // Tools run in this directory: an argument slipped into a command line
    // would leave its mark here.
    TempDir cwd;
    const fs::path oldCwd = fs::current_path();
    fs::current_path(cwd.path());

    const std::string names[] = {
        "",
        ".",
        "..",
        "../escape",
        "sub/escape",
        "/escape",
        "..\\escape",
        "x\" \"-wrapper\" \"touch,injected",
        "quote\"",
        "tab\there",
        "line\nend",
        "bell\a",
        "del\x7f",
    };
    const std::vector<std::string> before = Snapshot(fs::path(outer.str()));
    Host nimbo;
    for (const std::string& name : names) {
        SCOPED_TRACE("name \"" + name + "\"");
        EXPECT_FALSE(nimbo.ModuleExists(name.c_str()));
        EXPECT_FALSE(nimbo.IsUpToDate(name.c_str()));
        EXPECT_FALSE(nimbo.Compile(name.c_str()));
        EXPECT_FALSE(nimbo.Load(name.c_str()));
        EXPECT_EQ(nimbo.nmbSendMessage(PM_RUNS, 0), -1);
        EXPECT_EQ(nimbo.m_nStarted, 0);
        EXPECT_EQ(nimbo.m_nOutput, 0);
        EXPECT_EQ(Snapshot(fs::path(outer.str())), before);
        EXPECT_TRUE(fs::is_empty(cwd.path()));
    }
    EXPECT_FALSE(nimbo.ModuleExists(nullptr));
    EXPECT_FALSE(nimbo.IsUpToDate(nullptr));
    EXPECT_FALSE(nimbo.Compile(nullptr));
    EXPECT_FALSE(nimbo.Load(nullptr));
    EXPECT_EQ(nimbo.m_nStarted, 0);
    fs::current_path(oldCwd);
    EXPECT_EQ(Snapshot(fs::path(outer.str())), before);
}

// Blanks, dots and other characters of a file name are a name like any
// other.
TEST(Names, FileNamesWithBlanksAndDots)
{
    ScriptDir dir;
    CNimbo nimbo;
    for (const char* name : {"two words", "v1.2", ".hidden", "...", "x'y$z"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(BuildScript(nimbo, dir, name, VersionScript(5)));
        EXPECT_TRUE(nimbo.IsUpToDate(name));
        ASSERT_TRUE(nimbo.Load(name));
        EXPECT_EQ(nimbo.nmbSendMessage(100, 0), 5);
        nimbo.Unload();
    }
}

}  // namespace
