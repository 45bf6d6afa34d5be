// Run and the running flag's place: when the flag cannot be had, no script
// runs, and the host learns why.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "natives.h"

namespace {

// With the flag's directory open to others: Run fails with
// ERROR_ACCESS_DENIED and starts nothing; put right, the same object runs.
NIMBO_CHILD(run_flag_refused)
{
    const std::string dir = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/nimbo";
    CNimbo nimbo;
    if (nimbo.Run(0, 0, THREAD_PRIORITY_NORMAL))
        return 1;
    if (GetLastError() != ERROR_ACCESS_DENIED)
        return 2;
    if (nimbo.m_hThread != nullptr)
        return 3;
    if (chmod(dir.c_str(), 0700) != 0)
        return 4;
    if (!nimbo.Run(0, 0, THREAD_PRIORITY_NORMAL))
        return 5;
    return WaitForWorker(nimbo, 10000) == static_cast<DWORD>(-1) ? 0 : 6;
}

// The runtime directory is the test's own, so this runs beside the tests
// that take the program's real flag.
TEST(ScriptFlag, RunRefusedWhenOthersCouldWriteIt)
{
    TempDir runtime;
    ASSERT_EQ(chmod(runtime.str().c_str(), 0700), 0);
    const std::string dir = runtime.file("nimbo");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    const char* pszOld = std::getenv("XDG_RUNTIME_DIR");
    const std::string old = pszOld ? pszOld : "";
    setenv("XDG_RUNTIME_DIR", runtime.str().c_str(), 1);
    const DWORD dwExit = RunChild(ChildCommandLine("run_flag_refused"), 30000);
    if (pszOld)
        setenv("XDG_RUNTIME_DIR", old.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(dwExit, 0u);
}

}  // namespace
