// KTPerl's life cycle: the object, Load and Unload, the core script's
// captured outputs, and the host's own standard handles.
#include <filesystem>
#include <string>

#include "child.h"
#include "io.h"
#include "ktperl_probe.h"

namespace {

size_t OpenDescriptorCount()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

void ExpectUnloaded(const KTPerlProbe& perl)
{
    EXPECT_EQ(perl.Perl(), nullptr);
    EXPECT_EQ(perl.NextHandle(), 0);
    ASSERT_EQ(perl.Packages().size(), 3u);
    for (const std::string& name : perl.Packages())
        EXPECT_EQ(name, "");
}

} // namespace

TEST_F(KTPerlTest, ConstructedObjectHasNoInterpreter)
{
    KTPerlProbe perl;
    ExpectUnloaded(perl);
    EXPECT_TRUE(perl.EmptyOutputs());

    // Nothing works without an interpreter, and nothing is shown.
    std::string text = "untouched";
    EXPECT_EQ(perl.Compile("Config", "1"), -1);
    EXPECT_FALSE(perl.Execute(0));
    EXPECT_FALSE(perl.GetStdout(text));
    EXPECT_FALSE(perl.GetStderr(text));
    EXPECT_EQ(text, "untouched");
    EXPECT_FALSE(perl.SetVariable(0, "x", "1"));
    EXPECT_FALSE(perl.GetVariable(0, "x", text));
    EXPECT_EQ(text, "untouched");
    perl.Clean(0);
    perl.Unload();
    ExpectUnloaded(perl);
    EXPECT_TRUE(SeenBoxes().empty());
}

TEST_F(KTPerlTest, SecondLoadChangesNothing)
{
    KTPerlProbe perl;
    ASSERT_TRUE(perl.Load());
    PerlInterpreter* pFirst = perl.Perl();
    ASSERT_NE(pFirst, nullptr);
    ScriptHandle h = perl.Compile("Config", "print 'still here';");
    ASSERT_EQ(h, 0);

    EXPECT_TRUE(perl.Load());
    EXPECT_EQ(perl.Perl(), pFirst);
    EXPECT_EQ(perl.NextHandle(), 1);
    EXPECT_TRUE(perl.Execute(h));
    EXPECT_EQ(perl.Stdout(), "still here");
    EXPECT_TRUE(SeenBoxes().empty());
}

TEST_F(KTPerlTest, LoadAfterUnloadIsAFreshInterpreter)
{
    KTPerlProbe perl;
    ASSERT_TRUE(perl.Load());
    ScriptHandle hOld = perl.Compile("Old", "print 'old out'; warn 'old err';");
    ASSERT_EQ(hOld, 0);
    ASSERT_EQ(perl.Compile("Other", "1"), 1);
    ASSERT_TRUE(perl.SetVariable(hOld, "kept", "1"));
    ASSERT_TRUE(perl.SetVariable(hOld, "::kept", "1"));
    EXPECT_FALSE(perl.Execute(hOld)); // it warned
    ASSERT_EQ(perl.Stdout(), "old out");

    perl.Unload();
    ExpectUnloaded(perl);
    EXPECT_FALSE(perl.Execute(hOld));
    perl.Unload(); // once more: nothing happens
    ExpectUnloaded(perl);

    ASSERT_TRUE(perl.Load());
    std::string text = "untouched";
    EXPECT_FALSE(perl.GetStdout(text));
    EXPECT_EQ(text, "");
    text = "untouched";
    EXPECT_FALSE(perl.GetStderr(text));
    EXPECT_EQ(text, "");
    // Handles start at 0 again; the old interpreter's packages, variables
    // and cache are gone.
    ScriptHandle hProbe = perl.Compile(
        "Probe", "print join(',', sort keys %main::Cache), ';', "
                 "defined(&Old::handler) ? 'handler' : 'no handler', ';', "
                 "defined($Old::kept) || defined($main::kept) ? 'vars' : 'no vars';");
    EXPECT_EQ(hProbe, 0);
    EXPECT_TRUE(perl.Execute(hProbe));
    EXPECT_EQ(perl.Stdout(), "Probe;no handler;no vars");
    EXPECT_TRUE(SeenBoxes().empty());
}

