// capture.cpp: a child that writes 100 MiB, its output captured through
// CRedirect, against a plain loop of reads on a pipe from the same child.
// Both hand each chunk, NUL-terminated, to the same consumer, which finds
// its length as a call-back must.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "Redirect.h"
#include "bench.h"

extern char** environ;

namespace bench {

namespace {

const int CAPTURE_MIB = 100;
const size_t READ_SIZE = 16384;  // CRedirect's reads, taken by the plain loop too

class CCapture : public CRedirect
{
public:
    void OnChildStdOutWrite(LPCSTR lpszOutput) override { m_nBytes += std::strlen(lpszOutput); }
    void OnChildTerminate(DWORD dwExitCode) override
    {
        m_dEnded = Now();
        m_dwExitCode = dwExitCode;
        m_bEnded.store(true, std::memory_order_release);
    }
    size_t m_nBytes = 0;  // only the standard-output reader writes it
    double m_dEnded = 0;
    DWORD m_dwExitCode = 0;
    std::atomic<bool> m_bEnded{false};
};

// The same work as CRedirect's: start, read to the end, wait for the child.
size_t PlainPipe(const std::string& self)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    const std::string mib = std::to_string(CAPTURE_MIB);
    char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>("--write-mib"),
                    const_cast<char*>(mib.c_str()), nullptr};
    pid_t pid;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    size_t nBytes = 0;
    if (rc == 0) {
        static char buf[READ_SIZE + 1];
        ssize_t n;
        while ((n = read(fds[0], buf, READ_SIZE)) > 0) {
            buf[n] = '\0';
            nBytes += std::strlen(buf);
        }
        waitpid(pid, nullptr, 0);
    }
    close(fds[0]);
    return nBytes;
}

}  // namespace

int WriteChild(int nMiB)
{
    static char chunk[65536];
    std::memset(chunk, 'x', sizeof chunk);
    for (long n = static_cast<long>(nMiB) << 20; n > 0; n -= sizeof chunk)
        if (write(1, chunk, sizeof chunk) != static_cast<ssize_t>(sizeof chunk))
            return 1;
    return 0;
}

void BenchCapture(const SETUP& setup, CReport& report)
{
    const size_t nExpected = static_cast<size_t>(CAPTURE_MIB) << 20;
    bool bRight = true;
    std::vector<double> closes;
    const std::string cmd = "\"" + setup.strSelf + "\" --write-mib " + std::to_string(CAPTURE_MIB);
    const std::vector<RESULT> r = MeasureTogether(
        {[&] { return Time([&] { bRight = PlainPipe(setup.strSelf) == nExpected && bRight; }); },
         [&] {
             CCapture capture;
             std::string line = cmd;
             const double t0 = Now();
             if (!capture.StartChildProcess(line.data(), false)) {
                 bRight = false;
                 return 0.0;
             }
             while (!capture.m_bEnded.load(std::memory_order_acquire))
                 Sleep(1);
             const double t = capture.m_dEnded - t0;
             closes.push_back(Time([&] { capture.Close(); }));
             bRight = bRight && capture.m_nBytes == nExpected && capture.m_dwExitCode == 0;
             return t;
         }},
        Limits(setup, 5, 30));

    // Throughput: from the start until the end is reported, everything the
    // child wrote delivered; Close's designed sleeps come after.
    const double dMiB = CAPTURE_MIB;
    const double dRatio = 1 / r[1].dRatio;
    ROW row;
    row.strWorkload = "capture of a child's " + std::to_string(CAPTURE_MIB) + " MiB";
    row.strNimbo = bRight ? FormatTime(r[1].dSeconds) + ", " + FormatNumber(dMiB / r[1].dSeconds) + " MiB/s"
                          : "lost or wrong output";
    row.strOther = "plain read loop on a pipe: " + FormatTime(r[0].dSeconds) + ", " +
                   FormatNumber(dMiB / r[0].dSeconds) + " MiB/s";
    row.strRatio = FormatNumber(dRatio) + "x the throughput";
    row.strTarget = ">= 0.8x";
    row.nStatus = bRight ? Judge(dRatio, 0.8, false) : MISSED;
    report.Add(row);
    report.Note("The capture's time runs from StartChildProcess until OnChildTerminate, when all output "
                "has been delivered; Close comes after it and took " + FormatTime(Median(closes)) +
                " (its designed sleeps are 400 ms).");
}

}  // namespace bench
