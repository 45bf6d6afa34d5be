// Compiling a script source into a module with the script tool chain: g++
// compiles, dllwrap links, each a child process through the redirection.
#include "Nimbo.h"

#include <io.h>
#include <nimbo_path.h>

#include <cstdio>
#include <cstring>

#include "KeyInputs.h"
#include "ScriptLock.h"
#include "SourceKey.h"

// printf into a buffer of cch characters; false when the text would not fit
// whole. A path or command line is refused, never cut.
template <size_t cch, class... Args>
static bool Format(char (&sz)[cch], const char* pszFormat, Args... args)
{
    const int n = std::snprintf(sz, cch, pszFormat, args...);
    return n >= 0 && static_cast<size_t>(n) < cch;
}

namespace {

// The limit of each tool step, and of the wait for a compile's turn.
const DWORD STEP_LIMIT = 60000;

// Whether pszFile, a file of the script directory, was left by an
// interrupted compile of the script: written aside to be renamed into
// place, by dllwrap ("{name}.nmb.nimbo-<pid>.tmp", "{name}.a.nimbo-<pid>.tmp")
// or by the key file's write ("{name}.ini.<pid>.<n>.tmp"). Exact, so that no
// file of another script, whatever its name, ever matches.
bool IsLeftOver(const char* pszFile, const char* name)
{
    const size_t cchName = std::strlen(name);
    if (std::strncmp(pszFile, name, cchName) != 0)
        return false;
    const char* p = pszFile + cchName;
    auto digits = [&p] {
        const char* pStart = p;
        while (*p >= '0' && *p <= '9')
            ++p;
        return p > pStart;
    };
    auto take = [&p](const char* pszText) {
        const size_t cch = std::strlen(pszText);
        if (std::strncmp(p, pszText, cch) != 0)
            return false;
        p += cch;
        return true;
    };
    const char* pAfterName = p;
    if (take(".nmb.nimbo-") && digits() && take(".tmp") && *p == '\0')
        return true;
    p = pAfterName;
    if (take(".a.nimbo-") && digits() && take(".tmp") && *p == '\0')
        return true;
    p = pAfterName;
    return take(".ini.") && digits() && take(".") && digits() && take(".tmp") && *p == '\0';
}

}  // namespace

// What an interrupted compile of the script left in the script directory.
// Called with the script's lock held, so no compile that is still running
// owns any of it.
void CNimbo::RemoveLeftOvers(const char* name)
{
    char szPattern[2 * MAX_PATH];
    if (!Format(szPattern, "%s%c%s.*.tmp", m_szScriptDir, NIMBO_PATH_SEPARATOR, name))
        return;
    WIN32_FIND_DATAA fd;
    HANDLE hFind = FindFirstFileA(szPattern, &fd);
    if (hFind == INVALID_HANDLE_VALUE)
        return;
    do {
        char szFile[2 * MAX_PATH];
        if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && IsLeftOver(fd.cFileName, name) &&
            Format(szFile, "%s%c%s", m_szScriptDir, NIMBO_PATH_SEPARATOR, fd.cFileName))
            _unlink(szFile);
    } while (FindNextFileA(hFind, &fd));
    FindClose(hFind);
}

// The designed compile: each step through the redirection, with its waits.
bool CNimbo::Compile(const char* name)
{
    return CompileSteps(name, [this](LPSTR lpszCmdLine) { return RunAndWait(lpszCmdLine); });
}

// The same steps, files and key, each step over as soon as its tool is.
bool CNimbo::CompileDirect(const char* name, HANDLE hCancel)
{
    return CompileSteps(name, [this, hCancel](LPSTR lpszCmdLine) {
        return RunStepDirect(lpszCmdLine, hCancel);
    });
}

