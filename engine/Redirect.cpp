// Redirect.cpp: one child process with piped standard handles, its output
// handed to call-backs on the object's own threads.
//
// The order of the call-backs. The threads start before OnChildStarted is
// called, and the pipes' child-side write ends stay open in this process
// until Close, so a read never reports the end of the child's output while
// the object holds them. Left alone, both would lose text: a chunk reported
// before OnChildStarted is forgotten by an override that resets its state
// there, and text still in a pipe when the child's end is reported counts
// for nothing. So:
//   - the readers hold each chunk until OnChildStarted has returned, and the
//     process-watch thread holds the end until then, too;
//   - a reader never blocks in a read: it asks the pipe how much it holds
//     and reads only what is there, so it can see the child's end while the
//     pipe is empty; it waits on an empty pipe and the child for a
//     millisecond at a time (the platform layer's WaitForPipeOrProcess: on
//     POSIX the wait ends as soon as text comes);
//   - when the child has ended, everything it wrote is in the pipes, and
//     each reader owes what its pipe holds at the moment it sees the end: it
//     delivers that, whatever the flags say and however long the call-backs
//     take, and the process-watch thread reports the end only after both
//     readers have delivered what they owe (they "settle");
//   - after that the readers go on until their pipe is empty, and the
//     process-watch thread waits for them up to DRAIN_LIMIT: text that comes
//     later still is written by a process that inherited the pipe, not the
//     child, and may go unread.
// A wait ends when its call-backs return; apart from them every wait is
// bounded. Close waits for all three threads, so no call-back of the
// object runs once it has returned.
#include "Redirect.h"

#include <nimbo_pipe.h>
#include <nimbo_start.h>

#include <cstdio>

std::atomic<BOOL> g_bRedirecting{0};

namespace {
const DWORD READ_SIZE = 16384;  // one read, one chunk, at most
const DWORD READ_WAIT = 1;  // ms a reader waits on an empty pipe before it looks at the flags
const DWORD DRAIN_LIMIT = 1000;  // ms the readers get to empty the pipes once they have settled
const DWORD STOP_LIMIT = 250;  // ms more for a chunk in delivery once the drain is over

void CloseMember(HANDLE& h)
{
    if (h) {
        CloseHandle(h);
        h = NULL;
    }
}
}  // namespace

CRedirect::CRedirect()
    : m_hStopEvent(NULL),
      m_hChildStdinRd(NULL),
      m_hChildStdoutWr(NULL),
      m_hChildStderrWr(NULL),
      m_hStdinWr(NULL),
      m_hStdoutRd(NULL),
      m_hStderrRd(NULL),
      m_hStdoutThread(NULL),
      m_hStderrThread(NULL),
      m_hProcessThread(NULL),
      m_hChildProcess(NULL),
      m_bStartReported(false),
      m_bStartFailed(false),
      m_bChildEnded(false),
      m_bDrainOver(false),
      m_nReaders(0),
      m_nUnsettled(0)
{
    g_bRedirecting = 0;
}

CRedirect::~CRedirect()
{
    Close();
}

