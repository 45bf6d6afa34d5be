// The edit-and-reload loop (see Reloader.h). One thread does everything: it
// watches the inputs' directories, looks at the script when one changed,
// compiles, stops, swaps and runs. The order is watches first, then the
// look, then the wait: a change that comes while the thread looks or
// compiles is seen by the next wait, never lost.
#include "Reloader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <nimbo_path.h>

#include "KeyInputs.h"
#include "StateCheck.h"

namespace {

const DWORD SETTLE = 10;          // ms without further changes before a look
const DWORD SETTLE_LIMIT = 20;    // at most so many settling rounds
const DWORD RETRY = 500;          // ms between tries to watch a directory that is not there
const DWORD ABORT_INTERVAL = 20;  // ms between NM_ABORTs while a run ends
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

}  // namespace

CNimboReloader::CNimboReloader(CNimbo& nimbo)
    : m_dwStopTimeout(2000),
      m_nimbo(nimbo),
      m_wParam(0),
      m_lParam(0),
      m_nPriority(THREAD_PRIORITY_NORMAL),
      m_hThread(NULL),
      m_hStopEvent(NULL),
      m_hStopping(NULL),
      m_nVersion(0),
      m_bRunning(false)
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
    m_nVersion = 0;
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
                dir.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE);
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
            const DWORD dwWait = WaitForMultipleObjects(DWORD(wait.size()), wait.data(), FALSE,
                                                        bMissing ? RETRY : INFINITE);
            if (dwWait == WAIT_OBJECT_0 || dwWait == WAIT_FAILED) {
                bStop = true;
                break;
            }
            if (bWorker && dwWait == WAIT_OBJECT_0 + 1) {
                DWORD dwExitCode = 0;
                GetExitCodeThread(m_nimbo.m_hThread, &dwExitCode);
                m_bRunning = false;
                OnRunEnded(m_nVersion, dwExitCode, ENDED_BY_ITSELF);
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
    const std::string strInputs = Fingerprint();
    const bool bUpToDate = m_nimbo.IsUpToDate(m_szName);
    const std::string strKeyFile = ReadKeyFile();
    if (!bFirst && strInputs + strKeyFile == m_strLastLook)
        return;
    if (!bUpToDate) {
        // The key file of this look is the one the compile leaves.
        OnReloadCompiling(m_nVersion + 1);
        const bool bCompiled = m_nimbo.CompileDirect(m_szName, m_hStopEvent);
        m_strLastKeyFile = ReadKeyFile();
        m_strLastLook = strInputs + m_strLastKeyFile;
        if (!bCompiled) {
            if (WaitForSingleObject(m_hStopEvent, 0) != WAIT_OBJECT_0)
                OnReloadFailed(m_nVersion + 1, RELOAD_COMPILE);
            return;
        }
    } else {
        m_strLastLook = strInputs + strKeyFile;
        // Up to date, and the same module as at the last look: nothing to
        // swap (a new module, built elsewhere, comes with a new key file).
        const bool bSame = strKeyFile == m_strLastKeyFile;
        m_strLastKeyFile = strKeyFile;
        if (!bFirst && bSame)
            return;
    }
    Reload();
}

// The old run stopped and its state taken, the new module loaded, given the
// state, and run.
void CNimboReloader::Reload()
{
    StopRun();
    bool bHanded = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_moduleMutex);
        if (m_nimbo.m_hModule != NULL)
            m_nimbo.SaveState(m_state);
        m_nimbo.Unload();
        if (!m_nimbo.Load(m_szName)) {
            OnReloadFailed(m_nVersion + 1, RELOAD_LOAD);
            return;
        }
        // The new version's own state names its variables and their
        // layouts: what it will take of the old one's can be told.
        std::vector<BYTE> fresh;
        m_nimbo.SaveState(fresh);
        int nKept = 0;
        m_strStateReport = CompareStates(m_state, fresh, &nKept);
        bHanded = nKept > 0 || (nKept < 0 && !m_state.empty());
        m_nimbo.RestoreState(m_state);
    }
    ResetEvent(m_hStopping);
    if (!m_nimbo.Run(m_wParam, m_lParam, m_nPriority)) {
        OnReloadFailed(m_nVersion + 1, RELOAD_RUN);
        return;
    }
    m_bRunning = true;
    ++m_nVersion;
    OnReloadRunning(m_nVersion, bHanded);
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
    OnRunEnded(m_nVersion, dwExitCode, bEnded ? ENDED_WHEN_ASKED : ENDED_BY_FORCE);
}

// What a look compares: the digests of every input the reloader knows of (the
// source, nimbo.h, nimbo.def, the kit's settings, and the headers of the
// last build that recorded them).
std::string CNimboReloader::Fingerprint()
{
    std::vector<std::string> files;
    KnownInputs(files);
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

// The key file's bytes ("" when there is none).
std::string CNimboReloader::ReadKeyFile()
{
    std::string path = std::string(m_nimbo.m_szScriptDir) + NIMBO_PATH_SEPARATOR + m_szName + ".ini";
    std::string text;
    if (FILE* pFile = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pFile)) != 0)
            text.append(buffer, n);
        std::fclose(pFile);
    }
    return text;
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
void CNimboReloader::OnRunEnded(int, DWORD, int) {}
