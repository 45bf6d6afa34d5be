// bench_reload: the edit-and-reload loop measured as a user lives it. A host
// with the demonstration's natives runs a script under CNimboReloader; the
// benchmark saves the script again and again (write aside, rename, as an
// editor does) and takes the time from the save to the new version's first
// native call, beside the tools' own time in that reload (from the compile
// hooks). It also takes the recompile of a script with <string>, <vector>
// and <map> through the kit (with its precompiled header) against the same
// compile by the compiler alone, and the design's Compile beside
// CompileDirect.
//
//   bench_reload [--quick]
//
// Runs in its build directory, beside DemoScripts/ (the demonstration's
// nimbo.h and nimbo.def, test.cpp and stl.cpp) and the kit MinGW/. Prints one
// line per figure: "<name> <seconds>" (a median), and "failed <what>".
#include <windows.h>

#include <spawn.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "MyNimbo.h"
#include "Reloader.h"
#include "measure.h"

extern char** environ;

namespace fs = std::filesystem;
using bench::Median;
using bench::Now;

#ifndef BENCH_REAL_CXX
#error "BENCH_REAL_CXX: the compiler that the kit drives, set by the build"
#endif

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<double> g_calls;  // when a native was called, in order

void Called()
{
    const double t = Now();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.push_back(t);
    g_changed.notify_all();
}

}  // namespace

// The demonstration's natives, each only noting the time of its call.
NIMBO_NATIVE void NIMBO_NATIVE_CALL SetCounter(int) { Called(); }
NIMBO_NATIVE void NIMBO_NATIVE_CALL TakeDamage(int) { Called(); }
NIMBO_NATIVE void NIMBO_NATIVE_CALL PrintText(const char*) { Called(); }
NIMBO_NATIVE int NIMBO_NATIVE_CALL ReturnZero(int) { Called(); return 0; }
NIMBO_NATIVE const char* NIMBO_NATIVE_CALL ReturnEmptyText(int, int) { Called(); return ""; }

namespace {

// The tools' own time in each compile, as the hooks see it: from a step's
// start until its end, both steps, and the link step's alone.
class CReloadNimbo : public CNimbo
{
public:
    void OnCompilerStarted(LPCSTR lpszCmdLine) override
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        m_dStepStart = Now();
        m_bLinking = std::strstr(lpszCmdLine, "dllwrap") != nullptr;
    }
    void OnCompilerTerminate(DWORD) override
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        m_dTools += Now() - m_dStepStart;
        if (m_bLinking)
            m_dLink = Now() - m_dStepStart;
    }
    double m_dStepStart = 0, m_dTools = 0, m_dLink = 0;  // under g_mutex
    bool m_bLinking = false;                             // under g_mutex
};

class CBenchReloader : public CNimboReloader
{
public:
    explicit CBenchReloader(CReloadNimbo& nimbo) : CNimboReloader(nimbo), m_nimbo(nimbo) {}
    ~CBenchReloader() override { Stop(); }
    void OnReloadCompiling(int) override
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        m_nimbo.m_dTools = m_nimbo.m_dLink = 0;
    }
    void OnRunEnded(int, DWORD, int) override
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        m_dRunEnded = Now();
        g_changed.notify_all();
    }
    void OnReloadRunning(int nVersion, bool) override
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        m_nVersion = nVersion;
        m_dTools_ = m_nimbo.m_dTools;
        m_dLink_ = m_nimbo.m_dLink;
        g_changed.notify_all();
    }
    void OnReloadFailed(int, int) override
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        m_bFailed = true;
        g_changed.notify_all();
    }

    // Saves text over the script as an editor does; waits for the version
    // after the one running to make its first native call. The seconds from
    // the save to that call, the tools' time and the link step's, or false.
    bool Reload(const std::string& path, const std::string& text, double& dLatency, double& dTools, double& dLink)
    {
        int nTarget;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            nTarget = m_nVersion + 1;
        }
        std::ofstream(path + ".saving", std::ios::binary | std::ios::trunc) << text;
        const double dSaved = Now();
        fs::rename(path + ".saving", path);
        std::unique_lock<std::mutex> lock(g_mutex);
        // The old run has ended before the new version starts, so a call
        // after its end is the new version's.
        const bool bDone = g_changed.wait_for(lock, std::chrono::seconds(120), [&] {
            if (m_bFailed || m_nVersion < nTarget)
                return m_bFailed;
            for (double t : g_calls)
                if (t > m_dRunEnded)
                    return true;
            return false;
        });
        if (!bDone || m_bFailed)
            return false;
        for (double t : g_calls)
            if (t > m_dRunEnded) {
                dLatency = t - dSaved;
                break;
            }
        dTools = m_dTools_;
        dLink = m_dLink_;
        g_calls.clear();
        return true;
    }

    bool WaitRunning(int nVersion)
    {
        std::unique_lock<std::mutex> lock(g_mutex);
        const bool bDone = g_changed.wait_for(lock, std::chrono::seconds(120), [&] {
            return m_bFailed || (m_nVersion >= nVersion && !g_calls.empty());
        });
        g_calls.clear();
        return bDone && !m_bFailed;
    }

