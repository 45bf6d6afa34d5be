// A host in a process of its own: this test binary, re-run as the child
// "compile_host", compiles a script with its own CNimbo and tells on its
// standard output what happens, line by line:
//   "started <step>"  a tool started (1 compile, 2 link)
//   "ended <step> <succeeded>"
//   "compiled <result>", then "version <n>" (what the module answers to
//   message 100 after Load, -1 when it did not load), for each compile
//   "done <failures>"
// so that a test can act at a chosen moment, kill it, or run several.
#ifndef NIMBO_TESTS_ENGINE_HOSTCHILD_H
#define NIMBO_TESTS_ENGINE_HOSTCHILD_H

#include <windows.h>

#include <string>
#include <vector>

class CHostChild
{
public:
    CHostChild() = default;
    ~CHostChild();
    CHostChild(const CHostChild&) = delete;
    CHostChild& operator=(const CHostChild&) = delete;

    // Starts a host that compiles name in the script directory nCount times.
    bool Start(const std::string& strScriptDir, const std::string& name, int nCount);
    // Reads lines until one begins with strPrefix (true, the line in
    // *pLine) or dwTimeout ms have passed or the output ended (false).
    bool WaitForLine(const std::string& strPrefix, DWORD dwTimeout, std::string* pLine = nullptr);
    // Ends the host at once (and so its process group).
    void Kill();
    // Waits for the host's end: its exit code, or STILL_ACTIVE.
    DWORD Wait(DWORD dwTimeout);
    // Every line read so far.
    const std::string& Output() const { return m_strOutput; }

private:
    PROCESS_INFORMATION m_pi = {};
    HANDLE m_hRead = nullptr;
    std::string m_strPending, m_strOutput;
};

#endif
