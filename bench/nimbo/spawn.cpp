// spawn.cpp: the driver's own children (peers, bench_perl, tools), started
// with posix_spawn and read through a pipe to their end.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "bench.h"

// Handed to posix_spawn, so that the children run with the driver's own environment.
extern char** environ;

namespace bench {

// Returns what the child writes to standard output; its standard error stays the driver's. argv
// must not be empty, and its first entry is a path, as posix_spawn does not search PATH. nExit
// stays -1 when the child cannot be started or is ended by a signal.
std::string RunCapture(const std::vector<std::string>& argv, int& nExit)
{
    nExit = -1;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<char*> args;
    // The pointers reach into argv's strings, which must stay unchanged until the spawn has
    // returned.
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The driver's copy of the write end has to go before the reading starts; while it is open,
    // read would never report the end of the output.
    close(fds[1]);
    std::string out;
    if (rc == 0) {
        char buf[4096];
        ssize_t n;
        // Reading to the end comes before waitpid: a child with more output than the pipe holds
        // would block in its write, and the wait would never return.
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFEXITED(status))
            nExit = WEXITSTATUS(status);
    }
    close(fds[0]);
    return out;
}

// Starts a peer that stays alive between measurements, with one pipe to its standard input and one
// from its standard output. Once sends the requests and the destructor ends the peer.
CPeer::CPeer(const SETUP& setup, const std::string& peer, const std::vector<std::string>& args)
{
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        m_bOk = false;
        return;
    }
    std::vector<std::string> argv = {setup.strPeerDir + "/bench_peer_" + peer};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (const std::string& a : argv)
        cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The actions run in the order they were added, so the originals are closed only after they
    // were copied to 0 and 1.
    for (int fd : {in[0], in[1], out[0], out[1]})
        posix_spawn_file_actions_addclose(&actions, fd);
    pid_t pid;
    m_bOk = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    // The -1 keeps the destructor from waiting for a child that was never started.
    m_pid = m_bOk ? pid : -1;
    m_fdIn = in[1];
    m_pOut = fdopen(out[0], "r");
}

// The input is closed first, since that end of file is the only sign to stop the peer gets;
// waiting before it could hang.
CPeer::~CPeer()
{
    if (m_fdIn >= 0)
        close(m_fdIn);
    if (m_pOut)
        std::fclose(m_pOut);
    if (m_pid > 0)
        waitpid(m_pid, nullptr, 0);
}

// One request, one reply: the time, which is returned, and the result, kept in m_llResult. The
// first failure clears m_bOk, so later calls give NaN without touching the pipes.
double CPeer::Once()
{
    double t = NAN;
    if (m_bOk && write(m_fdIn, "run\n", 4) == 4 && std::fscanf(m_pOut, "%lf %lld", &t, &m_llResult) == 2)
        return t;
    m_bOk = false;
    return NAN;
}

namespace {
// Holds a usable mask only while g_bPinned is true.
cpu_set_t g_saved;
bool g_bPinned = false;
}  // namespace

// Ties the calling thread to the processor it is on now and saves the old mask for Unpin. The
// calls do not nest, as a second Pin would save the mask of one processor. If a step fails, the
// run goes on unpinned.
void Pin()
{
    const int cpu = sched_getcpu();
    if (cpu < 0 || sched_getaffinity(0, sizeof g_saved, &g_saved) != 0)
        return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    g_bPinned = sched_setaffinity(0, sizeof one, &one) == 0;
}

void Unpin()
{
    if (g_bPinned)
        sched_setaffinity(0, sizeof g_saved, &g_saved);
    g_bPinned = false;
}

// A quick setup overrides the caller with exactly 3 runs and 1 second; otherwise nMaxRuns keeps
// the default that LIMITS gives it.
LIMITS Limits(const SETUP& setup, int nMinRuns, double dMaxSeconds)
{
    LIMITS limits;
    limits.nMinRuns = setup.bQuick ? 3 : nMinRuns;
    limits.nMaxRuns = setup.bQuick ? 3 : limits.nMaxRuns;
    limits.dMaxSeconds = setup.bQuick ? 1 : dMaxSeconds;
    return limits;
}

}  // namespace bench
