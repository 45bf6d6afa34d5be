// Nimbo.h: CNimbo, the engine object through which a host uses Nimbo.
//
// One object holds where the scripts and the script tool chain are, the
// state of one compile step and at most one loaded script module. A host
// derives from it to hear the compiler's output through the four
// OnCompiler... hooks, and calls, in this order: IsUpToDate, Compile when
// needed, Load, any number of Run and Stop, then Unload (or destroys it).
//
// The library calls two functions that each host defines (its generated
// glue does): Nimbo_Init, from the constructor, to get the directories, and
// Nimbo_RegisterNatives, from Load, to hand the module its natives.
#ifndef NIMBO_NIMBO_H
#define NIMBO_NIMBO_H

#if !defined(__cplusplus) || __cplusplus < 201103L
#error "Nimbo's headers need C++11 or later (for instance -std=c++11)"
#endif

#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Redirect.h"

// The built-in script messages. The host's message header defines the same
// names with the same text, which the preprocessor accepts.
#define NM_RUN 1
#define NM_ABORT 2
#define NM_REGISTER_NATIVES 3

// Reserved: opens the script-side message and DllMain maps, never a message.
#ifndef FAKE_NUMBER
#define FAKE_NUMBER ((UINT)-1)
#endif

// The engine's own messages, from NM_ENGINE_FIRST to NM_ENGINE_LAST: the
// engine sends them, and nmbSendMessage refuses them (-1, nothing sent), so
// a host's message can never be taken for one. Scripts get the same names
// and values from the kit's <nimbo_state.h> (a test holds the two alike).
//   NM_SAVE_STATE     wParam: a NIMBO_STATE_WRITER*, through which the
//                     module writes the state it hands to its next version
//   NM_RESTORE_STATE  wParam: the state's bytes (const void*), lParam: their
//                     count; valid only during the call
#define NM_ENGINE_FIRST ((UINT)0xFFFFFF00u)
#define NM_SAVE_STATE ((UINT)0xFFFFFF00u)
#define NM_RESTORE_STATE ((UINT)0xFFFFFF01u)
#define NM_ENGINE_LAST ((UINT)0xFFFFFFFEu)

// pfnWrite appends cbData bytes to the state and returns TRUE, or FALSE when
// the state would grow past NIMBO_STATE_LIMIT (the state then stays as it
// was).
typedef struct _NIMBO_STATE_WRITER {
    void* pContext;  // the engine's
    BOOL(__stdcall* pfnWrite)(struct _NIMBO_STATE_WRITER* pWriter, const void* pData, DWORD cbData);
} NIMBO_STATE_WRITER;
#define NIMBO_STATE_LIMIT (64u * 1024u * 1024u)

// How long a call into a script from the host may last (m_dwScriptCallBound):
// Load's (the module's static constructors, DllMain's DLL_PROCESS_ATTACH and
// NM_REGISTER_NATIVES, together), Unload's (NM_ABORT to an idle module, then
// DLL_PROCESS_DETACH and the static destructors, together) and each
// nmbSendMessage (Stop's NM_ABORT among them). A call that has not returned
// within it is ended: OnScriptFault hears NIMBO_STATUS_SCRIPT_TIMEOUT, or
// NIMBO_STATUS_NOT_CONTAINED when the script's thread was inside a library
// and had to be ended there 2000 ms later (the library may stay locked or
// half changed: the host should end soon). The module is then abandoned:
// none of its code runs again, its release code neither, and it stays
// mapped. So Load, Unload and nmbSendMessage return within the bound,
// 2000 ms more and the watch's look (250 ms at most); Stop within its
// time-out, that bound and its forced end. (The Windows build does not bound them.)
#define NIMBO_SCRIPT_CALL_BOUND 5000u
#ifndef NIMBO_STATUS_SCRIPT_TIMEOUT
#define NIMBO_STATUS_SCRIPT_TIMEOUT 0xE06E6D74u
#define NIMBO_STATUS_NOT_CONTAINED 0xE06E6D6Eu
#endif

// The one export of a script module.
typedef int(__stdcall* LPFNPROCESSMESSAGE)(UINT nMsg, WPARAM wParam, LPARAM lParam);

