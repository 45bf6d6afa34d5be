// The setup dialog: its resources, Go! with its two panes, the keys and the
// ways of ending it, and a whole generation into a project.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "child.h"
#include "setup_driver.h"

namespace fs = std::filesystem;

namespace {

const char g_szConf[] = "NimboSetup.conf";

const char g_szNatives[] =
    "// The sample project's natives.\n"
    "NIMBO_NATIVE void NIMBO_NATIVE_CALL PrintText(const char* text); // into the host's output\n"
    "NIMBO_NATIVE int NIMBO_NATIVE_CALL GetScore(int player);\n";

// Everything the generator prints for a run that went through.
std::string FullOutput(const std::string& p, const std::string& o, const std::string& n, int nNatives)
{
    const std::string s = o + "/" + n;
    return "opening '" + p + "/MyNimbo.cpp'\n"
           "opening '" + p + "/MyNimbo.h'\n"
           "opening '" + p + "/nimbo.natives.h'\n"
           "parsing '" + p + "/nimbo.natives.h'\n"
           "done. " + std::to_string(nNatives) + " natives found.\n"
           "reading 'messages.h'\n"
           "writing '" + p + "/MyNimbo.cpp'\n"
           "writing '" + p + "/MyNimbo.h'\n"
           "closing '" + p + "/MyNimbo.cpp'\n"
           "closing '" + p + "/MyNimbo.h'\n"
           "opening '" + s + "/nimbo.h'\n"
           "writing '" + s + "/nimbo.h'\n"
           "closing '" + s + "/nimbo.h'\n"
           "writing DEF file '" + s + "/nimbo.def'\n"
           "copying template script to '" + s + "/template.cpp'\n"
           "copying NimboLib.lib to '" + p + "/NimboLib.lib'\n"
           "copying NimboLib-d.lib to '" + p + "/NimboLib-d.lib'\n"
           "copying CNimbo class header to '" + p + "/Nimbo.h'\n"
           "\nAll Done!\nDon't forget to add MyNimbo.cpp and MyNimbo.h to your project.\n"
           "If you need to use CNimbo class, include the file MyNimbo.h.\n";
}

// "pos/limit" of a pane that has something to scroll, at its end: the
// caret's line (after the last line end) in view at the bottom, also with
// the horizontal scroll bar that long lines bring.
bool ScrolledToEnd(const std::string& vscroll)
{
    const size_t slash = vscroll.find('/');
    if (slash == std::string::npos)
        return false;
    const int pos = std::stoi(vscroll.substr(0, slash)), limit = std::stoi(vscroll.substr(slash + 1));
    return limit > 0 && pos == limit;
}

} // namespace

// The system menu holds the About item (string 101) with the id 16, and it
// opens the About box (template 100).
TEST(SetupDialog, AboutBoxFromTheSystemMenu)
{
    TempDir dir;
    SETUPRUN run = RunSetup(dir.path(), {"state", "start", "menu", "16", "key", "escape"});
    EXPECT_EQ(run.Get("start.menu"), std::to_string(0xF060) + ":&Close\tAlt+F4|-|16:&About NimboSetup...");
    EXPECT_EQ(run.Get("about.caption"), "About NimboSetup");
    EXPECT_FALSE(run.Has("menu_failed"));
    EXPECT_TRUE(fs::exists(dir.path() / g_szConf)); // Escape afterwards still saves
}

// Go! with an empty project path: the generator's refusal in the errors
// pane, nothing in the output pane, both buttons enabled again.
TEST(SetupDialog, GoWithEmptyProjectPath)
{
    TempDir dir;
    SETUPRUN run = RunSetup(dir.path(), {"set", "1008", "out", "click", "1", "state", "go", "click", "2"});
    EXPECT_EQ(run.Get("go.1004"), "Project path not defined.\n");
    EXPECT_EQ(run.Get("go.1003"), "");
    EXPECT_EQ(run.Get("go.go"), "1");
    EXPECT_EQ(run.Get("go.exit"), "1");
    EXPECT_EQ(run.Get("go.focus"), "1003");
    EXPECT_FALSE(run.Has("left_open"));
}