private:
    CReloadNimbo& m_nimbo;
    int m_nVersion = 0;            // under g_mutex
    double m_dRunEnded = 0;        // under g_mutex
    double m_dTools_ = 0;          // the tools' time of the running version's compile
    double m_dLink_ = 0;           // and its link step's
    bool m_bFailed = false;        // under g_mutex
};

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text;
}

void Print(const std::string& name, double dSeconds)
{
    std::printf("%s %.6f\n", name.c_str(), dSeconds);
    std::fflush(stdout);
}

// A copy of the kit (./MinGW).
std::string FreshKit(const std::string& name)
{
    fs::remove_all(name);
    for (const char* sub : {"bin", "include", "lib"}) {
        fs::create_directories(name + "/" + sub);
        fs::copy("MinGW/" + std::string(sub), name + "/" + sub, fs::copy_options::recursive);
    }
    return fs::absolute(name + "/bin").string();
}

// Runs a program and waits for it: its time, or -1 when it failed.
double RunTimed(const std::vector<std::string>& argv);

// Reloads of one script, nRounds times: each round saves the source with one
// line more (with pszWords, a one-word edit: the first of the words in the
// source becomes the next, in turn). Prints the medians of the latency, of
// the tools' time and of the link step's; with bColdCache the kit's cache
// (in the benchmark's cache directory) is emptied before each save, so
// every round's compile is the first with the kit's settings. beside, when
// given, is a build timed right after each reload, side by side with it:
// its median is printed as "<label>.beside" and the reload's latency
// against it as "<label>.ratio".
bool Reloads(const std::string& label, const std::string& script, const std::string& kit, int nRounds,
             bool bColdCache, const char* const* ppszWords = nullptr,
             const std::vector<std::string>& beside = {}, bool bDebugBuild = false)
{
    CReloadNimbo nimbo;
    nimbo.SetDebugBuild(bDebugBuild);
    std::strcpy(nimbo.m_szScriptDir, fs::absolute("DemoScripts").c_str());
    std::strcpy(nimbo.m_szMinGWDir, kit.c_str());
    const std::string path = std::string(nimbo.m_szScriptDir) + "/" + script + ".cpp";
    const std::string original = ReadText(path);
    CBenchReloader reloader(nimbo);
    if (!reloader.Start(script.c_str()) || !reloader.WaitRunning(1)) {
        std::printf("failed %s start\n", label.c_str());
        return false;
    }
    std::vector<double> latency, tools, links, besides;
    std::string text = original;
    for (int i = 0; i < nRounds; ++i) {
        if (bColdCache)
            fs::remove_all(fs::path(std::getenv("XDG_CACHE_HOME")) / "nimbo");
        if (ppszWords != nullptr) {
            const std::string from = ppszWords[i % 2], to = ppszWords[(i + 1) % 2];
            text.replace(text.find(from), from.size(), to);
        } else {
            text = original + "// round " + std::to_string(i) + "\n";
        }
        double dLatency = 0, dTools = 0, dLink = 0;
        if (!reloader.Reload(path, text, dLatency, dTools, dLink)) {
            std::printf("failed %s round %d\n", label.c_str(), i);
            break;
        }
        latency.push_back(dLatency);
        tools.push_back(dTools);
        links.push_back(dLink);
        if (!beside.empty()) {
            const double dBeside = RunTimed(beside);
            if (dBeside <= 0) {
                std::printf("failed %s beside\n", label.c_str());
                break;
            }
            besides.push_back(dBeside);
        }
    }
    reloader.Stop();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << original;
    if (latency.empty())
        return false;
    std::vector<double> onTop;
    for (size_t i = 0; i < latency.size(); ++i)
        onTop.push_back(latency[i] - tools[i]);
    Print(label + ".latency", Median(latency));
    Print(label + ".tools", Median(tools));
    Print(label + ".link", Median(links));
    Print(label + ".ontop", Median(onTop));
    Print(label + ".rounds", double(latency.size()));
    if (!besides.empty()) {
        Print(label + ".beside", Median(besides));
        Print(label + ".ratio", Median(latency) / Median(besides));
    }
    return true;
}

// Runs a program and waits for it: its time, or -1 when it failed.
double RunTimed(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const double t0 = Now();
    pid_t pid;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Now() - t0 : -1;
}

