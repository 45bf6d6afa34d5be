// The readers' wait on POSIX: a pipe's read end is waitable in this layer,
// so the pipe and the process are waited on at once.
#include "nimbo_pipe.h"

DWORD WaitForPipeOrProcess(HANDLE hPipe, HANDLE hProcess, DWORD dwMilliseconds)
{
    HANDLE ahWait[2] = {hPipe, hProcess};
    return WaitForMultipleObjects(hProcess != NULL ? 2 : 1, ahWait, FALSE, hProcess != NULL ? dwMilliseconds : 0);
}
