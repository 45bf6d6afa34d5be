// The edit-and-reload loop (see Reloader.h). One thread does everything: it
// watches the inputs' directories, looks at the script when one changed,
// compiles, stops, swaps and runs. The order is watches first, then the
// look, then the wait: a change that comes while the thread looks or
// compiles is seen by the next wait, never lost.
#include "Reloader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <nimbo_path.h>

#include "KeyInputs.h"
#include "StateCheck.h"

namespace fs = std::filesystem;

namespace {

const DWORD SETTLE = 10;          // ms without further changes before a look
const DWORD SETTLE_LIMIT = 20;    // at most so many settling rounds
const DWORD RETRY = 500;          // ms between tries to watch a directory that is not there
const DWORD ABORT_INTERVAL = 20;  // ms between NM_ABORTs while a run ends
const DWORD RUN_RETRY = 200;      // ms between tries to run while another copy runs a script
// GetScriptInputs names the source, nimbo.h, nimbo.def and g++.flags first,
// then the recorded headers.
const size_t BASE_INPUTS = 4;

// The directory of a path.
std::string DirectoryOf(const std::string& path)
{
    size_t n = path.size();
    while (n > 0 && !IsPathSeparator(path[n - 1]))
        --n;
    if (n == 0)
        return ".";
    return n == 1 ? path.substr(0, 1) : path.substr(0, n - 1);
}

// A file that a build writes beside the script, not one it reads.
bool IsBuildOutput(const char* pszName)
{
    const char* pszDot = std::strrchr(pszName, '.');
    if (pszDot == nullptr)
        return false;
    for (const char* pszExt : {".nmb", ".ini", ".lck", ".tmp", ".o", ".d", ".a"})
        if (std::strcmp(pszDot, pszExt) == 0)
            return true;
    return std::strstr(pszName, ".nimbo-") != nullptr;
}

}  // namespace

CNimboReloader::CNimboReloader(CNimbo& nimbo)
    : m_dwCompileLimit(60000),
      m_dwStopTimeout(2000),
      m_nimbo(nimbo),
      m_wParam(0),
      m_lParam(0),
      m_nPriority(THREAD_PRIORITY_NORMAL),
      m_hThread(NULL),
      m_hStopEvent(NULL),
      m_hStopping(NULL),
      m_nVersion(0),
      m_nCurrent(0),
      m_nPrevious(0),
      m_bRunning(false),
      m_bRetry(false),
      m_bRunWaiting(false),
      m_bPendingRollBack(false),
      m_nPendingFailed(0),
      m_bPendingHanded(false)
{
    m_szName[0] = '\0';
}

CNimboReloader::~CNimboReloader()
{
    Stop();
}

bool CNimboReloader::Start(const char* name, WPARAM wParam, LPARAM lParam, int nPriority)
{
    if (m_hThread != NULL || name == nullptr || std::strlen(name) >= sizeof m_szName)
        return false;
    std::strcpy(m_szName, name);
    m_wParam = wParam;
    m_lParam = lParam;
    m_nPriority = nPriority;
    m_nVersion = m_nCurrent = m_nPrevious = 0;
    m_bRetry = m_bRunWaiting = false;
    m_strLastLook.clear();
    m_strLastKeyFile.clear();
    m_lastHeaders.clear();
    m_state.clear();
    m_strStateReport.clear();
    m_hStopEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    m_hStopping = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (m_hStopEvent != NULL && m_hStopping != NULL)
        m_hThread = CreateThread(NULL, 0, ReloadThreadProc, this, 0, NULL);
    if (m_hThread == NULL) {
        CloseEvents();
        return false;
    }
    return true;
}

void CNimboReloader::CloseEvents()
{
    for (HANDLE* ph : {&m_hStopEvent, &m_hStopping}) {
        if (*ph != NULL) {
            CloseHandle(*ph);
            *ph = NULL;
        }
    }
}

void CNimboReloader::Stop()
{
    if (m_hThread == NULL)
        return;
    SetEvent(m_hStopEvent);
    WaitForSingleObject(m_hThread, INFINITE);
    CloseHandle(m_hThread);
    m_hThread = NULL;
    CloseEvents();
    std::error_code ec;
    if (!m_strKeepDir.empty())
        fs::remove_all(m_strKeepDir, ec);
    m_strKeepDir.clear();
    m_strCurrentCopy.clear();
    m_strPreviousCopy.clear();
}

