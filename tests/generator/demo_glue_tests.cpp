// The demonstration host's glue, as the build generated it from host/:
// the five natives in the order of the table, the two directories, and code
// that compiles on both sides without a warning.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "child.h"
#include "genrun.h"

namespace fs = std::filesystem;

TEST(DemoGlue, GeneratedFromTheHostsHeadersAndCompiles)
{
    const fs::path demo = NIMBO_DEMO_PATH;
    const std::string glue = ReadFile(demo / "glue" / "MyNimbo.cpp");
    const char* const members[] = {"\tlpfnSetCounter fnSetCounter;\n", "\tlpfnTakeDamage fnTakeDamage;\n",
                                   "\tlpfnPrintText fnPrintText;\n", "\tlpfnReturnZero fnReturnZero;\n",
                                   "\tlpfnReturnEmptyText fnReturnEmptyText;\n"};
    size_t at = glue.find("typedef struct\n{\n");
    ASSERT_NE(at, std::string::npos);
    for (const char* member : members) {
        size_t next = glue.find(member, at);
        EXPECT_NE(next, std::string::npos) << member;
        at = next == std::string::npos ? at : next;
    }
    EXPECT_NE(glue.find("\tstrcpy(nimbodir, \"MyNimboDir\");\n\tstrcpy(mingwdir, \"MinGW/bin\");\n}\n"),
              std::string::npos);
    EXPECT_EQ(ReadFile(demo / "MyNimboDir" / "nimbo.def"),
              "EXPORTS\nProcessMessage = _Z14ProcessMessagejml\n_Z14ProcessMessagejml");

    // The host side, with a stdafx.h of its own, as NimboTest compiles it.
    TempDir dir;
    WriteFile(dir.path() / "stdafx.h", "// stand-in\n");
    RUNRESULT host = RunProgram({NIMBO_HOST_CXX, "-std=c++20", "-Wall", "-Wextra", "-Werror", "-Wno-unknown-pragmas",
                                 "-I" + dir.str(), "-I" + (SdkDir() / "include").string(), "-c", "-o", "glue.o",
                                 (demo / "glue" / "MyNimbo.cpp").string()},
                                dir.path());
    EXPECT_EQ(host.nExit, 0) << host.strErr;
    EXPECT_EQ(host.strErr, "");

    // The script side: the starting script with the kit, as the engine
    // compiles it.
    RUNRESULT script = RunProgram({(SdkDir() / "MinGW" / "bin" / "g++").string(), "-fsyntax-only", "-DBUILD_DLL",
                                   "template.cpp"},
                                  demo / "MyNimboDir");
    EXPECT_EQ(script.nExit, 0) << script.strErr;
    EXPECT_EQ(script.strErr, "");
}
