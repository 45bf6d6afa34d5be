// CRedirect with real children: this binary, re-run as the child.
#include <gtest/gtest.h>

#include <Redirect.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "nimbo_edge_test.h"

#include <poll.h>
#include <sys/stat.h>

#include <spawn.h>

extern char** environ;

namespace {

// ---------------------------------------------------------------------------
// The children.
// ---------------------------------------------------------------------------

// Writes 40000 bytes of numbered lines, then reads its input to the end and
// leaves a marker file (argv[1]) to say that it saw the end.
const size_t BIG_SIZE = 40000;

std::string BigText()
{
    std::string s;
    char sz[16];
    for (int i = 0; s.size() < BIG_SIZE; ++i) {
        std::snprintf(sz, sizeof sz, "%07d\n", i);
        s += sz;
    }
    return s;
}

NIMBO_CHILD(exit3)
{
    return 3;
}

NIMBO_CHILD(big_then_stdin)
{
    std::string s = BigText();
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
    char buf[256];
    while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
    }
    std::ofstream(argv[1]) << "end of input\n";
    return 0;
}

// argv[1] to standard output, argv[2] to standard error ("-": nothing), each
// as three writes of its own, then ends at once with the code argv[3].
NIMBO_CHILD(write_exit)
{
    for (int i = 0; i < 3; ++i) {
        if (std::string(argv[1]) != "-") {
            std::fprintf(stdout, "%s %d\n", argv[1], i);
            std::fflush(stdout);
        }
        if (std::string(argv[2]) != "-") {
            std::fprintf(stderr, "%s %d\n", argv[2], i);
            std::fflush(stderr);
        }
    }
    return std::atoi(argv[3]);
}

// Runs until it is ended (at most a minute).
NIMBO_CHILD(idle)
{
    for (int i = 0; i < 600; ++i)
        Sleep(100);
    return 0;
}

// Starts a program of its own (this binary as "idle", by posix_spawn, as a
// tool starts the programs it drives), says its own process id and that
// program's, then runs until it is ended (at most a minute); its input is
// never read.
NIMBO_CHILD(linger)
{
    const std::string self = SelfPath();
    char szChild[] = "--nimbo-child", szName[] = "idle";
    char* args[] = {const_cast<char*>(self.c_str()), szChild, szName, nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, args, environ) != 0)
        return 1;
    std::printf("pid=%u started=%u\n", static_cast<unsigned>(GetCurrentProcessId()), static_cast<unsigned>(pid));
    std::fflush(stdout);
    for (int i = 0; i < 600; ++i)
        Sleep(100);
    return 0;
}

// argv[1] bytes of numbered lines on standard output, as fast as the pipe
// takes them, then ends.
NIMBO_CHILD(write_much)
{
    const size_t cb = std::strtoul(argv[1], nullptr, 10);
    std::string s;
    char sz[16];
    for (int i = 0; s.size() < cb; ++i) {
        std::snprintf(sz, sizeof sz, "%07d\n", i);
        s += sz;
    }
    s.resize(cb);
    std::fwrite(s.data(), 1, s.size(), stdout);
    return 0;
}