// Enter in any field is Go! (the default button), and leaves the dialog
// open.
TEST(SetupDialog, EnterInAFieldRunsGo)
{
    for (const char* field : {"1005", "1006", "1007", "1008"}) {
        SCOPED_TRACE(field);
        TempDir dir;
        SETUPRUN run = RunSetup(dir.path(), {"set", "1005", "", "set", "1008", "", "focus", field, "key", "enter",
                                             "state", "after", "click", "2"});
        EXPECT_EQ(run.Get("after.1004"), "Project path not defined.\n");
        EXPECT_FALSE(run.Has("left_open"));
    }
}

// Escape, the close box and the system menu's Close end the dialog through
// Exit: the fields are saved.
TEST(SetupDialog, EscapeAndClosingSaveTheFields)
{
    const std::vector<ACTIONS> ways = {{"key", "escape"}, {"closebox"}, {"menu", std::to_string(0xF060)},
                                       {"click", "2"}};
    for (const ACTIONS& way : ways) {
        SCOPED_TRACE(way[0]);
        TempDir dir;
        ACTIONS actions = {"set", "1007", "Saved\\Dir", "focus", "1005"};
        actions.insert(actions.end(), way.begin(), way.end());
        SETUPRUN run = RunSetup(dir.path(), actions);
        EXPECT_FALSE(run.Has("left_open"));
        EXPECT_NE(ReadFile(dir.path() / g_szConf).find(ConfEntry("NimboDir", "Saved\\Dir")), std::string::npos);
    }
}

// A whole generation into a fresh project: every file written and copied,
// every message in the output pane, which shows its last line; the errors
// pane empty. The screenshot of the dialog afterwards goes to the build's
// artifacts. The tool runs in a working directory of its own that holds the
// SDK's files for the generator, with the paths given relative to it, as a
// person would type them.
TEST(SetupDialog, GoGeneratesIntoAProject)
{
    TempDir dir, work;
    const fs::path sdk = NIMBO_SDK_DIR;
    for (const char* name : {"messages.h", "template.cpp", "NimboLib.lib", "NimboLib-d.lib", "Nimbo.h", "Redirect.h"})
        fs::copy_file(sdk / name, work.path() / name);
    const fs::path project = work.path() / "MySuperApp", output = project / "Output";
    fs::create_directories(output / "MyNimboDir");
    WriteFile(project / "nimbo.natives.h", g_szNatives);
    const std::string shot = std::string(NIMBO_ARTIFACTS_DIR) + "/NimboSetup.png";
    fs::create_directories(NIMBO_ARTIFACTS_DIR);

    SETUPRUN run = RunSetup(dir.path(),
                            {"set", "1005", "MySuperApp", "set", "1008", "MySuperApp/Output", "set", "1006",
                             "MinGW/bin", "set", "1007", "MyNimboDir", "click", "1", "state", "go", "shot", shot,
                             "click", "1", "state", "again", "click", "2"},
                            work.path());
    EXPECT_EQ(run.Get("go.1004"), "");
    EXPECT_EQ(run.Get("go.1003"), FullOutput("MySuperApp", "MySuperApp/Output", "MyNimboDir", 2));
    // Scrolled to the last line: the caret at the end, the pane at the
    // bottom of what it scrolls.
    EXPECT_EQ(run.Get("go.sel"), run.Get("go.length") + "," + run.Get("go.length"));
    EXPECT_TRUE(ScrolledToEnd(run.Get("go.vscroll"))) << run.Get("go.vscroll");
    EXPECT_EQ(run.Get("go.focus"), "1003");
    EXPECT_EQ(run.Get("go.go"), "1");
    EXPECT_EQ(run.Get("go.exit"), "1");
    EXPECT_FALSE(run.Has("shot_failed"));
    EXPECT_TRUE(fs::exists(shot));

    for (const char* name : {"NimboLib.lib", "NimboLib-d.lib", "Nimbo.h", "Redirect.h"})
        EXPECT_EQ(ReadFile(project / name), ReadFile(sdk / name)) << name;
    EXPECT_EQ(ReadFile(output / "MyNimboDir" / "template.cpp"), ReadFile(sdk / "template.cpp"));
    const std::string glue = ReadFile(project / "MyNimbo.cpp");
    EXPECT_NE(glue.find("\tnatives.fnPrintText = PrintText;\n"), std::string::npos) << glue;
    EXPECT_NE(glue.find("\tstrcpy(nimbodir, \"MyNimboDir\");\n\tstrcpy(mingwdir, \"MinGW/bin\");\n}\n"),
              std::string::npos)
        << glue;
    EXPECT_NE(ReadFile(project / "MyNimbo.h").find("#include \"Nimbo.h\""), std::string::npos);
    EXPECT_NE(ReadFile(output / "MyNimboDir" / "nimbo.h").find("g_natives.fnGetScore(player)"), std::string::npos);
    EXPECT_EQ(ReadFile(output / "MyNimboDir" / "nimbo.def"),
              "EXPORTS\nProcessMessage = _Z14ProcessMessagejml\n_Z14ProcessMessagejml");

    // A second Go! shows this run's messages only.
    EXPECT_EQ(run.Get("again.1003"), run.Get("go.1003"));
    EXPECT_EQ(run.Get("again.1004"), "");
}

