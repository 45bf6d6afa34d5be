// WaitForSingleObject and WaitForMultipleObjects (wait for any): one poll()
// on the objects' descriptors, so a short wait costs one system call.
#include "edge.h"
#include "handle.h"

using namespace nimbo;

// WAIT_OBJECT_0 + the lowest index of a signalled object, WAIT_TIMEOUT once
// the time is up (a time-out of 0 only tests), WAIT_FAILED with the last
// error for a handle that is not a waitable object of the layer, or whose
// descriptor is no longer open.
DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                    DWORD dwMilliseconds)
{
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles || bWaitAll) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    CDeadline deadline(dwMilliseconds);
    // References live in the thread's held list (a termination may abandon
    // this frame); the frame keeps plain pointers only.
    CHeld held;
    CKernelObject* apObject[MAXIMUM_WAIT_OBJECTS];
    pollfd fds[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < nCount; ++i) {
        CKernelObject* p = held.Add(LookupHandle(lpHandles[i]));
        if (!p)
            return WAIT_FAILED;
        if (p->WaitFd() < 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        apObject[i] = p;
        fds[i].fd = p->WaitFd();
        fds[i].events = POLLIN;
    }
    for (;;) {
        for (DWORD i = 0; i < nCount; ++i)
            fds[i].revents = 0;
        int nReady = deadline.Poll(fds, nCount);
        if (nReady < 0) {
            SetLastError(ErrorFromErrno(errno));
            return WAIT_FAILED;
        }
        for (DWORD i = 0; i < nCount; ++i) {
            // A descriptor closed behind the layer's back (a script that
            // closed every descriptor) never becomes ready: the wait fails
            // instead of polling it for ever.
            if (fds[i].revents & POLLNVAL) {
                SetLastError(ERROR_INVALID_HANDLE);
                return WAIT_FAILED;
            }
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && apObject[i]->Acquire())
                return WAIT_OBJECT_0 + i;
        }
        if (nReady == 0)
            return WAIT_TIMEOUT;
    }
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}