// A line every 20 ms, for at most a minute.
NIMBO_CHILD(tick)
{
    for (int i = 0; i < 3000; ++i) {
        std::puts("tick");
        std::fflush(stdout);
        Sleep(20);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// A redirection that records its call-backs.
// ---------------------------------------------------------------------------

struct EVENT
{
    char cKind;  // S started, O stdout, E stderr, T terminate
    std::string strText;
    DWORD dwCode;
    std::thread::id tid;
};

class CRecorder : public CRedirect
{
public:
    explicit CRecorder(DWORD dwStartDelay = 0) : m_dwStartDelay(dwStartDelay) {}
    // The call-backs use this class's members: the threads stop first.
    ~CRecorder() override { Close(); }

    void OnChildStarted(LPCSTR lpszCmdLine) override
    {
        Sleep(m_dwStartDelay);
        Add('S', lpszCmdLine, 0);
    }
    void OnChildStdOutWrite(LPCSTR lpszOutput) override { Add('O', lpszOutput, 0); }
    void OnChildStdErrWrite(LPCSTR lpszOutput) override { Add('E', lpszOutput, 0); }
    void OnChildTerminate(DWORD dwExitCode) override { Add('T', "", dwExitCode); }

    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.clear();
    }
    std::vector<EVENT> Events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    size_t Count(char cKind)
    {
        size_t n = 0;
        for (const EVENT& e : Events())
            n += e.cKind == cKind;
        return n;
    }
    std::string Text(char cKind)
    {
        std::string s;
        for (const EVENT& e : Events())
            if (e.cKind == cKind)
                s += e.strText;
        return s;
    }
    // Polls for a condition on the events, for at most dwMilliseconds.
    template <class F>
    bool WaitFor(F&& pred, DWORD dwMilliseconds = 20000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwMilliseconds);
        while (!pred(*this)) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            Sleep(2);
        }
        return true;
    }
    bool WaitTerminated(DWORD dwMilliseconds = 20000)
    {
        return WaitFor([](CRecorder& r) { return r.Count('T') > 0; }, dwMilliseconds);
    }

private:
    void Add(char cKind, LPCSTR lpsz, DWORD dwCode)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back({cKind, lpsz, dwCode, std::this_thread::get_id()});
    }

    DWORD m_dwStartDelay;
    std::mutex m_mutex;
    std::vector<EVENT> m_events;
};

bool Start(CRedirect& r, std::string strCmdLine)
{
    return r.StartChildProcess(strCmdLine.data(), false);
}


// ---------------------------------------------------------------------------
// The tests.
// ---------------------------------------------------------------------------

TEST(Redirect, SilentChildReportsOnlyStartAndExitCode)
{
    CRecorder r;
    std::string cmd = ChildCommandLine("exit3");
    ASSERT_TRUE(Start(r, cmd));
    ASSERT_TRUE(r.WaitTerminated());
    EXPECT_EQ(g_bRedirecting.load(), 0);
    Sleep(100);  // nothing more may come
    std::vector<EVENT> events = r.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].cKind, 'S');
    EXPECT_EQ(events[0].strText, cmd);
    EXPECT_EQ(events[0].tid, std::this_thread::get_id());
    EXPECT_EQ(events[1].cKind, 'T');
    EXPECT_EQ(events[1].dwCode, 3u);
    EXPECT_NE(events[1].tid, std::this_thread::get_id());
    r.Close();
    EXPECT_EQ(r.Events().size(), 2u);
}

TEST(Redirect, BigOutputArrivesInOrderAndInputEndsOnlyAtClose)
{
    TempDir dir;
    std::string marker = dir.file("saw-end");
    CRecorder r;
    ASSERT_TRUE(Start(r, ChildCommandLine("big_then_stdin", {marker})));
    ASSERT_TRUE(r.WaitFor([](CRecorder& c) { return c.Text('O').size() >= BIG_SIZE; }));
    EXPECT_EQ(g_bRedirecting.load(), 1);

    // The child now waits on its input, which stays open.
    Sleep(300);
    EXPECT_EQ(r.Count('T'), 0u);
    EXPECT_FALSE(std::filesystem::exists(marker));

    r.Close();
    EXPECT_TRUE(std::filesystem::exists(marker));
    std::vector<EVENT> events = r.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().cKind, 'T');
    EXPECT_EQ(events.back().dwCode, static_cast<DWORD>(STILL_ACTIVE));
    EXPECT_EQ(r.Text('O'), BigText());
    EXPECT_GE(r.Count('O'), 3u);
    for (const EVENT& e : events)
        EXPECT_LE(e.strText.size(), 16384u);
    EXPECT_EQ(r.Count('E'), 0u);
}

TEST(Redirect, StandardErrorGoesOnlyToItsOwnCallBack)
{
    CRecorder r;
    ASSERT_TRUE(Start(r, ChildCommandLine("write_exit", {"-", "on-stderr", "0"})));
    ASSERT_TRUE(r.WaitTerminated());
    EXPECT_EQ(r.Text('E'), "on-stderr 0\non-stderr 1\non-stderr 2\n");
    EXPECT_EQ(r.Count('O'), 0u);
}

