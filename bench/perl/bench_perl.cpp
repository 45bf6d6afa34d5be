// bench_perl: what the persistent interpreter buys. One small package is
// compiled and executed many times in one KTPerl, and the same script is run
// by a fresh perl process each time. Also shows how the interpreter's memory
// grows, per execution, per recompile (with and without an END block) and
// per Load/Unload. A compile issues a new handle, and handles are never
// reused while the interpreter lives: its table's entry (a name, 32 bytes)
// is the growth that stays.
//
//   bench_perl [executions] [process runs]     (defaults 100000 and 200)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "KTPerl.h"

namespace {

const char g_szScript[] = "my $s = 0; $s += $_ for 1 .. 10; print qq(sum=$s\\n);";

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// The resident set of this process, in KiB.
long RssKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

void Row(const char* what, long count, double seconds, long rssGrowth)
{
    std::printf("%-34s %8ld %12.2f", what, count, seconds * 1e6 / count);
    if (rssGrowth >= 0)
        std::printf(" %12ld %10.1f\n", rssGrowth, rssGrowth * 1024.0 / count);
    else
        std::printf(" %12s %10s\n", "-", "-");
}

// Runs the script in a fresh perl process and waits for it; false when the
// process could not be started or did not print the sum.
bool RunPerlProcess()
{
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE hRead, hWrite;
    if (!CreatePipe(&hRead, &hWrite, &sa, 0))
        return false;
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = hWrite;
    si.hStdError = hWrite;
    PROCESS_INFORMATION pi = {};
    std::string cmd = std::string("perl -e \"") + g_szScript + "\"";
    const bool bStarted = CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                         nullptr, &si, &pi);
    CloseHandle(hWrite);
    std::string out;
    if (bStarted) {
        char buffer[256];
        DWORD dwRead = 0;
        while (ReadFile(hRead, buffer, sizeof buffer, &dwRead, nullptr) && dwRead > 0)
            out.append(buffer, dwRead);
        WaitForSingleObject(pi.hProcess, 60000);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    CloseHandle(hRead);
    return out == "sum=55\n";
}

} // namespace

int main(int argc, char** argv)
{
    const long nExecutions = argc > 1 ? std::atol(argv[1]) : 100000;
    const long nProcesses = argc > 2 ? std::atol(argv[2]) : 200;
    const long nCycles = 200;

    KTPerl perl;
    if (!perl.Load())
        return 1;
    ScriptHandle h = perl.Compile("Bench", g_szScript);
    std::string out;
    if (h == -1 || !perl.Execute(h) || !perl.GetStdout(out) || out != "sum=55\n") {
        std::fprintf(stderr, "bench_perl: the script does not run in KTPerl\n");
        return 1;
    }

    std::printf("%-34s %8s %12s %12s %10s\n", "", "count", "us per run", "RSS +KiB", "B per run");

    // Warm up, so that the first arena and buffer growth does not count.
    for (int i = 0; i < 1000; ++i)
        perl.Execute(h);
    long rss = RssKiB();
    auto start = Clock::now();
    for (long i = 0; i < nExecutions; ++i)
        perl.Execute(h);
    Row("KTPerl Execute", nExecutions, Seconds(start), RssKiB() - rss);

    rss = RssKiB();
    start = Clock::now();
    for (long i = 0; i < nExecutions; ++i)
        perl.GetStdout(out);
    Row("KTPerl GetStdout", nExecutions, Seconds(start), RssKiB() - rss);

    // Compiling the same name again deletes the package first; the handle
    // table grows by one entry for each compile.
    rss = RssKiB();
    start = Clock::now();
    for (long i = 0; i < nExecutions; ++i) {
        h = perl.Compile("Bench", g_szScript);
        perl.Execute(h);
    }
    Row("KTPerl Compile + Execute", nExecutions, Seconds(start), RssKiB() - rss);

    // A script with an END block, compiled again and again: the block goes
    // with the package it replaces (what remains is the handle table's entry).
    const std::string ender = std::string(g_szScript) + " END { }";
    rss = RssKiB();
    start = Clock::now();
    for (long i = 0; i < nExecutions; ++i) {
        h = perl.Compile("Ender", ender.c_str());
        perl.Execute(h);
    }
    Row("KTPerl Compile + Execute, END {}", nExecutions, Seconds(start), RssKiB() - rss);
    perl.Unload();

    rss = RssKiB();
    start = Clock::now();
    for (long i = 0; i < nCycles; ++i) {
        perl.Load();
        h = perl.Compile("Bench", g_szScript);
        perl.Execute(h);
        perl.Unload();
    }
    Row("KTPerl Load + run once + Unload", nCycles, Seconds(start), RssKiB() - rss);

    start = Clock::now();
    for (long i = 0; i < nProcesses; ++i) {
        if (!RunPerlProcess()) {
            std::fprintf(stderr, "bench_perl: perl -e failed\n");
            return 1;
        }
    }
    Row("fresh perl process per run", nProcesses, Seconds(start), -1);
    return 0;
}
