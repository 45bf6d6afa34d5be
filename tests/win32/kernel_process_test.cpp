// Processes: start-up failures, exit codes, termination, descriptors that a
// child sees, and waits on processes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <spawn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "child.h"
#include "windows.h"

// Runs small child roles in separate processes and checks through CreateProcessA what the parent
// can observe of them: exit codes, error codes, open descriptors and process groups. The tests
// build a command line for a role, pass it to Start, and read the result with ExitCodeAfterEnd or
// through a pipe. CHILD owns the handles that Start fills in, so a test that leaves early still
// ends its process. OpenFds serves both sides: the test finds a descriptor number with it, and the
// child checks its own table.
extern char** environ;

NIMBO_CHILD(kernel_exit)
{
    return argc > 1 ? std::atoi(argv[1]) : 0;
}

NIMBO_CHILD(kernel_raise)
{
    // SIGTERM's default action ends the process inside this call, so the return below is reached
    // only if the signal did not kill. With SIGTERM as 15 on Linux, the test expects 128 + 15 =
    // 143.
    raise(std::atoi(argv[1]));
    return 0;
}

NIMBO_CHILD(kernel_sleep)
{
    Sleep(argc > 1 ? DWORD(std::atoi(argv[1])) : 60000);
    return 0;
}

// Exit 0 when the only open descriptors are 0, 1 and 2 and the numbers
// given are not open; else 1, with the descriptors found on standard error.
static std::set<int> OpenFds()
{
    std::set<int> open;
    DIR* d = opendir("/proc/self/fd");
    // The empty set returned on failure can't equal {0, 1, 2}, so kernel_fds then reports 1 rather
    // than passing by mistake.
    if (!d)
        return open;
    // Listing the directory needs a descriptor of its own, which shows up in the listing; it is
    // left out because closedir ends it before the caller looks.
    int self = dirfd(d);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.' && std::atoi(e->d_name) != self)
            open.insert(std::atoi(e->d_name));
    }
    closedir(d);
    return open;
}

NIMBO_CHILD(kernel_fds)
{
    std::set<int> open = OpenFds();
    // Equality works both ways: a missing standard descriptor fails just as an extra one does.
    int rc = open == std::set<int>{0, 1, 2} ? 0 : 1;
    for (int i = 1; i < argc; ++i) {
        if (fcntl(std::atoi(argv[i]), F_GETFD) != -1)
            rc = 1;
    }
    if (rc) {
        for (int fd : open)
            std::fprintf(stderr, "%d ", fd);
        std::fprintf(stderr, "\n");
    }
    return rc;
}

// Starts itself again as kernel_sleep, the way a tool starts the programs
// it drives (posix_spawn, not the layer), says the grandchild's process id
// and its own process group, then sleeps.
NIMBO_CHILD(kernel_parent)
{
    char szSelf[4096];
    ssize_t n = readlink("/proc/self/exe", szSelf, sizeof szSelf - 1);
    if (n <= 0)
        return 1;
    // readlink writes no terminator; the byte held back from its size argument leaves room for
    // this one.
    szSelf[n] = '\0';
    char szChild[] = "--nimbo-child", szName[] = "kernel_sleep";
    char* args[] = {szSelf, szChild, szName, nullptr};
    pid_t pid;
    if (posix_spawn(&pid, szSelf, nullptr, nullptr, args, environ) != 0)
        return 1;
    std::printf("%d %d %d\n", int(pid), int(getpgrp()), int(getpid()));
    // Standard output is a pipe in the test and so fully buffered; without the flush the line
    // would stay here during the sleep while the test waits for it.
    std::fflush(stdout);
    Sleep(60000);
    return 0;
}

namespace {

// A started child with its handles, closed at the end of the test.
struct CHILD
{
    // Zeroed so that the destructor can tell a process that was never started, whose handles stay
    // null, from one it has to end and close.
    PROCESS_INFORMATION pi{};
    ~CHILD()
    {
        if (pi.hProcess) {
            DWORD code = 0;
            // True mostly when a failed ASSERT left the test early. Ending the process here keeps
            // a 60-second sleeper from outliving its test.
            if (GetExitCodeProcess(pi.hProcess, &code) && code == STILL_ACTIVE) {
                TerminateProcess(pi.hProcess, 1);
                WaitForSingleObject(pi.hProcess, 10000);
            }
            CloseHandle(pi.hProcess);
        }
        if (pi.hThread)
            CloseHandle(pi.hThread);
    }
};

bool Start(const std::string& cmd, CHILD* pChild, STARTUPINFOA* psi = nullptr)
{
    STARTUPINFOA si{};
    si.cb = sizeof si;
    // CreateProcessA takes a writable command line, so it gets a copy and the caller's string
    // stays intact for failure messages.
    std::string line = cmd;
    return CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE,
                          nullptr, nullptr, psi ? psi : &si, &pChild->pi) != FALSE;
}