// Exit clicked while Go! holds it greyed does nothing when it is handled
// after the generation: the user clicks it while the generator waits for
// the template script it copies, a pipe that is written only then.
TEST(SetupDialog, ClickOnGreyedExitDuringGoDoesNothing)
{
    TempDir dir, work;
    const fs::path sdk = NIMBO_SDK_DIR;
    for (const char* name : {"messages.h", "NimboLib.lib", "NimboLib-d.lib", "Nimbo.h", "Redirect.h"})
        fs::copy_file(sdk / name, work.path() / name);
    const fs::path project = work.path() / "Project", output = project / "Output";
    fs::create_directories(output / "MyNimboDir");
    WriteFile(project / "nimbo.natives.h", g_szNatives);
    ASSERT_EQ(mkfifo((work.path() / "template.cpp").c_str(), 0600), 0);
    SETUPRUN run = RunSetup(dir.path(),
                            {"set", "1005", project.string(), "set", "1008", output.string(), "set", "1006",
                             "MinGW/bin", "set", "1007", "MyNimboDir", "pipe", (work.path() / "template.cpp").string(),
                             "2", "// template\n", "queueclick", "1", "state", "after", "click", "2"},
                            work.path());
    EXPECT_EQ(run.Get("after.1003"), FullOutput(project.string(), output.string(), "MyNimboDir", 2));
    EXPECT_EQ(run.Get("after.1004"), "");
    EXPECT_EQ(run.Get("after.exit"), "1");
    EXPECT_FALSE(run.Has("left_open"));
    EXPECT_NE(ReadFile(dir.path() / g_szConf).find(ConfEntry("NimboDir", "MyNimboDir")), std::string::npos);
}

