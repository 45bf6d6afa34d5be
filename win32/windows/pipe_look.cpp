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