int CNimboReloader::nmbSendMessage(UINT nMsg, WPARAM wParam, LPARAM lParam)
{
    std::lock_guard<std::recursive_mutex> lock(m_moduleMutex);
    return m_nimbo.nmbSendMessage(nMsg, wParam, lParam);
}

DWORD WINAPI CNimboReloader::ReloadThreadProc(LPVOID lpParameter)
{
    static_cast<CNimboReloader*>(lpParameter)->ReloadLoop();
    return 0;
}

void CNimboReloader::ReloadLoop()
{
    bool bFirst = true;
    for (;;) {
        // Watch, then look, then wait.
        std::vector<std::string> dirs;
        WatchedDirectories(dirs);
        std::vector<HANDLE> watches;
        bool bMissing = false;
        for (const std::string& dir : dirs) {
            if (watches.size() + 2 >= MAXIMUM_WAIT_OBJECTS)
                break;
            HANDLE h = FindFirstChangeNotificationA(
                dir.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_ATTRIBUTES);
            if (h == INVALID_HANDLE_VALUE)
                bMissing = true;
            else
                watches.push_back(h);
        }
        Look(bFirst);
        bFirst = false;

        bool bStop = false;
        for (;;) {
            std::vector<HANDLE> wait = {m_hStopEvent};
            const bool bWorker = m_bRunning && m_nimbo.m_hThread != NULL;
            if (bWorker)
                wait.push_back(m_nimbo.m_hThread);
            wait.insert(wait.end(), watches.begin(), watches.end());
            const DWORD dwTimeout = m_bRunWaiting ? RUN_RETRY : bMissing ? RETRY : INFINITE;
            const DWORD dwWait = WaitForMultipleObjects(DWORD(wait.size()), wait.data(), FALSE, dwTimeout);
            if (dwWait == WAIT_OBJECT_0 || dwWait == WAIT_FAILED) {
                bStop = true;
                break;
            }
            if (bWorker && dwWait == WAIT_OBJECT_0 + 1) {
                DWORD dwExitCode = 0;
                GetExitCodeThread(m_nimbo.m_hThread, &dwExitCode);
                m_bRunning = false;
                const bool bFaulted = m_nimbo.HasFaulted();
                OnRunEnded(m_nCurrent, dwExitCode, bFaulted ? ENDED_BY_FAULT : ENDED_BY_ITSELF);
                if (bFaulted) {
                    std::lock_guard<std::recursive_mutex> lock(m_moduleMutex);
                    RollBack(m_nCurrent, m_strPreviousCopy, m_nPrevious);
                }
                continue;
            }
            if (dwWait == WAIT_TIMEOUT && m_bRunWaiting) {
                BeginRun(m_bPendingRollBack, m_nPendingFailed, m_bPendingHanded);
                if (!bMissing)
                    continue;
            }
            break;  // a change, or time to watch what was missing
        }
        if (!bStop) {
            // An editor's save may take several steps: take changes until
            // the directories are quiet for a moment.
            for (DWORD i = 0; i < SETTLE_LIMIT && !watches.empty(); ++i) {
                for (HANDLE h : watches)
                    FindNextChangeNotification(h);
                if (WaitForMultipleObjects(DWORD(watches.size()), watches.data(), FALSE, SETTLE) ==
                    WAIT_TIMEOUT)
                    break;
            }
        }
        for (HANDLE h : watches)
            FindCloseChangeNotification(h);
        if (bStop)
            break;
    }
    StopRun();
    std::lock_guard<std::recursive_mutex> lock(m_moduleMutex);
    m_nimbo.Unload();
}

