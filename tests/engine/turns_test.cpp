// Compiles of one script take turns: copies of a host compiling the same
// script at once, and two engine objects of one process, never share or
// delete each other's files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "ScriptLock.h"
#include "hostchild.h"
#include "natives.h"
#include "scripts.h"

namespace {

using Names = std::vector<std::string>;

// Four copies of a host, started a third of a compile apart, each compile
// the same script several times and load what they compiled: every compile
// succeeds, every module loads, and the directory ends as after one
// compile.
TEST(Turns, FourHostsCompileOneScript)
{
    ScriptDir dir;
    dir.Write("same.cpp", VersionScript(4));
    const int nHosts = 4, nCompiles = 5;
    CHostChild hosts[nHosts];
    for (CHostChild& host : hosts) {
        ASSERT_TRUE(host.Start(dir.str(), "same", nCompiles));
        Sleep(400);
    }
    for (CHostChild& host : hosts) {
        EXPECT_TRUE(host.WaitForLine("done", 600000)) << host.Output();
        EXPECT_EQ(host.Wait(30000), 0u) << host.Output();
        size_t nLoaded = 0;
        for (size_t i = 0; (i = host.Output().find("version 4\n", i)) != std::string::npos; ++i)
            ++nLoaded;
        EXPECT_EQ(nLoaded, size_t(nCompiles)) << host.Output();
    }
    EXPECT_EQ(dir.Files(), (Names{"nimbo.def", "nimbo.h", "same.cpp", "same.ini", "same.lck", "same.nmb"}));
    CNimbo nimbo;
    EXPECT_TRUE(nimbo.IsUpToDate("same"));
}

// Two objects of one process, each on a thread of its own, compile the
// same script at the same time: one waits for the other.
TEST(Turns, TwoObjectsOfOneProcessTakeTurns)
{
    ScriptDir dir;
    dir.Write("same.cpp", VersionScript(6));
    CNimbo a, b;
    std::atomic<int> nFailures{0};
    auto compile = [&nFailures](CNimbo* pNimbo) {
        for (int i = 0; i < 3; ++i)
            nFailures += !pNimbo->Compile("same");
    };
    std::thread ta(compile, &a), tb(compile, &b);
    ta.join();
    tb.join();
    EXPECT_EQ(nFailures, 0);
    EXPECT_EQ(dir.Files(), (Names{"nimbo.def", "nimbo.h", "same.cpp", "same.ini", "same.lck", "same.nmb"}));
    EXPECT_TRUE(a.IsUpToDate("same"));
    ASSERT_TRUE(a.Load("same"));
    EXPECT_EQ(a.nmbSendMessage(100, 0), 6);
}

// Holds the lock of argv[1] until it is killed (at most a minute).
NIMBO_CHILD(hold_script_lock)
{
    CScriptLock lock;
    if (lock.Acquire(argv[1], 1000) != CScriptLock::LOCKED)
        return 1;
    std::puts("locked");
    std::fflush(stdout);
    Sleep(60000);
    return 0;
}

// A turn that does not come within the limit is given up; a holder that
// dies gives its turn to the one waiting at once.
TEST(Turns, WaitForATurnIsBounded)
{
    TempDir dir;
    const std::string path = dir.file("s.lck");
    HANDLE hRead = nullptr, hWrite = nullptr;
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    ASSERT_TRUE(CreatePipe(&hRead, &hWrite, &sa, 0));
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = hWrite;
    PROCESS_INFORMATION pi = {};
    std::string cmd = ChildCommandLine("hold_script_lock", {path});
    ASSERT_TRUE(CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
    CloseHandle(hWrite);
    char buf[16] = {};
    DWORD n = 0;
    ASSERT_EQ(WaitForSingleObject(hRead, 30000), WAIT_OBJECT_0);
    ASSERT_TRUE(ReadFile(hRead, buf, sizeof buf - 1, &n, nullptr));
    ASSERT_STREQ(buf, "locked\n");

    CScriptLock lock;
    EXPECT_EQ(lock.Acquire(path.c_str(), 300), CScriptLock::TIMED_OUT);
    HANDLE hKiller = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            Sleep(300);
            return TerminateProcess(static_cast<HANDLE>(p), 1) ? 0 : 1;
        },
        pi.hProcess, 0, nullptr);
    EXPECT_EQ(lock.Acquire(path.c_str(), 60000), CScriptLock::LOCKED);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
    WaitForSingleObject(hKiller, 30000);
    CloseHandle(hKiller);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    CloseHandle(hRead);

    // A directory where no lock file can be made gives no lock at all.
    EXPECT_EQ(lock.Acquire(dir.file("no/such/dir.lck").c_str(), 1000), CScriptLock::NO_LOCK);
}

}  // namespace
