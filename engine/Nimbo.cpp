// The engine object: construction, the script directory, paths of a
// script's files, messages to the module, and the redirection's call-backs
// that keep a compile step's flags.
#include "Nimbo.h"
#include "ScriptRun.h"

#include <nimbo_guard.h>
#include <nimbo_path.h>

#include <shlwapi.h>

#include "Diagnostics.h"

#include <cstdio>
#include <cstring>
#include <vector>

CNimbo::CNimbo()
    : m_bTerminated(false),
      m_bSucceeded(false),
      m_bStdErrWritten(false),
      m_hThread(nullptr),
      m_hModule(nullptr),
      m_pfnProcessMessage(nullptr),
      m_pDiagnostics(std::make_unique<CDiagnosticParser>())
{
    m_szMinGWDir[0] = '\0';
    m_szScriptDir[0] = '\0';
    // The host copies its two values with strcpy. It gets room for far
    // longer ones than the members hold, and a value that does not fit a
    // member leaves the engine without directories (so Compile, Load and
    // ModuleExists refuse) instead of overrunning the object or naming a
    // different directory.
    const size_t cchRoom = 32768;
    std::vector<char> szScriptDir(cchRoom, '\0'), szMinGWDir(cchRoom, '\0');
    Nimbo_Init(szScriptDir.data(), szMinGWDir.data());
    const size_t cchScript = strnlen(szScriptDir.data(), cchRoom);
    const size_t cchMinGW = strnlen(szMinGWDir.data(), cchRoom);
    if (cchScript < MAX_PATH && cchMinGW < MAX_PATH) {
        std::memcpy(m_szScriptDir, szScriptDir.data(), cchScript + 1);
        std::memcpy(m_szMinGWDir, szMinGWDir.data(), cchMinGW + 1);
    }
}

// The module's answer, unchanged; -1 when there is nothing to ask, or when
// the message is one of the engine's own. No lock: the module accepts
// messages on any thread.
int CNimbo::nmbSendMessage(UINT nMsg, WPARAM wParam, LPARAM lParam)
{
    if (nMsg >= NM_ENGINE_FIRST && nMsg <= NM_ENGINE_LAST)
        return -1;
    return SendToModule(nMsg, wParam, lParam);
}

// The call is contained: a fault of the module's own code ends it, not the
// host, and so does its bound. Inside Load's bound (NM_REGISTER_NATIVES)
// Load's holds.
int CNimbo::SendToModule(UINT nMsg, WPARAM wParam, LPARAM lParam)
{
    const LPFNPROCESSMESSAGE pfn = m_pfnProcessMessage;
    if (m_hModule == nullptr || pfn == nullptr || m_bFaulted.load())
        return -1;
    // A fault leaves the lambda without unwinding it.
    int nResult = -1;
    SCRIPTFAULT fault;
    bool bReturned;
    {
        CScriptBound bound(m_dwScriptCallBound);
        bReturned = CallScriptGuarded(m_hModule, [&] { nResult = pfn(nMsg, wParam, lParam); }, &fault);
    }
    if (!bReturned) {
        ScriptFaulted(fault);
        return -1;
    }
    return nResult;
}

// From here on the module is refused; the host hears it once. A call ended
// past its bound has left the module's code in the middle: it is
// abandoned, never released.
void CNimbo::ScriptFaulted(const SCRIPTFAULT& fault)
{
    m_bFaulted.store(true);
    if (fault.dwCode == NIMBO_STATUS_SCRIPT_TIMEOUT || fault.dwCode == NIMBO_STATUS_NOT_CONTAINED)
        m_bAbandoned = true;
    OnScriptFault(fault.dwCode, fault.szWhere);
}

// The executable's directory, without a trailing separator, into a MAX_PATH
// buffer. False when the executable's path does not fit.
static bool GetExecutableDir(char* pszDir)
{
    DWORD dwLen = GetModuleFileNameA(nullptr, pszDir, MAX_PATH);
    if (dwLen == 0 || dwLen >= MAX_PATH) {
        pszDir[0] = '\0';
        return false;
    }
    // Cut at the last separator; no separator leaves nothing.
    char* pSep = pszDir;
    for (char* p = pszDir; *p; ++p) {
        if (IsPathSeparator(*p))
            pSep = p;
    }
    *pSep = '\0';
    return true;
}

// Empty: the executable's directory. Relative: that directory joined with
// the value. Absolute: kept as it is, a trailing separator included. The
// result is stored, so later calls find it absolute and change nothing.
// When the result would not fit, m_szScriptDir keeps its old value, which
// is not absolute: BuildScriptPath then refuses every path, and nothing is
// read, written or deleted in a directory that is not the configured one.
void CNimbo::ResolveScriptDir()
{
    char szWork[MAX_PATH];
    if (m_szScriptDir[0] == '\0') {
        if (GetExecutableDir(szWork))
            std::memcpy(m_szScriptDir, szWork, std::strlen(szWork) + 1);
    } else if (PathIsRelativeA(m_szScriptDir)) {
        if (GetExecutableDir(szWork) && PathAppendA(szWork, m_szScriptDir))
            std::memcpy(m_szScriptDir, szWork, std::strlen(szWork) + 1);
    }
}