TEST_F(KTPerlTest, ObjectsLoadAndUnloadManyTimes)
{
    // Interpreters created and destroyed again and again in one process,
    // also two alive at once.
    for (int i = 0; i < 5; ++i) {
        KTPerlProbe first;
        KTPerlProbe second;
        ASSERT_TRUE(first.Load());
        ASSERT_TRUE(second.Load());
        ASSERT_TRUE(first.Run("One", "print 'first';"));
        ASSERT_TRUE(second.Run("One", "print 'second';"));
        EXPECT_EQ(first.Stdout(), "first");
        EXPECT_EQ(second.Stdout(), "second");
        first.Unload();
        EXPECT_TRUE(second.Run("Two", "print 'still';"));
        EXPECT_EQ(second.Stdout(), "still");
    }
    EXPECT_TRUE(SeenBoxes().empty());
}

// An interpreter destructed without full clean-up leaves its arenas behind,
// some 700 kB each time here.
TEST_F(KTPerlTest, UnloadGivesTheMemoryBack)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer holds freed memory back; its leak check covers this";
#endif
    KTPerlProbe perl;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(perl.Load());
        perl.Unload();
    }
    const long before = RssKiB();
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(perl.Load());
        ASSERT_TRUE(perl.Run("Once", "my %h = map { $_ => 1 } 1 .. 100; print scalar(keys %h);"));
        perl.Unload();
    }
    EXPECT_LT(RssKiB() - before, 8 * 1024);
}

namespace {

struct WorkerJob
{
    KTPerlProbe* pPerl = nullptr;
    ScriptHandle handle = -1;
    bool bExecuted = false;
    std::string out;
    std::string ownOut;
};

// Uses an object loaded by another thread, then runs an interpreter of its
// own from start to end.
DWORD WINAPI WorkerProc(LPVOID lpParameter)
{
    WorkerJob* pJob = static_cast<WorkerJob*>(lpParameter);
    pJob->bExecuted = pJob->pPerl->Execute(pJob->handle);
    pJob->pPerl->GetStdout(pJob->out);
    KTPerlProbe own;
    if (own.Load() && own.Run("Own", "print 'own interpreter';"))
        own.GetStdout(pJob->ownOut);
    own.Unload();
    return 0;
}

} // namespace

TEST_F(KTPerlTest, ObjectServesAnyThread)
{
    KTPerlProbe perl;
    ASSERT_TRUE(perl.Load());
    WorkerJob job;
    job.pPerl = &perl;
    job.handle = perl.Compile("Worker", "print 'ran on ', ($main::where // 'the worker');");
    ASSERT_NE(job.handle, -1);
    HANDLE hThread = CreateThread(nullptr, 0, WorkerProc, &job, 0, nullptr);
    ASSERT_NE(hThread, nullptr);
    ASSERT_EQ(WaitForSingleObject(hThread, 60000), WAIT_OBJECT_0);
    CloseHandle(hThread);
    EXPECT_TRUE(job.bExecuted);
    EXPECT_EQ(job.out, "ran on the worker");
    EXPECT_EQ(job.ownOut, "own interpreter");
    // Back on this thread, after the worker made its own interpreter current
    // there.
    ASSERT_TRUE(perl.SetVariable(job.handle, "::where", "the main thread"));
    EXPECT_TRUE(perl.Execute(job.handle));
    EXPECT_EQ(perl.Stdout(), "ran on the main thread");
}

namespace {

// Loads, uses and unloads an interpreter of its own, again and again; the
// count of rounds that worked is the exit code.
DWORD WINAPI CyclingProc(LPVOID lpParameter)
{
    const std::string expected = static_cast<const char*>(lpParameter);
    DWORD dwGood = 0;
    for (int i = 0; i < 10; ++i) {
        KTPerlProbe perl;
        const std::string script = "print '" + expected + "';";
        if (perl.Load() && perl.Run("Cycle", script.c_str()) && perl.Stdout() == expected)
            ++dwGood;
    }
    return dwGood;
}

} // namespace

