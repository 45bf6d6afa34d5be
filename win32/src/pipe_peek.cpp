// PeekNamedPipe on an anonymous pipe: how many bytes wait in it, without
// reading them and without blocking.
#include "edge.h"
#include "pipe.h"

#include <sys/ioctl.h>

using namespace nimbo;

// Only the count (a pipe's bytes cannot be looked at without taking them).
// An empty pipe without writers is its end: ERROR_BROKEN_PIPE, as ReadFile
// reports it; bytes left behind by writers that are gone are still counted.
BOOL WINAPI PeekNamedPipe(HANDLE hNamedPipe, LPVOID lpBuffer, DWORD nBufferSize,
                          LPDWORD lpBytesRead, LPDWORD lpTotalBytesAvail,
                          LPDWORD lpBytesLeftThisMessage)
{
    if (lpBuffer || nBufferSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    CHeld held(LookupHandleOf<CPipeEnd>(hNamedPipe, KIND::PIPE));
    CPipeEnd* pEnd = held.Get<CPipeEnd>();
    if (!pEnd)
        return FALSE;
    int nAvail = 0;
    if (os::ioctl(pEnd->Fd(), FIONREAD, &nAvail) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    if (nAvail == 0) {
        pollfd pfd{pEnd->Fd(), POLLIN, 0};
        const int n = RetryOnSignal([&] { return os::poll(&pfd, 1, 0); });
        if (n > 0 && (pfd.revents & POLLHUP)) {
            // A writer may have written its last bytes and gone between the
            // two questions: count again before calling it the end.
            if (os::ioctl(pEnd->Fd(), FIONREAD, &nAvail) == 0 && nAvail == 0) {
                SetLastError(ERROR_BROKEN_PIPE);
                return FALSE;
            }
        }
    }
    if (lpBytesRead)
        *lpBytesRead = 0;
    if (lpTotalBytesAvail)
        *lpTotalBytesAvail = DWORD(nAvail);
    if (lpBytesLeftThisMessage)
        *lpBytesLeftThisMessage = 0;
    return TRUE;
}
