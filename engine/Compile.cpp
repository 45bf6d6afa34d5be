// Compiling a script source into a module with the script tool chain: g++
// compiles, dllwrap links, each a child process through the redirection.
#include "Nimbo.h"

#include <io.h>

#include <cstdio>
#include <cstring>

#include "SourceKey.h"

// printf into a buffer of cch characters; false when the text would not fit
// whole. A path or command line is refused, never cut.
template <size_t cch, class... Args>
static bool Format(char (&sz)[cch], const char* pszFormat, Args... args)
{
    const int n = std::snprintf(sz, cch, pszFormat, args...);
    return n >= 0 && static_cast<size_t>(n) < cch;
}

// True when both steps succeeded and the key is stored. Every path must
// fit MAX_PATH before anything starts; otherwise nothing is touched.
// Whatever the outcome, the object file and the import library go; after a
// failure also the key file and the module, so that a failed compilation
// never leaves a module that passes for up to date.
bool CNimbo::Compile(const char* name)
{
    if (m_szMinGWDir[0] == '\0')
        return false;
    ResolveScriptDir();

    // {base} is {dir}/{name}; the module's path is the longest of its paths.
    char szBase[MAX_PATH], szSource[MAX_PATH], szObject[MAX_PATH], szLib[MAX_PATH];
    char szModule[MAX_PATH], szKeyFile[MAX_PATH];
    if (!BuildScriptPath(szBase, name, "") || !BuildScriptPath(szSource, name, ".cpp") ||
        !BuildScriptPath(szObject, name, ".o") || !BuildScriptPath(szLib, name, ".a") ||
        !BuildScriptPath(szModule, name, ".nmb") || !BuildScriptPath(szKeyFile, name, ".ini"))
        return false;
    char szDef[MAX_PATH], szCompiler[MAX_PATH], szLinker[MAX_PATH];
    if (!Format(szDef, "%s/nimbo.def", m_szScriptDir) ||
        !Format(szCompiler, "%s/g++", m_szMinGWDir) ||
        !Format(szLinker, "%s/dllwrap", m_szMinGWDir))
        return false;

    char szCmdLine[4096];
    bool bResult = Format(szCmdLine, "\"%s\" -c -DBUILD_DLL -o \"%s\" \"%s\"",
                          szCompiler, szObject, szSource) &&
                   RunAndWait(szCmdLine);
    if (bResult)
        bResult = Format(szCmdLine,
                         "\"%s\" --output-lib=\"%s\" --dllname=\"%s\" --driver-name=g++ "
                         "--def=\"%s\" \"%s\"",
                         szLinker, szLib, szModule, szDef, szObject) &&
                  RunAndWait(szCmdLine);
    if (bResult) {
        // A source that cannot be read leaves the key empty, and an empty
        // key is never up to date.
        char szKey[256];
        szKey[0] = '\0';
        ComputeSourceKey(szSource, szKey);
        WritePrivateProfileStringA("Nimbo", "Key", szKey, szKeyFile);
    }

    _unlink(szObject);
    _unlink(szLib);
    if (!bResult) {
        _unlink(szKeyFile);
        _unlink(szModule);
    }
    return bResult;
}

// Runs one tool and waits for its end, up to 60000 ms in polls of 50 ms.
// The overrides decide the step's success as the tool ends; m_bSucceeded
// is read only after the end has been seen (acquire), so the verdict read
// is the one stored before it. A tool that cannot be started reports no
// end: the step then fails after the full limit.
bool CNimbo::RunAndWait(LPSTR lpszCmdLine)
{
    m_bTerminated.store(false);
    m_bSucceeded.store(false);
    StartChildProcess(lpszCmdLine, false);
    const DWORD dwStart = GetTickCount();
    bool bTimedOut = false;
    while (!m_bTerminated.load(std::memory_order_acquire) && !bTimedOut) {
        if (GetTickCount() - dwStart > 60000)
            bTimedOut = true;
        Sleep(50);
    }
    Close();
    return !bTimedOut && m_bSucceeded.load(std::memory_order_relaxed);
}