// The child writes to both streams and ends at once: all of it comes after
// the start and before the end, every time (one object, started again after
// each Close).
TEST(Redirect, TextOfAChildThatEndsAtOnceComesBeforeItsEnd)
{
    CRecorder r;
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        r.Clear();
        ASSERT_TRUE(Start(r, ChildCommandLine("write_exit", {"out", "err", "5"})));
        ASSERT_TRUE(r.WaitTerminated());
        std::vector<EVENT> events = r.Events();
        EXPECT_EQ(events.front().cKind, 'S');
        EXPECT_EQ(events.back().cKind, 'T');
        EXPECT_EQ(events.back().dwCode, 5u);
        EXPECT_EQ(r.Text('O'), "out 0\nout 1\nout 2\n");
        EXPECT_EQ(r.Text('E'), "err 0\nerr 1\nerr 2\n");
        r.Close();
        EXPECT_EQ(r.Events().size(), events.size());
    }
}

// The start is reported after the threads run; text the child writes
// meanwhile waits until OnChildStarted has returned.
TEST(Redirect, TextBeforeTheStartIsReportedIsHeldBack)
{
    CRecorder r(300);
    ASSERT_TRUE(Start(r, ChildCommandLine("write_exit", {"out", "err", "0"})));
    ASSERT_TRUE(r.WaitTerminated());
    std::vector<EVENT> events = r.Events();
    EXPECT_EQ(events.front().cKind, 'S');
    EXPECT_EQ(events.back().cKind, 'T');
    EXPECT_EQ(r.Text('E'), "err 0\nerr 1\nerr 2\n");
    EXPECT_EQ(r.Text('O'), "out 0\nout 1\nout 2\n");
}

TEST(Redirect, MissingProgramIsReportedOnTheCallersThread)
{
    struct CASE
    {
        std::string strCmdLine;
        std::string strText;
    };
    std::string longCmd = "/nonexistent-nimbo-dir/" + std::string(20000, 'x');
    const CASE cases[] = {
        {"/nonexistent-nimbo-dir/no-such-program --flag \"a b\"",
         "Unable to start /nonexistent-nimbo-dir/no-such-program --flag \"a b\"\n"},
        // Too long for the 16384-byte text: cut, the line end kept.
        {longCmd, "Unable to start " + longCmd.substr(0, 16366) + "\n"},
    };
    for (const CASE& c : cases) {
        CRecorder r;
        EXPECT_FALSE(Start(r, c.strCmdLine));
        EXPECT_EQ(g_bRedirecting.load(), 0);
        Sleep(200);  // no start and no end may follow
        std::vector<EVENT> events = r.Events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].cKind, 'O');
        EXPECT_EQ(events[0].strText, c.strText);
        EXPECT_EQ(events[0].tid, std::this_thread::get_id());

        // Close makes the object ready for the next start.
        r.Close();
        ASSERT_TRUE(Start(r, ChildCommandLine("exit3")));
        ASSERT_TRUE(r.WaitTerminated());
        EXPECT_EQ(r.Events().back().dwCode, 3u);
    }
}

TEST(Redirect, CloseWithoutStartAndTwiceInARow)
{
    CRecorder r;
    for (int i = 0; i < 2; ++i) {
        auto start = std::chrono::steady_clock::now();
        r.Close();
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    }
    EXPECT_TRUE(r.Events().empty());
    EXPECT_EQ(g_bRedirecting.load(), 0);
}

