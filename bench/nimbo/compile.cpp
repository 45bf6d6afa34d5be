// compile.cpp: Compile of the demonstration script, split into the tools'
// own time (the same two command lines run directly) and the engine's time
// on top, with the designed waits named; and what the kit's -O2 costs in
// compile time against -O0.
#include <filesystem>
#include <cstring>

#include "bench.h"
#include "host.h"

namespace fs = std::filesystem;

namespace bench {

namespace {

#ifndef BENCH_DEMO_SCRIPT
#error "BENCH_DEMO_SCRIPT: the demonstration script's source, set by the build"
#endif

// The demonstration script's directory (its own nimbo.h and nimbo.def, from
// the demonstration's natives) and name.
const char DEMO_DIR[] = "DemoScripts";
const char DEMO_NAME[] = "test";

// Hears when each tool starts and when its end is reported.
class CCompileHost : public CBenchHost
{
public:
    void OnCompilerStarted(LPCSTR) override { m_adStarted[m_nStep] = Now(); }
    void OnCompilerTerminate(DWORD) override { m_adEnded[m_nStep++] = Now(); }
    void Reset() { m_nStep = 0; }
    double m_adStarted[2] = {0, 0}, m_adEnded[2] = {0, 0};
    int m_nStep = 0;
};

// The engine's two command lines for the script, as argument vectors.
std::vector<std::string> CompileArgs(const std::string& mingw, const std::string& base)
{
    return {mingw + "/g++", "-c", "-DBUILD_DLL", "-o", base + ".o", base + ".cpp"};
}

std::vector<std::string> LinkArgs(const std::string& mingw, const std::string& dir, const std::string& base)
{
    return {mingw + "/dllwrap", "--output-lib=" + base + ".a", "--dllname=" + base + ".nmb",
            "--driver-name=g++", "--def=" + dir + "/nimbo.def", base + ".o"};
}

double RunTool(const std::vector<std::string>& argv, bool& bOk)
{
    int nExit;
    const double t = Time([&] { RunCapture(argv, nExit); });
    bOk = bOk && nExit == 0;
    return t;
}

}  // namespace

std::string KitWith(const std::string& name, const char* pszFlags)
{
    fs::remove_all(name);
    fs::copy("MinGW", name, fs::copy_options::recursive);
    std::FILE* f = std::fopen((name + "/bin/g++.flags").c_str(), "w");
    if (f) {
        std::fprintf(f, "# The benchmark's copy of the kit.\n%s\n", pszFlags);
        std::fclose(f);
    }
    return name + "/bin";
}

void BenchCompile(const SETUP& setup, CReport& report)
{
    CCompileHost nimbo;
    std::strcpy(nimbo.m_szScriptDir, DEMO_DIR);
    const std::string mingw = nimbo.m_szMinGWDir;

    // The engine: the whole of Compile, and when each step's tool started
    // and ended as its hooks heard it.
    std::vector<double> tool, before, after;
    bool bOk = true;
    const RESULT engine = Measure([&] {
        nimbo.Reset();
        const double t0 = Now();
        bOk = nimbo.Compile(DEMO_NAME) && bOk;
        const double t1 = Now();
        tool.push_back(nimbo.m_adEnded[0] - nimbo.m_adStarted[0] + nimbo.m_adEnded[1] - nimbo.m_adStarted[1]);
        before.push_back(nimbo.m_adStarted[0] - t0 + nimbo.m_adStarted[1] - nimbo.m_adEnded[0]);
        after.push_back(t1 - nimbo.m_adEnded[1]);
        return t1 - t0;
    }, Limits(setup, 5, 30));
    const std::string dir = nimbo.m_szScriptDir, base = dir + "/" + DEMO_NAME;

    // The tools alone, on the same command lines.
    std::vector<double> compileStep, linkStep;
    const RESULT tools = Measure([&] {
        const double c = RunTool(CompileArgs(mingw, base), bOk);
        const double l = RunTool(LinkArgs(mingw, dir, base), bOk);
        compileStep.push_back(c);
        linkStep.push_back(l);
        return c + l;
    }, Limits(setup, 5, 30));

    // Close's sleeps, which the design puts after each step.
    CRedirect idle;
    const double dClose = Time([&] { idle.Close(); });

    const double dOnTop = engine.dSeconds - tools.dSeconds;
    ROW row;
    row.strWorkload = std::string("Compile of the demonstration script (") + BENCH_DEMO_SCRIPT + ")";
    row.strNimbo = bOk ? FormatTime(engine.dSeconds) : "failed";
    row.strOther = "the tools alone: " + FormatTime(tools.dSeconds) + " (g++ " + FormatTime(Median(compileStep)) +
                   ", dllwrap " + FormatTime(Median(linkStep)) + ")";
    row.strRatio = "engine on top: " + FormatTime(dOnTop);
    report.Add(row);
    row.strWorkload = "Compile: the engine's time on top";
    row.strNimbo = FormatTime(dOnTop);
    row.strOther = "designed waits: Close's sleeps 2 x " + FormatTime(dClose) +
                   ", the 50 ms polls; the rest: " + FormatTime(dOnTop - 2 * dClose);
    row.strRatio = "tools as the hooks saw them: " + FormatTime(Median(tool));
    report.Add(row);
    report.Note("Compile's time on top of the tools is the design's waiting: Close sleeps " +
                FormatTime(dClose) + " after each of the two steps, and the engine polls for a tool's end every "
                "50 ms. From the hooks: starting a step until its tool runs and the ends until the next step took " +
                FormatTime(Median(before)) + ", the end of the link step until Compile returned " +
                FormatTime(Median(after)) + ".");

    // -O2 against -O0: the compile step alone with copies of the kit whose
    // settings file differs.
    const std::string o0 = KitWith("MinGW-O0", "-O0"), o0g = KitWith("MinGW-O0g", "-O0 -g");
    const std::vector<RESULT> r = MeasureTogether(
        {[&] { return RunTool(CompileArgs(mingw, base), bOk); },
         [&] { return RunTool(CompileArgs(o0, base), bOk); },
         [&] { return RunTool(CompileArgs(o0g, base), bOk); }},
        Limits(setup, 5, 30));
    row.strWorkload = "g++ step of Compile, kit at -O2 (default)";
    row.strNimbo = FormatTime(r[0].dSeconds);
    row.strOther = "-O0: " + FormatTime(r[1].dSeconds) + ", -O0 -g: " + FormatTime(r[2].dSeconds);
    row.strRatio = "-O2 costs " + FormatTime(r[0].dSeconds - r[1].dSeconds) + " (" +
                   FormatNumber(RoundRatio(r[0], r[1])) + "x the -O0 time)";
    row.strTarget = "";
    report.Add(row);
}

}  // namespace bench