// True when both steps succeeded. Every path must fit MAX_PATH before
// anything starts; otherwise nothing is touched.
//
// Compiles of one script take turns, in this process and in others (a lock
// file beside the script), so that they never share or delete each other's
// files; a compile that does not get its turn within the limit of a step
// fails and touches nothing.
//
// The key stored describes exactly the bytes that were compiled. It goes
// before anything starts, so that a compile interrupted at any point leaves
// no key beside a module it does not describe; it is computed before the
// compile step and again after the link, and written only when the two
// agree: a source that changed meanwhile leaves a module that is not up to
// date. Whatever the outcome, the object file and the import library go;
// after a failure also the key file and the module, so that a failed
// compilation never leaves a module that passes for up to date.
bool CNimbo::CompileSteps(const char* name, const std::function<bool(LPSTR)>& runStep)
{
    if (m_szMinGWDir[0] == '\0')
        return false;
    ResolveScriptDir();

    // {base} is {dir}{separator}{name}; the module's path is the longest of its paths.
    char szBase[MAX_PATH], szSource[MAX_PATH], szObject[MAX_PATH], szLib[MAX_PATH];
    char szModule[MAX_PATH], szKeyFile[MAX_PATH], szLockFile[MAX_PATH], szDeps[MAX_PATH];
    if (!BuildScriptPath(szBase, name, "") || !BuildScriptPath(szSource, name, ".cpp") ||
        !BuildScriptPath(szObject, name, ".o") || !BuildScriptPath(szLib, name, ".a") ||
        !BuildScriptPath(szModule, name, ".nmb") || !BuildScriptPath(szKeyFile, name, ".ini") ||
        !BuildScriptPath(szLockFile, name, ".lck") || !BuildScriptPath(szDeps, name, ".d"))
        return false;
    char szDef[MAX_PATH], szCompiler[MAX_PATH], szLinker[MAX_PATH];
    if (!Format(szDef, "%s%cnimbo.def", m_szScriptDir, NIMBO_PATH_SEPARATOR) ||
        !Format(szCompiler, "%s%cg++%s", m_szMinGWDir, NIMBO_PATH_SEPARATOR, NIMBO_PROGRAM_SUFFIX) ||
        !Format(szLinker, "%s%cdllwrap%s", m_szMinGWDir, NIMBO_PATH_SEPARATOR, NIMBO_PROGRAM_SUFFIX))
        return false;

    // Without a lock file (a directory that cannot be written) the compile
    // goes on, and the tools tell what is wrong.
    CScriptLock lock;
    if (lock.Acquire(szLockFile, STEP_LIMIT) == CScriptLock::TIMED_OUT)
        return false;
    // The headers the last build read: their digests now, before the
    // compile, tell whether one of them changes while it runs.
    INPUTS before, last;
    ReadInputs(szKeyFile, last);
    _unlink(szKeyFile);
    _unlink(szObject);
    _unlink(szLib);
    _unlink(szDeps);
    RemoveLeftOvers(name);

    // A source that cannot be read gives an empty key, which is never up to
    // date.
    char szKey[256];
    szKey[0] = '\0';
    ComputeSourceKey(szSource, szKey);
    const bool bBefore = ComputeInputs(m_szMinGWDir, m_szScriptDir, HeadersOf(last), before);

    char szCmdLine[4096];
    ExpectStepOutput(szObject);
    bool bResult = Format(szCmdLine, "\"%s\" -c -DBUILD_DLL -o \"%s\" \"%s\"",
                          szCompiler, szObject, szSource) &&
                   runStep(szCmdLine);
    ExpectStepOutput(szModule);
    if (bResult)
        bResult = Format(szCmdLine,
                         "\"%s\" --output-lib=\"%s\" --dllname=\"%s\" --driver-name=g++ "
                         "--def=\"%s\" \"%s\"",
                         szLinker, szLib, szModule, szDef, szObject) &&
                  runStep(szCmdLine);
    if (bResult) {
        // The other inputs as the compile's dependency file names them. Both
        // are written only when the source and every input known before are
        // as they were; the key first, the inputs after it: a key file
        // without its inputs is never up to date, so an interrupted write
        // leaves a module that is compiled again.
        char szKeyAfter[256];
        szKeyAfter[0] = '\0';
        ComputeSourceKey(szSource, szKeyAfter);
        std::vector<std::string> headers;
        ReadDependencyFile(szDeps, headers);
        INPUTS after;
        if (std::strcmp(szKey, szKeyAfter) == 0 && bBefore &&
            ComputeInputs(m_szMinGWDir, m_szScriptDir, headers, after) && InputsAgree(before, after) &&
            WritePrivateProfileStringA("Nimbo", "Key", szKey, szKeyFile))
            WriteInputs(szKeyFile, after);
    }

    _unlink(szObject);
    _unlink(szLib);
    _unlink(szDeps);
    if (!bResult) {
        _unlink(szKeyFile);
        _unlink(szModule);
    }
    return bResult;
}

// The file that the next step must write; what is there now does not
// count.
void CNimbo::ExpectStepOutput(const char* pszPath)
{
    std::snprintf(m_stepOutput.szPath, sizeof m_stepOutput.szPath, "%s", pszPath);
    m_stepOutput.bThere = GetFileAttributesExA(pszPath, GetFileExInfoStandard, &m_stepOutput.before) != FALSE;
}

// Whether the step wrote its output: a file is there, and it is not the one
// that was there before (a new file, or one written since). Without an
// expected output (a tool that the engine does not run as a step) nothing
// is looked at.
bool CNimbo::StepOutputWritten() const
{
    if (m_stepOutput.szPath[0] == '\0')
        return true;
    WIN32_FILE_ATTRIBUTE_DATA now;
    if (!GetFileAttributesExA(m_stepOutput.szPath, GetFileExInfoStandard, &now) ||
        (now.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return false;
    const WIN32_FILE_ATTRIBUTE_DATA& was = m_stepOutput.before;
    return !m_stepOutput.bThere || now.nFileSizeLow != was.nFileSizeLow ||
           now.nFileSizeHigh != was.nFileSizeHigh ||
           now.ftLastWriteTime.dwLowDateTime != was.ftLastWriteTime.dwLowDateTime ||
           now.ftLastWriteTime.dwHighDateTime != was.ftLastWriteTime.dwHighDateTime;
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
    // A tool that cannot be started has had its text; nothing will end.
    if (!StartChildProcess(lpszCmdLine, false)) {
        Close();
        return false;
    }
    const DWORD dwStart = GetTickCount();
    bool bTimedOut = false;
    while (!m_bTerminated.load(std::memory_order_acquire) && !bTimedOut) {
        if (GetTickCount() - dwStart > STEP_LIMIT)
            bTimedOut = true;
        Sleep(50);
    }
    Close();
    return !bTimedOut && m_bSucceeded.load(std::memory_order_relaxed);
}
