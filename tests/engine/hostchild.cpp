/*
 * Runs script compiles in a second process and lets the parent follow them line by line. The child
 * entry compiles, loads and queries one script a given number of times and prints each stage,
 * while CHostChild starts it with stdout and stderr on a pipe and searches what arrives. Start
 * comes first, then WaitForLine; the destructor ends a child that still runs. Say flushes each
 * line, since piped output would otherwise sit in the child's buffer and the parent would learn of
 * a stage too late.
 */
#include "hostchild.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "natives.h"

namespace {

std::mutex g_printMutex;

void Say(const std::string& line)
{
    std::lock_guard<std::mutex> lock(g_printMutex);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

class CTellingHost : public CNimbo
{
public:
    void OnCompilerStarted(LPCSTR) override { Say("started " + std::to_string(++m_nStep)); }
    void OnCompilerTerminate(DWORD dwSucceeded) override
    {
        Say("ended " + std::to_string(m_nStep) + " " + std::to_string(dwSucceeded));
    }
    int m_nStep = 0;
};

}  // namespace

// argv: script directory, tool chain directory, name, count.
NIMBO_CHILD(compile_host)
{
    g_strScriptDir = argv[1];
    g_strMinGWDir = argv[2];
    CTellingHost host;
    int nFailures = 0;
    for (int i = 0; i < std::atoi(argv[4]); ++i) {
        // Steps count from 1 again in each round, so "started 1" marks the first step of every
        // compile.
        host.m_nStep = 0;
        const bool bCompiled = host.Compile(argv[3]);
        Say("compiled " + std::to_string(bCompiled ? 1 : 0));
        // -1 stands for a failed compile or load; either adds one to the exit code.
        const int nVersion = bCompiled && host.Load(argv[3]) ? host.nmbSendMessage(100, 0) : -1;
        Say("version " + std::to_string(nVersion));
        host.Unload();
        nFailures += !bCompiled || nVersion < 0;
    }
    Say("done " + std::to_string(nFailures));
    return nFailures;
}

CHostChild::~CHostChild()
{
    if (m_pi.hProcess) {
        Kill();
        Wait(30000);
        CloseHandle(m_pi.hProcess);
        CloseHandle(m_pi.hThread);
    }
    if (m_hRead)
        CloseHandle(m_hRead);
}

bool CHostChild::Start(const std::string& strScriptDir, const std::string& name, int nCount)
{
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE hWrite = nullptr;
    if (!CreatePipe(&m_hRead, &hWrite, &sa, 0))
        return false;
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = hWrite;
    si.hStdError = hWrite;
    std::string cmd = ChildCommandLine("compile_host", {strScriptDir, KitDir(), name, std::to_string(nCount)});
    const bool bStarted =
        CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &m_pi) != FALSE;
    // The parent's copy of the write end must go, or reading would never see the pipe end when the
    // child exits.
    CloseHandle(hWrite);
    return bStarted;
}

bool CHostChild::WaitForLine(const std::string& strPrefix, DWORD dwTimeout, std::string* pLine)
{
    const DWORD dwStart = GetTickCount();
    for (;;) {
        size_t nl;
        // Lines that don't match are dropped for later waits: waiting for "ended 2" uses up
        // "started 2". m_strOutput still keeps them.
        while ((nl = m_strPending.find('\n')) != std::string::npos) {
            std::string line = m_strPending.substr(0, nl);
            m_strPending.erase(0, nl + 1);
            if (line.compare(0, strPrefix.size(), strPrefix) == 0) {
                if (pLine)
                    *pLine = line;
                return true;
            }
        }
        const DWORD dwSpent = GetTickCount() - dwStart;
        // Testing dwSpent first keeps the unsigned remainder from wrapping round to a huge wait.
        if (dwSpent >= dwTimeout || WaitForSingleObject(m_hRead, dwTimeout - dwSpent) != WAIT_OBJECT_0)
            return false;
        char buf[4096];
        DWORD n = 0;
        if (!ReadFile(m_hRead, buf, sizeof buf, &n, nullptr) || n == 0)
            return false;
        m_strPending.append(buf, n);
        m_strOutput.append(buf, n);
    }
}

void CHostChild::Kill()
{
    TerminateProcess(m_pi.hProcess, 9);
}

DWORD CHostChild::Wait(DWORD dwTimeout)
{
    // STILL_ACTIVE is the answer when the time runs out.
    DWORD dwExitCode = STILL_ACTIVE;
    if (WaitForSingleObject(m_pi.hProcess, dwTimeout) == WAIT_OBJECT_0)
        GetExitCodeProcess(m_pi.hProcess, &dwExitCode);
    return dwExitCode;
}
