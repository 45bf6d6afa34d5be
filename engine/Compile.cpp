// Compiling a script source into a module with the script tool chain: g++
// compiles, dllwrap links, each a child process through the redirection.
#include "Nimbo.h"

#include <io.h>
#include <nimbo_path.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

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

// A line of the engine's own about a compile that cannot run, for the host's
// error hook (the tools' text goes there too).
template <class... Args>
void Tell(CNimbo& nimbo, const char* pszFormat, Args... args)
{
    char szText[3 * MAX_PATH];
    std::snprintf(szText, sizeof szText, pszFormat, args...);
    nimbo.OnCompilerStdErrWrite(szText);
}

const char* ErrorText(DWORD dwError)
{
    switch (dwError) {
    case ERROR_ACCESS_DENIED:
        return "access denied (a directory in its place, or a file this user may not read)";
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return "its directory does not exist";
    default:
        return "the system refused it";
    }
}

// The limit of each tool step, and of the wait for a compile's turn.
const DWORD STEP_LIMIT = 60000;

// What pszFile, a file of the script directory, is to a compile of the
// script that an interruption left: written aside to be renamed into place,
// by dllwrap ("{name}.nmb.nimbo-<pid>.tmp", "{name}.a.nimbo-<pid>.tmp"), by
// the key file's write ("{name}.ini.<pid>.<n>.tmp"), or by the engine: the
// key file to be published ("{name}.ini.<pid>.new.tmp", and what its own
// write puts aside, "{name}.ini.<pid>.new.tmp.<pid>.<n>.tmp") and the last
// good module set aside while the link runs ("{name}.nmb.<pid>.old.tmp").
// Exact, so that no file of another script, whatever its name, ever
// matches.
enum LEFTOVER { NOT_LEFT_OVER, LEFT_OVER, SET_ASIDE };

LEFTOVER LeftOverKind(const char* pszFile, const char* name)
{
    const size_t cchName = std::strlen(name);
    if (std::strncmp(pszFile, name, cchName) != 0)
        return NOT_LEFT_OVER;
    const char* const pAfterName = pszFile + cchName;
    const char* p = pAfterName;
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
    // Each form, from just after the name to the end.
    auto form = [&](auto match) {
        p = pAfterName;
        return match() && *p == '\0';
    };
    if (form([&] { return take(".nmb.") && digits() && take(".old.tmp"); }))
        return SET_ASIDE;
    if (form([&] { return take(".nmb.nimbo-") && digits() && take(".tmp"); }) ||
        form([&] { return take(".a.nimbo-") && digits() && take(".tmp"); }) ||
        form([&] { return take(".ini.") && digits() && take(".") && digits() && take(".tmp"); }) ||
        form([&] { return take(".ini.") && digits() && take(".new.tmp"); }) ||
        form([&] {
            return take(".ini.") && digits() && take(".new.tmp.") && digits() && take(".") && digits() &&
                   take(".tmp");
        }))
        return LEFT_OVER;
    return NOT_LEFT_OVER;
}

// The file at pszPath as it is on disk: there or not, its size and last
// write.
struct FILESTATE
{
    bool bThere;
    WIN32_FILE_ATTRIBUTE_DATA data;
};

