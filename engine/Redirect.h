// Redirect.h: CRedirect runs one console program as a child process whose
// standard input, output and error are anonymous pipes. What the child
// writes reaches the virtual call-backs chunk by chunk, on reader threads of
// the object's own; a process-watch thread reports the child's end.
//
// Order of use: construct; StartChildProcess; call-backs arrive; wait for
// OnChildTerminate (or give up); Close. Another StartChildProcess on the
// same object follows a Close.
//
// Call-backs run on the object's threads, at the same time as each other and
// as the caller's code; the class takes no lock, a derived class makes its
// call-backs safe for that. Their order is kept, though: OnChildStarted
// comes first, and everything the child wrote before it ended has been
// delivered before OnChildTerminate reports the end, however long the
// call-backs take. Close returns only when no call-back runs any more.
//
// The destructor runs Close, but by then a derived object is gone: a derived
// class whose call-backs use its own members calls Close in its destructor.
#ifndef NIMBO_REDIRECT_H
#define NIMBO_REDIRECT_H

#if !defined(__cplusplus) || __cplusplus < 201103L
#error "Nimbo's headers need C++11 or later (for instance -std=c++11)"
#endif

#include <windows.h>

#include <atomic>

// One flag for the whole process: 1 while a redirection is active. A
// successful start sets it; the constructor, Close and the end of a child
// clear it, which stops the worker threads of every object. So only one
// redirection runs in a process at a time.
extern std::atomic<BOOL> g_bRedirecting;

class CRedirect
{
public:
    CRedirect();
    virtual ~CRedirect();
    CRedirect(const CRedirect&) = delete;
    CRedirect& operator=(const CRedirect&) = delete;

    // Starts lpszCmdLine (program and arguments as CreateProcessA takes them;
    // the buffer may be modified). bShowWindow shows the child's console
    // window. A child that cannot be started gets "Unable to start <command
    // line>\n" through OnChildStdOutWrite on this thread, and false; so does
    // one whose pipes, event or threads cannot be made (a child already
    // started is ended then), and no other call-back comes.
    bool StartChildProcess(LPSTR lpszCmdLine, bool bShowWindow);

    // Stops the threads, closes the pipes and ends the child (and what it
    // started) if it still runs. Safe in any state and more than once; takes
    // at least 400 ms, and returns only when no call-back runs any more.
    void Close();

    // The call-backs. A text chunk is NUL-terminated and valid only during
    // the call.
    virtual void OnChildStarted(LPCSTR lpszCmdLine);   // the caller's thread
    virtual void OnChildStdOutWrite(LPCSTR lpszOutput);  // standard-output reader
    virtual void OnChildStdErrWrite(LPCSTR lpszOutput);  // standard-error reader
    virtual void OnChildTerminate(DWORD dwExitCode);   // process-watch thread

private:
    static DWORD WINAPI StdOutThread(LPVOID lpParameter);
    static DWORD WINAPI StdErrThread(LPVOID lpParameter);
    static DWORD WINAPI ProcessThread(LPVOID lpParameter);
    DWORD ReadPipe(HANDLE hPipe, bool bStdErr);
    void AwaitStartReported();
    bool StartFailed(LPCSTR lpszCmdLine);
    void AwaitReaders(DWORD dwMilliseconds);

    HANDLE m_hStopEvent;         // set by Close to wake the process-watch thread
    HANDLE m_hChildStdinRd;      // the child's standard input (inheritable)
    HANDLE m_hChildStdoutWr;     // the child's standard output (inheritable)
    HANDLE m_hChildStderrWr;     // the child's standard error (inheritable)
    HANDLE m_hStdinWr;           // never written: the child's input stays open and empty
    HANDLE m_hStdoutRd;          // read by the standard-output reader
    HANDLE m_hStderrRd;          // read by the standard-error reader
    HANDLE m_hStdoutThread;
    HANDLE m_hStderrThread;
    HANDLE m_hProcessThread;
    HANDLE m_hChildProcess;

    // Ordering of the call-backs of one start (see Redirect.cpp).
    std::atomic<bool> m_bStartReported;  // OnChildStarted has returned
    std::atomic<bool> m_bStartFailed;    // the event or a thread could not be made
    std::atomic<bool> m_bChildEnded;     // the child has exited: drain the pipes
    std::atomic<bool> m_bDrainOver;      // the drain took too long: stop reading
    std::atomic<int> m_nReaders;         // reader threads still running
    std::atomic<int> m_nUnsettled;       // readers that may still owe text of the child
};

#endif