// Close ends a child that still runs, and what the child started.
TEST(Redirect, CloseEndsARunningChild)
{
    CRecorder r;
    ASSERT_TRUE(Start(r, ChildCommandLine("linger")));
    ASSERT_TRUE(r.WaitFor([](CRecorder& c) { return c.Text('O').find('\n') != std::string::npos; }));
    unsigned pid = 0, started = 0;
    ASSERT_EQ(std::sscanf(r.Text('O').c_str(), "pid=%u started=%u", &pid, &started), 2);
    EXPECT_TRUE(ProcessRuns(pid));
    EXPECT_TRUE(ProcessRuns(started));
    EXPECT_EQ(g_bRedirecting.load(), 1);

    r.Close();
    std::vector<EVENT> events = r.Events();
    ASSERT_EQ(r.Count('T'), 1u);
    EXPECT_EQ(events.back().cKind, 'T');
    EXPECT_EQ(events.back().dwCode, static_cast<DWORD>(STILL_ACTIVE));
    EXPECT_FALSE(ProcessRuns(pid));
    // What the child started goes with it.
    for (int i = 0; i < 3000 && ProcessRuns(started); ++i)
        Sleep(10);
    EXPECT_FALSE(ProcessRuns(started));
    EXPECT_EQ(g_bRedirecting.load(), 0);
}

// The flag is one for the process: a new object stops the threads of the
// running one, whose end is reported as STILL_ACTIVE.
TEST(Redirect, SecondObjectStopsTheFirstOnesThreads)
{
    CRecorder first;
    ASSERT_TRUE(Start(first, ChildCommandLine("tick")));
    ASSERT_TRUE(first.WaitFor([](CRecorder& c) { return c.Text('O').size() >= 10; }));
    {
        CRecorder second;
        EXPECT_EQ(g_bRedirecting.load(), 0);
        ASSERT_TRUE(first.WaitTerminated());
        EXPECT_EQ(first.Events().back().dwCode, static_cast<DWORD>(STILL_ACTIVE));
        size_t nEvents = first.Events().size();
        Sleep(300);  // the child goes on writing; nobody reads it any more
        EXPECT_EQ(first.Events().size(), nEvents);
    }
    first.Close();
    EXPECT_EQ(first.Count('T'), 1u);
}

}  // namespace

namespace {

// A recorder whose call-backs take their time, as a host's can: each output
// chunk, or the end, takes dwDelay ms. It tells when such a call has begun
// and when the last one has returned.
class CSlowRecorder : public CRecorder
{
public:
    CSlowRecorder(DWORD dwOutDelay, DWORD dwEndDelay) : m_dwOutDelay(dwOutDelay), m_dwEndDelay(dwEndDelay) {}
    ~CSlowRecorder() override { Close(); }
    void OnChildStdOutWrite(LPCSTR lpszOutput) override { Slowly(m_dwOutDelay, [&] { CRecorder::OnChildStdOutWrite(lpszOutput); }); }
    void OnChildTerminate(DWORD dwExitCode) override { Slowly(m_dwEndDelay, [&] { CRecorder::OnChildTerminate(dwExitCode); }); }

    std::atomic<int> m_nBegun{0}, m_nReturned{0};

private:
    template <class F>
    void Slowly(DWORD dwDelay, F&& f)
    {
        ++m_nBegun;
        Sleep(dwDelay);
        f();
        ++m_nReturned;
    }
    DWORD m_dwOutDelay, m_dwEndDelay;
};

}  // namespace

// A call-back of 300 ms per chunk while the child writes 300 000 bytes and
// ends: every byte is delivered, in order, before the end is reported.
TEST(Redirect, SlowCallBacksLoseNothing)
{
    const size_t cb = 300000;
    CSlowRecorder r(300, 0);
    ASSERT_TRUE(Start(r, ChildCommandLine("write_much", {std::to_string(cb)})));
    ASSERT_TRUE(r.WaitTerminated(120000));
    std::vector<EVENT> events = r.Events();
    EXPECT_EQ(events.back().cKind, 'T');
    EXPECT_EQ(events.back().dwCode, 0u);
    std::string text = r.Text('O');
    EXPECT_EQ(text.size(), cb);
    std::string expected;
    char sz[16];
    for (int i = 0; expected.size() < cb; ++i) {
        std::snprintf(sz, sizeof sz, "%07d\n", i);
        expected += sz;
    }
    expected.resize(cb);
    EXPECT_TRUE(text == expected);
    r.Close();
}