bool CRedirect::StartChildProcess(LPSTR lpszCmdLine, bool bShowWindow)
{
    // 1. Inheritable pipe ends.
    SECURITY_ATTRIBUTES sa;
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = NULL;
    sa.bInheritHandle = TRUE;

    // 2. Input, output and error pipes; the parent's sides are temporaries.
    HANDLE hStdinWrTmp = NULL, hStdoutRdTmp = NULL, hStderrRdTmp = NULL;
    bool bPipes = CreatePipe(&m_hChildStdinRd, &hStdinWrTmp, &sa, 0) &&
                  CreatePipe(&hStdoutRdTmp, &m_hChildStdoutWr, &sa, 0) &&
                  CreatePipe(&hStderrRdTmp, &m_hChildStderrWr, &sa, 0);

    // 3. Non-inheritable copies of the parent's sides, so that the child
    //    inherits only its own three ends.
    HANDLE hProcess = GetCurrentProcess();
    bPipes = bPipes &&
             DuplicateHandle(hProcess, hStdinWrTmp, hProcess, &m_hStdinWr, 0, FALSE,
                             DUPLICATE_SAME_ACCESS) &&
             DuplicateHandle(hProcess, hStdoutRdTmp, hProcess, &m_hStdoutRd, 0, FALSE,
                             DUPLICATE_SAME_ACCESS) &&
             DuplicateHandle(hProcess, hStderrRdTmp, hProcess, &m_hStderrRd, 0, FALSE,
                             DUPLICATE_SAME_ACCESS);
    CloseMember(hStdinWrTmp);
    CloseMember(hStdoutRdTmp);
    CloseMember(hStderrRdTmp);

    // 4. The child, on the three child-side ends. A missing pipe counts as a
    //    child that cannot be started: it could not be given its handles.
    STARTUPINFOA si;
    ZeroMemory(&si, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.hStdInput = m_hChildStdinRd;
    si.hStdOutput = m_hChildStdoutWr;
    si.hStdError = m_hChildStderrWr;
    si.wShowWindow = bShowWindow ? SW_SHOW : SW_HIDE;
    PROCESS_INFORMATION pi;
    ZeroMemory(&pi, sizeof pi);
    bool bStarted = bPipes && CreateProcessA(NULL, lpszCmdLine, NULL, NULL, TRUE,
                                             CREATE_NEW_CONSOLE, NULL, NULL, &si, &pi);

    // 5. Failure: the text on this thread; the parent's ends wait for Close.
    if (!bStarted)
        return StartFailed(lpszCmdLine);
    CloseHandle(pi.hThread);
    m_hChildProcess = pi.hProcess;

    // 6. The event and the three threads, then the start is reported, and
    //    only then may the threads report anything.
    m_bStartReported = false;
    m_bStartFailed = false;
    m_bChildEnded = false;
    m_bDrainOver = false;
    m_nReaders = 2;
    m_nUnsettled = 2;
    g_bRedirecting = 1;
    m_hStopEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    m_hStdoutThread = CreateThread(NULL, 0, StdOutThread, this, 0, NULL);
    if (!m_hStdoutThread) {
        --m_nReaders;
        --m_nUnsettled;
    }
    m_hStderrThread = CreateThread(NULL, 0, StdErrThread, this, 0, NULL);
    if (!m_hStderrThread) {
        --m_nReaders;
        --m_nUnsettled;
    }
    m_hProcessThread = CreateThread(NULL, 0, ProcessThread, this, 0, NULL);
    if (!m_hStopEvent || !m_hStdoutThread || !m_hStderrThread || !m_hProcessThread) {
        // Without its event or a thread the child's output or end would go
        // unseen (and a step would pass for a success that wrote no error
        // text, or wait out its limit): a start that failed, as above. The
        // child and the threads that did start are ended, and no call-back
        // but the text comes.
        m_bStartFailed = true;
        g_bRedirecting = 0;
        if (m_hStopEvent)
            SetEvent(m_hStopEvent);
        TerminateProcess(m_hChildProcess, 1);
        WaitForSingleObject(m_hChildProcess, 1000);
        for (HANDLE* ph : {&m_hStdoutThread, &m_hStderrThread, &m_hProcessThread}) {
            if (*ph) {
                WaitForSingleObject(*ph, INFINITE);
                CloseMember(*ph);
            }
        }
        CloseMember(m_hChildProcess);
        CloseMember(m_hStopEvent);
        return StartFailed(lpszCmdLine);
    }
    OnChildStarted(lpszCmdLine);
    m_bStartReported = true;
    return true;
}

// The start-failure text, on the caller's thread, and the child's ends of
// the pipes closed; the parent's ends wait for Close. A command line too
// long for the text is cut, the line end kept.
bool CRedirect::StartFailed(LPCSTR lpszCmdLine)
{
    const DWORD dwError = GetLastError();
    static const char szPrefix[] = "Unable to start ";
    char szText[16384];
    std::snprintf(szText, sizeof szText, "%s%.*s\n", szPrefix,
                  static_cast<int>(sizeof szText - sizeof szPrefix - 1), lpszCmdLine);
    OnChildStdOutWrite(szText);
    // Where the platform can say it: why, and where the program was looked for.
    if (DescribeStartFailure(lpszCmdLine, dwError, szText, sizeof szText))
        OnChildStdOutWrite(szText);
    CloseMember(m_hChildStdinRd);
    CloseMember(m_hChildStdoutWr);
    CloseMember(m_hChildStderrWr);
    return false;
}

DWORD WINAPI CRedirect::StdOutThread(LPVOID lpParameter)
{
    CRedirect* pThis = static_cast<CRedirect*>(lpParameter);
    return pThis->ReadPipe(pThis->m_hStdoutRd, false);
}

DWORD WINAPI CRedirect::StdErrThread(LPVOID lpParameter)
{
    CRedirect* pThis = static_cast<CRedirect*>(lpParameter);
    return pThis->ReadPipe(pThis->m_hStderrRd, true);
}

// A reader: each read is one chunk, handed over NUL-terminated. It runs while
// the redirecting flag is 1, and after the child's end until the pipe is
// empty; a pipe without writers ends it. An empty pipe is waited on, never
// read: the wait ends when bytes come, when the child ends, or after a
// millisecond to look at the flags again. What the pipe holds when the
// reader first sees the child's end is owed: it is read and delivered
// before anything may stop the reader, and only then does it settle.
DWORD CRedirect::ReadPipe(HANDLE hPipe, bool bStdErr)
{
    char szBuffer[READ_SIZE + 1];
    DWORD dwAvail = 0;  // bytes known to be in the pipe; only this thread takes them
    DWORD dwOwed = 0;   // of them, bytes the child wrote before its end
    bool bSettled = false;
    for (;;) {
        // The flag first, then the end: the process-watch thread sets the
        // end before it clears the flag. An end seen here means that the
        // pipe already holds all the child wrote.
        BOOL bRunning = g_bRedirecting;
        bool bEnded = m_bChildEnded;
        if (bEnded && !bSettled && dwOwed == 0) {
            DWORD dwHeld = 0;
            if (PeekNamedPipe(hPipe, NULL, 0, NULL, &dwHeld, NULL))
                dwAvail = dwHeld;
            dwOwed = dwAvail;
            if (dwOwed == 0) {
                bSettled = true;
                --m_nUnsettled;
            }
        }
        if (dwOwed == 0 && ((bRunning != 1 && !bEnded) || m_bDrainOver))
            break;
        if (dwAvail == 0) {
            // Until bytes come or the child ends. Once the process-watch
            // thread has seen the end, the pipe is only looked at.
            DWORD dwWait = WaitForPipeOrProcess(hPipe, m_hChildProcess, bEnded ? 0 : READ_WAIT);
            if (dwWait == WAIT_OBJECT_0 + 1) {
                // All the child wrote is in the pipe now, but its last bytes
                // may have come after the wait looked at the pipe: once more.
                if (WaitForPipeOrProcess(hPipe, NULL, 0) == WAIT_TIMEOUT)
                    break;  // drained: nothing is owed
                continue;
            }
            if (dwWait == WAIT_TIMEOUT) {
                if (bEnded)
                    break;  // drained
                continue;
            }
            if (!PeekNamedPipe(hPipe, NULL, 0, NULL, &dwAvail, NULL)) {
                dwAvail = 0;
                if (GetLastError() == ERROR_BROKEN_PIPE || bEnded)
                    break;
                Sleep(1);
                continue;
            }
            if (dwAvail == 0)
                continue;
        }
        // Bytes are there, so the read returns at once, with up to a chunk.
        DWORD dwRead = 0;
        if (!ReadFile(hPipe, szBuffer, READ_SIZE, &dwRead, NULL) || dwRead == 0) {
            dwAvail = 0;
            if (GetLastError() == ERROR_BROKEN_PIPE)
                break;
            continue;
        }
        dwAvail -= dwRead < dwAvail ? dwRead : dwAvail;
        const bool bLastOwed = dwOwed != 0 && dwRead >= dwOwed;
        dwOwed -= dwRead < dwOwed ? dwRead : dwOwed;
        szBuffer[dwRead] = '\0';
        AwaitStartReported();
        if (m_bStartFailed)
            break;  // no call-back after a start that failed
        if (bStdErr)
            OnChildStdErrWrite(szBuffer);
        else
            OnChildStdOutWrite(szBuffer);
        if (bLastOwed) {
            bSettled = true;
            --m_nUnsettled;
        }
    }
    if (!bSettled)
        --m_nUnsettled;
    --m_nReaders;
    return 0;
}

// The process-watch thread: waits for the child's end, or for the flag to
// be cleared, and reports the exit code (STILL_ACTIVE when the child still
// runs) after everything else.
DWORD WINAPI CRedirect::ProcessThread(LPVOID lpParameter)
{
    CRedirect* pThis = static_cast<CRedirect*>(lpParameter);
    HANDLE ahWait[2] = {pThis->m_hStopEvent, pThis->m_hChildProcess};
    while (g_bRedirecting == 1) {
        if (WaitForMultipleObjects(2, ahWait, FALSE, 1) == WAIT_OBJECT_0 + 1) {
            // Asked at once: the platform ends what the child left running
            // (its process group) when it first sees the child's end, so
            // nothing it started writes on while its output drains.
            DWORD dwEarly = STILL_ACTIVE;
            GetExitCodeProcess(pThis->m_hChildProcess, &dwEarly);
            pThis->m_bChildEnded = true;
            g_bRedirecting = 0;
            break;
        }
    }
    pThis->AwaitStartReported();
    if (pThis->m_bStartFailed)
        return 0;
    pThis->AwaitReaders(DRAIN_LIMIT);
    DWORD dwExitCode = STILL_ACTIVE;
    GetExitCodeProcess(pThis->m_hChildProcess, &dwExitCode);
    pThis->OnChildTerminate(dwExitCode);
    return 0;
}

// Until OnChildStarted has returned on the caller's thread, or the start
// has failed.
void CRedirect::AwaitStartReported()
{
    while (!m_bStartReported && !m_bStartFailed)
        Sleep(1);
}

// Until both readers have settled (delivered what the child wrote), however
// long that takes; then until both have finished, for at most
// dwMilliseconds: readers that still run then (output going on past the
// child's end, from a process that inherited its handles) stop before their
// next read, and a chunk in delivery gets a little longer.
void CRedirect::AwaitReaders(DWORD dwMilliseconds)
{
    while (m_nUnsettled > 0)
        Sleep(1);
    DWORD dwStart = GetTickCount();
    while (m_nReaders > 0 && GetTickCount() - dwStart < dwMilliseconds)
        Sleep(1);
    if (m_nReaders > 0) {
        m_bDrainOver = true;
        dwStart = GetTickCount();
        while (m_nReaders > 0 && GetTickCount() - dwStart < STOP_LIMIT)
            Sleep(1);
    }
}

void CRedirect::Close()
{
    g_bRedirecting = 0;
    if (m_hStopEvent)
        SetEvent(m_hStopEvent);
    Sleep(250);

    // Until the end has been reported: the process-watch thread waits no
    // longer than its call-backs take.
    if (m_hProcessThread) {
        WaitForSingleObject(m_hProcessThread, INFINITE);
        CloseMember(m_hProcessThread);
    }

    // Without writers, a reader still in its pipe sees the pipe's end.
    CloseMember(m_hChildStdinRd);
    CloseMember(m_hChildStdoutWr);
    CloseMember(m_hChildStderrWr);
    Sleep(50);

    // The child sees the end of its input here.
    CloseMember(m_hStdinWr);
    CloseMember(m_hStdoutRd);
    CloseMember(m_hStderrRd);
    Sleep(50);

    // A reader stops before its next read by now; it is waited for until
    // the call-back it may be in has returned.
    const bool bWin9x = (GetVersion() & 0x80000000u) != 0;
    for (HANDLE* ph : {&m_hStdoutThread, &m_hStderrThread}) {
        if (*ph) {
            if (bWin9x)
                TerminateThread(*ph, 1);
            WaitForSingleObject(*ph, INFINITE);
            CloseMember(*ph);
        }
    }
    Sleep(50);

    if (m_hChildProcess) {
        DWORD dwExitCode = 0;
        if (GetExitCodeProcess(m_hChildProcess, &dwExitCode) && dwExitCode == STILL_ACTIVE) {
            TerminateProcess(m_hChildProcess, 1);
            WaitForSingleObject(m_hChildProcess, 1000);
        }
        CloseMember(m_hChildProcess);
    }
    CloseMember(m_hStopEvent);
}

void CRedirect::OnChildStarted(LPCSTR)
{
}

void CRedirect::OnChildStdOutWrite(LPCSTR)
{
}

void CRedirect::OnChildStdErrWrite(LPCSTR)
{
}

void CRedirect::OnChildTerminate(DWORD)
{
}