struct SCRIPTRUN;
struct tagSCRIPTFAULT;
// One diagnostic of a compile tool, parsed from its standard error (g++'s
// plain text: "file:line:column: severity: message"). The texts are valid
// only during the hook's call.
typedef struct _NIMBO_DIAGNOSTIC {
    LPCSTR lpszFile;      // as the tool wrote it; a program's name ("g++",
                          // "collect2") for a message about no file
    DWORD dwLine;         // 1-based; 0 when the message names no line
    DWORD dwColumn;       // 1-based; 0 when the message names no column
    LPCSTR lpszSeverity;  // "error", "warning", "note", "fatal error", ...
    LPCSTR lpszMessage;   // the text after the severity
    LPCSTR lpszText;      // every line of the diagnostic, as written, each
                          // with its line end: the context lines before it
                          // ("In function ...", "required from here"), its
                          // own line, the lines after it (source, caret)
} NIMBO_DIAGNOSTIC;

class CDiagnosticParser;

class CNimbo : public CRedirect
{
public:
    // Calls Nimbo_Init(m_szScriptDir, m_szMinGWDir); no module is loaded.
    CNimbo();
    // Unload, then the redirection's own clean-up.
    ~CNimbo() override;

    // A script name is one file name inside the script directory: Compile,
    // IsUpToDate, ModuleExists and Load refuse (false, nothing started, no
    // file touched) an empty name, "." and "..", and a name holding '"',
    // '/', '\' or a control character.
    //
    // Compiles {dir}/{name}.cpp into {dir}/{name}.nmb with the tool chain
    // and stores the source key in {dir}/{name}.ini. True when both steps
    // succeeded: each tool exited with 0 and wrote its output (its error
    // text is diagnostics, a warning fails nothing). Blocks up to 60 s of
    // each tool's time per step. The module and the key file are published
    // together at the end: a compile that fails in any way leaves the last
    // good pair as it was. The key is published only when every input was
    // the same before the compile step and after the link, so it always
    // describes what was compiled. Compiles of one script take turns across
    // objects and processes (the lock file {dir}/{name}.lck); a compile
    // that cannot take its turn within 60 s fails touching nothing, and
    // OnCompilerStdErrWrite hears why.
    bool Compile(const char* name);
    // Compile without the designed waits: the same command lines, files,
    // key and hooks, but each step ends as soon as its tool has ended and
    // all its output has been delivered, and a tool that cannot be started
    // fails its step at once. All hooks run on the calling thread. A
    // signalled hCancel (an event, optional) ends the running tool and fails
    // the compile. Each tool may take dwStepLimit ms of its own time, and
    // the compile waits as long for its turn (a host with a limit of its own
    // for the whole compile gives it here). Meant for a thread of the
    // host's own (see CNimboReloader).
    bool CompileDirect(const char* name, HANDLE hCancel = NULL, DWORD dwStepLimit = 60000);
    // The module exists, may be read, the key stored beside it equals the
    // key of the current source, and every other input of its build that
    // the key file records is as it was: the module's own digest, the
    // script's own headers that the compile read and the header names
    // beside them, nimbo.h and nimbo.def, the kit's g++.flags, include/
    // and lib/, the compiler (its version, target and programs) and the
    // environment that steers it.
    bool IsUpToDate(const char* name);
    // The files a build of the script reads, as far as the engine knows
    // them: the source, nimbo.h and nimbo.def of the script directory, the
    // kit's g++.flags, and the headers that the key file records. False
    // when the paths cannot be built.
    bool GetScriptInputs(const char* name, std::vector<std::string>& files);
    // The engine has its directories and {dir}/{name}.nmb may be read.
    bool ModuleExists(const char* name);

    // The debug build, for a debugger: with bDebug, Compile, CompileDirect,
    // IsUpToDate, GetScriptInputs, ModuleExists and Load of this object
    // work on {dir}/{name}.cpp compiled with -O0 -g (after the kit's
    // settings) into {dir}/{name}.debug.nmb, under its own key file
    // {dir}/{name}.debug.ini and lock file, so that the optimised module of
    // the same source stays as it is, up to date for normal runs. Its lines
    // are the script's own: a breakpoint by file and line holds in every
    // version loaded. Set while the object compiles and loads nothing.
    void SetDebugBuild(bool bDebug) { m_bDebugBuild = bDebug; }
    bool IsDebugBuild() const { return m_bDebugBuild; }

