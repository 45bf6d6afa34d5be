// Reloader.h: CNimboReloader, the edit-and-reload loop for any host.
//
// The reloader drives a host's CNimbo (its own derived object, with its
// hooks and natives) from a thread of its own: it compiles the script when
// it is not up to date, loads and runs it, and then watches the script's
// source and every input of its build (the script directory with nimbo.h
// and nimbo.def, the directories of the script's own headers, the tool
// chain's directory with g++.flags). When one changes, it compiles the new
// version with CompileDirect while the old one keeps running; once the new
// module is ready it stops the old run (NM_ABORT, then by force after
// m_dwStopTimeout ms), hands its state over (SaveState, RestoreState), and
// loads and runs the new version. A compile that fails leaves the old
// version running, and the compiler's hooks (OnCompilerDiagnostic...) have
// said why.
//
//   class CMyReloader : public CNimboReloader { ... call-backs ... };
//   CMyNimbo nimbo;                 // the host's CNimbo
//   CMyReloader reloader(nimbo);
//   reloader.Start("counter");      // returns at once
//   ...                             // the script runs, reloads on save
//   reloader.Stop();                // ends it all, module unloaded
//
// While started, the reloader owns the object's Compile, Load, Unload, Run
// and Stop: the host calls none of them, and sends its messages through
// the reloader's nmbSendMessage, which waits while a module is swapped.
// The call-backs run on the reloader's thread; the compile hooks of the
// CNimbo do too.
#ifndef NIMBO_RELOADER_H
#define NIMBO_RELOADER_H

#if !defined(__cplusplus) || __cplusplus < 201103L
#error "Nimbo's headers need C++11 or later (for instance -std=c++11)"
#endif

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "Nimbo.h"

class CNimboReloader
{
public:
    explicit CNimboReloader(CNimbo& nimbo);
    // Stops; a derived class whose call-backs use its own members calls
    // Stop in its destructor, since they are gone by the time this runs.
    virtual ~CNimboReloader();
    CNimboReloader(const CNimboReloader&) = delete;
    CNimboReloader& operator=(const CNimboReloader&) = delete;

    // Starts the loop for the script name: each run of a version gets
    // NM_RUN with wParam and lParam on a worker of nPriority. False when the
    // loop already runs, the name does not fit, or the thread cannot be
    // created; whatever happens later is told by the call-backs.
    bool Start(const char* name, WPARAM wParam = 0, LPARAM lParam = 0,
               int nPriority = THREAD_PRIORITY_NORMAL);
    // Ends the loop: a compile in progress is cancelled, the run is stopped
    // (NM_ABORT, then by force after m_dwStopTimeout ms) and the module
    // unloaded. Returns when all that is done. Harmless when not started.
    void Stop();
    // The loaded version's ProcessMessage, as CNimbo::nmbSendMessage; -1
    // while no version is loaded.
    int nmbSendMessage(UINT nMsg, WPARAM wParam, LPARAM lParam = 0);
    // A manual-reset event, signalled from the moment a run is asked to
    // stop until the next run starts: a native that waits (a sleep of the
    // host's) waits on it too, so that it never holds a stop up. Valid
    // while started.
    HANDLE GetStoppingEvent() const { return m_hStopping; }
    // In OnReloadRunning: what became of each variable of the state that
    // the script hands over with ON_STATE ("count kept; speed refused: int
    // became float; g_extra is new"); empty when the last version wrote no
    // state, or one of its own handler's.
    LPCSTR GetStateReport() const { return m_strStateReport.c_str(); }

    // CompileDirect of the script, ended when hCancel (optional) is
    // signalled or after dwLimit ms, also when that is longer than the
    // engine's own limit of a step; *pbOverLimit says whether the limit
    // ended it. What the reloader compiles with, for any host.
    static bool CompileWithin(CNimbo& nimbo, LPCSTR name, HANDLE hCancel, DWORD dwLimit, bool* pbOverLimit);

    // How long a compile may take, in ms (60 s unless changed; a step may
    // take all of it). A compile that the limit ended fails with
    // RELOAD_COMPILE_LIMIT. May be changed at any time.
    std::atomic<DWORD> m_dwCompileLimit;

    // How long a run may take to end after NM_ABORT before it is ended by
    // force, in ms. May be changed at any time, also while a run ends (0:
    // at once).
    std::atomic<DWORD> m_dwStopTimeout;

