// nimbo-run --watch --debug under the real gdb, in batch mode, as a
// developer debugs a script: a breakpoint by the script's file and line,
// set before the script's module is loaded, stops in the first version and,
// after a save, in the reloaded one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "child.h"
#include "run_session.h"

namespace fs = std::filesystem;

namespace {

const int LONG_WAIT = 120000;  // ms; a compile on a loaded machine takes seconds

// Line 7 runs once per version: the breakpoint's line.
std::string Script(int nVersion)
{
    return "#include \"nimbo.h\"\n"
           "DECLARE_NATIVE_FUNCTIONS\n"
           "static int OnRun(WPARAM, LPARAM)\n"
           "{\n"
           "    int version = " + std::to_string(nVersion) + ";\n"
           "    Print(\"running\");\n"
           "    Print(version == 1 ? \"first\" : \"again\");\n"
           "    while (!ABORTED)\n"
           "        Pause(20);\n"
           "    return version;\n"
           "}\n"
           "BEGIN_MESSAGE_MAP\nON_MESSAGE(NM_RUN, OnRun)\nEND_MESSAGE_MAP\n";
}

void Save(const TempDir& dir, const std::string& name, const std::string& text)
{
    const std::string tmp = dir.file(name + ".saving");
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text;
    fs::rename(tmp, dir.file(name));
}

// At each stop gdb says where it is (the function, the module it lies in)
// and the script's local; at version 2 it quits, which ends nimbo-run. The
// layer's own signals (a thread ended by force) pass without a stop.
const char g_szCommands[] =
    "set pagination off\n"
    "set confirm off\n"
    "set debuginfod enabled off\n"
    "set breakpoint pending on\n"
    "handle all nostop noprint pass\n"
    "break breaks.cpp:7\n"
    "commands\n"
    "silent\n"
    "printf \"hit: version %d\\n\", version\n"
    "info symbol $pc\n"
    "if version == 2\n"
    "quit\n"
    "end\n"
    "continue\n"
    "end\n"
    "run\n";

// Where gdb said it stopped at version n: in OnRun, in version n's module
// (the reloader loads the copy it keeps of each version); npos if not yet.
size_t Hit(const std::string& out, int n)
{
    const std::string version = std::to_string(n);
    const size_t nAt = out.find("hit: version " + version + "\nOnRun(unsigned long, long) + ");
    if (nAt == std::string::npos)
        return nAt;
    const size_t nEnd = out.find('\n', out.find('\n', nAt) + 1);
    const std::string module = "/" + version + "/breaks.debug.nmb";
    return nEnd != std::string::npos && out.compare(nEnd - module.size(), module.size(), module) == 0
               ? nAt
               : std::string::npos;
}

TEST(NimboRunDebug, ABreakpointHoldsAcrossAReload)
{
    if (std::string(NIMBO_TEST_GDB).empty())
        GTEST_SKIP() << "gdb is not installed (./nimbo.sh installs it)";
    TempDir dir;
    Save(dir, "breaks.cpp", Script(1));
    Save(dir, "commands.gdb", g_szCommands);
    CRunSession gdb({"-nx", "-batch", "-x", dir.file("commands.gdb"), "--args", NimboRunPath(), "--watch",
                     "--debug", "breaks"},
                    dir.str(), NIMBO_TEST_GDB);
    auto hit = [](int n) {
        return [n](const std::string& out, const std::string&) { return Hit(out, n) != std::string::npos; };
    };
    // Stopped at the line, before it ran: the Print before it has come,
    // its own comes after the stop.
    ASSERT_TRUE(gdb.WaitFor(hit(1), LONG_WAIT)) << gdb.Out() << gdb.Err();
    ASSERT_TRUE(gdb.WaitForOut("first\n", LONG_WAIT)) << gdb.Out();
    std::string out = gdb.Out();
    EXPECT_LT(out.find("running\n"), Hit(out, 1)) << out;
    EXPECT_GT(out.find("first\n"), Hit(out, 1)) << out;

    // A save: version 2 is compiled, loaded and stops at the same line.
    Save(dir, "breaks.cpp", Script(2));
    ASSERT_TRUE(gdb.WaitFor(hit(2), LONG_WAIT)) << gdb.Out() << gdb.Err();
    EXPECT_NE(gdb.Err().find("nimbo-run: breaks changed: compiling version 2\n"), std::string::npos) << gdb.Err();
    EXPECT_EQ(gdb.Wait(LONG_WAIT), 0) << gdb.Out() << gdb.Err();
    out = gdb.Out();
    EXPECT_LT(out.find("running\n", out.find("first\n")), Hit(out, 2)) << out;
    EXPECT_EQ(out.find("again\n"), std::string::npos) << out;  // gdb quit there
}

}  // namespace
