// The readers' wait on POSIX: a pipe's read end is waitable in this layer,
// so the pipe and the process are waited on at once.
#include "nimbo_pipe.h"

DWORD WaitForPipeOrProcess(HANDLE hPipe, HANDLE hProcess, DWORD dwMilliseconds)
{
    HANDLE ahWait[2] = {hPipe, hProcess};
    return WaitForMultipleObjects(hProcess != NULL ? 2 : 1, ahWait, FALSE, hProcess != NULL ? dwMilliseconds : 0);
}

DWORD WaitForPipesOrObjects(DWORD nPipes, const HANDLE* phPipes, DWORD nObjects, const HANDLE* phObjects,
                            DWORD dwMilliseconds)
{
    HANDLE ahWait[MAXIMUM_WAIT_OBJECTS];
    DWORD nCount = 0;
    for (DWORD i = 0; i < nPipes && nCount < MAXIMUM_WAIT_OBJECTS; i++)
        ahWait[nCount++] = phPipes[i];
    for (DWORD i = 0; i < nObjects && nCount < MAXIMUM_WAIT_OBJECTS; i++)
        ahWait[nCount++] = phObjects[i];
    return WaitForMultipleObjects(nCount, ahWait, FALSE, dwMilliseconds);
}