    // Unloads, then loads {dir}/{name}.nmb and registers the natives. A
    // module whose code faults while loading, or does not return within
    // m_dwScriptCallBound, is abandoned and its file deleted; the host goes
    // on.
    bool Load(const char* name);
    // Stops this object's run, tells the module NM_ABORT, releases it. A
    // worker that even force cannot end keeps its module for good: the
    // object forgets both and returns. Release code that does not return
    // within m_dwScriptCallBound is ended there and the module abandoned.
    void Unload();
    // Starts NM_RUN(wParam, lParam) on a worker thread; false while any
    // script runs in any copy of this program (ERROR_BUSY), when the
    // running flag that the copies share cannot be had (the last error says
    // why), and for a module that faulted. A fault in NM_RUN ends the worker
    // with its exception code.
    bool Run(WPARAM wParam, LPARAM lParam, int nPriority);
    // Narrows the running flag, one for every copy of the program, to a
    // scope of the host's choosing: copies that give the same scope (nimbo-
    // run gives its script's path) take turns, others run at the same time.
    // Null or "": the program's one flag. Before the first Run or Stop of
    // any object; false, nothing changed, after it.
    static bool SetRunningScope(LPCSTR lpszScope);
    // Sends NM_ABORT, again at each poll, and waits up to dwTimeout ms for
    // the run to end; ends this object's worker by force when bTerminate.
    // True when no script runs any more.
    bool Stop(DWORD dwTimeout, bool bTerminate);

    // ProcessMessage of the loaded module on the calling thread; -1 without
    // a module, for the engine's own messages (NM_ENGINE_FIRST to
    // NM_ENGINE_LAST), and when the module's code faulted in the call or
    // did not return within m_dwScriptCallBound (the call is ended,
    // OnScriptFault hears it) or has faulted before.
    int nmbSendMessage(UINT nMsg, WPARAM wParam, LPARAM lParam = 0);
    // The loaded module's code has faulted (it is refused everything until
    // it is unloaded).
    bool HasFaulted() const { return m_bFaulted.load(); }

    // The script's state across a reload: SaveState asks the loaded module
    // for it (NM_SAVE_STATE) into state, which holds what it wrote (nothing
    // when it does not handle the message); RestoreState hands it to the
    // loaded module (NM_RESTORE_STATE), when there is any. False without a
    // module. Call them while no run of the module is in progress.
    bool SaveState(std::vector<BYTE>& state);
    bool RestoreState(const std::vector<BYTE>& state);

    // Makes m_szScriptDir absolute, in place, against the executable's
    // directory. A result that would not fit is refused: the directory then
    // stays relative (or empty) and no path is built from it.
    void ResolveScriptDir();

    // The redirection's call-backs: each keeps the step's flags, then calls
    // its hook.
    void OnChildStarted(LPCSTR lpszCmdLine) override;
    void OnChildStdOutWrite(LPCSTR lpszOutput) override;
    void OnChildStdErrWrite(LPCSTR lpszOutput) override;
    void OnChildTerminate(DWORD dwExitCode) override;

    // The compile hooks, empty here. OnCompilerTerminate gets the step's
    // success, 1 or 0. They run on the redirection's threads (Redirect.h).
    virtual void OnCompilerStarted(LPCSTR lpszCmdLine);
    virtual void OnCompilerStdOutWrite(LPCSTR lpszOutput);
    virtual void OnCompilerStdErrWrite(LPCSTR lpszOutput);
    virtual void OnCompilerTerminate(DWORD dwSucceeded);
    // Each diagnostic of a step's standard error, in order, once it is
    // complete (its last line has come, or the tool has ended); beside the
    // raw text, which OnCompilerStdErrWrite still gets. Empty here. The last
    // ones come right before OnCompilerTerminate, on its thread.
    virtual void OnCompilerDiagnostic(const NIMBO_DIAGNOSTIC* pDiagnostic);