// Where the tools are: m_szMinGWDir as stored (a relative value resolved by
// the system against the current directory, as designed), unless it is
// relative, names no directory from the current directory and does name
// one beside the executable, as the script directory is found; a host
// started from another directory still finds the kit that came with it.
// Into a MAX_PATH buffer.
void CNimbo::GetToolChainDir(char* pszDir)
{
    std::memcpy(pszDir, m_szMinGWDir, std::strlen(m_szMinGWDir) + 1);
    auto isDir = [](const char* pszPath) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        return GetFileAttributesExA(pszPath, GetFileExInfoStandard, &data) &&
               (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    };
    char szWork[MAX_PATH];
    if (m_szMinGWDir[0] == '\0' || !PathIsRelativeA(m_szMinGWDir) || isDir(m_szMinGWDir) ||
        !GetExecutableDir(szWork) || !PathAppendA(szWork, m_szMinGWDir) || !isDir(szWork))
        return;
    std::memcpy(pszDir, szWork, std::strlen(szWork) + 1);
}

// A script name is one file name inside the script directory. A separator
// or "." or ".." would name a file elsewhere, and a double quote or a
// control character would change the tools' command lines (a quote ends
// the quoted path, and the rest becomes arguments of their own).
static bool IsScriptName(const char* name)
{
    if (name == nullptr || name[0] == '\0' || std::strcmp(name, ".") == 0 ||
        std::strcmp(name, "..") == 0)
        return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        if (*p == '"' || *p == '/' || *p == '\\' || *p < 0x20 || *p == 0x7F)
            return false;
    }
    return true;
}

// {script dir}{separator}{name}{ext} into a MAX_PATH buffer; for the debug
// build every file but the source is its own, {name}.debug{ext}. False,
// with an empty buffer, when the name is not a script name, the directory
// has not been made absolute or the path would not fit: a path is refused
// rather than cut into another file's name.
bool CNimbo::BuildScriptPath(char* pszPath, const char* name, const char* pszExt)
{
    pszPath[0] = '\0';
    if (!IsScriptName(name) || PathIsRelativeA(m_szScriptDir))
        return false;
    const char* pszBuild = m_bDebugBuild && std::strcmp(pszExt, ".cpp") != 0 ? ".debug" : "";
    int n = std::snprintf(pszPath, MAX_PATH, "%s%c%s%s%s", m_szScriptDir, NIMBO_PATH_SEPARATOR, name, pszBuild,
                          pszExt);
    if (n < 0 || n >= MAX_PATH) {
        pszPath[0] = '\0';
        return false;
    }
    return true;
}

// A fresh step. The base reports no output of a start before this call.
void CNimbo::OnChildStarted(LPCSTR lpszCmdLine)
{
    m_bStdErrWritten.store(false);
    m_pDiagnostics->Reset();
    OnCompilerStarted(lpszCmdLine);
}

// The time the hooks take is the host's, not the tool's: the step's limit
// leaves it out (a tool blocked on a full pipe waits for them).
void CNimbo::OnChildStdOutWrite(LPCSTR lpszOutput)
{
    const DWORD dwStart = GetTickCount();
    OnCompilerStdOutWrite(lpszOutput);
    m_dwHookTime += GetTickCount() - dwStart;
}

void CNimbo::OnChildStdErrWrite(LPCSTR lpszOutput)
{
    const DWORD dwStart = GetTickCount();
    m_bStdErrWritten.store(true);
    OnCompilerStdErrWrite(lpszOutput);
    m_pDiagnostics->Feed(lpszOutput, [this](const NIMBO_DIAGNOSTIC& diag) {
        OnCompilerDiagnostic(&diag);
    });
    m_dwHookTime += GetTickCount() - dwStart;
}

// A step succeeds when its tool says so: it exits with 0 and has written
// its output file. Error text is the tool's diagnostics, a warning among
// them, and fails nothing (a host that wants warnings to fail puts -Werror
// into the kit's g++.flags). The base has delivered all the tool's output
// before it reports the end. m_bSucceeded is published before
// m_bTerminated: whoever sees the end sees the verdict.
void CNimbo::OnChildTerminate(DWORD dwExitCode)
{
    const bool bSucceeded = dwExitCode == 0 && StepOutputWritten();
    m_pDiagnostics->Finish([this](const NIMBO_DIAGNOSTIC& diag) { OnCompilerDiagnostic(&diag); });
    m_bSucceeded.store(bSucceeded, std::memory_order_relaxed);
    m_bTerminated.store(true, std::memory_order_release);
    OnCompilerTerminate(bSucceeded ? 1 : 0);
}

void CNimbo::OnCompilerStarted(LPCSTR) {}
void CNimbo::OnCompilerStdOutWrite(LPCSTR) {}
void CNimbo::OnCompilerStdErrWrite(LPCSTR) {}
void CNimbo::OnCompilerTerminate(DWORD) {}
void CNimbo::OnScriptFault(DWORD, LPCSTR) {}
void CNimbo::OnCompilerDiagnostic(const NIMBO_DIAGNOSTIC*) {}
