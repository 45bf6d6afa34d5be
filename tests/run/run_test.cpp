// nimbo-run, the command-line host, as a user runs it: real scripts in a
// temporary directory, compiled by the kit beside it, run with its natives;
// its exit status, its output, Ctrl-C, and what it refuses.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "child.h"
#include "run_session.h"

namespace fs = std::filesystem;

namespace {

// Saves as an editor that writes aside and renames does: the watcher never
// sees half a file.
void Save(const TempDir& dir, const std::string& name, const std::string& text)
{
    const std::string tmp = dir.file(name + ".saving");
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text;
    fs::rename(tmp, dir.file(name));
}

std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A script around an NM_RUN body, with lines before it and entries of its
// message map.
std::string Script(const std::string& body, const std::string& head = "",
                   const std::string& entries = "")
{
    return "#include \"nimbo.h\"\n" + head + "DECLARE_NATIVE_FUNCTIONS\n"
           "static int OnRun(WPARAM, LPARAM)\n{\n" + body + "\n}\n"
           "BEGIN_MESSAGE_MAP\nON_MESSAGE(NM_RUN, OnRun)\n" + entries + "END_MESSAGE_MAP\n";
}

const int LONG_WAIT = 120000;  // ms; a compile on a loaded machine takes seconds

TEST(NimboRun, RunsAScriptWithItsNativesAndExitsWithItsResult)
{
    TempDir dir;
    Save(dir, "natives.cpp",
         Script("Print(\"text as it is\");\nPrintNumber(42);\nPrintNumber(0.1);\nPrintNumber(-2.5e300);\n"
                "double d = Milliseconds();\nPause(30);\n"
                "Print(Milliseconds() - d >= 30 ? \"the clock went on\" : \"the clock stood\");\n"
                "return 3;"));
    std::string out, err;
    EXPECT_EQ(RunToEnd({"natives"}, dir.str(), &out, &err), 3) << err;
    EXPECT_EQ(out, "text as it is\n42\n0.1\n-2.5e+300\nthe clock went on\n");
    EXPECT_EQ(err, "nimbo-run: compiling natives.cpp\n");
    // Its own nimbo.h and nimbo.def were put beside the script.
    EXPECT_NE(Read(dir.file("nimbo.h")).find("Pause(unsigned int milliseconds)"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir.file("nimbo.def")));

    // Up to date: no compile the second time; a result of -1 is 255 as a
    // status, and a name given as a path names its directory.
    Save(dir, "minus.cpp", Script("return -1;"));
    EXPECT_EQ(RunToEnd({"minus"}, dir.str(), &out, &err), 255) << err;
    EXPECT_EQ(RunToEnd({dir.file("minus.cpp")}, "/", &out, &err), 255) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(RunToEnd({"--dir", dir.str(), "natives"}, "/", &out, &err), 3);
    EXPECT_EQ(err, "");

    // A run that its own fault ends: the fault said, nimbo-run's failure.
    Save(dir, "faults.cpp", Script("Print(\"before\");\n*g_pNowhere = 1;\nreturn 0;",
                                    "static volatile int* volatile g_pNowhere = 0;\n"));
    EXPECT_EQ(RunToEnd({"faults"}, dir.str(), &out, &err), 124) << err;
    EXPECT_EQ(out, "before\n");
    EXPECT_NE(err.find("nimbo-run: the script faulted: exception 0xC0000005 at faults.nmb!"), std::string::npos)
        << err;
}

// The compiler's diagnostics as "file:line:column: severity: message", with
// their source lines; no module; nimbo-run's own failure status.
TEST(NimboRun, ReportsCompileErrorsAsDiagnostics)
{
    TempDir dir;
    Save(dir, "bad.cpp", Script("int unused;\nreturn undeclared_name;"));
    std::string out, err;
    EXPECT_EQ(RunToEnd({"bad"}, dir.str(), &out, &err), 122);
    const std::string source = dir.file("bad.cpp");
    EXPECT_NE(err.find(source + ": In function "), std::string::npos) << err;
    EXPECT_NE(err.find(source + ":6:8: error: "), std::string::npos) << err;
    EXPECT_NE(err.find("undeclared_name"), std::string::npos) << err;
    EXPECT_NE(err.find("    6 | return undeclared_name;"), std::string::npos) << err;
    EXPECT_NE(err.find("nimbo-run: bad.cpp did not compile"), std::string::npos) << err;
    EXPECT_EQ(out, "");
    EXPECT_FALSE(fs::exists(dir.file("bad.nmb")));
}

// Ctrl-C: a script that obeys ABORTED ends with its own result (its Pause
// ends at once); one that does not is ended by force after the bound, or at
// once on a second Ctrl-C, with status 130.
TEST(NimboRun, CtrlCStopsTheScript)
{
    TempDir dir;
    Save(dir, "obeys.cpp", Script("Print(\"ready\");\nwhile (!ABORTED)\n    Pause(600000);\nreturn 9;"));
    Save(dir, "stubborn.cpp", Script("Print(\"ready\");\nfor (;;)\n    Sleep(1);"));
    struct
    {
        const char* pszName;
        int nInterrupts, nStatus;
    } cases[] = {{"obeys", 1, 9}, {"stubborn", 1, 130}, {"stubborn", 2, 130}};
    for (const auto& c : cases) {
        CRunSession run({c.pszName}, dir.str());
        ASSERT_TRUE(run.WaitForOut("ready\n", LONG_WAIT)) << run.Err();
        for (int i = 0; i < c.nInterrupts; ++i)
            run.Interrupt();
        EXPECT_EQ(run.Wait(LONG_WAIT), c.nStatus) << c.pszName << run.Err();
        if (c.nStatus == 130) {
            EXPECT_NE(run.Err().find("did not stop in time and was ended"), std::string::npos);
        }
    }
}

// What nimbo-run cannot run: the usage (status 2), or the reason on
// standard error (status 125), with nothing written into the directory.
TEST(NimboRun, RefusesWhatItCannotRun)
{
    TempDir dir;
    Save(dir, "script.cpp", Script("return 0;"));
    TempDir loads;
    Save(loads, "loadfault.cpp", Script("return 0;", "static int Boom() { throw 1; }\nstatic int g_nAtLoad = Boom();\n"));
    TempDir foreign;
    Save(foreign, "script.cpp", Script("return 0;"));
    Save(foreign, "nimbo.h", "// another host's nimbo.h\n");
    struct
    {
        std::vector<std::string> args;
        const TempDir& cwd;
        int nStatus;
        const char* pszErr;
    } cases[] = {
        {{}, dir, 2, "usage: nimbo-run"},
        {{"--dir"}, dir, 2, "usage: nimbo-run"},
        {{"--fast", "script"}, dir, 2, "usage: nimbo-run"},
        {{"one", "two"}, dir, 2, "usage: nimbo-run"},
        {{"--compile-limit", "0", "script"}, dir, 2, "usage: nimbo-run"},
        {{"--compile-limit", "1s", "script"}, dir, 2, "usage: nimbo-run"},
        {{"missing"}, dir, 121, "/missing.cpp: no such script"},
        {{"loadfault"}, loads, 123, "loadfault.nmb could not be loaded"},
        {{"script"}, foreign, 125, "/nimbo.h is not nimbo-run's"},
    };
    for (const auto& c : cases) {
        std::string out, err;
        EXPECT_EQ(RunToEnd(c.args, c.cwd.str(), &out, &err), c.nStatus) << err;
        EXPECT_NE(err.find(c.pszErr), std::string::npos) << err;
    }
    EXPECT_FALSE(fs::exists(dir.file("nimbo.h")));
    EXPECT_EQ(Read(foreign.file("nimbo.h")), "// another host's nimbo.h\n");
    // --help: the options, the natives and every status of nimbo-run's own.
    std::string out;
    EXPECT_EQ(RunToEnd({"--help"}, dir.str(), &out, nullptr), 0);
    EXPECT_EQ(out.find("usage: nimbo-run"), 0u);
    for (const char* psz : {"--watch", "void Print(const char* text)", "void PrintNumber(double number)",
                            "double Milliseconds()", "void Pause(unsigned int milliseconds)", "  2 ",
                            "  121  there is no such script", "  122  the script did not compile",
                            "  123  its module could not be loaded", "  124  the script's own code faulted",
                            "  125  nimbo-run refused to run it", "  130  Ctrl-C"})
        EXPECT_NE(out.find(psz), std::string::npos) << psz << out;
    EXPECT_EQ(RunToEnd({"--version"}, dir.str(), &out, nullptr), 0);
    EXPECT_EQ(out.find("nimbo-run "), 0u) << out;
    EXPECT_NE(out.find_first_of("0123456789"), std::string::npos) << out;
}

// An SDK put elsewhere: nimbo-run finds the kit beside itself, wherever it
// is started from; without the kit it says where it looked.
TEST(NimboRun, FindsTheKitBesideItself)
{
    TempDir sdk;
    const fs::path staged = fs::path(StagedNimboRunPath()).parent_path();
    fs::copy_file(StagedNimboRunPath(), sdk.file("nimbo-run"));
    TempDir scripts;
    Save(scripts, "kit.cpp", Script("Print(\"kit found\");\nreturn 0;"));
    std::string out, err;
    {
        CRunSession run({"kit"}, scripts.str(), sdk.file("nimbo-run"));
        EXPECT_EQ(run.Wait(LONG_WAIT), 125);
        EXPECT_NE(run.Err().find("the script tool chain is not beside nimbo-run (" + sdk.str() +
                                 "/MinGW/bin)"),
                  std::string::npos)
            << run.Err();
    }
    for (const char* sub : {"MinGW/bin", "MinGW/include", "MinGW/lib"}) {
        fs::create_directories(sdk.path() / sub);
        for (const auto& entry : fs::directory_iterator(staged / sub))
            if (entry.is_regular_file())
                fs::copy_file(entry.path(), sdk.path() / sub / entry.path().filename());
    }
    CRunSession run({"kit"}, scripts.str(), sdk.file("nimbo-run"));
    EXPECT_EQ(run.Wait(LONG_WAIT), 0) << run.Err();
    EXPECT_EQ(run.Out(), "kit found\n");
}

// The counter of the README: counts, keeping its count in ON_STATE; the
// word it prints comes from a header of its own.
std::string Counter(const std::string& extra = "")
{
    return Script("while (!ABORTED) {\n    char sz[64];\n"
                  "    snprintf(sz, sizeof sz, \"%s %d\", WORD, ++g_state.nCount);\n"
                  "    Print(sz);\n    Pause(50);\n}\nreturn 0;" + extra,
                  "#include <nimbo_state.h>\n#include \"inc/word.h\"\n"
                  "static struct { int nCount; } g_state = {0};\n",
                  "ON_STATE(g_state)\n");
}

// The last number printed after word, or -1.
int LastCount(const std::string& out, const std::string& word)
{
    size_t n = out.rfind(word + " ");
    if (n == std::string::npos)
        return -1;
    return std::atoi(out.c_str() + n + word.size() + 1);
}

bool Counted(const std::string& out, const std::string& word, int nAtLeast)
{
    return LastCount(out, word) >= nAtLeast;
}

// --watch: a save of the script reloads it and the count goes on; a save
// that does not compile prints its diagnostics and leaves the old version
// counting; the next good save reloads again, and so does a save of a
// header it includes from a directory of its own; Ctrl-C ends it with the
// last run's result.
TEST(NimboRunWatch, ReloadsOnSaveKeepsTheCountAndSurvivesAFailedCompile)
{
    TempDir dir;
    fs::create_directory(dir.path() / "inc");
    Save(dir, "inc/word.h", "#define WORD \"count\"\n");
    Save(dir, "counter.cpp", Counter());
    CRunSession run({"--watch", "counter"}, dir.str());
    ASSERT_TRUE(run.WaitFor([](const std::string& out, const std::string&) { return Counted(out, "count", 3); },
                            LONG_WAIT))
        << run.Err();
    EXPECT_NE(run.Err().find("nimbo-run: counter runs (version 1)"), std::string::npos) << run.Err();

    // A save of the script: version 2 goes on from version 1's count.
    Save(dir, "counter.cpp", Counter("\n// version 2"));
    ASSERT_TRUE(run.WaitForErr("version 2 runs", LONG_WAIT)) << run.Err();
    EXPECT_NE(run.Err().find("version 2 runs, "), std::string::npos) << run.Err();
    EXPECT_NE(run.Err().find("; g_state kept\n"), std::string::npos) << run.Err();
    const int nBefore = LastCount(run.Out(), "count");
    ASSERT_TRUE(run.WaitFor([&](const std::string& out, const std::string&) {
        return Counted(out, "count", nBefore + 2);
    }, LONG_WAIT));
    const std::string out = run.Out();
    for (int n = 1; n <= nBefore + 2; ++n)
        EXPECT_NE(out.find("count " + std::to_string(n) + "\n"), std::string::npos) << n << out;

    // A save that does not compile: the diagnostics, and version 2 counts on.
    Save(dir, "counter.cpp", Counter("\nreturn undeclared_name;"));
    ASSERT_TRUE(run.WaitForErr("did not compile; the last version keeps running", LONG_WAIT)) << run.Err();
    EXPECT_NE(run.Err().find(dir.file("counter.cpp") + ":"), std::string::npos) << run.Err();
    const int nAfterFailure = LastCount(run.Out(), "count");
    EXPECT_TRUE(run.WaitFor([&](const std::string& out, const std::string&) {
        return Counted(out, "count", nAfterFailure + 2);
    }, LONG_WAIT));

    // Fixed again: version 3.
    Save(dir, "counter.cpp", Counter("\n// version 3"));
    ASSERT_TRUE(run.WaitForErr("version 3 runs", LONG_WAIT)) << run.Err();

    // The header: version 4 prints its new word, and counts on.
    const int nBeforeHeader = LastCount(run.Out(), "count");
    Save(dir, "inc/word.h", "#define WORD \"total\"\n");
    ASSERT_TRUE(run.WaitForErr("version 4 runs", LONG_WAIT)) << run.Err();
    ASSERT_TRUE(run.WaitFor([&](const std::string& out, const std::string&) {
        return LastCount(out, "total") > nBeforeHeader;
    }, LONG_WAIT)) << run.Out();
    run.Interrupt();
    EXPECT_EQ(run.Wait(LONG_WAIT), 0) << run.Err();
}

// --watch and ON_STATE: the line of a reload says what became of each
// variable, and "handed over" only when one was; a refused variable starts
// from its new initial value, a kept one goes on.
TEST(NimboRunWatch, SaysWhatBecameOfEachStateVariable)
{
    TempDir dir;
    auto counter = [](const std::string& decls, const std::string& names) {
        return Script("while (!ABORTED) {\n    char sz[64];\n"
                      "    snprintf(sz, sizeof sz, \"count %d\", ++count);\n"
                      "    Print(sz);\n    Pause(50);\n}\nreturn 0;",
                      "#include <nimbo_state.h>\n" + decls + "\n", "ON_STATE(" + names + ")\n");
    };
    Save(dir, "state.cpp", counter("static int count = 0, speed = 3;", "count, speed"));
    CRunSession run({"--watch", "state"}, dir.str());
    ASSERT_TRUE(run.WaitFor([](const std::string& out, const std::string&) { return Counted(out, "count", 3); },
                            LONG_WAIT))
        << run.Err();

    Save(dir, "state.cpp", counter("static int count = 0; static float speed = 3;", "count, speed"));
    ASSERT_TRUE(run.WaitForErr("version 2 runs", LONG_WAIT)) << run.Err();
    const int nBefore = LastCount(run.Out(), "count");
    ASSERT_TRUE(run.WaitForErr("count kept; speed refused: int became float\n", LONG_WAIT)) << run.Err();
    ASSERT_TRUE(run.WaitFor([&](const std::string& out, const std::string&) {
        return Counted(out, "count", nBefore + 2);
    }, LONG_WAIT));

    Save(dir, "state.cpp", counter("static long long count = 100;", "count"));
    ASSERT_TRUE(run.WaitForErr("count refused: int became long long int; speed is gone\n", LONG_WAIT))
        << run.Err();
    ASSERT_TRUE(run.WaitForOut("count 101\n", LONG_WAIT)) << run.Out();
    EXPECT_EQ(run.Err().find("handed over"), std::string::npos) << run.Err();
    run.Interrupt();
    EXPECT_EQ(run.Wait(LONG_WAIT), 0) << run.Err();
}

// --watch: a new version that faults in its run is rolled back from at
// once, the old version counting on from the state it handed over; the next
// save tries again.
TEST(NimboRunWatch, RollsBackWhenANewVersionFaults)
{
    TempDir dir;
    auto counter = [](const std::string& first) {
        return Script(first + "while (!ABORTED) {\n    char sz[64];\n"
                      "    snprintf(sz, sizeof sz, \"count %d\", ++g_nCount);\n"
                      "    Print(sz);\n    Pause(50);\n}\nreturn 0;",
                      "#include <nimbo_state.h>\nstatic int g_nCount = 0;\n", "ON_STATE(g_nCount)\n");
    };
    Save(dir, "counter.cpp", counter(""));
    CRunSession run({"--watch", "counter"}, dir.str());
    ASSERT_TRUE(run.WaitFor([](const std::string& out, const std::string&) { return Counted(out, "count", 3); },
                            LONG_WAIT))
        << run.Err();
    Save(dir, "counter.cpp", counter("static volatile int* volatile g_pNowhere = 0;\n*g_pNowhere = 1;\n"));
    ASSERT_TRUE(run.WaitForErr("rolled back: version 2 of counter failed, version 1 runs again; g_nCount kept; "
                               "the next save tries again\n",
                               LONG_WAIT))
        << run.Err();
    EXPECT_NE(run.Err().find("nimbo-run: the script faulted: exception 0xC0000005 at counter.nmb!"),
              std::string::npos)
        << run.Err();
    const int nBefore = LastCount(run.Out(), "count");
    ASSERT_TRUE(run.WaitFor([&](const std::string& out, const std::string&) {
        return Counted(out, "count", nBefore + 2);
    }, LONG_WAIT));
    Save(dir, "counter.cpp", counter("Print(\"version 3\");\n"));
    ASSERT_TRUE(run.WaitForErr("version 3 runs", LONG_WAIT)) << run.Err();
    ASSERT_TRUE(run.WaitForOut("version 3\n", LONG_WAIT)) << run.Out();
    run.Interrupt();
    EXPECT_EQ(run.Wait(LONG_WAIT), 0) << run.Err();
}

// Copies of nimbo-run that watch different scripts run at the same time;
// one that would run the same script as another says that it waits, and
// runs once the other has ended.
TEST(NimboRunWatch, CopiesWatchingOtherScriptsRunAtTheSameTime)
{
    TempDir one, two;
    fs::create_directory(one.path() / "inc");
    fs::create_directory(two.path() / "inc");
    Save(one, "inc/word.h", "#define WORD \"one\"\n");
    Save(two, "inc/word.h", "#define WORD \"two\"\n");
    Save(one, "counter.cpp", Counter());
    Save(two, "counter.cpp", Counter());
    CRunSession first({"--watch", "counter"}, one.str());
    CRunSession second({"--watch", "counter"}, two.str());
    // Both count, and go on counting side by side.
    const std::pair<CRunSession*, const char*> sessions[] = {{&first, "one"}, {&second, "two"}};
    for (int nRound = 0; nRound < 2; ++nRound) {
        for (const auto& [pRun, pszWord] : sessions) {
            const std::string word = pszWord;
            const int nAtLeast = LastCount(pRun->Out(), word) + 2;
            ASSERT_TRUE(pRun->WaitFor([&](const std::string& out, const std::string&) {
                return Counted(out, word, std::max(nAtLeast, 3));
            }, LONG_WAIT)) << pRun->Err();
        }
    }

    for (bool bWatch : {false, true}) {
        std::vector<std::string> args = {"counter"};
        if (bWatch)
            args.insert(args.begin(), "--watch");
        CRunSession third(args, one.str());
        ASSERT_TRUE(third.WaitForErr(bWatch ? "another copy of nimbo-run runs counter.cpp; version 1 waits until it "
                                              "has ended\n"
                                            : "another copy of nimbo-run runs counter.cpp; waiting until it has "
                                              "ended\n",
                                     LONG_WAIT))
            << third.Err();
        EXPECT_EQ(third.Out(), "");
        if (!bWatch) {
            // Ctrl-C while it waits: it never ran.
            third.Interrupt();
            EXPECT_EQ(third.Wait(LONG_WAIT), 130) << third.Err();
            continue;
        }
        first.Interrupt();
        EXPECT_EQ(first.Wait(LONG_WAIT), 0) << first.Err();
        EXPECT_TRUE(third.WaitForErr("counter runs (version 1)", LONG_WAIT)) << third.Err();
        EXPECT_TRUE(third.WaitForOut("one 1\n", LONG_WAIT)) << third.Out();
        third.Interrupt();
        EXPECT_EQ(third.Wait(LONG_WAIT), 0) << third.Err();
    }
    second.Interrupt();
    EXPECT_EQ(second.Wait(LONG_WAIT), 0) << second.Err();
}

// --watch: a save is taken once the file has settled, whatever way the
// editor writes it: in place, truncated first and written a while later,
// written aside and renamed over, several files of a checkout one after the
// other. Each is one new version, never a compile of an empty or half file.
TEST(NimboRunWatch, TakesEachSaveOnceItHasSettled)
{
    TempDir dir;
    fs::create_directory(dir.path() / "inc");
    Save(dir, "inc/word.h", "#define WORD \"count\"\n");
    Save(dir, "counter.cpp", Counter());
    CRunSession run({"--watch", "counter"}, dir.str());
    ASSERT_TRUE(run.WaitFor([](const std::string& out, const std::string&) { return Counted(out, "count", 2); },
                            LONG_WAIT))
        << run.Err();
    auto inPlace = [&](const std::string& name, const std::string& text, int nPauseMs) {
        std::ofstream out(dir.file(name), std::ios::binary | std::ios::trunc);
        out.flush();
        if (nPauseMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(nPauseMs));
        out << text;
    };
    struct
    {
        const char* pszHow;
        std::function<void(const std::string& word)> save;
    } cases[] = {
        {"in place", [&](const std::string& word) { inPlace("inc/word.h", "#define WORD \"" + word + "\"\n", 0); }},
        {"truncated, written 300 ms later",
         [&](const std::string& word) { inPlace("counter.cpp", Counter("\n// " + word), 300); }},
        {"renamed over", [&](const std::string& word) { Save(dir, "inc/word.h", "#define WORD \"" + word + "\"\n"); }},
        {"a checkout of two files", [&](const std::string& word) {
             for (const auto& [name, text] : {std::pair<std::string, std::string>{"counter.cpp", Counter("\n// " + word)},
                                              {"inc/word.h", "#define WORD \"" + word + "\"\n"}}) {
                 fs::remove(dir.file(name));
                 std::this_thread::sleep_for(std::chrono::milliseconds(5));
                 std::ofstream(dir.file(name), std::ios::binary) << text;
             }
         }},
    };
    int nVersion = 1;
    for (const auto& c : cases) {
        const std::string word = "w" + std::to_string(++nVersion);
        const size_t nFrom = run.Err().size();
        c.save(word);
        ASSERT_TRUE(run.WaitForErr("version " + std::to_string(nVersion) + " runs", LONG_WAIT))
            << c.pszHow << run.Err();
        // Settled: the next save is the next version, and nothing failed
        // since this one began.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::string err = run.Err().substr(nFrom);
        EXPECT_EQ(err.find("version " + std::to_string(nVersion + 1)), std::string::npos) << c.pszHow << err;
        for (const char* psz : {"did not compile", "could not be loaded", "undefined"})
            EXPECT_EQ(err.find(psz), std::string::npos) << c.pszHow << err;
    }
    ASSERT_TRUE(run.WaitForOut("w5 ", LONG_WAIT)) << run.Out();
    run.Interrupt();
    EXPECT_EQ(run.Wait(LONG_WAIT), 0) << run.Err();
}

// --watch: after a compile that failed, any change in the watched
// directories compiles again: a file only touched, a header that appears.
TEST(NimboRunWatch, RetriesAFailedCompileOnAnyChange)
{
    struct
    {
        const char* pszHow;
        std::function<void(const TempDir& dir)> change;
        const char* pszOut;  // what the run then prints; nullptr: the compile fails again
    } cases[] = {
        {"touched",
         [](const TempDir& dir) {
             fs::last_write_time(dir.file("late.cpp"), fs::file_time_type::clock::now());
         },
         nullptr},
        {"a header appears",
         [](const TempDir& dir) { Save(dir, "late.h", "#define LATE \"the header came\"\n"); },
         "the header came\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Save(dir, "late.cpp", Script("Print(LATE);\nreturn 4;", "#include \"late.h\"\n"));
        CRunSession run({"--watch", "late"}, dir.str());
        ASSERT_TRUE(run.WaitForErr("late.cpp did not compile; waiting for a change\n", LONG_WAIT))
            << c.pszHow << run.Err();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a later time of the last write
        c.change(dir);
        if (c.pszOut == nullptr) {
            EXPECT_TRUE(run.WaitFor([](const std::string&, const std::string& err) {
                const size_t n = err.find("did not compile");
                return n != std::string::npos && err.find("did not compile", n + 1) != std::string::npos;
            }, LONG_WAIT)) << c.pszHow << run.Err();
        } else {
            EXPECT_TRUE(run.WaitForOut(c.pszOut, LONG_WAIT)) << c.pszHow << run.Err();
        }
        run.Interrupt();
        EXPECT_EQ(run.Wait(LONG_WAIT), c.pszOut == nullptr ? 122 : 4) << c.pszHow << run.Err();
    }
}

// --compile-limit: a compile that takes longer is ended, and the line says
// that the limit ended it (a header that is a FIFO no one writes to keeps
// the compiler waiting); nimbo-run's compile failure.
TEST(NimboRun, ACompilePastItsLimitIsEndedAndSaysSo)
{
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("never.h").c_str(), 0600), 0);
    Save(dir, "slow.cpp", Script("return 0;", "#include \"never.h\"\n"));
    for (bool bWatch : {false, true}) {
        std::vector<std::string> args = {"--compile-limit", "1", "slow"};
        if (bWatch)
            args.insert(args.begin(), "--watch");
        CRunSession run(args, dir.str());
        ASSERT_TRUE(run.WaitForErr("the compile of slow.cpp took longer than 1 s and was ended", LONG_WAIT))
            << run.Err();
        if (bWatch)
            run.Interrupt();
        EXPECT_EQ(run.Wait(LONG_WAIT), 122) << run.Err();
        EXPECT_EQ(run.Err().find("did not compile"), std::string::npos) << run.Err();
    }
}

