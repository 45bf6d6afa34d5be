// Compiles of one script take turns: copies of a host compiling the same
// script at once, and two engine objects of one process, never share or
// delete each other's files.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "ScriptLock.h"
#include "hostchild.h"
#include "natives.h"
#include "scripts.h"

namespace fs = std::filesystem;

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

// Holds the lock on argv[1] for argv[2] ms, as the user of the uid argv[3]
// when one is given; says "locked" once it holds it.
NIMBO_CHILD(hold_script_lock)
{
    if (argc > 3) {
        const uid_t uid = static_cast<uid_t>(std::atoi(argv[3]));
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
            return 2;
    }
    CScriptLock lock;
    if (lock.Acquire(argv[1], 1000) != CScriptLock::LOCKED)
        return 1;
    std::puts("locked");
    std::fflush(stdout);
    Sleep(static_cast<DWORD>(std::atoi(argv[2])));
    return 0;
}

// A child that holds the lock on a path, started and heard saying so.
class CLockHolder
{
public:
    explicit CLockHolder(std::initializer_list<std::string> args)
    {
        SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
        HANDLE hWrite = nullptr;
        if (!CreatePipe(&m_hRead, &hWrite, &sa, 0))
            return;
        STARTUPINFOA si = {};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = hWrite;
        std::string cmd = ChildCommandLine("hold_script_lock", args);
        if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &m_pi))
            m_pi.hProcess = nullptr;
        CloseHandle(hWrite);
        char buf[16] = {};
        DWORD n = 0;
        m_bLocked = m_pi.hProcess && WaitForSingleObject(m_hRead, 30000) == WAIT_OBJECT_0 &&
                    ReadFile(m_hRead, buf, sizeof buf - 1, &n, nullptr) && std::string(buf) == "locked\n";
    }
    ~CLockHolder()
    {
        if (m_pi.hProcess) {
            TerminateProcess(m_pi.hProcess, 1);
            WaitForSingleObject(m_pi.hProcess, 30000);
            CloseHandle(m_pi.hProcess);
            CloseHandle(m_pi.hThread);
        }
        if (m_hRead)
            CloseHandle(m_hRead);
    }
    bool Locked() const { return m_bLocked; }
    HANDLE Process() const { return m_pi.hProcess; }

private:
    HANDLE m_hRead = nullptr;
    PROCESS_INFORMATION m_pi = {};
    bool m_bLocked = false;
};

// A turn that does not come within the limit is given up; a holder that
// dies gives its turn to the one waiting at once.
TEST(Turns, WaitForATurnIsBounded)
{
    TempDir dir;
    const std::string path = dir.file("s.lck");
    CLockHolder holder({path, "60000"});
    ASSERT_TRUE(holder.Locked());

    CScriptLock lock;
    EXPECT_EQ(lock.Acquire(path.c_str(), 300), CScriptLock::TIMED_OUT);
    HANDLE hKiller = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            Sleep(300);
            return TerminateProcess(static_cast<HANDLE>(p), 1) ? 0 : 1;
        },
        holder.Process(), 0, nullptr);
    EXPECT_EQ(lock.Acquire(path.c_str(), 60000), CScriptLock::LOCKED);
    EXPECT_EQ(WaitForSingleObject(holder.Process(), 30000), WAIT_OBJECT_0);
    WaitForSingleObject(hKiller, 30000);
    CloseHandle(hKiller);

    // A directory where no lock file can be made gives no lock at all.
    EXPECT_EQ(lock.Acquire(dir.file("no/such/dir.lck").c_str(), 1000), CScriptLock::NO_LOCK);
}

// Another user's lock file (0644, in a directory that all may write): a
// compile that may not write it still takes its turn on it, read-only, and
// the turns of the two users exclude each other. The other user is real:
// the holder runs under a uid of its own. New lock files are 0666 less the
// umask.
TEST(Turns, AnotherUsersLockFileStillGivesTurns)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a child under another uid needs root";
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::all);
    const std::string path = dir.file("s.lck");
    std::ofstream(path).close();
    ASSERT_EQ(chown(path.c_str(), 4242, 4242), 0);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    {
        CLockHolder holder({path, "60000", "4243"});
        ASSERT_TRUE(holder.Locked());
        CScriptLock lock;
        EXPECT_EQ(lock.Acquire(path.c_str(), 300), CScriptLock::TIMED_OUT);
    }
    CScriptLock lock;
    EXPECT_EQ(lock.Acquire(path.c_str(), 30000), CScriptLock::LOCKED);

    for (mode_t mask : {mode_t(022), mode_t(0), mode_t(077)}) {
        const mode_t old = umask(mask);
        const std::string fresh = dir.file("fresh" + std::to_string(mask) + ".lck");
        CScriptLock made;
        EXPECT_EQ(made.Acquire(fresh.c_str(), 1000), CScriptLock::LOCKED);
        umask(old);
        struct stat st;
        ASSERT_EQ(stat(fresh.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    }
}

// A compile that cannot have its turn fails with text for the host, before
// anything starts: a lock file that cannot be opened at all (a directory
// in its place), and a name whose paths do not fit.
TEST(Turns, CompileWithoutATurnSaysWhy)
{
    struct CTextHost : CNimbo
    {
        void OnCompilerStarted(LPCSTR) override { ++m_nStarted; }
        void OnCompilerStdErrWrite(LPCSTR lpszOutput) override { m_strErr += lpszOutput; }
        int m_nStarted = 0;
        std::string m_strErr;
    };
    ScriptDir dir;
    dir.Write("s.cpp", kProbeScript);
    const std::string longName(250, 'n');
    const struct
    {
        const char* pszWhat;
        std::function<bool(CNimbo&)> compile;
        const char* pszText;
    } cases[] = {
        {"lock file is a directory",
         [&](CNimbo& nimbo) {
             fs::create_directory(dir.file("s.lck"));
             const bool b = nimbo.Compile("s");
             fs::remove(dir.file("s.lck"));
             return b;
         },
         "s.lck"},
        {"name too long", [&](CNimbo& nimbo) { return nimbo.Compile(longName.c_str()); }, "too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        CTextHost nimbo;
        EXPECT_FALSE(c.compile(nimbo));
        EXPECT_EQ(nimbo.m_nStarted, 0);
        EXPECT_NE(nimbo.m_strErr.find(c.pszText), std::string::npos) << nimbo.m_strErr;
        EXPECT_EQ(nimbo.m_strErr.back(), '\n');
    }
}

// A turn that others hold past the limit (the real minute; the holder
// keeps it for 90 s): the compile gives up at the limit, says so, and
// starts nothing.
TEST(CompileSlow, TurnNotHadWithinTheLimitSaysSo)
{
    struct CTextHost : CNimbo
    {
        void OnCompilerStarted(LPCSTR) override { ++m_nStarted; }
        void OnCompilerStdErrWrite(LPCSTR lpszOutput) override { m_strErr += lpszOutput; }
        int m_nStarted = 0;
        std::string m_strErr;
    };
    ScriptDir dir;
    dir.Write("s.cpp", kProbeScript);
    CLockHolder holder({dir.file("s.lck"), "90000"});
    ASSERT_TRUE(holder.Locked());
    CTextHost nimbo;
    const DWORD dwStart = GetTickCount();
    EXPECT_FALSE(nimbo.Compile("s"));
    EXPECT_GE(GetTickCount() - dwStart, 60000u);
    EXPECT_EQ(nimbo.m_nStarted, 0);
    EXPECT_NE(nimbo.m_strErr.find("no turn to compile within 60 s"), std::string::npos) << nimbo.m_strErr;
}

}  // namespace