// Close returns only once no call-back of the object runs: neither a chunk
// of 3 s in delivery nor an end of 3 s being reported.
TEST(Redirect, CloseWaitsForACallBackThatRuns)
{
    struct Case
    {
        const char* pszWhat;
        DWORD dwOutDelay, dwEndDelay;
    } aCases[] = {{"a chunk", 3000, 0}, {"the end", 0, 3000}};
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszWhat);
        CSlowRecorder r(c.dwOutDelay, c.dwEndDelay);
        ASSERT_TRUE(Start(r, ChildCommandLine("write_much", {"8"})));
        ASSERT_TRUE(r.WaitFor([](CRecorder& rec) { return static_cast<CSlowRecorder&>(rec).m_nBegun > 0; }));
        r.Close();
        EXPECT_EQ(r.m_nReturned.load(), r.m_nBegun.load());
        EXPECT_EQ(r.Text('O'), "0000000\n");
        EXPECT_EQ(r.Count('T'), 1u);
    }
}

namespace {

// The layer's poll, except that in a wait on a pipe and a process the
// pipe's bytes show only once the process has ended, and then not at all:
// what a reader's wait sees when the child writes its last bytes just
// before it ends and the wait looked at the pipe a moment before they came.
int LateBytesPoll(pollfd* pfds, nfds_t n, int nTimeout)
{
    auto pfnPoll = reinterpret_cast<int (*)(pollfd*, nfds_t, int)>(EdgeDefaultCall("poll"));
    int nReady = pfnPoll(pfds, n, nTimeout);
    struct stat st;
    if (n != 2 || nReady <= 0 || !(pfds[0].revents & (POLLIN | POLLHUP)) || fstat(pfds[0].fd, &st) != 0 ||
        !S_ISFIFO(st.st_mode))
        return nReady;
    if (!(pfds[1].revents & POLLIN)) {
        pollfd end = {pfds[1].fd, POLLIN, 0};
        if (pfnPoll(&end, 1, 10000) != 1)
            return nReady;  // no end: as the system said
        pfds[1].revents = end.revents;
        ++nReady;
    }
    pfds[0].revents = 0;
    return nReady - 1;
}

}  // namespace

// The child writes and ends at once, and every reader's wait sees the end
// without the bytes (LateBytesPoll): the reader's last look at its pipe
// after the child's end finds them, every time.
TEST(Redirect, BytesThatComeJustBeforeTheEndAreRead)
{
    ASSERT_TRUE(EdgeSetCall("poll", reinterpret_cast<void (*)()>(&LateBytesPoll)));
    {
        CEdgeFastClock clock;  // Close's pauses pass at once
        CRecorder r;
        for (int i = 0; i < 20; ++i) {
            SCOPED_TRACE("run " + std::to_string(i));
            r.Clear();
            ASSERT_TRUE(Start(r, ChildCommandLine("write_exit", {"out", "err", "5"})));
            ASSERT_TRUE(r.WaitTerminated());
            EXPECT_EQ(r.Text('O'), "out 0\nout 1\nout 2\n");
            EXPECT_EQ(r.Text('E'), "err 0\nerr 1\nerr 2\n");
            EXPECT_EQ(r.Events().back().dwCode, 5u);
            r.Close();
        }
    }
    EdgeReset();
}

namespace {

size_t CountEntries(const char* pszDir)
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(pszDir))
        ++n;
    return n;
}

// The descriptors open, given a few seconds to come down to nBefore: a
// thread of the layer lets go of its descriptor as it ends, a moment after
// the wait that saw its end.
size_t DescriptorsSettled(size_t nBefore)
{
    size_t n = CountEntries("/proc/self/fd");
    for (int i = 0; i < 5000 && n > nBefore; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        n = CountEntries("/proc/self/fd");
    }
    return n;
}

struct StartFailure
{
    const char* pszCall;
    int nErrno;
};

void PrintTo(const StartFailure& f, std::ostream* pOut)
{
    *pOut << f.pszCall;
}

class RedirectWithoutTheSystem : public ::testing::TestWithParam<StartFailure>
{
};

}  // namespace