// --debug: the script compiled at -O0 -g into a module of its own beside
// the optimised one, with a key of its own: each stays up to date after a
// run of the other, and no module is written outside the script directory.
// With --watch a save of the script reloads the debug build.
TEST(NimboRun, DebugBuildsAModuleOfItsOwn)
{
    TempDir dir, home;
    setenv("XDG_CACHE_HOME", home.file("cache").c_str(), 1);
    Save(dir, "hello.cpp", Script("Print(\"hello\");\nreturn 3;"));
    struct
    {
        std::vector<std::string> args;
        const char* pszErr;
    } cases[] = {
        {{"hello"}, "nimbo-run: compiling hello.cpp\n"},
        {{"--debug", "hello"}, "nimbo-run: compiling hello.cpp for debugging (-O0 -g)\n"},
        {{"hello"}, ""},
        {{"--debug", "hello"}, ""},
    };
    for (const auto& c : cases) {
        std::string out, err;
        EXPECT_EQ(RunToEnd(c.args, dir.str(), &out, &err), 3) << err;
        EXPECT_EQ(out, "hello\n");
        EXPECT_EQ(err, c.pszErr);
    }
    // The script's lines are in the debug module only.
    EXPECT_NE(Read(dir.file("hello.debug.nmb")).find(dir.file("hello.cpp")), std::string::npos);
    EXPECT_EQ(Read(dir.file("hello.nmb")).find(dir.file("hello.cpp")), std::string::npos);
    EXPECT_TRUE(fs::exists(dir.file("hello.debug.ini")));
    // The user's cache holds the kit's precompiled header, no module.
    for (const auto& e : fs::recursive_directory_iterator(home.path()))
        EXPECT_NE(e.path().extension(), ".nmb") << e.path();

    CRunSession run({"--watch", "--debug", "hello"}, dir.str());
    ASSERT_TRUE(run.WaitForErr("hello (version 1) ended with 3", LONG_WAIT)) << run.Err();
    Save(dir, "hello.cpp", Script("Print(\"again\");\nreturn 4;"));
    ASSERT_TRUE(run.WaitForErr("hello (version 2) ended with 4", LONG_WAIT)) << run.Err();
    EXPECT_NE(run.Err().find("compiling version 2"), std::string::npos) << run.Err();
    run.Interrupt();
    EXPECT_EQ(run.Wait(LONG_WAIT), 4) << run.Err();
    std::string out, err;
    EXPECT_EQ(RunToEnd({"hello"}, dir.str(), &out, &err), 4) << err;
    EXPECT_EQ(err, "nimbo-run: compiling hello.cpp\n");
}

}  // namespace
