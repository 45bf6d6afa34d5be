// compute.cpp: recursive fib(35), the natives-heavy loop and the warm start,
// by the script through the engine, by the host's own code and by the peers.
#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include <unistd.h>

#include "bench.h"
#include "host.h"
#include "hostcode.h"
#include "started.h"

namespace bench {

namespace {

// BenchFib and BenchLoop pass this count to the C++ functions, to the script and, as text, to the
// peers, so that one number sets the work for all of them.
const int FIB_N = 35;
// It also divides the loop's times down to one call: a run of 20 ms over 10,000,000 calls is shown
// as 2 ns.
const int LOOP_N = 10000000;

struct PEER
{
    const char* pszName;   // the program's suffix
    const char* pszTitle;  // in the table and the chart
    const char* pszLoop;   // its natives-loop workload
    double dTarget;        // Nimbo at least this many times faster
};

// StartPeers and AddPeers both walk this table and skip the same entry for fib, so its order ties
// each peer to its result. Two entries may name one program, as the LuaJIT ones do, and differ in
// the loop it runs.
const PEER g_peers[] = {
    {"luajit", "LuaJIT 2.1", "loop", 1.5},
    {"luajit", "LuaJIT 2.1 FFI", "loop_ffi", 1.5},
    {"tcc", "libtcc", "loop", 2},
    {"lua54", "Lua 5.4", "loop", 15},
};

// The peers of a workload, each serving runs of it.
std::vector<std::unique_ptr<CPeer>> StartPeers(const SETUP& setup, bool bLoop, const std::string& arg)
{
    std::vector<std::unique_ptr<CPeer>> peers;
    // Outside the loop workload the loop_ffi entry gets no process, so fib has three peers for the
    // table's four entries.
    for (const PEER& peer : g_peers)
        if (bLoop || std::string(peer.pszLoop) != "loop_ffi")
            peers.push_back(std::make_unique<CPeer>(setup, peer.pszName,
                                                    std::vector<std::string>{bLoop ? peer.pszLoop : "fib", arg}));
    return peers;
}

// The rows and bars of a workload's peers, whose results follow the first
// nFirstPeer ones in r; r[nNimbo] is Nimbo's. dPerCall divides the times
// shown (1, or the number of calls).
void AddPeers(CReport& report, const std::string& workload, bool bLoop,
              const std::vector<std::unique_ptr<CPeer>>& peers, const std::vector<RESULT>& r,
              size_t nNimbo, size_t nFirstPeer, double dPerCall, long long llExpected)
{
    // Counts the peers that were started, not the table's entries. For fib the skipped entry
    // leaves it alone, so libtcc, third in the table, is peers[1] and, with nFirstPeer 2, r[3].
    size_t i = 0;
    for (const PEER& peer : g_peers) {
        if (!bLoop && std::string(peer.pszLoop) == "loop_ffi") {
            report.Bar(peer.pszTitle, workload, NAN);  // keeps the chart's order
            continue;
        }
        const CPeer& p = *peers[i];
        // The index moves on here, after p was taken with it, so that the early continue for a
        // failed peer below cannot put later peers out of step.
        const RESULT& rp = r[nFirstPeer + i++];
        ROW row;
        row.strWorkload = workload;
        row.strNimbo = FormatTime(r[nNimbo].dSeconds / dPerCall);
        row.strTarget = ">= " + FormatNumber(peer.dTarget) + "x faster";
        // A wrong result counts as a failure however fast it came. Such a row has no ratio, and no
        // bar is drawn for it.
        if (!p.m_bOk || p.m_llResult != llExpected) {
            row.strOther = std::string(peer.pszTitle) + ": did not run";
            row.nStatus = MISSED;
            report.Add(row);
            continue;
        }
        // The peer's time over Nimbo's, round by round: 30 ms against 10 ms gives 3, which is held
        // against dTarget as a minimum. dPerCall would cancel out, so the undivided times serve.
        const double dSpeedup = RoundRatio(rp, r[nNimbo]);
        row.strOther = std::string(peer.pszTitle) + ": " + FormatTime(rp.dSeconds / dPerCall);
        row.strRatio = Times(dSpeedup) + " faster";
        row.nStatus = Judge(dSpeedup, peer.dTarget, false);
        report.Add(row);
        report.Bar(peer.pszTitle, workload, dSpeedup);
    }
}

// Adds every peer's runs to the workloads compared.
void AddPeerWork(std::vector<std::function<double()>>& work, const std::vector<std::unique_ptr<CPeer>>& peers)
{
    for (const auto& p : peers) {
        // The closure holds the bare pointer because a unique_ptr cannot be copied into it. The
        // peers must therefore outlive work; the callers declare peers first, so it is destroyed
        // last.
        CPeer* pPeer = p.get();
        work.push_back([pPeer] { return pPeer->Once(); });
    }
}

// The order of work fixes the indices used below: r[0] is the host's fib, r[1] the script's, the
// peers start at r[2], and the -O0 build is last. Because the host comes first, r[1].dRatio is
// already the script's time over the host's.
void BenchFib(const SETUP& setup, CReport& report, CBenchHost& nimbo)
{
    // The same script built by a kit set to -O0, the compiler's default.
    CBenchHost nimboO0;
    std::strcpy(nimboO0.m_szMinGWDir, KitWith("MinGW-O0", "-O0").c_str());
    // A second name keeps the -O0 build apart from the bench script that nimbo has loaded. Without
    // overwrite_existing, a copy left by an earlier run would make copy_file throw.
    std::filesystem::copy_file("Scripts/bench.cpp", "Scripts/bench_O0.cpp",
                               std::filesystem::copy_options::overwrite_existing);
    const bool bO0 = nimboO0.Compile("bench_O0") && nimboO0.Load("bench_O0");

    // Each run overwrites its result here, so the checks after the measurement see the values of
    // the last round.
    int nHost = 0, nScript = 0, nO0 = 0;
    auto peers = StartPeers(setup, false, std::to_string(FIB_N));
    std::vector<std::function<double()>> work = {
        [&] { return Time([&] { nHost = fib(FIB_N); }); },
        [&] { return Time([&] { nScript = nimbo.nmbSendMessage(NM_FIB, FIB_N); }); }};
    AddPeerWork(work, peers);
    work.push_back([&] { return Time([&] { nO0 = nimboO0.nmbSendMessage(NM_FIB, FIB_N); }); });
    const std::vector<RESULT> r = MeasureTogether(work, Limits(setup, 11, 30));
    const std::string workload = "fib(" + std::to_string(FIB_N) + ")";
    ROW row;
    row.strWorkload = workload;
    row.strNimbo = FormatTime(r[1].dSeconds);
    row.strOther = "C++ in the host, -O2: " + FormatTime(r[0].dSeconds);
    row.strRatio = Times(r[1].dRatio) + " the time";
    row.strTarget = "<= 1.03x";
    // The timing is judged only when the script and the host agree; a wrong result misses the
    // target at any speed.
    row.nStatus = nScript == nHost ? Judge(r[1].dRatio, 1.03, true) : MISSED;
    if (nScript != nHost)
        row.strRatio = "wrong result " + std::to_string(nScript);
    report.Add(row);
    // Inverted so that it reads like the peers' bars, as the other's time over Nimbo's: a ratio of
    // 1.25 becomes a bar of 0.8.
    report.Bar("C++ in the host, -O2", workload, 1 / r[1].dRatio);
    AddPeers(report, workload, false, peers, r, 1, 2, 1, nHost);
    // The row is used again with its workload and Nimbo time unchanged, so the target and the
    // status have to be cleared as well as the texts replaced.
    row.strOther = "the same script built at -O0: " + (bO0 && nO0 == nHost ? FormatTime(r.back().dSeconds) : "failed");
    row.strRatio = Times(RoundRatio(r.back(), r[1])) + " Nimbo's time at -O2";
    row.strTarget = "";
    row.nStatus = NO_TARGET;
    report.Add(row);
}

// Results lie in the order the work is added: direct call r[0], pointer call r[1], script r[2],
// the four peers r[3] to r[6], then the far and the near copy of the pointer loop.
void BenchLoop(const SETUP& setup, CReport& report, CBenchHost& nimbo)
{
    // The host's pointer loop once more, from its shared object
    // (libloop.cpp): one copy loaded by dlopen, one by the layer.
    typedef int (*POINTERLOOP)(int (*)(int, int), int);
    // RTLD_NOW resolves the object's symbols at load time, so no lazy binding falls into a timed
    // run. RTLD_LOCAL keeps its bench_loop_pointer out of the symbols offered to objects loaded
    // later.
    void* hFar = dlopen(BENCH_LOOPS_FAR, RTLD_NOW | RTLD_LOCAL);
    HMODULE hNear = LoadLibraryA(BENCH_LOOPS_NEAR);
    auto pfnFar = hFar ? reinterpret_cast<POINTERLOOP>(dlsym(hFar, "bench_loop_pointer")) : nullptr;
    auto pfnNear = hNear ? reinterpret_cast<POINTERLOOP>(
                               reinterpret_cast<void*>(GetProcAddress(hNear, "bench_loop_pointer")))
                         : nullptr;

    int nHost = 0, nPointer = 0, nScript = 0, nFar = 0, nNear = 0;
    auto peers = StartPeers(setup, true, std::to_string(LOOP_N));
    std::vector<std::function<double()>> work = {
        [&] { return Time([&] { nHost = loop(LOOP_N); }); },
        [&] { return Time([&] { nPointer = loop_pointer(&Add, LOOP_N); }); },
        [&] { return Time([&] { nScript = nimbo.nmbSendMessage(NM_LOOP, LOOP_N); }); }};
    AddPeerWork(work, peers);
    // A copy that did not load still takes its place, with NAN as its time, so the indices hold.
    // Spread gives 0 for a median of NAN, so such an entry does not keep the rounds from settling.
    work.push_back([&] { return pfnFar ? Time([&] { nFar = pfnFar(&Add, LOOP_N); }) : NAN; });
    work.push_back([&] { return pfnNear ? Time([&] { nNear = pfnNear(&Add, LOOP_N); }) : NAN; });
    const std::vector<RESULT> r = MeasureTogether(work, Limits(setup, 11, 30));
    const std::string workload = "natives loop, per call";
    const bool bRight = nScript == nHost && nPointer == nHost;
    ROW row;
    row.strWorkload = workload;
    row.strNimbo = FormatTime(r[2].dSeconds / LOOP_N);
    row.strOther = "C++ in the host, -O2, direct call: " + FormatTime(r[0].dSeconds / LOOP_N);
    row.strRatio = bRight ? Times(r[2].dRatio) + " the time" : "wrong result";
    row.strTarget = "<= 1.03x";
    row.nStatus = bRight ? Judge(r[2].dRatio, 1.03, true) : MISSED;
    report.Add(row);
    report.Bar("C++ in the host, -O2", workload, 1 / r[2].dRatio);
    // The wrapper against the plain pointer call, from the same rounds.
    const double dWrapper = RoundRatio(r[2], r[1]);
    row.strOther = "call through a function pointer: " + FormatTime(r[1].dSeconds / LOOP_N);
    row.strRatio = bRight ? Times(dWrapper) + " the time" : "wrong result";
    row.strTarget = "<= 1.05x";
    row.nStatus = bRight ? Judge(dWrapper, 1.05, true) : MISSED;
    report.Add(row);
    AddPeers(report, workload, true, peers, r, 2, 3, LOOP_N, nHost);

    // The same pointer loop outside the host: what the distance between the
    // caller's code and the host's costs a call.
    const RESULT& far = r[r.size() - 2];
    const RESULT& near = r.back();
    const struct
    {
        const char* pszHow;
        const RESULT& result;
        // The pointer is tested too, because without it the result stays at its initial 0 and
        // proves nothing.
        bool bRight;
    } loaded[] = {{"dlopen", far, pfnFar && nFar == nHost}, {"the layer", near, pfnNear && nNear == nHost}};
    for (const auto& l : loaded) {
        row.strOther = std::string("the host's pointer loop loaded by ") + l.pszHow + ": " +
                       (l.bRight ? FormatTime(l.result.dSeconds / LOOP_N) : std::string("failed"));
        row.strRatio = Times(RoundRatio(r[2], l.result)) + " the time";
        row.strTarget = "";
        row.nStatus = NO_TARGET;
        report.Add(row);
    }
    char szFar[64], szNear[64];
    // Difference of the medians, per call: 25 ms against 20 ms is 5 ms over 10,000,000 calls,
    // shown as +0.50 ns. The sign is printed because the difference can fall below zero.
    std::snprintf(szFar, sizeof szFar, "%+.2f ns", (far.dSeconds - r[1].dSeconds) / LOOP_N * 1e9);
    std::snprintf(szNear, sizeof szNear, "%+.2f ns", (near.dSeconds - r[1].dSeconds) / LOOP_N * 1e9);
    report.Note("The host's own pointer loop, built as a shared object: loaded with dlopen, which maps it far from "
                "the host's code, it takes " + Times(RoundRatio(far, r[1])) + " the time of the same loop in the host (" +
                szFar + " per call, for the distance alone); loaded by the layer's LoadLibraryA, which maps it "
                "within 2 GiB of the host's code as it maps a script module, " + Times(RoundRatio(near, r[1])) +
                " (" + szNear + ").");
    // Unloading waits until here because pfnNear and pfnFar point into these modules and the
    // measurement calls them.
    if (hNear)
        FreeLibrary(hNear);
    if (hFar)
        dlclose(hFar);
}

// IsUpToDate + Load + Run until the script's first native call, for the
// up-to-date module; the unload before each start is not counted.
void BenchWarmStart(const SETUP& setup, CReport& report, CBenchHost& nimbo)
{
    // Every successful run adds to these, the untimed warm-up run of MeasureTogether included.
    // Their medians are taken one by one and need not add up to the row's total.
    std::vector<double> upToDate, load, run, thread;
    bool bFailed = false;
    const RESULT r = Measure([&] {
        // The previous run is stopped before the mark is cleared, so that its script does not set
        // the mark again for the new start.
        nimbo.Stop(5000, false);
        nimbo.Unload();
        g_bStarted = false;
        const double t0 = Now();
        const bool bUpToDate = nimbo.IsUpToDate("bench");
        const double t1 = Now();
        const bool bLoaded = nimbo.Load("bench");
        const double t2 = Now();
        const bool bRun = nimbo.Run(0, 0, THREAD_PRIORITY_NORMAL);
        const double t3 = Now();
        // Tested after the last clock reading, so that the checks stay out of the phases. A failed
        // step skips AwaitStarted and its wait of up to 10 seconds.
        if (!bUpToDate || !bLoaded || !bRun || !AwaitStarted()) {
            bFailed = true;
            return 0.0;
        }
        upToDate.push_back(t1 - t0);
        load.push_back(t2 - t1);
        run.push_back(t3 - t2);
        // AwaitStarted's acquire load makes the plain double readable here. The phase can come out
        // negative when the script's thread reaches the native before Run has returned; the total
        // from t0 still holds.
        thread.push_back(g_dStartedAt - t3);
        return g_dStartedAt - t0;
    }, Limits(setup, 50, 10));
    nimbo.Stop(5000, false);

    ROW row;
    row.strWorkload = "warm start";
    row.strNimbo = bFailed ? "failed" : FormatTime(r.dSeconds);
    row.strOther = "IsUpToDate " + FormatTime(Median(upToDate)) + ", Load " + FormatTime(Median(load)) +
                   ", Run " + FormatTime(Median(run)) + ", then to the first native " + FormatTime(Median(thread));
    row.strTarget = "< 2 ms";
    // Failure is tested first, because a failed run returns 0 seconds, which would otherwise pass
    // as under 2 ms.
    row.nStatus = bFailed ? MISSED : r.dSeconds < 2e-3 ? MET : MISSED;
    report.Add(row);
    for (const PEER& peer : g_peers) {
        // This entry names the same program as the first one, and "warm" does not depend on the
        // loop, so it would measure the same thing twice.
        if (std::string(peer.pszLoop) == "loop_ffi")
            continue;
        CPeer p(setup, peer.pszName, {"warm"});
        // Each peer is measured by itself after Nimbo, not in shared rounds, so the ratio below is
        // one median over the other.
        const RESULT rp = Measure([&] { return p.Once(); }, Limits(setup, 50, 10));
        ROW prow;
        prow.strWorkload = "warm start";
        prow.strNimbo = row.strNimbo;
        prow.strOther = std::string(peer.pszTitle) + ": " + (p.m_bOk ? FormatTime(rp.dSeconds) : "did not run");
        if (p.m_bOk)
            prow.strRatio = Times(r.dSeconds / rp.dSeconds) + " the time";
        report.Add(prow);
    }
}

// What containment costs a message: nmbSendMessage, the guarded call with
// the engine's checks and its bound, against the module's ProcessMessage
// called directly, and against the same call without a bound, all with a
// message that returns at once. A native call crosses no guard: the
// natives loop above is its cost.
void BenchMessage(const SETUP& setup, CReport& report, CBenchHost& nimbo)
{
    const int N = 100000;
    const LPFNPROCESSMESSAGE pfn = nimbo.m_pfnProcessMessage;
    int nGuarded = 0, nDirect = 0, nUnbounded = 0;
    std::vector<std::function<double()>> work = {
        [&] { return Time([&] { for (int i = 0; i < N; ++i) nGuarded += nimbo.nmbSendMessage(NM_FIB, 1); }); },
        [&] { return Time([&] { for (int i = 0; i < N; ++i) nDirect += pfn(NM_FIB, 1, 0); }); },
        [&] {
            nimbo.m_dwScriptCallBound = INFINITE;
            const double d = Time([&] { for (int i = 0; i < N; ++i) nUnbounded += nimbo.nmbSendMessage(NM_FIB, 1); });
            nimbo.m_dwScriptCallBound = NIMBO_SCRIPT_CALL_BOUND;
            return d;
        }};
    const std::vector<RESULT> r = MeasureTogether(work, Limits(setup, 11, 30));
    ROW row;
    row.strWorkload = "a message through the guard, per message";
    row.strNimbo = FormatTime(r[0].dSeconds / N);
    row.strOther = "the module's ProcessMessage called directly: " + FormatTime(r[1].dSeconds / N);
    row.strRatio = nGuarded == nDirect ? "the guard adds " + FormatTime((r[0].dSeconds - r[1].dSeconds) / N)
                                       : "wrong result";
    report.Add(row);
    // Its bound (m_dwScriptCallBound), which the guarded message above has.
    ROW bound;
    bound.strWorkload = "a message's bound, per message";
    bound.strNimbo = row.strNimbo;
    bound.strOther = "the same message without a bound (INFINITE): " + FormatTime(r[2].dSeconds / N);
    bound.strRatio = nGuarded == nUnbounded ? "the bound adds " + FormatTime((r[0].dSeconds - r[2].dSeconds) / N)
                                            : "wrong result";
    report.Add(bound);
}

// The resident memory of this process, in bytes.
double ResidentBytes()
{
    std::FILE* pFile = std::fopen("/proc/self/statm", "r");
    unsigned long ulPages = 0, ulResident = 0;
    if (pFile == nullptr)
        return 0;
    const int n = std::fscanf(pFile, "%lu %lu", &ulPages, &ulResident);
    std::fclose(pFile);
    return n == 2 ? double(ulResident) * double(sysconf(_SC_PAGESIZE)) : 0;
}

// 200 contained faults, each in a message whose frames hold 64 MiB: the
// frames unwind on the way to the guard, so the host's memory stays where
// it was (12.5 GiB would stay if they did not). Each fault leaves the
// module faulted: it is loaded again, which is not counted.
void BenchFaultUnwind(CReport& report, CBenchHost& nimbo)
{
    const int N = 200;
    const double dBefore = ResidentBytes();
    double dSeconds = 0;
    int nContained = 0;
    for (int i = 0; i < N; ++i) {
        if (!nimbo.Load("bench"))
            break;
        const double t0 = Now();
        nimbo.nmbSendMessage(NM_FAULT_LOCAL, 0);
        dSeconds += Now() - t0;
        nContained += nimbo.m_dwFaultCode == EXCEPTION_ACCESS_VIOLATION;
        nimbo.m_dwFaultCode = 0;
    }
    const double dGrowth = ResidentBytes() - dBefore;
    ROW row;
    row.strWorkload = "200 contained faults, each with a 64 MiB local: the host's resident memory";
    row.strNimbo = std::to_string(int(std::lround(dGrowth / 1048576.0))) + " MiB more";
    row.strOther = std::to_string(nContained) + " of " + std::to_string(N) + " heard as access violations; " +
                   FormatTime(dSeconds / N) + " a fault, the 64 MiB's allocation and release included";
    row.strTarget = "flat (< 64 MiB)";
    row.nStatus = nContained == N && dGrowth < 64.0 * 1048576.0 ? MET : MISSED;
    report.Add(row);
}

}  // namespace

void BenchCompute(const SETUP& setup, CReport& report)
{
    CBenchHost nimbo;
    if (!LoadScript(nimbo, "bench"))
        std::exit(1);
    // The compute workloads share one core with their peers; the warm start
    // needs the worker thread beside the waiting one.
    Pin();
    BenchFib(setup, report, nimbo);
    BenchLoop(setup, report, nimbo);
    BenchMessage(setup, report, nimbo);
    Unpin();
    BenchWarmStart(setup, report, nimbo);
    nimbo.Stop(5000, false);
    nimbo.Unload();
    BenchFaultUnwind(report, nimbo);
    nimbo.Unload();
}

}  // namespace bench
