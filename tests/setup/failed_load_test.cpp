// The setup program built with a broken core script: the interpreter does
// not load. The error box comes first, then the dialog says so; Go! has no
// generator to run, and Exit still saves the fields.
#include <gtest/gtest.h>

#include "child.h"
#include "setup_driver.h"

TEST(SetupFailedLoad, GoShowsScriptInvalidAndKeepsTheOutput)
{
    TempDir dir;
    // The error box as the user sees it, for the build's artifacts.
    const std::string shot = std::string(NIMBO_ARTIFACTS_DIR) + "/PerlErrorBox.png";
    std::filesystem::create_directories(NIMBO_ARTIFACTS_DIR);
    std::filesystem::remove(shot);
    SETUPRUN run = RunSetup(dir.path(), {"boxshot", shot, "state", "start", "set", "1003", "earlier output\nsecond line",
                                         "set", "1005", "C:\\Kept", "click", "1", "state", "go", "click", "2"});
    EXPECT_EQ(run.Get("box1.caption"), "Perl Persistent Interpreter Error");
    EXPECT_EQ(run.Get("box1.text").rfind("Error while running persistent interpreter ", 0), 0u)
        << run.Get("box1.text");
    EXPECT_FALSE(run.Has("box2.text"));
    EXPECT_FALSE(run.Has("boxshot_failed"));
    EXPECT_TRUE(std::filesystem::exists(shot));
    EXPECT_EQ(run.Get("start.1004"), "Unable to load Perl.");
    for (const char* id : {"1003", "1005", "1006", "1007", "1008"})
        EXPECT_EQ(run.Get(std::string("start.") + id), "") << id;

    EXPECT_EQ(run.Get("go.1004"), "Script invalid.");
    EXPECT_EQ(run.Get("go.1003"), "earlier output\nsecond line");
    EXPECT_EQ(run.Get("go.go"), "1");
    EXPECT_EQ(run.Get("go.exit"), "1");
    EXPECT_NE(ReadFile(dir.path() / "NimboSetup.conf").find(ConfEntry("ProjectPath", "C:\\Kept")),
              std::string::npos);
}

// Without an interpreter an existing configuration cannot be read: it is
// kept, and Exit saves the fields beside it.
TEST(SetupFailedLoad, ExistingConfigurationIsKept)
{
    TempDir dir;
    const std::string kept = ConfEntry("ProjectPath", "C:\\Mine");
    WriteFile(dir.path() / "NimboSetup.conf", kept);
    SETUPRUN run = RunSetup(dir.path(), {"state", "start", "set", "1005", "typed", "click", "2"});
    EXPECT_EQ(run.Get("start.1004"), "Unable to load Perl.\nNimboSetup.conf could not be read,\nso it is kept as it "
                                     "is.\nExit saves the fields to\n" +
                                         (dir.path() / "NimboSetup-1.conf").string() + "\ninstead.\n");
    EXPECT_EQ(run.Get("start.1005"), "");
    EXPECT_EQ(ReadFile(dir.path() / "NimboSetup.conf"), kept);
    EXPECT_NE(ReadFile(dir.path() / "NimboSetup-1.conf").find(ConfEntry("ProjectPath", "typed")), std::string::npos);
}