// Lines wider than the output pane bring its horizontal scroll bar: the
// pane still ends at its last line, the caret's.
TEST(SetupDialog, GoWithWideLinesShowsTheLastLine)
{
    TempDir dir, work;
    const fs::path project = work.path() / "AProjectWhoseNameMakesEveryLineOfTheGenerationWiderThanTheOutputPane";
    const fs::path output = project / "Output";
    fs::create_directories(output / "MyNimboDir");
    WriteFile(project / "nimbo.natives.h", g_szNatives);
    SETUPRUN run = RunSetup(dir.path(), {"set", "1005", project.string(), "set", "1008", output.string(), "set", "1006",
                                         "MinGW/bin", "set", "1007", "MyNimboDir", "click", "1", "state", "go", "click", "2"});
    EXPECT_EQ(run.Get("go.1003"), FullOutput(project.string(), output.string(), "MyNimboDir", 2));
    EXPECT_EQ(run.Get("go.sel"), run.Get("go.length") + "," + run.Get("go.length"));
    EXPECT_TRUE(ScrolledToEnd(run.Get("go.vscroll"))) << run.Get("go.vscroll");
}

// A generator that dies part of the way (here the natives header is
// missing): the messages printed before the death stay in the output pane,
// the death is in the errors pane, and Go! can be pressed again.
TEST(SetupDialog, GeneratorDeathShowsHowFarItCame)
{
    TempDir dir, work;
    const fs::path project = work.path() / "NoNatives";
    fs::create_directories(project);
    const std::string p = project.string();
    SETUPRUN run = RunSetup(dir.path(), {"set", "1005", p, "set", "1008", p, "set", "1006", "MinGW/bin", "click", "1", "state", "go",
                                         "click", "2"});
    EXPECT_EQ(run.Get("go.1003"), "opening '" + p + "/MyNimbo.cpp'\nopening '" + p + "/MyNimbo.h'\nopening '" + p +
                                      "/nimbo.natives.h'\n");
    EXPECT_EQ(run.Get("go.1004"), p + "/nimbo.natives.h: No such file or directory\n");
    EXPECT_EQ(run.Get("go.go"), "1");
    EXPECT_EQ(run.Get("go.exit"), "1");
}

// Without a MinGW directory the run goes on and says so first, and
// Nimbo_Init copies an empty one.
TEST(SetupDialog, GoWithoutMinGWDirectoryGoesOn)
{
    TempDir dir, work;
    const fs::path project = work.path() / "Project", output = project / "Output";
    fs::create_directories(output / "MyNimboDir");
    WriteFile(project / "nimbo.natives.h", g_szNatives);
    SETUPRUN run = RunSetup(dir.path(), {"set", "1005", project.string(), "set", "1008", output.string(), "set",
                                         "1007", "MyNimboDir", "click", "1", "state", "go", "click", "2"});
    EXPECT_EQ(run.Get("go.1004"), "");
    EXPECT_EQ(run.Get("go.1003"),
              "MinGW directory not defined.\n" + FullOutput(project.string(), output.string(), "MyNimboDir", 2));
    EXPECT_NE(ReadFile(project / "MyNimbo.cpp").find("\tstrcpy(mingwdir, \"\");\n}\n"), std::string::npos);
}

// A configuration that sets the output separators and record ends of the
// interpreter changes nothing of what the generator writes.
TEST(SetupDialog, ConfigurationSeparatorsDoNotReachTheGenerator)
{
    TempDir dir, work;
    const fs::path project = work.path() / "Project", output = project / "Output";
    fs::create_directories(output / "MyNimboDir");
    WriteFile(project / "nimbo.natives.h", g_szNatives);
    WriteFile(dir.path() / g_szConf, "$\\ = \"\\n\"; $, = ' '; $\" = '-'; $/ = undef;\n" + ConfEntry("NimboDir", "MyNimboDir"));
    SETUPRUN run = RunSetup(dir.path(), {"set", "1005", project.string(), "set", "1008", output.string(), "set",
                                         "1006", "MinGW/bin", "click", "1", "state", "go", "click", "2"});
    EXPECT_EQ(run.Get("go.1004"), "");
    EXPECT_EQ(run.Get("go.1003"), FullOutput(project.string(), output.string(), "MyNimboDir", 2));
    EXPECT_NE(ReadFile(output / "MyNimboDir" / "nimbo.h").find("NATIVES g_natives; \\\n"), std::string::npos);
}
