// The readers' wait on Windows: a pipe handle cannot be waited on for its
// bytes, so the pipe is looked at first, then the process alone is waited
// on; bytes that come during the wait are seen at the next look.
#include "nimbo_pipe.h"

DWORD WaitForPipeOrProcess(HANDLE hPipe, HANDLE hProcess, DWORD dwMilliseconds)
{
    DWORD dwAvail = 0;
    if (!PeekNamedPipe(hPipe, NULL, 0, NULL, &dwAvail, NULL) || dwAvail > 0)
        return WAIT_OBJECT_0;  // bytes, or no writer left (the read says which)
    if (hProcess == NULL)
        return WAIT_TIMEOUT;
    return WaitForSingleObject(hProcess, dwMilliseconds) == WAIT_OBJECT_0 ? WAIT_OBJECT_0 + 1 : WAIT_TIMEOUT;
}

DWORD WaitForPipesOrObjects(DWORD nPipes, const HANDLE* phPipes, DWORD nObjects, const HANDLE* phObjects,
                            DWORD dwMilliseconds)
{
    const DWORD dwStart = GetTickCount();
    for (;;) {
        for (DWORD i = 0; i < nPipes; i++)
            if (WaitForPipeOrProcess(phPipes[i], NULL, 0) == WAIT_OBJECT_0)
                return WAIT_OBJECT_0 + i;
        const DWORD dwSince = GetTickCount() - dwStart;
        const DWORD dwLeft = dwSince >= dwMilliseconds ? 0 : dwMilliseconds - dwSince;
        const DWORD dwWait = nObjects > 0 ? WaitForMultipleObjects(nObjects, phObjects, FALSE, dwLeft < 1 ? dwLeft : 1)
                                          : (Sleep(dwLeft < 1 ? dwLeft : 1), WAIT_TIMEOUT);
        if (dwWait < WAIT_OBJECT_0 + nObjects)
            return WAIT_OBJECT_0 + nPipes + (dwWait - WAIT_OBJECT_0);
        if (dwWait != WAIT_TIMEOUT)
            return dwWait;  // the wait failed
        if (dwLeft == 0)
            return WAIT_TIMEOUT;
    }
}
