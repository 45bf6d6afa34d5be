// bench.h: the parts of the benchmark driver, one file each, and what they
// share.
#ifndef NIMBO_BENCH_BENCH_H
#define NIMBO_BENCH_BENCH_H

#include <string>
#include <vector>

#include "measure.h"
#include "report.h"

namespace bench {

// Where the driver finds its peers and the programs it starts.
struct SETUP
{
    std::string strPeerDir;    // bench_peer_lua54, bench_peer_luajit, bench_peer_tcc
    std::string strPerl;       // bench_perl, or "" when there is none
    std::string strReload;     // bench_reload, or "" when there is none
    std::string strSelf;       // this program, for the children it starts
    bool bQuick = false;       // fewer runs: to try the driver out
};

// Runs a program with the arguments and returns what it wrote on its
// standard output; nExit receives its exit status (-1: did not end normally).
std::string RunCapture(const std::vector<std::string>& argv, int& nExit);

// A peer program serving runs of one workload (peer.h).
class CPeer
{
public:
    CPeer(const SETUP& setup, const std::string& peer, const std::vector<std::string>& args);
    ~CPeer();
    CPeer(const CPeer&) = delete;
    CPeer& operator=(const CPeer&) = delete;
    // One run: its time, its result in llResult; NAN once the peer failed.
    double Once();
    bool m_bOk = true;
    long long m_llResult = 0;

private:
    int m_pid = -1;
    int m_fdIn = -1;    // the peer's standard input
    std::FILE* m_pOut = nullptr;  // ... and its output
};

// Pins the calling thread, and what it starts, to the processor it runs on,
// so that the runs of one comparison share one core; Unpin undoes it.
void Pin();
void Unpin();

// The parts, in the order the driver runs them.
void BenchCompute(const SETUP& setup, CReport& report);   // fib, natives loop, warm start
void BenchPlacement(const SETUP& setup, CReport& report); // C library loops near and far, loading
void BenchCompile(const SETUP& setup, CReport& report);   // Compile, and -O2 against -O0
void BenchDigest(const SETUP& setup, CReport& report);    // CMD5 and the source key
void BenchCapture(const SETUP& setup, CReport& report);   // CRedirect against a pipe loop
void BenchPerl(const SETUP& setup, CReport& report);      // bench/perl's figures
void BenchReload(const SETUP& setup, CReport& report);    // bench/reload's figures

// A copy of the kit (./MinGW) in ./name whose settings file holds
// pszFlags; returns its bin directory.
std::string KitWith(const std::string& name, const char* pszFlags);

// The child of BenchCapture: writes nMiB MiB of text to its standard output.
int WriteChild(int nMiB);

// Limits of the driver's measurements, shortened by --quick.
LIMITS Limits(const SETUP& setup, int nMinRuns = 7, double dMaxSeconds = 20);

}  // namespace bench

#endif