    // What failed in OnReloadFailed.
    enum { RELOAD_COMPILE = 1, RELOAD_LOAD = 2, RELOAD_RUN = 3, RELOAD_WAIT = 4, RELOAD_COMPILE_LIMIT = 5 };
    // How a run ended in OnRunEnded: its NM_RUN returned by itself, or
    // after NM_ABORT, or the worker was ended by force (dwExitCode 0), or
    // the script's code faulted (dwExitCode the fault's exception code;
    // the CNimbo's OnScriptFault has told it).
    enum { ENDED_BY_ITSELF = 1, ENDED_WHEN_ASKED = 2, ENDED_BY_FORCE = 3, ENDED_BY_FAULT = 4 };

    // The call-backs, empty here. nVersion counts the versions that ran:
    // 1 is the first; a compile or load is for version nVersion.
    // A compile begins (the CNimbo's compile hooks follow).
    virtual void OnReloadCompiling(int nVersion);
    // Version nVersion runs; bStateHanded: it took some of the last
    // version's state (at least one variable of ON_STATE, or bytes of a
    // handler's own), GetStateReport tells which.
    virtual void OnReloadRunning(int nVersion, bool bStateHanded);
    // A compile failed (the version before keeps running); a load failed
    // (the version before runs again, OnReloadRolledBack); Run refused
    // (RELOAD_RUN: the running flag cannot be had, or the module faulted;
    // nothing runs until the next change) or must wait (RELOAD_WAIT:
    // another copy of the program runs a script in the same scope, see
    // CNimbo::SetRunningScope; tried again every 200 ms, OnReloadRunning
    // follows once it runs).
    virtual void OnReloadFailed(int nVersion, int nWhat);
    // Version nFailed could not be loaded or faulted (in its load, its
    // state's hand-over or its run): version nRunning, the one that ran
    // before it, runs again, with the state it had handed over (bStateHanded
    // and GetStateReport as in OnReloadRunning). The next change in the
    // watched directories tries again, also one that leaves the bytes as
    // they were. Without a version to go back to nothing runs until then.
    virtual void OnReloadRolledBack(int nFailed, int nRunning, bool bStateHanded);
    // A run of version nVersion is over (nHow, above); after one that ended
    // by itself the loop goes on watching.
    virtual void OnRunEnded(int nVersion, DWORD dwExitCode, int nHow);

private:
    static DWORD WINAPI ReloadThreadProc(LPVOID lpParameter);
    void CloseEvents();
    void ReloadLoop();
    void Look(bool bFirst);
    void Reload();
    void RollBack(int nFailed, const std::string& copy, int nTo);
    void BeginRun(bool bRolledBack, int nFailed, bool bHanded);
    bool LoadCopy(const std::string& copy, bool* pbHanded);
    std::string KeepModule(int nVersion);
    void DropCopy(const std::string& copy);
    void StopRun();
    std::string Fingerprint(std::vector<std::string>& files);
    std::string Digests(const std::vector<std::string>& files);
    std::string Snapshot();
    void KnownInputs(std::vector<std::string>& files);
    std::string ReadKeyFile();
    bool SourceIsEmpty();
    void WatchedDirectories(std::vector<std::string>& dirs);

    CNimbo& m_nimbo;
    char m_szName[MAX_PATH];
    WPARAM m_wParam;
    LPARAM m_lParam;
    int m_nPriority;
    HANDLE m_hThread;     // the reloader's thread, while started
    HANDLE m_hStopEvent;  // set by Stop; also cancels a compile
    HANDLE m_hStopping;   // see GetStoppingEvent
    // Held while a module is swapped, and by nmbSendMessage.
    std::recursive_mutex m_moduleMutex;

    // The reloader's thread only:
    std::vector<BYTE> m_state;        // the last version's state
    std::string m_strStateReport;     // see GetStateReport
    std::string m_strLastLook;        // the inputs and key file last acted on
    std::string m_strLastKeyFile;     // the key file as the last look left it
    std::vector<std::string> m_lastHeaders;  // of the last build that recorded them
    int m_nVersion;                   // the newest version that was loaded
    int m_nCurrent, m_nPrevious;      // the version loaded, the one before it
    // The modules that run are copies in a directory of the reloader's own:
    // the current version's and the one to go back to (empty: none).
    std::string m_strKeepDir, m_strCurrentCopy, m_strPreviousCopy;
    bool m_bRunning;                  // a run of the loaded version is in progress
    bool m_bRetry;                    // the next change tries again, whatever it is
    std::string m_strRetrySnapshot;   // the watched directories after the failure
    // Run must wait for another copy's run; what BeginRun tells once it runs.
    bool m_bRunWaiting, m_bPendingRollBack;
    int m_nPendingFailed;
    bool m_bPendingHanded;
};

#endif
