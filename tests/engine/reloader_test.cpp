// CNimboReloader, the edit-and-reload loop as a host uses it: the first
// version compiled and run; a save compiles the next one while the old one
// runs, and swaps it in with the state handed over; a save that does not
// compile leaves the old one running; a run that ends by itself is told;
// Stop unloads. (The suite's name puts it among the tests that take the
// running flag.)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "Reloader.h"
#include "nimbo_edge_test.h"
#include "natives.h"
#include "scripts.h"

namespace {

class RecordingReloader : public CNimboReloader
{
public:
    explicit RecordingReloader(CNimbo& nimbo) : CNimboReloader(nimbo) {}
    ~RecordingReloader() override { Stop(); }

    void Record(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(event);
        m_changed.notify_all();
    }
    void OnReloadCompiling(int nVersion) override { Record("compiling " + std::to_string(nVersion)); }
    void OnReloadRunning(int nVersion, bool bStateHanded) override
    {
        Record("running " + std::to_string(nVersion) + (bStateHanded ? " with state" : ""));
    }
    void OnReloadFailed(int nVersion, int nWhat) override
    {
        Record("failed " + std::to_string(nVersion) + " " + std::to_string(nWhat));
    }
    void OnReloadRolledBack(int nFailed, int nRunning, bool bStateHanded) override
    {
        Record("rolled back " + std::to_string(nFailed) + " to " + std::to_string(nRunning) +
               (bStateHanded ? " with state" : ""));
    }
    void OnRunEnded(int nVersion, DWORD dwExitCode, int nHow) override
    {
        Record("ended " + std::to_string(nVersion) + " " + std::to_string(dwExitCode) + " " +
               std::to_string(nHow));
    }
    bool WaitFor(const std::string& event, int nMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(nMs), [&] {
            return std::find(m_events.begin(), m_events.end(), event) != m_events.end();
        });
    }
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_events;
};

const int LONG_WAIT = 120000;

// Counts while it runs (message 100 gives the count); NM_RUN returns 7 when
// asked to stop; the count is its state.
std::string Counter(const std::string& extra = "")
{
    return "#include \"nimbo.h\"\n#include <nimbo_state.h>\nDECLARE_NATIVE_FUNCTIONS\n"
           "static struct { volatile int n; } g_state = {0};\n"
           "BEGIN_MESSAGE_MAP\n"
           "ON_MESSAGE_INLINE(NM_RUN)\n" + extra +
           "    while (!ABORTED) { g_state.n = g_state.n + 1; Sleep(2); }\n    return 7;\n"
           "ON_MESSAGE_INLINE(100)\n    return g_state.n;\n"
           "ON_STATE(g_state)\n"
           "END_MESSAGE_MAP\n";
}

void Save(const ScriptDir& dir, const std::string& name, const std::string& text)
{
    dir.Write(name + ".saving", text);
    std::filesystem::rename(dir.file(name + ".saving"), dir.file(name));
}

// Waits until the running version's count has passed n.
bool CountPasses(RecordingReloader& reloader, int n)
{
    for (int i = 0; i < LONG_WAIT / 5; ++i) {
        if (reloader.nmbSendMessage(100, 0) > n)
            return true;
        Sleep(5);
    }
    return false;
}

TEST(RunningReloader, ReloadsOnSaveWithTheStateAndKeepsTheOldVersionThroughAFailure)
{
    ScriptDir dir;
    Save(dir, "counter.cpp", Counter());
    CNimbo nimbo;
    RecordingReloader reloader(nimbo);
    EXPECT_EQ(reloader.nmbSendMessage(100, 0), -1);
    ASSERT_TRUE(reloader.Start("counter"));
    EXPECT_FALSE(reloader.Start("counter"));  // already started
    ASSERT_TRUE(reloader.WaitFor("running 1", LONG_WAIT));
    ASSERT_TRUE(CountPasses(reloader, 10));

    // The next version takes the count on.
    Save(dir, "counter.cpp", Counter("    Note(\"version 2\");\n"));
    ASSERT_TRUE(reloader.WaitFor("running 2 with state", LONG_WAIT));
    const int nHanded = reloader.nmbSendMessage(100, 0);
    EXPECT_GT(nHanded, 10);
    EXPECT_TRUE(WaitForNote("version 2", LONG_WAIT));
    EXPECT_TRUE(reloader.WaitFor("ended 1 7 2", 0));  // asked to stop, its result 7

    // A save that does not compile: version 2 counts on.
    Save(dir, "counter.cpp", Counter("    return undeclared_name;\n"));
    ASSERT_TRUE(reloader.WaitFor("failed 3 1", LONG_WAIT));
    EXPECT_TRUE(CountPasses(reloader, nHanded + 10));

    // A version whose run ends by itself, with its result.
    Save(dir, "counter.cpp", Counter("    return 5;\n"));
    ASSERT_TRUE(reloader.WaitFor("ended 3 5 1", LONG_WAIT));
    EXPECT_TRUE(reloader.WaitFor("running 3 with state", 0));
    EXPECT_EQ(WaitForSingleObject(reloader.GetStoppingEvent(), 0), WAIT_TIMEOUT);

    reloader.Stop();
    EXPECT_EQ(reloader.nmbSendMessage(100, 0), -1);
    EXPECT_EQ(nimbo.m_hModule, nullptr);
    EXPECT_EQ(reloader.Events(),
              (std::vector<std::string>{"compiling 1", "running 1", "compiling 2", "ended 1 7 2",
                                        "running 2 with state", "compiling 3", "failed 3 1",
                                        "compiling 3", "ended 2 7 2", "running 3 with state",
                                        "ended 3 5 1"}));
}

