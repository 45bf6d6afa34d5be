// placement.cpp: what the place of a module costs and gains beyond the
// natives loop. The layer maps a script module within reach of the host's
// code, and so far from the C library: the C library loops run by the
// script, by the host, and by the host's shared object loaded beside the C
// library (dlopen) and within reach of the host (the layer). And what the
// placement adds to loading a library.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "bench.h"
#include "host.h"
#include "hostcode.h"

namespace bench {

namespace {

typedef int (*LOOPPROC)(int n);

struct LOOP
{
    const char* pszWorkload;
    UINT nMessage;      // the script's
    int n;              // calls per run
    LOOPPROC pfnHost;
    const char* pszSymbol;  // in the shared object
};

const LOOP g_aLoops[] = {
    {"C library loop: snprintf, per call", NM_FORMAT, 1000000, format_loop, "format_loop"},
    {"C library loop: strlen, per call", NM_LENGTH, 10000000, length_loop, "length_loop"},
};

void BenchLibcLoop(const SETUP& setup, CReport& report, CBenchHost& nimbo, const LOOP& loop, void* hFar,
                   HMODULE hNear)
{
    LOOPPROC pfnFar = hFar ? reinterpret_cast<LOOPPROC>(dlsym(hFar, loop.pszSymbol)) : nullptr;
    LOOPPROC pfnNear = hNear ? reinterpret_cast<LOOPPROC>(reinterpret_cast<void*>(GetProcAddress(hNear, loop.pszSymbol))) : nullptr;
    int nScript = 0, nHost = 0, nFar = 0, nNear = 0;
    const std::vector<std::function<double()>> work = {
        [&] { return Time([&] { nScript = nimbo.nmbSendMessage(loop.nMessage, loop.n); }); },
        [&] { return Time([&] { nHost = loop.pfnHost(loop.n); }); },
        [&] { return pfnFar ? Time([&] { nFar = pfnFar(loop.n); }) : NAN; },
        [&] { return pfnNear ? Time([&] { nNear = pfnNear(loop.n); }) : NAN; }};
    const std::vector<RESULT> r = MeasureTogether(work, Limits(setup, 11, 20));
    const bool bRight = nScript == nHost;
    const struct
    {
        const char* pszOther;
        size_t i;
        bool bRight;
    } others[] = {{"the same loop in a shared object loaded by dlopen, beside the C library", 2, pfnFar && nFar == nHost},
                  {"the same shared object loaded by the layer, within reach of the host", 3, pfnNear && nNear == nHost},
                  {"C++ in the host, -O2", 1, true}};
    for (const auto& o : others) {
        ROW row;
        row.strWorkload = loop.pszWorkload;
        row.strNimbo = bRight ? FormatTime(r[0].dSeconds / loop.n) : "wrong result";
        row.strOther = std::string(o.pszOther) + ": " + (o.bRight ? FormatTime(r[o.i].dSeconds / loop.n) : "failed");
        row.strRatio = Times(RoundRatio(r[0], r[o.i])) + " the time";
        report.Add(row);
    }
}

// Loads of the same library through the layer and through dlopen, in
// turns; only the loads are timed, each unloaded again before the next.
void BenchLoad(const SETUP& setup, CReport& report)
{
    const int nLoads = 20;
    bool bFailed = false;
    size_t cMappings = 0;
    const std::vector<std::function<double()>> work = {
        [&] {
            double t = 0;
            for (int i = 0; i < nLoads; i++) {
                const double t0 = Now();
                HMODULE h = LoadLibraryA(BENCH_LOOPS_NEAR);
                t += Now() - t0;
                bFailed = bFailed || h == nullptr;
                if (h)
                    FreeLibrary(h);
            }
            return t / nLoads;
        },
        [&] {
            double t = 0;
            for (int i = 0; i < nLoads; i++) {
                const double t0 = Now();
                void* h = dlopen(BENCH_LOOPS_NEAR, RTLD_NOW | RTLD_LOCAL);
                t += Now() - t0;
                bFailed = bFailed || h == nullptr;
                if (h)
                    dlclose(h);
            }
            return t / nLoads;
        },
        // What the placement reads first: the process's mappings, as the
        // layer reads them.
        [&] {
            return Time([&] {
                char buf[16384];
                int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
                cMappings = 0;
                for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;)
                    for (ssize_t i = 0; i < n; i++)
                        cMappings += buf[i] == '\n';
                if (fd >= 0)
                    close(fd);
            });
        }};
    const std::vector<RESULT> r = MeasureTogether(work, Limits(setup, 11, 10));
    ROW row;
    row.strWorkload = "loading a library (the pointer loop's)";
    row.strNimbo = bFailed ? "failed" : "LoadLibraryA " + FormatTime(r[0].dSeconds);
    row.strOther = "dlopen: " + FormatTime(r[1].dSeconds);
    row.strRatio = "the placement adds " + FormatTime(r[0].dSeconds - r[1].dSeconds);
    report.Add(row);
    row.strWorkload = "loading a library: the placement's read of the mappings";
    row.strNimbo = FormatTime(r[2].dSeconds);
    row.strOther = "the driver's " + std::to_string(cMappings) + " mappings";
    row.strRatio = "";
    report.Add(row);
}

}  // namespace

void BenchPlacement(const SETUP& setup, CReport& report)
{
    CBenchHost nimbo;
    if (!LoadScript(nimbo, "bench"))
        std::exit(1);
    void* hFar = dlopen(BENCH_LOOPS_FAR, RTLD_NOW | RTLD_LOCAL);
    HMODULE hNear = LoadLibraryA(BENCH_LOOPS_NEAR);
    Pin();
    for (const LOOP& loop : g_aLoops)
        BenchLibcLoop(setup, report, nimbo, loop, hFar, hNear);
    Unpin();
    if (hNear)
        FreeLibrary(hNear);
    if (hFar)
        dlclose(hFar);
    BenchLoad(setup, report);
    nimbo.Unload();
}

}  // namespace bench
