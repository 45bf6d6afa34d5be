// One tool as a child process on pipes of its own; the calling thread reads
// its output and sees its end in one wait on the two pipes, the process and
// the caller's cancel event. Nothing sleeps: the run is over as soon as the
// tool is (see ToolRun.h).
#include "ToolRun.h"

#include <nimbo_pipe.h>

namespace {

const DWORD DRAIN_LIMIT = 1000;   // ms for output after the tool's end (from a
                                  // process that inherited its handles)
const DWORD READ_SIZE = 16384;    // one read, one chunk, at most

// Closes a handle once, whatever path the run takes.
class CHandle
{
public:
    CHandle() = default;
    explicit CHandle(HANDLE h) : m_h(h) {}
    ~CHandle() { Close(); }
    CHandle(const CHandle&) = delete;
    CHandle& operator=(const CHandle&) = delete;
    HANDLE* operator&() { return &m_h; }
    operator HANDLE() const { return m_h; }
    void Close()
    {
        if (m_h) {
            CloseHandle(m_h);
            m_h = NULL;
        }
    }

private:
    HANDLE m_h = NULL;
};

}  // namespace

TOOLRUN RunTool(LPSTR lpszCmdLine, HANDLE hCancel, DWORD dwLimit, const std::function<void()>& onStarted,
                const std::function<void(LPCSTR lpszChunk, bool bStdErr)>& onOutput, DWORD* pdwExitCode)
{
    // The child's three ends are inheritable, ours are not; the child's
    // input stays open and empty until the run is over.
    SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
    CHandle hInRd, hInWr, hOutRd, hOutWr, hErrRd, hErrWr;
    HANDLE hProcess = GetCurrentProcess();
    HANDLE hTmpIn = NULL, hTmpOut = NULL, hTmpErr = NULL;
    bool bPipes = CreatePipe(&hInRd, &hTmpIn, &sa, 0) && CreatePipe(&hTmpOut, &hOutWr, &sa, 0) &&
                  CreatePipe(&hTmpErr, &hErrWr, &sa, 0) &&
                  DuplicateHandle(hProcess, hTmpIn, hProcess, &hInWr, 0, FALSE, DUPLICATE_SAME_ACCESS) &&
                  DuplicateHandle(hProcess, hTmpOut, hProcess, &hOutRd, 0, FALSE, DUPLICATE_SAME_ACCESS) &&
                  DuplicateHandle(hProcess, hTmpErr, hProcess, &hErrRd, 0, FALSE, DUPLICATE_SAME_ACCESS);
    for (HANDLE h : {hTmpIn, hTmpOut, hTmpErr})
        if (h)
            CloseHandle(h);

    STARTUPINFOA si;
    ZeroMemory(&si, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.hStdInput = hInRd;
    si.hStdOutput = hOutWr;
    si.hStdError = hErrWr;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi;
    ZeroMemory(&pi, sizeof pi);
    if (!bPipes || !CreateProcessA(NULL, lpszCmdLine, NULL, NULL, TRUE, CREATE_NEW_CONSOLE, NULL,
                                   NULL, &si, &pi))
        return TOOL_NOT_STARTED;
    CloseHandle(pi.hThread);
    CHandle hChild(pi.hProcess);
    // Only the child holds the writing ends now: its end closes the pipes.
    hOutWr.Close();
    hErrWr.Close();
    hInRd.Close();
    onStarted();

    // Objects of the wait: the pipes still open, the child until it ended,
    // the cancel event.
    bool bOutOpen = true, bErrOpen = true, bEnded = false, bCancelled = false, bOverdue = false;
    DWORD dwStart = GetTickCount();
    DWORD dwEnded = 0;
    char szBuffer[READ_SIZE + 1];
    while ((bOutOpen || bErrOpen || !bEnded) && !bCancelled && !bOverdue) {
        // A pipe's handle is never waited on itself (Windows reports one
        // signalled always): the platform looks at the pipes.
        HANDLE ahPipes[2], ahObjects[2];
        int anWhat[4];  // 0 output, 1 error, 2 child, 3 cancel
        DWORD nPipes = 0, nObjects = 0;
        if (bOutOpen)
            ahPipes[nPipes] = hOutRd, anWhat[nPipes++] = 0;
        if (bErrOpen)
            ahPipes[nPipes] = hErrRd, anWhat[nPipes++] = 1;
        if (!bEnded)
            ahObjects[nObjects] = hChild, anWhat[nPipes + nObjects++] = 2;
        if (hCancel)
            ahObjects[nObjects] = hCancel, anWhat[nPipes + nObjects++] = 3;
        const DWORD nCount = nPipes + nObjects;
        // Until the limit of the run, or, once the tool has ended, of the
        // drain.
        const DWORD dwMax = bEnded ? DRAIN_LIMIT : dwLimit;
        const DWORD dwSince = GetTickCount() - (bEnded ? dwEnded : dwStart);
        const DWORD dwWait = WaitForPipesOrObjects(nPipes, ahPipes, nObjects, ahObjects,
                                                   dwSince >= dwMax ? 0 : dwMax - dwSince);
        if (dwWait >= WAIT_OBJECT_0 + nCount) {
            bOverdue = true;  // the time is up (or the wait failed)
            break;
        }
        const int nWhat = anWhat[dwWait - WAIT_OBJECT_0];
        if (nWhat == 2) {
            // Its exit code at once: the layer ends what the tool left
            // running (its process group) when it first sees its end, so
            // no orphan of the tool writes on after it.
            bEnded = true;
            dwEnded = GetTickCount();
            GetExitCodeProcess(hChild, pdwExitCode);
        } else if (nWhat == 3) {
            bCancelled = true;
        } else {
            // The pipe holds bytes (the read takes what is there) or has
            // no writer left (the read reports its end).
            const bool bErr = nWhat == 1;
            DWORD dwRead = 0;
            if (!ReadFile(bErr ? hErrRd : hOutRd, szBuffer, READ_SIZE, &dwRead, NULL) || dwRead == 0) {
                (bErr ? bErrOpen : bOutOpen) = false;
                continue;
            }
            szBuffer[dwRead] = '\0';
            // The limits count the tool's time, not the caller's: the time
            // in the call-back moves both starts on.
            const DWORD dwBefore = GetTickCount();
            onOutput(szBuffer, bErr);
            const DWORD dwTaken = GetTickCount() - dwBefore;
            dwStart += dwTaken;
            dwEnded += dwTaken;
        }
    }

    // A tool that still runs is ended. Output that a process left behind
    // writes after the drain is not the tool's: its own end counts.
    if (bEnded) {
        GetExitCodeProcess(hChild, pdwExitCode);
    } else {
        TerminateProcess(hChild, 1);
        WaitForSingleObject(hChild, 1000);
    }
    if (bCancelled)
        return TOOL_CANCELLED;
    return bEnded ? TOOL_ENDED : TOOL_OVERDUE;
}