DWORD ExitCodeAfterEnd(const CHILD& child)
{
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(child.pi.hProcess, 30000));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(child.pi.hProcess, &code));
    return code;
}

}  // namespace

// The exit status; a child ended by a signal gives 128 + its number.
TEST(KernelProcess, ExitCodes)
{
    const struct
    {
        std::string cmd;
        DWORD dwCode;
    } cases[] = {
        {ChildCommandLine("kernel_exit", {"0"}), 0},
        {ChildCommandLine("kernel_exit", {"3"}), 3},
        {ChildCommandLine("kernel_exit", {"255"}), 255},
        {ChildCommandLine("kernel_raise", {std::to_string(SIGTERM)}), 128 + SIGTERM},
    };
    for (const auto& c : cases) {
        CHILD child;
        ASSERT_TRUE(Start(c.cmd, &child));
        EXPECT_EQ(c.dwCode, ExitCodeAfterEnd(child)) << c.cmd;
        // An ended child stays ended, and cannot be terminated any more.
        EXPECT_FALSE(TerminateProcess(child.pi.hProcess, 9));
        EXPECT_EQ(c.dwCode, ExitCodeAfterEnd(child));
    }
}

TEST(KernelProcess, StillActiveUntilTerminatedWithTheGivenCode)
{
    CHILD child;
    ASSERT_TRUE(Start(ChildCommandLine("kernel_sleep"), &child));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(child.pi.hProcess, &code));
    EXPECT_EQ(DWORD(STILL_ACTIVE), code);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(child.pi.hProcess, 50));
    ASSERT_TRUE(GetExitCodeProcess(child.pi.hProcess, &code));
    EXPECT_EQ(DWORD(STILL_ACTIVE), code);
    ASSERT_TRUE(TerminateProcess(child.pi.hProcess, 42));
    EXPECT_EQ(42u, ExitCodeAfterEnd(child));
    // A zero timeout: the main thread's handle must already be signalled once the process has
    // ended.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(child.pi.hThread, 0));
}