TEST_F(KTPerlTest, ObjectsOnSeveralThreadsAtOnce)
{
    const char* names[] = {"first", "second", "third"};
    HANDLE hThreads[3];
    for (int i = 0; i < 3; ++i) {
        hThreads[i] = CreateThread(nullptr, 0, CyclingProc, const_cast<char*>(names[i]), 0, nullptr);
        ASSERT_NE(hThreads[i], nullptr);
    }
    for (HANDLE hThread : hThreads) {
        ASSERT_EQ(WaitForSingleObject(hThread, 120000), WAIT_OBJECT_0);
        DWORD dwGood = 0;
        GetExitCodeThread(hThread, &dwGood);
        EXPECT_EQ(dwGood, 10u);
        CloseHandle(hThread);
    }
    // The host's own handles came through every start and end.
    const int fdOut = _dup(1);
    const int fdErr = _dup(2);
    EXPECT_GE(fdOut, 0);
    EXPECT_GE(fdErr, 0);
    _close(fdOut);
    _close(fdErr);
}

TEST_F(KTPerlTest, ShowPerlErrorShowsAnErrorBox)
{
    KTPerlProbe::ShowPerlError("something failed");
    ASSERT_EQ(SeenBoxes().size(), 1u);
    EXPECT_EQ(SeenBoxes()[0].text, "something failed");
    EXPECT_EQ(SeenBoxes()[0].caption, "Perl Persistent Interpreter Error");
    EXPECT_EQ(SeenBoxes()[0].uType, MB_ICONERROR);
}

TEST_F(KTPerlTest, CoreScriptSetsUpTheInterpreter)
{
    KTPerlProbe perl;
    ASSERT_TRUE(perl.Load());
    // lib and site/lib are searched after the built-in directories; the
    // handles are the in-memory ones; strict and warnings are off for
    // scripts (an undeclared global and an undefined value pass quietly).
    EXPECT_TRUE(perl.Run("Setup", "print join(',', @INC[-2, -1]), ';';"
                                  "print ref(\\*STDOUT{IO}) ? 'io' : '', ';';"
                                  "print fileno(STDOUT) // 'none', ',', fileno(STDERR) // 'none', ';';"
                                  "$undeclared = 1; my $u; print \"u=$u;\";"
                                  "print defined(&main::delete_package) ? 'delete_package' : '';"));
    EXPECT_EQ(perl.Stdout(), "lib,site/lib;io;-1,-1;u=;delete_package");
    EXPECT_EQ(perl.Stderr(), "");
    // The program name lives on after Load: a script may set $0.
    EXPECT_TRUE(perl.Run("Rename", "$0 = 'renamed by a script'; print $0;"));
    EXPECT_EQ(perl.Stdout(), "renamed by a script");
}

TEST_F(KTPerlTest, ReadingTheOutputsConsumesNothing)
{
    KTPerlProbe perl;
    ASSERT_TRUE(perl.Load());
    ASSERT_TRUE(perl.Run("Twice", "print 'abc'; print main::get_stdout(), '|', main::get_stdout();"));
    // Both calls see "abc"; what is printed after them goes behind it.
    EXPECT_EQ(perl.Stdout(), "abcabc|abc");
    EXPECT_EQ(perl.Stdout(), "abcabc|abc");
    EXPECT_FALSE(perl.Run("Err", "warn \"one\\n\"; print STDERR main::get_stderr();"));
    EXPECT_EQ(perl.Stderr(), "one\none\n");
    EXPECT_EQ(perl.Stderr(), "one\none\n");
}