// One look at the script: compile when it is not up to date, then swap in
// the module; nothing when neither the inputs nor the key file changed
// since the last look that acted (so that the thread's own writes, and a
// compile that failed, do not start it again).
void CNimboReloader::Look(bool bFirst)
{
    std::vector<std::string> files;
    const std::string strInputs = Fingerprint(files);
    const bool bUpToDate = m_nimbo.IsUpToDate(m_szName);
    const std::string strKeyFile = ReadKeyFile();
    // After a failure any change in the watched directories tries again (a
    // header that appears, a file only touched); otherwise a change of an
    // input's bytes or of the key file.
    if (!bFirst && (m_bRetry ? Snapshot() == m_strRetrySnapshot : strInputs + strKeyFile == m_strLastLook))
        return;
    if (!bUpToDate) {
        // An empty source is a save in progress (an editor that truncates
        // the file and writes it later): its write is the save to take.
        if (SourceIsEmpty())
            return;
        // The key file of this look is the one the compile leaves.
        OnReloadCompiling(m_nVersion + 1);
        bool bOverLimit = false;
        const bool bCompiled = CompileWithin(m_nimbo, m_szName, m_hStopEvent, m_dwCompileLimit.load(), &bOverLimit);
        m_strLastKeyFile = ReadKeyFile();
        m_strLastLook = strInputs + m_strLastKeyFile;
        if (Digests(files) != strInputs && WaitForSingleObject(m_hStopEvent, 0) != WAIT_OBJECT_0) {
            // Saved again while it compiled (a file written in pieces, a
            // checkout of several files): what was compiled is no version
            // of the script. The change is seen by the next wait.
            m_strLastLook.clear();
            return;
        }
        if (!bCompiled) {
            m_bRetry = true;
            m_strRetrySnapshot = Snapshot();
            if (WaitForSingleObject(m_hStopEvent, 0) != WAIT_OBJECT_0)
                OnReloadFailed(m_nVersion + 1, bOverLimit ? RELOAD_COMPILE_LIMIT : RELOAD_COMPILE);
            return;
        }
    } else {
        m_strLastLook = strInputs + strKeyFile;
        // Up to date, and the same module as at the last look: nothing to
        // swap (a new module, built elsewhere, comes with a new key file),
        // unless the last one failed.
        const bool bSame = strKeyFile == m_strLastKeyFile;
        m_strLastKeyFile = strKeyFile;
        if (!bFirst && bSame && !m_bRetry)
            return;
    }
    Reload();
}

// The old run stopped and its state taken, the new module loaded, given the
// state, and run. A new version that cannot be loaded (or faults in it) is
// rolled back from at once: the version that ran before runs again.
void CNimboReloader::Reload()
{
    StopRun();
    std::lock_guard<std::recursive_mutex> lock(m_moduleMutex);
    if (m_nimbo.m_hModule != NULL && !m_nimbo.HasFaulted())
        m_nimbo.SaveState(m_state);
    m_nimbo.Unload();
    const int nNew = m_nVersion + 1;
    const std::string copy = KeepModule(nNew);
    bool bHanded = false;
    if (copy.empty() || !LoadCopy(copy, &bHanded)) {
        DropCopy(copy);
        OnReloadFailed(nNew, RELOAD_LOAD);
        RollBack(nNew, m_strCurrentCopy, m_nCurrent);
        return;
    }
    // The version that ran is the one to go back to should this one fault.
    DropCopy(m_strPreviousCopy);
    m_strPreviousCopy = m_strCurrentCopy;
    m_nPrevious = m_nCurrent;
    m_strCurrentCopy = copy;
    m_nCurrent = m_nVersion = nNew;
    m_bRetry = false;
    BeginRun(false, 0, bHanded);
}

// After version nFailed faulted or could not be loaded: the kept module of
// version nTo (in the directory copy) is loaded again and given the state it
// handed over; without one nothing runs. Either way the next change in the
// watched directories tries again, even one that leaves the script's bytes
// as they are.
void CNimboReloader::RollBack(int nFailed, const std::string& copy, int nTo)
{
    const std::string target = copy;  // copy may be one of the members changed here
    m_bRetry = true;
    m_nimbo.Unload();
    if (nFailed == m_nCurrent) {
        // The loaded version failed: it is no version to go back to.
        DropCopy(m_strCurrentCopy);
        m_strCurrentCopy.clear();
        m_nCurrent = 0;
    }
    bool bHanded = false;
    if (target.empty() || !LoadCopy(target, &bHanded)) {
        m_strRetrySnapshot = Snapshot();
        OnReloadRolledBack(nFailed, 0, false);
        return;
    }
    if (target == m_strPreviousCopy)
        m_strPreviousCopy.clear();
    m_strCurrentCopy = target;
    m_nCurrent = nTo;
    m_strRetrySnapshot = Snapshot();
    BeginRun(true, nFailed, bHanded);
}