// A script that does not compile at first: nothing runs until a save that
// compiles; Stop while nothing runs.
TEST(RunningReloader, WaitsForAGoodSaveWhenTheFirstCompileFails)
{
    ScriptDir dir;
    Save(dir, "late.cpp", kErrorScript);
    CNimbo nimbo;
    RecordingReloader reloader(nimbo);
    ASSERT_TRUE(reloader.Start("late"));
    ASSERT_TRUE(reloader.WaitFor("failed 1 1", LONG_WAIT));
    Save(dir, "late.cpp", Counter());
    ASSERT_TRUE(reloader.WaitFor("running 1", LONG_WAIT));
    reloader.Stop();
    EXPECT_EQ(reloader.Events(), (std::vector<std::string>{"compiling 1", "failed 1 1", "compiling 1",
                                                           "running 1", "ended 1 7 2"}));
}

// A script that waits in a pause of the host's (on the stopping event) finds
// ABORTED set the moment the stop ends its pause: it never loops on a pause
// that no longer waits. The stopping thread is held up right after every
// event it sets, so a stopping event set before the abort would show.
std::atomic<bool> g_bHoldUpSetters{false};
ssize_t WriteThenHoldUp(int fd, const void* pv, size_t cb)
{
    auto pfnWrite = reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(EdgeDefaultCall("write"));
    const ssize_t n = pfnWrite(fd, pv, cb);
    if (cb == sizeof(uint64_t) && g_bHoldUpSetters.load())  // an event's counter
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return n;
}

TEST(RunningReloader, AScriptInAPauseSeesItsAbortWhenThePauseEnds)
{
    ScriptDir dir;
    // NM_RUN's result: the pauses that ended before the abort was there.
    Save(dir, "pauser.cpp",
         "#include \"nimbo.h\"\nDECLARE_NATIVE_FUNCTIONS\n"
         "BEGIN_MESSAGE_MAP\n"
         "ON_MESSAGE_INLINE(NM_RUN)\n"
         "    int nEarly = 0;\n"
         "    while (!ABORTED) { Host(4, 600000); if (!ABORTED) ++nEarly; }\n"
         "    return nEarly;\n"
         "END_MESSAGE_MAP\n");
    CNimbo nimbo;
    RecordingReloader reloader(nimbo);
    g_nPauses = 0;
    ASSERT_TRUE(reloader.Start("pauser"));
    g_hPause = reloader.GetStoppingEvent();
    ASSERT_TRUE(reloader.WaitFor("running 1", LONG_WAIT));
    for (int i = 0; i < LONG_WAIT / 5 && g_nPauses.load() == 0; ++i)
        Sleep(5);
    ASSERT_GT(g_nPauses.load(), 0);
    ASSERT_TRUE(EdgeSetCall("write", reinterpret_cast<void (*)()>(&WriteThenHoldUp)));
    g_bHoldUpSetters = true;
    reloader.Stop();
    g_bHoldUpSetters = false;
    EdgeReset();
    g_hPause = NULL;
    EXPECT_EQ(reloader.Events(), (std::vector<std::string>{"compiling 1", "running 1", "ended 1 0 2"}));
}

