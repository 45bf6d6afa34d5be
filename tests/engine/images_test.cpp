// A module never pins old code and never has its code taken away under a
// thread: a module whose thread_local destructor waits on a live thread, or
// whose own thread still runs, stays mapped after Unload while it must, the
// next Load of its name runs the file's current code in a fresh image (its
// static constructors once per image), and the host ends cleanly; a worker
// ended by force runs none of the module's thread_local destructors.
//
// Each case runs in a child of its own, a copy of this program with a
// running flag of its own; the script logs into a file that the test reads.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "natives.h"
#include "scripts.h"

namespace {

// NM_RUN's wParam: 1 touches the thread_local and loops without looking at
// ABORTED, 2 touches it and returns, 3 starts a thread of its own that
// ticks for a second, 4 one that ticks for ever. Message 100 touches the
// thread_local and answers the version, 101 answers how many runs began; with bTouchOnHost NM_ABORT and a
// static constructor (at load) touch it too, on the host's thread.
std::string ImageScript(int nVersion, const std::string& log, bool bTouchOnHost = true)
{
    std::string s = "#define VERSION " + std::to_string(nVersion) + "\n#define LOG_FILE \"" + log + "\"\n" +
                    "#define TOUCH_ON_HOST " + (bTouchOnHost ? "1" : "0") + "\n";
    s += R"(#include "nimbo.h"
#include <stdio.h>
#include <string>
#include <thread>

DECLARE_NATIVE_FUNCTIONS

static volatile int g_nRuns = 0;

static void Log(const char* what)
{
    FILE* f = fopen(LOG_FILE, "a");
    fprintf(f, "%s %d\n", what, VERSION);
    fclose(f);
}

struct Counted
{
    Counted() { Log("constructor"); }
    ~Counted() { Log("destructor"); }
} g_counted;

struct PerThread
{
    std::string s;
    PerThread() : s(64, 'x') {}
    ~PerThread() { Log("thread_local destructor"); }
};
thread_local PerThread t_perThread;

static int Touch() { return (int)t_perThread.s.size(); }

struct TouchAtStart
{
    TouchAtStart() { if (TOUCH_ON_HOST) Touch(); }
} g_touchAtStart;

static void Tick(int nTimes)
{
    for (int i = 0; nTimes < 0 || i < nTimes; ++i)
        Sleep(10);
    Log("thread done");
}

BEGIN_MESSAGE_MAP
ON_MESSAGE_INLINE(NM_RUN)
    g_nRuns = g_nRuns + 1;
    if (wParam == 1) {
        Touch();
        for (;;)
            Sleep(1);
    }
    if (wParam == 2)
        return Touch();
    if (wParam == 3)
        std::thread(Tick, 100).detach();
    if (wParam == 4)
        std::thread(Tick, -1).detach();
    return 0;
ON_MESSAGE_INLINE(NM_ABORT)
    if (TOUCH_ON_HOST)
        Touch();
ON_MESSAGE_INLINE(100)
    Touch();
    return VERSION;
ON_MESSAGE_INLINE(101)
    return g_nRuns;
END_MESSAGE_MAP
)";
    return s;
}

std::string ReadLog(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int Count(const std::string& text, const std::string& line)
{
    int n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        n++;
    return n;
}

// Runs the named child on a copy of this program: its exit code.
DWORD RunCase(const char* pszChild, const ScriptDir& dir, const std::string& log)
{
    TempDir copy;
    PROCESS_INFORMATION pi = StartChild(QuoteArgument(LinkSelf(copy)) + " --nimbo-child " + pszChild + " " +
                                        QuoteArgument(dir.str()) + " " + QuoteArgument(KitDir()) + " " +
                                        QuoteArgument(log));
    return WaitForChild(pi, 120000);
}

// Thread_local destructors registered on the host's thread (by a static
// constructor, a host message, NM_ABORT) keep each image until the host
// ends: a recompiled script, and the same file loaded again, run in fresh
// images; each image's constructor runs once, and at exit every waiting
// destructor runs, on its own image.
TEST(ModuleImages, ThreadLocalOnTheHostsThreadPinsNoOldCode)
{
    ScriptDir dir;
    const std::string log = dir.file("log.txt");
    {
        CNimbo nimbo;
        ASSERT_TRUE(BuildScript(nimbo, dir, "image", ImageScript(1, log)));
    }
    std::remove(log.c_str());
    EXPECT_EQ(RunCase("host_thread_local", dir, log), 0u);
    const std::string text = ReadLog(log);
    EXPECT_EQ(Count(text, "constructor 1"), 1) << text;
    EXPECT_EQ(Count(text, "constructor 2"), 2) << text;  // two images of version 2
    EXPECT_EQ(Count(text, "\ndestructor 1"), 1) << text;
    EXPECT_EQ(Count(text, "\ndestructor 2"), 2) << text;
    EXPECT_EQ(Count(text, "thread_local destructor 1"), 1) << text;
    EXPECT_EQ(Count(text, "thread_local destructor 2"), 2) << text;
}

// A worker ended by force runs none of the module's thread_local
// destructors; one that returns runs its own as it ends.
TEST(ModuleImages, WorkerEndedByForceRunsNoThreadLocalDestructor)
{
    ScriptDir dir;
    const std::string log = dir.file("log.txt");
    {
        CNimbo nimbo;
        ASSERT_TRUE(BuildScript(nimbo, dir, "image", ImageScript(1, log)));
    }
    std::remove(log.c_str());
    EXPECT_EQ(RunCase("killed_thread_local", dir, log), 0u) << ReadLog(log);
    // The returning worker's, and the host thread's at exit.
    EXPECT_EQ(Count(ReadLog(log), "thread_local destructor"), 2) << ReadLog(log);
}

// A thread that the script started keeps its module mapped after Unload
// until it ends; one that never ends does not keep the host from ending.
TEST(ModuleImages, ScriptsOwnThreadKeepsItsCodeUntilItEnds)
{
    ScriptDir dir;
    const std::string log = dir.file("log.txt");
    {
        CNimbo nimbo;
        ASSERT_TRUE(BuildScript(nimbo, dir, "image", ImageScript(1, log)));
    }
    std::ofstream(dir.file("image.cpp"), std::ios::binary | std::ios::trunc) << ImageScript(1, log, false);
    {
        CNimbo nimbo;
        ASSERT_TRUE(nimbo.Compile("image"));
    }
    std::remove(log.c_str());
    EXPECT_EQ(RunCase("own_thread", dir, log), 0u) << ReadLog(log);
}

}  // namespace