// Every call of one system function that a start makes, failed in turn: the
// start fails as a child that cannot be started does (the text, false, no
// start and no end reported), Close leaves nothing open, and the object
// starts its next child.
TEST_P(RedirectWithoutTheSystem, StartFailsCleanlyAndTheNextStartWorks)
{
    const StartFailure& f = GetParam();
    // On real time: Close's wait for a child that was ended must be long
    // enough for the system to take it down, or its descriptor stays with
    // the layer until the next start reaps it.
    const std::string cmd = ChildCommandLine("write_exit", {"out", "-", "0"});
    CRecorder r;
    ASSERT_TRUE(Start(r, cmd));
    ASSERT_TRUE(r.WaitTerminated());
    r.Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the threads' ends settle
    const size_t nFds = CountEntries("/proc/self/fd"), nHandles = EdgeOpenHandles();
    unsigned nFailed = 0;
    for (unsigned nNth = 1; nNth < 30; ++nNth) {
        SCOPED_TRACE("call " + std::to_string(nNth) + " of " + f.pszCall);
        r.Clear();
        bool bStarted, bHit;
        {
            CEdgeFailure failure(f.pszCall, nNth, f.nErrno);
            bStarted = Start(r, cmd);
            bHit = failure.Hit();
        }
        if (!bHit) {
            EXPECT_TRUE(bStarted);
            EXPECT_TRUE(r.WaitTerminated());
            r.Close();
            break;
        }
        ++nFailed;
        EXPECT_FALSE(bStarted);
        r.Close();
        std::vector<EVENT> events = r.Events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].cKind, 'O');
        EXPECT_EQ(events[0].strText, "Unable to start " + cmd + "\n");
        EXPECT_LE(DescriptorsSettled(nFds), nFds);
        EXPECT_EQ(EdgeOpenHandles(), nHandles);
        r.Clear();
        ASSERT_TRUE(Start(r, cmd));
        ASSERT_TRUE(r.WaitTerminated());
        EXPECT_EQ(r.Text('O'), "out 0\nout 1\nout 2\n");
        r.Close();
    }
    EXPECT_GE(nFailed, 1u);
    EXPECT_LE(DescriptorsSettled(nFds), nFds);
    EXPECT_EQ(EdgeOpenHandles(), nHandles);
}

INSTANTIATE_TEST_SUITE_P(Edge, RedirectWithoutTheSystem,
                         ::testing::Values(StartFailure{"pipe2", EMFILE}, StartFailure{"fcntl", EMFILE},
                                           StartFailure{"posix_spawn", EAGAIN}, StartFailure{"pidfd_open", EMFILE},
                                           StartFailure{"eventfd", EMFILE}, StartFailure{"pthread_create", EAGAIN}),
                         [](const ::testing::TestParamInfo<StartFailure>& info) {
                             return std::string(info.param.pszCall);
                         });

// Close's pauses and waits are measured on the layer's clock: moved, they
// pass at once, and the child that still runs is ended all the same.
TEST(Redirect, CloseRunsOnTheLayersClock)
{
    CRecorder r;
    ASSERT_TRUE(Start(r, ChildCommandLine("linger")));
    ASSERT_TRUE(r.WaitFor([](CRecorder& c) { return c.Text('O').find('\n') != std::string::npos; }));
    unsigned pid = 0;
    ASSERT_EQ(std::sscanf(r.Text('O').c_str(), "pid=%u", &pid), 1);
    const DWORD dwStart = GetTickCount();
    const auto realStart = std::chrono::steady_clock::now();
    {
        CEdgeFastClock clock;
        r.Close();
    }
    EXPECT_GE(GetTickCount() - dwStart, 400u);
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(5));
    // Ended: the kill is sent, and on the moved clock Close's wait for it
    // has passed at once, so the system may still be taking the child down.
    const auto killStart = std::chrono::steady_clock::now();
    while (ProcessRuns(pid) && std::chrono::steady_clock::now() - killStart < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(ProcessRuns(pid));
    EXPECT_EQ(r.Count('T'), 1u);
    EXPECT_EQ(r.Events().back().dwCode, static_cast<DWORD>(STILL_ACTIVE));
}
