#include "winchild.h"

#include <cstdio>

DWORD RunChild(const std::string& strCmdLine, DWORD dwTimeout)
{
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // CreateProcessA takes a writable command line, so it gets a copy of the const string.
    std::string strLine = strCmdLine;
    if (!CreateProcessA(nullptr, strLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        // Said, so that a child that never started is told apart from one
        // that ended with a wrong code.
        std::fprintf(stderr, "RunChild: CreateProcessA failed with error %lu: %s\n",
                     GetLastError(), strCmdLine.c_str());
        return 0xDEAD;
    }
    // Stays the result unless the child ends in time and its exit code can be read.
    DWORD dwCode = 0xDEAD;
    DWORD dwWait = WaitForSingleObject(pi.hProcess, dwTimeout);
    if (dwWait == WAIT_OBJECT_0) {
        if (!GetExitCodeProcess(pi.hProcess, &dwCode))
            std::fprintf(stderr, "RunChild: GetExitCodeProcess failed with error %lu\n", GetLastError());
    } else {
        std::fprintf(stderr, "RunChild: the child did not end in %lu ms (wait %lu, error %lu); ended by force\n",
                     dwTimeout, dwWait, GetLastError());
        // No second wait follows, as dwCode already holds the code given here.
        TerminateProcess(pi.hProcess, 0xDEAD);
    }
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return dwCode;
}

std::string HostPath(const std::string& strBuildPath)
{
    typedef WCHAR*(CDECL * PFNDOSNAME)(const char*);
    const PFNDOSNAME pfnDosName = reinterpret_cast<PFNDOSNAME>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_dos_file_name")));
    if (pfnDosName == nullptr)
        return strBuildPath;
    WCHAR* pszDos = pfnDosName(strBuildPath.c_str());
    if (pszDos == nullptr)
        return strBuildPath;
    char szPath[MAX_PATH * 4] = "";
    WideCharToMultiByte(CP_ACP, 0, pszDos, -1, szPath, sizeof szPath, nullptr, nullptr);
    HeapFree(GetProcessHeap(), 0, pszDos);
    return szPath;
}
