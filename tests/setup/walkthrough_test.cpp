// What the README tells a person to do: integrate Nimbo into a sample host
// project with NimboSetup (four paths, Go!), build the host against the SDK,
// put the tool chain kit and a script beside it, and run the script.
#include <gtest/gtest.h>

#include "child.h"
#include "setup_driver.h"

namespace fs = std::filesystem;

namespace {

const char g_szNatives[] = "NIMBO_NATIVE void NIMBO_NATIVE_CALL PrintText(const char* text);\n";

const char g_szHost[] = R"SRC(#include "stdafx.h"
#include <atomic>
#include <cstdio>
#include "MyNimbo.h"

static std::atomic<bool> g_bPrinted{false};

NIMBO_NATIVE void NIMBO_NATIVE_CALL PrintText(const char* text)
{
    std::printf("%s\n", text);
    g_bPrinted = true;
}

int main()
{
    CNimbo nimbo;
    if (!nimbo.IsUpToDate("hello") && !nimbo.Compile("hello"))
        return 1;
    if (!nimbo.Load("hello") || !nimbo.Run(0, 0, THREAD_PRIORITY_NORMAL))
        return 2;
    for (int i = 0; i < 1000 && !g_bPrinted; i++)
        Sleep(10);
    nimbo.Stop(5000, false);
    return g_bPrinted ? 0 : 3;
}
)SRC";

const char g_szScript[] = R"SRC(#include "nimbo.h"

DECLARE_NATIVE_FUNCTIONS

BEGIN_MESSAGE_MAP
	ON_MESSAGE_INLINE(NM_RUN)
		PrintText("Hello from a script!");
		while (!ABORTED)
			Sleep(10);
END_MESSAGE_MAP
)SRC";

} // namespace

TEST(SetupWalkthrough, IntegrateBuildAndRunAScript)
{
    TempDir tool, work;
    const fs::path sdk = NIMBO_SDK_DIR, project = work.path() / "sample", out = project / "out";
    fs::create_directories(out / "MyNimboDir");
    WriteFile(project / "nimbo.natives.h", g_szNatives);
    WriteFile(project / "stdafx.h", "");
    WriteFile(project / "host.cpp", g_szHost);

    // NimboSetup, started in the SDK.
    SETUPRUN setup = RunSetup(tool.path(), {"set", "1005", project.string(), "set", "1008", out.string(), "set",
                                            "1006", "MinGW/bin", "set", "1007", "MyNimboDir", "click", "1", "state",
                                            "go", "click", "2"},
                              sdk);
    ASSERT_EQ(setup.Get("go.1004"), "") << setup.Get("go.1003");
    ASSERT_NE(setup.Get("go.1003").find("All Done!"), std::string::npos);

    // g++ -o out/host host.cpp MyNimbo.cpp $(PKG_CONFIG_PATH=<sdk> pkg-config --cflags --libs nimbo)
    std::string log;
    const std::string build = std::string(NIMBO_HOST_CXX) + " " NIMBO_HOST_SANITIZE +
                              " -o out/host host.cpp MyNimbo.cpp $(PKG_CONFIG_PATH='" + sdk.string() +
                              "' pkg-config --cflags --libs nimbo)";
    ASSERT_EQ(RunProgram({"/bin/sh", "-c", build}, project, &log), 0) << log;

    // The kit beside the host, a script in its script directory, and a run
    // from the output directory.
    fs::copy(sdk / "MinGW", out / "MinGW", fs::copy_options::recursive);
    WriteFile(out / "MyNimboDir" / "hello.cpp", g_szScript);
    ASSERT_EQ(RunProgram({(out / "host").string()}, out, &log), 0) << log;
    EXPECT_EQ(log, "Hello from a script!\n");
    EXPECT_TRUE(fs::exists(out / "MyNimboDir" / "hello.nmb"));
}
