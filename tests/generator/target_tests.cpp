// The target machine: nimbo.def maps ProcessMessage onto the name that the
// target's compiler gives int ProcessMessage(UINT, WPARAM, LPARAM); a target
// the generator does not know stops the run before any file is touched.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "gen_fixture.h"

namespace fs = std::filesystem;

namespace {

// One native is enough, because these tests look at the export names and not at the declarations.
const std::string kNatives = "NIMBO_NATIVE void NIMBO_NATIVE_CALL TakeDamage(int damage);\n";

// Builds the arguments itself because GenFixture::Generate has no parameter for a target. The
// fixture is passed in to give its directories.
RUNRESULT GenerateFor(GenFixture& f, const std::string& strTarget)
{
    std::vector<std::string> args =
        GenArgs(f.Project().string(), f.Output().string(), "Scripts", "MinGW/bin", f.Work().string());
    // An empty target leaves the option out altogether, which tests the default.
    if (!strTarget.empty()) {
        args.push_back("--target");
        args.push_back(strTarget);
    }
    return RunNimboGen(args, f.Project());
}

}  // namespace

TEST_F(GenFixture, TheTargetNamesTheScriptExport)
{
    struct
    {
        const char* pszTarget;
        // The name as the Itanium C++ ABI encodes it: 14 is the length of "ProcessMessage", then
        // one letter for each parameter. "jml" is unsigned int, unsigned long, long; "jyx" has the
        // long long types instead, as long has only 32 bits on 64-bit Windows.
        const char* pszSymbol;
    } const cases[] = {
        {"", "_Z14ProcessMessagejml"},
        {"x86_64-linux-gnu", "_Z14ProcessMessagejml"},
        {"x86_64-w64-mingw32", "_Z14ProcessMessagejyx"},
    };
    WriteFile(Project() / "nimbo.natives.h", kNatives);
    fs::create_directories(Output() / "Scripts");
    // The runs share one directory, so each must replace the nimbo.def of the run before.
    for (const auto& c : cases) {
        RUNRESULT run = GenerateFor(*this, c.pszTarget);
        ASSERT_EQ(run.nExit, 0) << c.pszTarget << ": " << run.strErr;
        EXPECT_EQ(ReadFile(Output() / "Scripts" / "nimbo.def"),
                  std::string("EXPORTS\nProcessMessage = ") + c.pszSymbol + "\n" + c.pszSymbol)
            << c.pszTarget;
    }
}

TEST_F(GenFixture, AnUnknownTargetTouchesNothing)
{
    WriteFile(Project() / "nimbo.natives.h", kNatives);
    // Earlier output, to show that the run stops before it opens this file for writing.
    WriteFile(Project() / "MyNimbo.h", "// an earlier run's\n");
    fs::create_directories(Output() / "Scripts");
    RUNRESULT run = GenerateFor(*this, "arm-none-eabi");
    EXPECT_EQ(run.nExit, 1);
    EXPECT_EQ(run.strErr, "Unknown target 'arm-none-eabi': one of x86_64-linux-gnu, x86_64-w64-mingw32.\n");
    EXPECT_EQ(ReadFile(Project() / "MyNimbo.h"), "// an earlier run's\n");
    // No file may be created either.
    EXPECT_FALSE(fs::exists(Project() / "MyNimbo.cpp"));
    EXPECT_TRUE(fs::is_empty(Output() / "Scripts"));
}