// A new version that faults, in its run or in its load, is rolled back from
// at once: the version before it runs again with the state it handed over,
// and the next save tries again. The first version has none to go back to.
TEST(RunningReloader, RollsBackToThePreviousVersionWhenTheNewOneFaults)
{
    // C++ exceptions that leave the module: contained faults that need no
    // signal.
    const std::string faultsInRun = "    if (!ABORTED) throw 1;\n";
    const std::string faultsInLoad = "static int Boom() { throw 2; }\nstatic int g_nAtLoad = Boom();\n";
    ScriptDir dir;
    Save(dir, "counter.cpp", Counter());
    CNimbo nimbo;
    RecordingReloader reloader(nimbo);
    ASSERT_TRUE(reloader.Start("counter"));
    ASSERT_TRUE(reloader.WaitFor("running 1", LONG_WAIT));
    ASSERT_TRUE(CountPasses(reloader, 10));

    Save(dir, "counter.cpp", Counter(faultsInRun));
    ASSERT_TRUE(reloader.WaitFor("rolled back 2 to 1 with state", LONG_WAIT)) << reloader.Events().back();
    const int nHanded = reloader.nmbSendMessage(100, 0);
    EXPECT_GT(nHanded, 10);
    EXPECT_TRUE(CountPasses(reloader, nHanded + 10));

    Save(dir, "counter.cpp", faultsInLoad + Counter());
    ASSERT_TRUE(reloader.WaitFor("rolled back 3 to 1 with state", LONG_WAIT)) << reloader.Events().back();
    EXPECT_TRUE(CountPasses(reloader, nHanded + 10));

    Save(dir, "counter.cpp", Counter("    Note(\"version 3\");\n"));
    ASSERT_TRUE(reloader.WaitFor("running 3 with state", LONG_WAIT)) << reloader.Events().back();
    EXPECT_TRUE(WaitForNote("version 3", LONG_WAIT));
    EXPECT_GT(reloader.nmbSendMessage(100, 0), nHanded);
    reloader.Stop();
    const std::string fault = std::to_string(NIMBO_STATUS_CPP_EXCEPTION);
    EXPECT_EQ(reloader.Events(),
              (std::vector<std::string>{"compiling 1", "running 1", "compiling 2", "ended 1 7 2",
                                        "running 2 with state", "ended 2 " + fault + " 4",
                                        "rolled back 2 to 1 with state", "compiling 3", "ended 1 7 2",
                                        "failed 3 2", "rolled back 3 to 1 with state", "compiling 3",
                                        "ended 1 7 2", "running 3 with state", "ended 3 7 2"}));

    // A first version that faults: nothing to go back to; a touch of the
    // script tries it again.
    Save(dir, "first.cpp", Counter(faultsInRun));
    RecordingReloader first(nimbo);
    ASSERT_TRUE(first.Start("first"));
    ASSERT_TRUE(first.WaitFor("rolled back 1 to 0", LONG_WAIT));
    Sleep(20);  // a time of the last write that differs on any file system
    std::filesystem::last_write_time(dir.file("first.cpp"), std::filesystem::file_time_type::clock::now());
    ASSERT_TRUE(first.WaitFor("rolled back 2 to 0", LONG_WAIT));
    first.Stop();
    EXPECT_EQ(first.Events(), (std::vector<std::string>{"compiling 1", "running 1", "ended 1 " + fault + " 4",
                                                        "rolled back 1 to 0", "running 2",
                                                        "ended 2 " + fault + " 4", "rolled back 2 to 0"}));
}

// A compile limit above the engine's own limit of a step (a minute) lets a
// step run past that minute, up to the caller's limit; a limit below the
// time the step takes ends it and says so. The compiler waits on a header
// that is a FIFO; once it reads there, the layer's clock moves on 70 s and
// the header is written.
TEST(ReloaderCompile, AStepMayTakeAsLongAsTheCallersLimit)
{
    struct
    {
        DWORD dwLimit;
        bool bCompiled;
    } cases[] = {{120000, true}, {30000, false}};
    // Every wait from here on looks at the layer's clock as it moves (one
    // that began before its first move would sleep its whole time).
    EdgeMoveClock(0);
    for (const auto& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.dwLimit) + " ms");
        ScriptDir dir;
        const std::string fifo = dir.file("slow.h");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        dir.Write("slow.cpp",
                  "#include \"nimbo.h\"\n#include \"slow.h\"\nDECLARE_NATIVE_FUNCTIONS\n"
                  "BEGIN_MESSAGE_MAP\nON_MESSAGE_INLINE(NM_RUN)\n    return SLOW;\nEND_MESSAGE_MAP\n");
        CNimbo nimbo;
        std::thread feeder([&] {
            // A compiler that was ended leaves a FIFO without a reader:
            // the write then fails instead of raising SIGPIPE.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            // The compiler has opened the header once a writer may open it.
            int fd = -1;
            for (int i = 0; i < LONG_WAIT / 5 && fd < 0; ++i) {
                fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd < 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            EdgeMoveClock(70000);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the waits see the time
            ASSERT_GE(fd, 0);
            EXPECT_EQ(write(fd, "#define SLOW 9\n", 15) == 15, c.bCompiled);
            close(fd);
        });
        bool bOverLimit = true;
        EXPECT_EQ(CNimboReloader::CompileWithin(nimbo, "slow", NULL, c.dwLimit, &bOverLimit), c.bCompiled);
        feeder.join();
        EXPECT_EQ(bOverLimit, !c.bCompiled);
        EXPECT_EQ(dir.Exists("slow.nmb"), c.bCompiled);
    }
}

}  // namespace