    // The module's own code faulted, and the call into it was ended (its
    // start-up code in Load, NM_RUN on the worker, a message on any thread,
    // its release in Unload). Empty here; called once per fault, on the
    // thread that faulted: on the worker after the run has ended (the
    // running flag is clear), elsewhere before the call returns -1.
    // dwCode is a Windows exception code (EXCEPTION_ACCESS_VIOLATION,
    // EXCEPTION_INT_DIVIDE_BY_ZERO, EXCEPTION_STACK_OVERFLOW,
    // EXCEPTION_ILLEGAL_INSTRUCTION, ...; NIMBO_STATUS_CPP_EXCEPTION for a
    // C++ exception; NIMBO_STATUS_SCRIPT_EXIT for the script's exit, _exit,
    // quick_exit or abort; NIMBO_STATUS_SCRIPT_TIMEOUT and
    // NIMBO_STATUS_NOT_CONTAINED for a call past its bound, see
    // NIMBO_SCRIPT_CALL_BOUND; NIMBO_STATUS_NOT_CONTAINED also, on the
    // thread of Stop or Unload, when their forced end had to end the worker
    // inside a library); lpszWhere names the module and the offset, and
    // the function when the module's symbols give it ("test.nmb!OnRun+0x1c").
    // After a fault the module is refused everything (Run false,
    // nmbSendMessage -1) until it is unloaded.
    virtual void OnScriptFault(DWORD dwCode, LPCSTR lpszWhere);

    char m_szMinGWDir[MAX_PATH];    // holds g++ and dllwrap; used as given, or,
                                    // relative and not there, beside the executable
    char m_szScriptDir[MAX_PATH];   // sources, modules, key files, nimbo.def
    std::atomic<bool> m_bTerminated;     // the current tool has ended
    std::atomic<bool> m_bSucceeded;      // ... with exit code 0, its output written
    std::atomic<bool> m_bStdErrWritten;  // the current tool wrote error text
    std::atomic<DWORD> m_dwHookTime{0};  // ms the current step's output hooks took
    HANDLE m_hThread;                    // this object's worker, until reaped
    HMODULE m_hModule;                   // the loaded module, or null
    LPFNPROCESSMESSAGE m_pfnProcessMessage;  // its ProcessMessage, or null
    // The bound of each call into the module from the host (see
    // NIMBO_SCRIPT_CALL_BOUND); INFINITE: none. Set it before the call.
    DWORD m_dwScriptCallBound = NIMBO_SCRIPT_CALL_BOUND;

private:
    int SendToModule(UINT nMsg, WPARAM wParam, LPARAM lParam);
    bool CompileSteps(const char* name, DWORD dwStepLimit, const std::function<bool(LPSTR)>& runStep);
    bool RunAndWait(LPSTR lpszCmdLine);
    void ExpectStepOutput(const char* pszPath);
    bool StepOutputWritten() const;
    void ScriptFaulted(const tagSCRIPTFAULT& fault);
    bool RunStepDirect(LPSTR lpszCmdLine, HANDLE hCancel, DWORD dwStepLimit);
    bool BuildScriptPath(char* pszPath, const char* name, const char* pszExt);
    void GetToolChainDir(char* pszDir);
    void RemoveLeftOvers(const char* name);
    static DWORD WINAPI ScriptThreadProc(LPVOID lpParameter);
    void SendAbort();
    bool OwnRunInProgress() const;
    bool TerminateWorker();
    bool AbandonWorker();
    void ReapWorker();

    // The reloader builds the module's and the key file's paths as the
    // object does (its copies of the module keep the same name).
    friend class CNimboReloader;
    bool m_bDebugBuild = false;

    // This object's run, while it has one (ScriptRun.h).
    std::unique_ptr<SCRIPTRUN> m_pRun;
    // The loaded module's code has faulted: nothing goes into it any more.
    std::atomic<bool> m_bFaulted{false};
    // A call into it was ended past its bound, in the middle of its code:
    // it is abandoned, not released.
    bool m_bAbandoned = false;

    // The file the current step writes, as it was before the step: the
    // step has written it when it is there afterwards and is not the file
    // that was there before (its size or last write differ).
    struct STEPOUTPUT
    {
        char szPath[MAX_PATH];
        bool bThere;
        WIN32_FILE_ATTRIBUTE_DATA before;
    } m_stepOutput{};

    // The current step's standard error, parsed into diagnostics.
    std::unique_ptr<CDiagnosticParser> m_pDiagnostics;
};

// Defined by the host (its generated glue): copies the configured script
// directory and tool chain directory into the two MAX_PATH buffers.
void Nimbo_Init(char* nimbodir, char* mingwdir);
// Defined by the host: sends NM_REGISTER_NATIVES with its natives table.
void Nimbo_RegisterNatives(CNimbo& nimbo);

#endif