TEST_F(KTPerlTest, AfterAResetShorterOutputComesBackAlone)
{
    KTPerlProbe perl;
    ASSERT_TRUE(perl.Load());
    EXPECT_FALSE(perl.Run("Long", "print 'a much longer text'; print STDERR 'a much longer error';"));
    EXPECT_FALSE(perl.Run("Short", "print 'ab'; print STDERR 'cd';"));
    EXPECT_EQ(perl.Stdout(), "ab");
    EXPECT_EQ(perl.Stderr(), "cd");

    // The one-handle resets, called by a script.
    struct Case
    {
        const char* script;
        const char* out;
        const char* err;
    } cases[] = {
        {"print 'xxxx'; print STDERR 'yyyy'; main::empty_stdout(); print 'o';", "o", "yyyy"},
        {"print 'xxxx'; print STDERR 'yyyy'; main::empty_stderr(); print STDERR 'e';", "xxxx", "e"},
        {"print 'xxxx'; print STDERR 'yyyy'; main::empty_outputs(); print 'o';", "o", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        ScriptHandle h = perl.Compile("Reset", c.script);
        ASSERT_NE(h, -1);
        EXPECT_EQ(perl.Execute(h), c.err[0] == '\0');
        EXPECT_EQ(perl.Stdout(), c.out);
        EXPECT_EQ(perl.Stderr(), c.err);
    }
    EXPECT_TRUE(SeenBoxes().empty());
}

TEST_F(KTPerlTest, LoadAndUnloadLeaveNoDescriptorBehind)
{
    const size_t nBefore = OpenDescriptorCount();
    {
        KTPerlProbe perl;
        ASSERT_TRUE(perl.Load());
        ASSERT_TRUE(perl.Run("Fd", "print 'x';"));
        perl.Unload();
        ASSERT_TRUE(perl.Load());
    }
    EXPECT_EQ(OpenDescriptorCount(), nBefore);
}

// Prints from C++ around Load and Unload; the test reads it all back.
NIMBO_CHILD(print_around_interpreter)
{
    KTPerlProbe perl;
    std::printf("out before\n");
    std::fflush(stdout);
    if (!perl.Load())
        return 10;
    std::printf("out after Load\n");
    std::fflush(stdout);
    std::fprintf(stderr, "err after Load\n");
    perl.Run("Print", "print 'captured'; print STDERR 'captured error';");
    if (perl.Stdout() != "captured" || perl.Stderr() != "captured error")
        return 11;
    // A file opened now must not take the place of a standard handle.
    const int fd = _open(SelfPath().c_str(), _O_RDONLY);
    if (fd <= 2)
        return 12;
    _close(fd);
    perl.Unload();
    std::printf("out after Unload\n");
    std::fflush(stdout);
    std::fprintf(stderr, "err after Unload\n");
    if (!perl.Load())
        return 13;
    perl.Unload();
    // Without a hook the box goes to standard error.
    SetMessageBoxHook(nullptr);
    KTPerlProbe::ShowPerlError("box after the second Unload");
    std::printf("out at the end\n");
    std::fflush(stdout);
    return 0;
}

namespace {

// Reads a pipe until its writers are gone.
std::string ReadAll(HANDLE hRead)
{
    std::string text;
    char buffer[4096];
    DWORD dwRead = 0;
    while (ReadFile(hRead, buffer, sizeof buffer, &dwRead, nullptr) && dwRead > 0)
        text.append(buffer, dwRead);
    return text;
}

} // namespace

TEST_F(KTPerlTest, HostStandardHandlesSurviveLoadAndUnload)
{
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE hOutRead, hOutWrite, hErrRead, hErrWrite;
    ASSERT_TRUE(CreatePipe(&hOutRead, &hOutWrite, &sa, 0));
    ASSERT_TRUE(CreatePipe(&hErrRead, &hErrWrite, &sa, 0));
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = hOutWrite;
    si.hStdError = hErrWrite;
    PROCESS_INFORMATION pi = {};
    std::string cmd = ChildCommandLine("print_around_interpreter");
    ASSERT_TRUE(CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                               &si, &pi));
    CloseHandle(hOutWrite);
    CloseHandle(hErrWrite);
    // Both outputs are small; the child never blocks on the pipe read last.
    const std::string out = ReadAll(hOutRead);
    const std::string err = ReadAll(hErrRead);
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    DWORD dwExit = 0;
    GetExitCodeProcess(pi.hProcess, &dwExit);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    CloseHandle(hOutRead);
    CloseHandle(hErrRead);

    EXPECT_EQ(dwExit, 0u);
    EXPECT_EQ(out, "out before\nout after Load\nout after Unload\nout at the end\n");
    EXPECT_EQ(err, "err after Load\nerr after Unload\n"
                   "Perl Persistent Interpreter Error: box after the second Unload\n");
}