// Reported by CreateProcessA itself, never by a child that exits with 127.
TEST(KernelProcess, ProgramThatCannotStartFailsTheCall)
{
    TempDir dir;
    std::string plain = dir.file("plain file");
    std::string garbage = dir.file("garbage");
    std::FILE* pf = std::fopen(plain.c_str(), "w");
    ASSERT_NE(nullptr, pf);
    // fopen creates the file without execute permission, which is what the ERROR_ACCESS_DENIED
    // case for it relies on.
    std::fclose(pf);
    pf = std::fopen(garbage.c_str(), "w");
    ASSERT_NE(nullptr, pf);
    std::fputs("\x01\x02 not a program\n", pf);
    std::fclose(pf);
    // With execute permission granted, the content is the only obstacle left, so the case reaches
    // ERROR_BAD_EXE_FORMAT instead of stopping at access denied.
    ASSERT_EQ(0, chmod(garbage.c_str(), 0700));
    const struct
    {
        std::string cmd;
        DWORD dwError;
    } cases[] = {
        {"\"" + dir.file("no such program") + "\" arg", ERROR_FILE_NOT_FOUND},
        {"nimbo-no-such-program-on-path", ERROR_FILE_NOT_FOUND},
        {"\"" + dir.str() + "\"", ERROR_ACCESS_DENIED},  // a directory
        {"\"" + plain + "\"", ERROR_ACCESS_DENIED},      // not executable
        {"\"" + garbage + "\"", ERROR_BAD_EXE_FORMAT},
        {"   ", ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        CHILD child;
        // Cleared so that an error left by the previous case can't pass for this one's.
        SetLastError(0);
        EXPECT_FALSE(Start(c.cmd, &child)) << c.cmd;
        EXPECT_EQ(c.dwError, GetLastError()) << c.cmd;
        EXPECT_EQ(nullptr, child.pi.hProcess);
    }
}

TEST(KernelProcess, ChildSeesOnlyTheThreeStandardHandles)
{
    // All four pipe ends are made inheritable on purpose: even so, the child may see only the ones
    // passed as its standard handles.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE hInRead, hInWrite, hOutRead, hOutWrite;
    ASSERT_TRUE(CreatePipe(&hInRead, &hInWrite, &sa, 0));
    ASSERT_TRUE(CreatePipe(&hOutRead, &hOutWrite, &sa, 0));
    // The duplicate's descriptor: the one that DuplicateHandle adds.
    std::set<int> before = OpenFds();
    HANDLE hDup = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), hOutRead, GetCurrentProcess(), &hDup, 0,
                                FALSE, DUPLICATE_SAME_ACCESS));
    std::set<int> added;
    for (int fd : OpenFds())
        if (!before.count(fd))
            added.insert(fd);
    // The first snapshot was taken after both pipes existed, so the difference is the duplicate
    // alone; any other count would make the number passed to the child meaningless.
    ASSERT_EQ(1u, added.size());
    int fdDup = *added.begin();
    EXPECT_NE(0, fcntl(fdDup, F_GETFD) & FD_CLOEXEC);

    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    si.hStdInput = hInRead;
    si.hStdOutput = hOutWrite;
    // Shares the output pipe, so the descriptor list that kernel_fds prints on failure ends up in
    // err and in the test's message.
    si.hStdError = hOutWrite;
    CHILD child;
    ASSERT_TRUE(Start(ChildCommandLine("kernel_fds", {std::to_string(fdDup)}), &child, &si));
    EXPECT_EQ(0u, ExitCodeAfterEnd(child));
    // The write end must be closed before the read loop, which ends only when ReadFile fails for
    // want of a writer.
    for (HANDLE h : {hInRead, hInWrite, hOutWrite, hDup})
        CloseHandle(h);
    char buf[256];
    DWORD n = 0;
    std::string err;
    while (ReadFile(hOutRead, buf, sizeof buf, &n, nullptr))
        err.append(buf, n);
    EXPECT_EQ("", err);
    CloseHandle(hOutRead);
}

// The child leads a process group of its own, and TerminateProcess ends the
// processes it started with it.
TEST(KernelProcess, TerminateEndsWhatTheChildStarted)
{
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE hRead, hWrite;
    ASSERT_TRUE(CreatePipe(&hRead, &hWrite, &sa, 0));
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = hWrite;
    CHILD child;
    ASSERT_TRUE(Start(ChildCommandLine("kernel_parent"), &child, &si));
    // Otherwise the test's own write end would keep the pipe open, and a child that died before
    // printing would not show as a broken pipe.
    CloseHandle(hWrite);
    std::string line;
    char buf[64];
    DWORD n = 0;
    // A read may return part of the line, so pieces are joined until the newline arrives.
    while (line.find('\n') == std::string::npos && WaitForSingleObject(hRead, 30000) == WAIT_OBJECT_0 &&
           ReadFile(hRead, buf, sizeof buf, &n, nullptr))
        line.append(buf, n);
    int nGrandchild = 0, nGroup = 0, nChild = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %d %d", &nGrandchild, &nGroup, &nChild), 3) << line;
    // A group's id equals its leader's process id, so equality proves that the child leads. The
    // group must also differ from the test's own, or ending the group would end the test too.
    EXPECT_EQ(nGroup, nChild);
    EXPECT_EQ(DWORD(nChild), child.pi.dwProcessId);
    EXPECT_NE(nGroup, int(getpgrp()));
    EXPECT_TRUE(ProcessRuns(nGrandchild));

    ASSERT_TRUE(TerminateProcess(child.pi.hProcess, 7));
    EXPECT_EQ(7u, ExitCodeAfterEnd(child));
    // The grandchild is not the test's own child and has no handle to wait on, so it is polled:
    // 3000 rounds of 10 ms, about 30 seconds at most.
    for (int i = 0; i < 3000 && ProcessRuns(nGrandchild); ++i)
        Sleep(10);
    EXPECT_FALSE(ProcessRuns(nGrandchild));
    CloseHandle(hRead);
}