namespace {

const int kFails = 100;
const UINT PM_IMAGE_RUNS = 101;

bool WaitFor(const std::function<bool()>& fnDone, DWORD dwMs)
{
    const DWORD dwStart = GetTickCount();
    while (!fnDone()) {
        if (GetTickCount() - dwStart > dwMs)
            return false;
        Sleep(5);
    }
    return true;
}

}  // namespace

// argv: script dir, kit dir, log.
NIMBO_CHILD(host_thread_local)
{
    g_strScriptDir = argv[1];
    g_strMinGWDir = argv[2];
    const std::string log = argv[3];
    const std::string module = g_strScriptDir + "/image.nmb";
    CNimbo nimbo;
    if (!nimbo.Load("image") || nimbo.nmbSendMessage(100, 0) != 1)
        return kFails + 1;
    nimbo.Unload();
    if (!IsMapped(module))
        return kFails + 2;  // a destructor of it waits on this thread
    std::ofstream(g_strScriptDir + "/image.cpp", std::ios::binary | std::ios::trunc) << ImageScript(2, log);
    if (!nimbo.Compile("image") || !nimbo.Load("image") || nimbo.nmbSendMessage(100, 0) != 2)
        return kFails + 3;  // the new code, not the old
    nimbo.Unload();
    if (!nimbo.Load("image") || nimbo.nmbSendMessage(100, 0) != 2)
        return kFails + 4;  // the same file again: a fresh image
    nimbo.Unload();
    return 0;
}

// argv: script dir, kit dir, log.
NIMBO_CHILD(killed_thread_local)
{
    g_strScriptDir = argv[1];
    g_strMinGWDir = argv[2];
    const std::string log = argv[3];
    CNimbo nimbo;
    if (!nimbo.Load("image"))
        return kFails + 1;
    for (int i = 0; i < 10; ++i) {
        const int nRuns = nimbo.nmbSendMessage(PM_IMAGE_RUNS, 0);
        if (!nimbo.Run(1, 0, THREAD_PRIORITY_NORMAL))
            return kFails + 2;
        if (!WaitFor([&] { return nimbo.nmbSendMessage(PM_IMAGE_RUNS, 0) > nRuns; }, 30000))
            return kFails + 3;
        Sleep(DWORD(i % 3));
        if (!nimbo.Stop(20, true))
            return kFails + 4;
    }
    if (Count(ReadLog(log), "thread_local destructor") != 0)
        return kFails + 5;
    if (!nimbo.Run(2, 0, THREAD_PRIORITY_NORMAL) || WaitForWorker(nimbo, 30000) != 64)
        return kFails + 6;
    // The worker's destructor runs as the thread ends, after its exit code
    // is known.
    if (!WaitFor([&] { return Count(ReadLog(log), "thread_local destructor") == 1; }, 10000))
        return kFails + 7;
    nimbo.Unload();
    return 0;
}

// argv: script dir, kit dir, log.
NIMBO_CHILD(own_thread)
{
    g_strScriptDir = argv[1];
    g_strMinGWDir = argv[2];
    const std::string log = argv[3];
    const std::string module = g_strScriptDir + "/image.nmb";
    CNimbo nimbo;
    if (!nimbo.Load("image") || !nimbo.Run(3, 0, THREAD_PRIORITY_NORMAL) || WaitForWorker(nimbo, 30000) != 0)
        return kFails + 1;
    nimbo.Unload();
    if (Count(ReadLog(log), "thread done") != 0 || !IsMapped(module))
        return kFails + 2;  // its thread still runs its code
    if (!WaitFor([&] { return Count(ReadLog(log), "thread done") == 1; }, 30000))
        return kFails + 3;
    if (!WaitFor([&] { return !IsMapped(module); }, 10000))
        return kFails + 4;  // gone with its thread
    // One that never ends: the host ends all the same.
    if (!nimbo.Load("image") || !nimbo.Run(4, 0, THREAD_PRIORITY_NORMAL) || WaitForWorker(nimbo, 30000) != 0)
        return kFails + 5;
    nimbo.Unload();
    return 0;
}
