// nimbo_bench: the benchmark suite's driver. Runs every workload with Nimbo
// (through the engine's own API, on modules its kit builds), with the host's
// own code and with the peers, and writes the results table, the chart's data
// and the README's Performance section into the results directory.
//
//   nimbo_bench --results DIR --peers DIR [--perl PATH] [--reload PATH] [--quick] [--only PART]
//
// PART is compute, placement, compile, digest, capture, perl or reload. It runs in its build
// directory, beside the script directories and the kit.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench.h"

int main(int argc, char** argv)
{
    using namespace bench;
    SETUP setup;
    std::string results, only;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : "";
        if (arg == "--write-mib")
            return WriteChild(std::atoi(next));
        if (arg == "--results")
            results = next, i++;
        else if (arg == "--peers")
            setup.strPeerDir = next, i++;
        else if (arg == "--perl")
            setup.strPerl = next, i++;
        else if (arg == "--reload")
            setup.strReload = next, i++;
        else if (arg == "--only")
            only = next, i++;
        else if (arg == "--quick")
            setup.bQuick = true;
        else {
            std::fprintf(stderr, "nimbo_bench: unknown argument '%s'\n", arg.c_str());
            return 2;
        }
    }
    char szSelf[PATH_MAX];
    if (results.empty() || setup.strPeerDir.empty() || !realpath("/proc/self/exe", szSelf)) {
        std::fprintf(stderr, "usage: nimbo_bench --results DIR --peers DIR [--perl PATH] [--reload PATH] [--quick] [--only PART]\n");
        return 2;
    }
    setup.strSelf = szSelf;

    CReport report;
    struct
    {
        const char* pszName;
        void (*pfnRun)(const SETUP&, CReport&);
    } const parts[] = {
        {"compute", BenchCompute}, {"placement", BenchPlacement}, {"compile", BenchCompile}, {"digest", BenchDigest},
        {"capture", BenchCapture}, {"perl", BenchPerl}, {"reload", BenchReload},
    };
    for (const auto& part : parts)
        if (only.empty() || only == part.pszName) {
            std::printf("%s\n", part.pszName);
            std::fflush(stdout);
            part.pfnRun(setup, report);
        }
    return report.Write(results) ? 0 : 1;
}