// The g++ step of the script through the kit (its precompiled header warm)
// and by the compiler alone with the kit's own flags, in alternation.
void CompileStep(const std::string& script, const std::string& kit, int nRounds)
{
    const std::string dir = fs::absolute("DemoScripts").string(), base = dir + "/" + script;
    std::vector<std::string> alone = {BENCH_REAL_CXX, "-fPIC", "-fno-gnu-unique", "-pipe"};
    {
        std::ifstream in(kit + "/g++.flags");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line.substr(0, line.find('#')));
            std::string flag;
            while (words >> flag)
                alone.push_back(flag);
        }
    }
    alone.insert(alone.end(), {"-isystem", fs::path(kit).parent_path().string() + "/include"});
    const std::vector<std::string> object = {"-c", "-DBUILD_DLL", "-o", base + ".bench.o", base + ".cpp"};
    alone.insert(alone.end(), object.begin(), object.end());
    std::vector<std::string> withKit = {kit + "/g++"};
    withKit.insert(withKit.end(), object.begin(), object.end());
    RunTimed(withKit);  // the header is built, if it is not there yet
    std::vector<double> k, a, ratio;
    for (int i = 0; i < nRounds; ++i) {
        const double dKit = RunTimed(withKit), dAlone = RunTimed(alone);
        if (dKit <= 0 || dAlone <= 0) {
            std::printf("failed %s compile step\n", script.c_str());
            return;
        }
        k.push_back(dKit);
        a.push_back(dAlone);
        ratio.push_back(dAlone / dKit);
    }
    fs::remove(base + ".bench.o");
    fs::remove(base + ".bench.d");
    Print(script + ".step.kit", Median(k));
    Print(script + ".step.alone", Median(a));
    Print(script + ".step.ratio", Median(ratio));
}

// The design's Compile beside CompileDirect, for one script.
void CompilePaths(const std::string& script, const std::string& kit, int nRounds)
{
    CReloadNimbo nimbo;
    std::strcpy(nimbo.m_szScriptDir, fs::absolute("DemoScripts").c_str());
    std::strcpy(nimbo.m_szMinGWDir, kit.c_str());
    std::vector<double> design, direct;
    for (int i = 0; i < nRounds; ++i) {
        double t0 = Now();
        const bool bDesign = nimbo.Compile(script.c_str());
        design.push_back(Now() - t0);
        t0 = Now();
        const bool bDirect = nimbo.CompileDirect(script.c_str());
        direct.push_back(Now() - t0);
        if (!bDesign || !bDirect) {
            std::printf("failed %s compile\n", script.c_str());
            return;
        }
    }
    Print(script + ".compile.design", Median(design));
    Print(script + ".compile.direct", Median(direct));
}

}  // namespace

int main(int argc, char** argv)
{
    // Its files lie beside it, wherever it is started from.
    fs::current_path(fs::canonical("/proc/self/exe").parent_path());
    const bool bQuick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int nRounds = bQuick ? 3 : 10;
    // The kit's cache in a directory of the benchmark's own, which the cold
    // rounds empty without touching the user's.
    setenv("XDG_CACHE_HOME", fs::absolute("cache").c_str(), 1);
    // The staged kit, its header built by a first compile.
    const std::string kit = fs::absolute("MinGW/bin").string();
    CompileStep("stl", kit, 1);
    if (bQuick)
        std::printf("quick\n");
    if (!Reloads("reload.demo", "test", kit, nRounds, false))
        return 1;
    if (!Reloads("reload.stl", "stl", kit, nRounds, false))
        return 1;
    const std::string cold = FreshKit("MinGW-cold");
    if (!Reloads("reload.stl.first", "stl", cold, bQuick ? 2 : 3, true))
        return 1;
    fs::remove_all("MinGW-cold");
    // The counter, a one-word edit at a time: at -O2 beside the one-step
    // build of the same source that a single-header reload library's users
    // run (g++ -O2 -shared -fPIC), and as the debug build (-O0 -g, as
    // nimbo-run --debug compiles it).
    const char* const apszWords[] = {"count %d", "total %d"};
    const std::string scripts = fs::absolute("DemoScripts").string();
    const std::vector<std::string> oneStep = {BENCH_REAL_CXX, "-O2", "-shared", "-fPIC", "-isystem",
                                              fs::path(kit).parent_path().string() + "/include", "-o",
                                              scripts + "/counter.onestep.so", scripts + "/counter.cpp"};
    if (!Reloads("reload.counter", "counter", kit, nRounds, false, apszWords, oneStep))
        return 1;
    fs::remove(scripts + "/counter.onestep.so");
    if (!Reloads("reload.counter.debug", "counter", kit, nRounds, false, apszWords, {}, true))
        return 1;
    CompileStep("stl", kit, bQuick ? 3 : 7);
    CompileStep("test", kit, bQuick ? 3 : 7);
    CompilePaths("stl", kit, bQuick ? 2 : 3);
    return 0;
}