// Runs the loaded version and tells it. When another copy of the program
// runs a script, the loop tries again until that run is over.
void CNimboReloader::BeginRun(bool bRolledBack, int nFailed, bool bHanded)
{
    ResetEvent(m_hStopping);
    if (!m_nimbo.Run(m_wParam, m_lParam, m_nPriority)) {
        const bool bBusy = GetLastError() == ERROR_BUSY;
        if (!m_bRunWaiting)
            OnReloadFailed(m_nCurrent, bBusy ? RELOAD_WAIT : RELOAD_RUN);
        m_bRunWaiting = bBusy;
        m_bPendingRollBack = bRolledBack;
        m_nPendingFailed = nFailed;
        m_bPendingHanded = bHanded;
        return;
    }
    m_bRunWaiting = false;
    m_bRunning = true;
    if (bRolledBack)
        OnReloadRolledBack(nFailed, m_nCurrent, bHanded);
    else
        OnReloadRunning(m_nCurrent, bHanded);
}

// Loads the module in the directory copy (the script's name in it) and hands
// it the state; false when it cannot be loaded or faults meanwhile.
bool CNimboReloader::LoadCopy(const std::string& copy, bool* pbHanded)
{
    char szScriptDir[MAX_PATH];
    std::memcpy(szScriptDir, m_nimbo.m_szScriptDir, sizeof szScriptDir);
    std::snprintf(m_nimbo.m_szScriptDir, sizeof m_nimbo.m_szScriptDir, "%s", copy.c_str());
    const bool bLoaded = copy.size() < MAX_PATH && m_nimbo.Load(m_szName);
    std::memcpy(m_nimbo.m_szScriptDir, szScriptDir, sizeof szScriptDir);
    if (!bLoaded)
        return false;
    // The new version's own state names its variables and their layouts:
    // what it will take of the old one's can be told.
    std::vector<BYTE> fresh;
    m_nimbo.SaveState(fresh);
    int nKept = 0;
    m_strStateReport = CompareStates(m_state, fresh, &nKept);
    *pbHanded = nKept > 0 || (nKept < 0 && !m_state.empty());
    m_nimbo.RestoreState(m_state);
    if (m_nimbo.HasFaulted()) {
        m_nimbo.Unload();
        return false;
    }
    return true;
}

// A copy of the script's module for version nVersion, in a directory of the
// reloader's own: the module that runs is the copy, so that a later compile
// never replaces it and it can be loaded again. "" when it cannot be made.
std::string CNimboReloader::KeepModule(int nVersion)
{
    std::error_code ec;
    if (m_strKeepDir.empty()) {
        const fs::path base = fs::temp_directory_path(ec);
        if (ec)
            return "";
        for (int nTry = 0; nTry < 100 && m_strKeepDir.empty(); ++nTry) {
            const fs::path dir = base / ("nimbo-reload-" + std::to_string(GetCurrentProcessId()) + "-" +
                                         std::to_string(GetTickCount() + nTry));
            if (fs::create_directory(dir, ec))
                m_strKeepDir = dir.string();
        }
        if (m_strKeepDir.empty())
            return "";
    }
    // The copy has the module's own name (the debug build's is another),
    // which Load finds in the copy's directory.
    char szModule[MAX_PATH];
    if (!m_nimbo.BuildScriptPath(szModule, m_szName, ".nmb"))
        return "";
    const fs::path dir = fs::path(m_strKeepDir) / std::to_string(nVersion);
    fs::create_directory(dir, ec);
    fs::copy_file(szModule, dir / fs::path(szModule).filename(), fs::copy_options::overwrite_existing, ec);
    if (ec) {
        fs::remove_all(dir, ec);
        return "";
    }
    return dir.string();
}