FILESTATE StateOf(const char* pszPath)
{
    FILESTATE state;
    state.bThere = GetFileAttributesExA(pszPath, GetFileExInfoStandard, &state.data) != FALSE &&
                   (state.data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    return state;
}

bool SameFileState(const FILESTATE& a, const FILESTATE& b)
{
    return a.bThere == b.bThere &&
           (!a.bThere || (a.data.nFileSizeLow == b.data.nFileSizeLow &&
                          a.data.nFileSizeHigh == b.data.nFileSizeHigh &&
                          a.data.ftLastWriteTime.dwLowDateTime == b.data.ftLastWriteTime.dwLowDateTime &&
                          a.data.ftLastWriteTime.dwHighDateTime == b.data.ftLastWriteTime.dwHighDateTime));
}

// Whether every file was last written before the compile's start (and is
// there): one written since may have been read in either version. A write
// in the start's own tick of the file system's clock counts as before it:
// the compiler reads its first input only after the driver and the
// compiler proper have started, which takes longer than a tick.
bool WrittenBefore(const std::vector<std::string>& files, const FILESTATE& start)
{
    if (!start.bThere)
        return false;
    auto ticks = [](const FILETIME& ft) {
        return (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    };
    const unsigned long long ullStart = ticks(start.data.ftLastWriteTime);
    for (const std::string& file : files) {
        const FILESTATE state = StateOf(file.c_str());
        if (!state.bThere || ticks(state.data.ftLastWriteTime) > ullStart)
            return false;
    }
    return true;
}

// Whether every header the compile read could be digested: one that cannot
// be read now ("none") says nothing of what was compiled.
bool AllReadable(const INPUTS& inputs)
{
    for (const auto& entry : inputs)
        if (entry.first.compare(0, 6, "Header") == 0 && entry.first != "Headers" &&
            entry.second.compare(0, 5, "none ") == 0)
            return false;
    return true;
}

// Renames pszFrom over pszTo, replacing it (on Windows too).
bool ReplaceFile(const char* pszFrom, const char* pszTo)
{
    std::error_code ec;
    std::filesystem::rename(pszFrom, pszTo, ec);
    return !ec;
}

}  // namespace

// What an interrupted compile of the script left in the script directory
// goes; a last good module that it had set aside and not put back (the
// link had taken the module's place) is put back, beside its key file.
// Called with the script's lock held, so no compile that is still running
// owns any of it.
void CNimbo::RemoveLeftOvers(const char* name)
{
    // The files of this build are named after {base}, the debug build's
    // after the name with its suffix.
    char szModule[MAX_PATH], szBase[MAX_PATH];
    if (!BuildScriptPath(szModule, name, ".nmb") || !BuildScriptPath(szBase, name, ""))
        return;
    const char* pszBase = szBase + std::strlen(m_szScriptDir) + 1;
    char szPattern[2 * MAX_PATH];
    if (!Format(szPattern, "%s.*.tmp", szBase))
        return;
    WIN32_FIND_DATAA fd;
    HANDLE hFind = FindFirstFileA(szPattern, &fd);
    if (hFind == INVALID_HANDLE_VALUE)
        return;
    do {
        char szFile[2 * MAX_PATH];
        const LEFTOVER kind = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0
                                  ? LeftOverKind(fd.cFileName, pszBase)
                                  : NOT_LEFT_OVER;
        if (kind == NOT_LEFT_OVER ||
            !Format(szFile, "%s%c%s", m_szScriptDir, NIMBO_PATH_SEPARATOR, fd.cFileName))
            continue;
        if (kind != SET_ASIDE || StateOf(szModule).bThere || !ReplaceFile(szFile, szModule))
            _unlink(szFile);
    } while (FindNextFileA(hFind, &fd));
    FindClose(hFind);
}

// The designed compile: each step through the redirection, with its waits.
bool CNimbo::Compile(const char* name)
{
    return CompileSteps(name, STEP_LIMIT, [this](LPSTR lpszCmdLine) { return RunAndWait(lpszCmdLine); });
}

// The same steps, files and key, each step over as soon as its tool is.
bool CNimbo::CompileDirect(const char* name, HANDLE hCancel, DWORD dwStepLimit)
{
    return CompileSteps(name, dwStepLimit, [this, hCancel, dwStepLimit](LPSTR lpszCmdLine) {
        return RunStepDirect(lpszCmdLine, hCancel, dwStepLimit);
    });
}

// True when both steps succeeded. Every path must fit MAX_PATH before
// anything starts; otherwise nothing is touched.
//
// Compiles of one script take turns, in this process and in others (a lock
// file beside the script), so that they never share or delete each other's
// files; a compile that does not get its turn within the limit of a step
// fails and touches nothing. dwStepLimit bounds each step's tool and the
// wait for the turn.
//
// A compile never costs the last good module. The module and its key file
// stay as they are until the new pair is published: the link writes the
// new module (the kit's dllwrap aside, renamed into place), and only then
// is the new key file, written under a private name, renamed over the old
// one. The key records the digest of the module it describes, so between
// the two renames (or after a kill there) the old key does not pass the new
// module for up to date. While the link runs the last good module is kept
// aside as a copy; a link that fails, is cancelled or runs out of time and
// has touched the module puts it back. So a compile that fails in any way
// leaves {name}.nmb and {name}.ini as they were.
//
// The key describes exactly the bytes that were compiled: it is computed
// before the compile step and again after the link, and published only
// when the two agree and every other input is as it was before the compile
// (a source saved meanwhile leaves the new module without a key, so not up
// to date). Whatever the outcome, the object file and the import library
// go.
bool CNimbo::CompileSteps(const char* name, DWORD dwStepLimit, const std::function<bool(LPSTR)>& runStep)
{
    if (m_szMinGWDir[0] == '\0')
        return false;
    ResolveScriptDir();

    // {base} is {dir}{separator}{name}; the module's path is the longest of
    // the design's paths, the private names are longer still.
    char szBase[MAX_PATH], szSource[MAX_PATH], szObject[MAX_PATH], szLib[MAX_PATH];
    char szModule[MAX_PATH], szKeyFile[MAX_PATH], szLockFile[MAX_PATH], szDeps[MAX_PATH];
    if (!BuildScriptPath(szBase, name, "") || !BuildScriptPath(szSource, name, ".cpp") ||
        !BuildScriptPath(szObject, name, ".o") || !BuildScriptPath(szLib, name, ".a") ||
        !BuildScriptPath(szModule, name, ".nmb") || !BuildScriptPath(szKeyFile, name, ".ini") ||
        !BuildScriptPath(szLockFile, name, ".lck") || !BuildScriptPath(szDeps, name, ".d")) {
        // A name that is no script name is refused without a word; one whose
        // paths are too long is told.
        if (name != nullptr && std::strlen(m_szScriptDir) + 1 + std::strlen(name) + 4 >= MAX_PATH)
            Tell(*this, "Nimbo: the script's paths are too long (%u characters at most): "
                        "a shorter name or script directory\n", unsigned(MAX_PATH - 1));
        return false;
    }
    char szDef[MAX_PATH], szCompiler[MAX_PATH], szLinker[MAX_PATH], szKept[MAX_PATH], szNewKey[MAX_PATH];
    char szMinGW[MAX_PATH];
    GetToolChainDir(szMinGW);
    const unsigned uPid = static_cast<unsigned>(GetCurrentProcessId());
    if (!Format(szDef, "%s%cnimbo.def", m_szScriptDir, NIMBO_PATH_SEPARATOR) ||
        !Format(szCompiler, "%s%cg++%s", szMinGW, NIMBO_PATH_SEPARATOR, NIMBO_PROGRAM_SUFFIX) ||
        !Format(szLinker, "%s%cdllwrap%s", szMinGW, NIMBO_PATH_SEPARATOR, NIMBO_PROGRAM_SUFFIX) ||
        !Format(szKept, "%s.%u.old.tmp", szModule, uPid) || !Format(szNewKey, "%s.%u.new.tmp", szKeyFile, uPid)) {
        Tell(*this, "Nimbo: the paths of the script or of the tool chain are too long (%u characters at most)\n",
             unsigned(MAX_PATH - 1));
        return false;
    }

    // A compile that cannot take its turn does not run: without it two
    // compiles could overlap and publish one's module under the other's key.
    CScriptLock lock;
    switch (lock.Acquire(szLockFile, dwStepLimit)) {
    case CScriptLock::LOCKED:
        break;
    case CScriptLock::NO_LOCK:
        Tell(*this, "Nimbo: cannot take the turn to compile: the lock file %s cannot be opened or locked: %s\n",
             szLockFile, ErrorText(lock.Error()));
        return false;
    case CScriptLock::TIMED_OUT:
        Tell(*this, "Nimbo: no turn to compile within %u s: another compile of the script holds %s\n",
             unsigned(dwStepLimit / 1000), szLockFile);
        return false;
    }
    // The headers the last build read: their digests now, before the
    // compile, tell whether one of them changes while it runs.
    INPUTS before, last;
    ReadInputs(szKeyFile, last);
    _unlink(szObject);
    _unlink(szLib);
    _unlink(szDeps);
    RemoveLeftOvers(name);

    // A source that cannot be read gives an empty key, which is never up to
    // date.
    char szKey[256];
    szKey[0] = '\0';
    ComputeSourceKey(szSource, szKey);
    const bool bBefore = ComputeInputs(szMinGW, m_szScriptDir, HeadersOf(last), before, m_bDebugBuild);

    // The compile's start, on the file system's own clock: the last write
    // of a file made now. An input written after it may have been read in
    // either version.
    if (FILE* pProbe = std::fopen(szDeps, "wb"))
        std::fclose(pProbe);
    const FILESTATE start = StateOf(szDeps);

    char szCmdLine[4096];
    ExpectStepOutput(szObject);
    // The debug build's flags after the kit's settings: the last -O counts.
    bool bResult = Format(szCmdLine, "\"%s\" -c -DBUILD_DLL%s%s -o \"%s\" \"%s\"", szCompiler,
                          m_bDebugBuild ? " " : "", m_bDebugBuild ? g_szDebugFlags : "", szObject, szSource) &&
                   runStep(szCmdLine);
    if (bResult) {
        // The last good module, kept while the link may replace it. Without
        // the copy the link does not start: it could cost the module.
        const FILESTATE module = StateOf(szModule);
        std::error_code ec;
        bResult = !module.bThere ||
                  std::filesystem::copy_file(szModule, szKept,
                                             std::filesystem::copy_options::overwrite_existing, ec);
        ExpectStepOutput(szModule);
        bResult = bResult &&
                  Format(szCmdLine,
                         "\"%s\" --output-lib=\"%s\" --dllname=\"%s\" --driver-name=g++ "
                         "--def=\"%s\" \"%s\"",
                         szLinker, szLib, szModule, szDef, szObject) &&
                  runStep(szCmdLine);
        if (!bResult && module.bThere && !SameFileState(StateOf(szModule), module))
            ReplaceFile(szKept, szModule);
        _unlink(szKept);
    }
    m_stepOutput.szPath[0] = '\0';
    if (bResult) {
        // The other inputs as the compile's dependency file names them, and
        // the module's own digest. The key file is published only when the
        // source and every input known before are as they were: written
        // whole under its private name (from a copy of the old one, whose
        // other sections stay), then renamed into place.
        char szKeyAfter[256];
        szKeyAfter[0] = '\0';
        ComputeSourceKey(szSource, szKeyAfter);
        std::vector<std::string> headers;
        const bool bDeps = ReadDependencyFile(szDeps, headers);
        std::vector<std::string> own = headers;
        own.insert(own.begin(), szSource);
        // A build whose inputs the key cannot name is never up to date by
        // accident: it gets no key, and the host hears why.
        const std::string unseen = UnseenInputOf(own);
        if (!unseen.empty())
            Tell(*this, "Nimbo: %s: the module is compiled again at every check (no key)\n", unseen.c_str());
        INPUTS after;
        if (std::strcmp(szKey, szKeyAfter) == 0 && bBefore && bDeps && unseen.empty() &&
            WrittenBefore(own, start) && ComputeInputs(szMinGW, m_szScriptDir, headers, after, m_bDebugBuild) &&
            InputsAgree(before, after) && AllReadable(after)) {
            after.emplace_back("Module", FileDigest(szModule));
            std::error_code ec;
            if (StateOf(szKeyFile).bThere)
                std::filesystem::copy_file(szKeyFile, szNewKey,
                                           std::filesystem::copy_options::overwrite_existing, ec);
            if (!ec && WritePrivateProfileStringA("Nimbo", "Key", szKey, szNewKey) &&
                WriteInputs(szNewKey, after))
                ReplaceFile(szNewKey, szKeyFile);
            _unlink(szNewKey);
        }
    }

    _unlink(szObject);
    _unlink(szLib);
    _unlink(szDeps);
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

// Runs one tool and waits for its end, up to 60000 ms of the tool's own
// time (the time its output hooks took is added) in polls of 50 ms.
// The overrides decide the step's success as the tool ends; m_bSucceeded
// is read only after the end has been seen (acquire), so the verdict read
// is the one stored before it. A tool that cannot be started fails the
// step at once.
bool CNimbo::RunAndWait(LPSTR lpszCmdLine)
{
    m_bTerminated.store(false);
    m_bSucceeded.store(false);
    m_dwHookTime.store(0);
    // A tool that cannot be started has had its text; nothing will end.
    if (!StartChildProcess(lpszCmdLine, false)) {
        Close();
        return false;
    }
    const DWORD dwStart = GetTickCount();
    bool bTimedOut = false;
    while (!m_bTerminated.load(std::memory_order_acquire) && !bTimedOut) {
        if (GetTickCount() - dwStart > STEP_LIMIT + m_dwHookTime.load())
            bTimedOut = true;
        Sleep(50);
    }
    Close();
    return !bTimedOut && m_bSucceeded.load(std::memory_order_relaxed);
}
