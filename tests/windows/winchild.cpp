#include "winchild.h"

DWORD RunChild(const std::string& strCmdLine, DWORD dwTimeout)
{
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::string strLine = strCmdLine;
    if (!CreateProcessA(nullptr, strLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return 0xDEAD;
    DWORD dwCode = 0xDEAD;
    if (WaitForSingleObject(pi.hProcess, dwTimeout) == WAIT_OBJECT_0)
        GetExitCodeProcess(pi.hProcess, &dwCode);
    else
        TerminateProcess(pi.hProcess, 0xDEAD);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return dwCode;
}
