// reload.cpp: the edit-and-reload loop's figures, from bench/reload's
// program: the reload on save against the tools' own time in it, the kit's
// recompile against the compiler alone, the design's Compile beside
// CompileDirect.
#include <map>
#include <sstream>

#include "bench.h"

namespace bench {

namespace {

const double RELOAD_MARGIN = 0.050;  // s a reload may take beyond its tools
const double DEBUG_RELOAD = 0.160;   // s a reload at -O0 -g may take: a relocating reloader's

}  // namespace

void BenchReload(const SETUP& setup, CReport& report)
{
    if (setup.strReload.empty())
        return;
    int nExit;
    const std::string out = setup.bQuick ? RunCapture({setup.strReload, "--quick"}, nExit)
                                         : RunCapture({setup.strReload}, nExit);
    std::map<std::string, double> figures;
    std::istringstream in(out);
    std::string name;
    double d;
    while (in >> name) {
        if (name == "failed" || name == "quick") {
            std::string rest;
            std::getline(in, rest);
            continue;
        }
        if (in >> d)
            figures[name] = d;
    }
    auto get = [&](const std::string& key) {
        auto it = figures.find(key);
        return it == figures.end() ? -1.0 : it->second;
    };

    struct
    {
        const char* pszKey;
        const char* pszWorkload;
    } const reloads[] = {
        {"reload.demo", "Reload on save, demonstration script (host/test.cpp), save to the new version's first native"},
        {"reload.stl", "Reload on save, a script with <string>, <vector>, <map>, later compiles"},
        {"reload.stl.first", "Reload on save, the same script, first compile (the kit's precompiled header built in it)"},
    };
    for (const auto& r : reloads) {
        const std::string key = r.pszKey;
        const double dLatency = get(key + ".latency"), dTools = get(key + ".tools");
        ROW row;
        row.strWorkload = r.pszWorkload;
        if (nExit != 0 || dLatency <= 0 || dTools <= 0) {
            row.strNimbo = "did not run";
            report.Add(row);
            continue;
        }
        row.strNimbo = FormatTime(dLatency);
        row.strOther = "the tools in it: " + FormatTime(dTools);
        row.strRatio = "on top: " + FormatTime(get(key + ".ontop"));
        row.strTarget = "<= the tools + 50 ms";
        row.nStatus = get(key + ".ontop") <= RELOAD_MARGIN ? MET : MISSED;
        report.Add(row);
    }

    // The counter's one-word edit: at -O2 against the one-step build of the
    // same source timed beside each reload, at -O0 -g against the fastest
    // peer's figure on this machine.
    const double dCounter = get("reload.counter.latency"), dOneStep = get("reload.counter.beside");
    if (dCounter > 0 && dOneStep > 0) {
        ROW row;
        row.strWorkload = "Reload on save, the counter at -O2, a one-word edit, save to the new version's first native";
        row.strNimbo = FormatTime(dCounter);
        row.strOther = "g++ -O2 -shared -fPIC in one step, beside it: " + FormatTime(dOneStep);
        row.strRatio = Times(dOneStep / dCounter) + " faster";
        row.strTarget = "faster than the one-step build";
        row.nStatus = dCounter < dOneStep ? MET : MISSED;
        report.Add(row);
    }
    const double dDebug = get("reload.counter.debug.latency");
    if (dDebug > 0) {
        ROW row;
        row.strWorkload = "Reload on save, the counter at -O0 -g, a one-word edit";
        row.strNimbo = FormatTime(dDebug);
        const double dTools = get("reload.counter.debug.tools"), dLink = get("reload.counter.debug.link");
        row.strOther = "the tools in it: " + FormatTime(dTools) + " (g++ " + FormatTime(dTools - dLink) +
                       ", dllwrap " + FormatTime(dLink) + ")";
        row.strRatio = "on top: " + FormatTime(get("reload.counter.debug.ontop"));
        row.strTarget = "< 160 ms";
        row.nStatus = dDebug < DEBUG_RELOAD ? MET : MISSED;
        report.Add(row);
    }

    const double dKit = get("stl.step.kit"), dAlone = get("stl.step.alone");
    if (dKit > 0 && dAlone > 0) {
        ROW row;
        row.strWorkload = "g++ step of a recompile, script with <string>, <vector>, <map>";
        row.strNimbo = FormatTime(dKit);
        row.strOther = "the compiler alone, same flags, no precompiled header: " + FormatTime(dAlone);
        row.strRatio = Times(get("stl.step.ratio")) + " faster";
        row.strTarget = ">= 2.00x faster";
        row.nStatus = Judge(get("stl.step.ratio"), 2.0, false);
        report.Add(row);
    }
    const double dDemoKit = get("test.step.kit"), dDemoAlone = get("test.step.alone");
    if (dDemoKit > 0 && dDemoAlone > 0) {
        ROW row;
        row.strWorkload = "g++ step of a recompile, demonstration script";
        row.strNimbo = FormatTime(dDemoKit);
        row.strOther = "the compiler alone: " + FormatTime(dDemoAlone);
        row.strRatio = Times(get("test.step.ratio")) + " faster";
        report.Add(row);
    }
    const double dDesign = get("stl.compile.design"), dDirect = get("stl.compile.direct");
    if (dDesign > 0 && dDirect > 0) {
        ROW row;
        row.strWorkload = "Compile (the design's waits) of the <string>, <vector>, <map> script";
        row.strNimbo = FormatTime(dDesign);
        row.strOther = "CompileDirect, the reload's compile: " + FormatTime(dDirect);
        row.strRatio = "the waits: " + FormatTime(dDesign - dDirect);
        report.Add(row);
    }
    report.Note("A reload's time runs from the save (the rename of the new source over the old) to the new "
                "version's first native call: the compile in the background while the old version runs, its stop "
                "(NM_ABORT), the handing over of its state, the load and the run. The tools' time is that of the "
                "compile and link steps inside the same reload, from their hooks.");
}

}  // namespace bench