void CNimboReloader::DropCopy(const std::string& copy)
{
    std::error_code ec;
    if (!copy.empty())
        fs::remove_all(copy, ec);
}

// NM_ABORT again and again (one that comes before the run's handler has
// begun is forgotten by it) until the run ends, then by force after the
// time-out. The first NM_ABORT goes before the stopping event is set: a
// script woken from a pause by the event finds ABORTED already true,
// instead of looping on pauses that no longer wait until the abort comes.
void CNimboReloader::StopRun()
{
    if (!m_bRunning) {
        SetEvent(m_hStopping);
        return;
    }
    m_bRunning = false;
    HANDLE hWorker = m_nimbo.m_hThread;
    const DWORD dwStart = GetTickCount();
    bool bEnded = false;
    m_nimbo.nmbSendMessage(NM_ABORT, 0, 0);
    SetEvent(m_hStopping);
    for (;;) {
        if (WaitForSingleObject(hWorker, ABORT_INTERVAL) == WAIT_OBJECT_0) {
            bEnded = true;
            break;
        }
        if (GetTickCount() - dwStart >= m_dwStopTimeout.load())
            break;
        m_nimbo.nmbSendMessage(NM_ABORT, 0, 0);
    }
    DWORD dwExitCode = 0;
    if (bEnded)
        GetExitCodeThread(hWorker, &dwExitCode);
    // Stop finds the run over and only lets go of the worker, or ends it.
    m_nimbo.Stop(0, !bEnded);
    OnRunEnded(m_nCurrent, dwExitCode, bEnded ? ENDED_WHEN_ASKED : ENDED_BY_FORCE);
}

// What a look compares: the digests of every input the reloader knows of (the
// source, nimbo.h, nimbo.def, the kit's settings, and the headers of the
// last build that recorded them).
std::string CNimboReloader::Fingerprint(std::vector<std::string>& files)
{
    KnownInputs(files);
    return Digests(files);
}

// The digests of the files, a line each.
std::string CNimboReloader::Digests(const std::vector<std::string>& files)
{
    std::string strPrint;
    for (const std::string& file : files)
        strPrint += FileDigest(file.c_str()) + "\n";
    return strPrint;
}

// The inputs as the key file records them; while it records no headers (a
// failed compile removes it), those of the last build that did, so that the
// headers are still watched while the script is being mended.
void CNimboReloader::KnownInputs(std::vector<std::string>& files)
{
    m_nimbo.GetScriptInputs(m_szName, files);
    if (files.size() > BASE_INPUTS)
        m_lastHeaders.assign(files.begin() + BASE_INPUTS, files.end());
    else
        files.insert(files.end(), m_lastHeaders.begin(), m_lastHeaders.end());
}

namespace {

// The limit of one compile: a thread that signals the compile's own cancel
// event when the caller's is signalled or when the time is up.
struct COMPILELIMIT
{
    HANDLE hCancel;  // the caller's, or null
    HANDLE hDone;    // set when the compile is over
    HANDLE hEnd;     // what the compile is cancelled by
    DWORD dwLimit;
    std::atomic<bool> bOverLimit{false};
};

DWORD WINAPI CompileLimitProc(LPVOID lpParameter)
{
    COMPILELIMIT& limit = *static_cast<COMPILELIMIT*>(lpParameter);
    HANDLE ahWait[2] = {limit.hDone, limit.hCancel};
    const DWORD dwWait = WaitForMultipleObjects(limit.hCancel ? 2 : 1, ahWait, FALSE, limit.dwLimit);
    if (dwWait == WAIT_TIMEOUT)
        limit.bOverLimit = true;
    if (dwWait != WAIT_OBJECT_0)
        SetEvent(limit.hEnd);
    return 0;
}

}  // namespace

bool CNimboReloader::CompileWithin(CNimbo& nimbo, LPCSTR name, HANDLE hCancel, DWORD dwLimit, bool* pbOverLimit)
{
    *pbOverLimit = false;
    COMPILELIMIT limit;
    limit.hCancel = hCancel;
    limit.dwLimit = dwLimit;
    limit.hDone = CreateEventA(NULL, TRUE, FALSE, NULL);
    limit.hEnd = CreateEventA(NULL, TRUE, FALSE, NULL);
    HANDLE hThread = NULL;
    if (limit.hDone != NULL && limit.hEnd != NULL)
        hThread = CreateThread(NULL, 0, CompileLimitProc, &limit, 0, NULL);
    // Without the thread, without the limit. Each step may take the whole
    // limit: the engine's own limit of a step would end a longer one.
    const DWORD dwStart = GetTickCount();
    const bool bCompiled = nimbo.CompileDirect(name, hThread != NULL ? limit.hEnd : hCancel, dwLimit);
    const bool bLimitPassed = GetTickCount() - dwStart >= dwLimit;
    if (hThread != NULL) {
        SetEvent(limit.hDone);
        WaitForSingleObject(hThread, INFINITE);
        CloseHandle(hThread);
    }
    for (HANDLE h : {limit.hDone, limit.hEnd})
        if (h != NULL)
            CloseHandle(h);
    // A step that ran into its own limit (the same time) ends the compile
    // before this thread may see its time out: the limit ended it all the same.
    *pbOverLimit = !bCompiled && (limit.bOverLimit.load() || bLimitPassed);
    return bCompiled;
}

// The script's source is there and holds nothing.
bool CNimboReloader::SourceIsEmpty()
{
    std::vector<std::string> files;
    WIN32_FILE_ATTRIBUTE_DATA data;
    return m_nimbo.GetScriptInputs(m_szName, files) && !files.empty() &&
           GetFileAttributesExA(files[0].c_str(), GetFileExInfoStandard, &data) && data.nFileSizeHigh == 0 &&
           data.nFileSizeLow == 0;
}

// The key file's bytes ("" when there is none).
std::string CNimboReloader::ReadKeyFile()
{
    char szKeyFile[MAX_PATH];
    std::string text;
    if (!m_nimbo.BuildScriptPath(szKeyFile, m_szName, ".ini"))
        return text;
    if (FILE* pFile = std::fopen(szKeyFile, "rb")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pFile)) != 0)
            text.append(buffer, n);
        std::fclose(pFile);
    }
    return text;
}

// What lies in the watched directories: each file's name, size and time of
// the last write, but for what a build writes (the modules, key files, lock
// files and the files written aside), so that the compile's own writes are
// no change.
std::string CNimboReloader::Snapshot()
{
    std::vector<std::string> dirs;
    WatchedDirectories(dirs);
    std::string strSnapshot;
    for (const std::string& dir : dirs) {
        WIN32_FIND_DATAA fd;
        HANDLE hFind = FindFirstFileA((dir + NIMBO_PATH_SEPARATOR + "*").c_str(), &fd);
        if (hFind == INVALID_HANDLE_VALUE)
            continue;
        do {
            if (IsBuildOutput(fd.cFileName))
                continue;
            char szLine[MAX_PATH + 64];
            std::snprintf(szLine, sizeof szLine, "%s %lu %lu %lu %lu\n", fd.cFileName,
                          (unsigned long)fd.nFileSizeHigh, (unsigned long)fd.nFileSizeLow,
                          (unsigned long)fd.ftLastWriteTime.dwHighDateTime,
                          (unsigned long)fd.ftLastWriteTime.dwLowDateTime);
            strSnapshot += dir + NIMBO_PATH_SEPARATOR + szLine;
        } while (FindNextFileA(hFind, &fd));
        FindClose(hFind);
    }
    return strSnapshot;
}

// The directories of every known input, each once: the script directory,
// the tool chain's, those of the script's own headers.
void CNimboReloader::WatchedDirectories(std::vector<std::string>& dirs)
{
    std::vector<std::string> files;
    KnownInputs(files);
    for (const std::string& file : files) {
        const std::string dir = DirectoryOf(file);
        if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end())
            dirs.push_back(dir);
    }
}

void CNimboReloader::OnReloadCompiling(int) {}
void CNimboReloader::OnReloadRunning(int, bool) {}
void CNimboReloader::OnReloadFailed(int, int) {}
void CNimboReloader::OnReloadRolledBack(int, int, bool) {}
void CNimboReloader::OnRunEnded(int, DWORD, int) {}
