// Anonymous pipes: CreatePipe, DuplicateHandle, ReadFile, WriteFile.
#include "edge.h"
#include "pipe.h"

namespace nimbo {

CPipeEnd::~CPipeEnd()
{
    SysClose(m_fd);
}

namespace {

// A handle for a descriptor, which is closed when no handle can be made.
HANDLE HandleForFd(int fd, bool bRead)
{
    std::shared_ptr<CPipeEnd> pEnd;
    try {
        pEnd = std::make_shared<CPipeEnd>(fd, bRead);
    } catch (...) {
        SysClose(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return NewHandle(std::move(pEnd));
}

// The start of ReadFile and WriteFile: the count is zeroed, the arguments
// are checked, and the pipe end is held for the call, which may block. Null,
// with the last error, when the call cannot go on.
CPipeEnd* BeginTransfer(CHeld& held, HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytes,
                        LPDWORD lpNumberOfBytesDone, LPVOID lpOverlapped)
{
    if (lpNumberOfBytesDone)
        *lpNumberOfBytesDone = 0;
    if (lpOverlapped || (!lpBuffer && nNumberOfBytes)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return static_cast<CPipeEnd*>(held.Add(LookupHandleOf<CPipeEnd>(hFile, KIND::PIPE)));
}

// Writing to a pipe without readers raises SIGPIPE, which would end the
// whole host; Windows reports ERROR_BROKEN_PIPE instead. The signal is
// blocked for the write and a SIGPIPE that the write raised is taken back.
ssize_t WriteNoSigPipe(int fd, const void* pv, size_t cb)
{
    sigset_t pipeSet, oldSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    os::pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
    sigset_t pending;
    sigemptyset(&pending);
    os::sigpending(&pending);
    bool bWasPending = sigismember(&pending, SIGPIPE);
    const ssize_t n = SysWrite(fd, pv, cb);
    int err = errno;
    if (n < 0 && err == EPIPE && !bWasPending) {
        timespec zero{0, 0};
        RetryOnSignal([&] { return os::sigtimedwait(&pipeSet, nullptr, &zero); });
    }
    os::pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
    errno = err;
    return n;
}

// ThreadSanitizer holds back signals from a thread blocked in read() but not
// from one blocked in poll(); there a read waits in poll() first, so that
// TerminateThread reaches a blocked reader. Elsewhere the signal interrupts
// read() itself, and a read of bytes that are there is one system call.
#if defined(__SANITIZE_THREAD__)
constexpr bool READ_POLLS_FIRST = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool READ_POLLS_FIRST = true;
#else
constexpr bool READ_POLLS_FIRST = false;
#endif
#else
constexpr bool READ_POLLS_FIRST = false;
#endif

}  // namespace

}  // namespace nimbo

using namespace nimbo;

// Both ends are inheritable exactly when the attributes say so; only an
// inheritable descriptor lacks close-on-exec. A non-zero nSize asks the
// system for that buffer size (best effort; 0 keeps the default).
BOOL WINAPI CreatePipe(LPHANDLE hReadPipe, LPHANDLE hWritePipe,
                       LPSECURITY_ATTRIBUTES lpPipeAttributes, DWORD nSize)
{
    CDeferTermination defer;
    if (!hReadPipe || !hWritePipe) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    bool bInherit = lpPipeAttributes && lpPipeAttributes->bInheritHandle;
    int fds[2];
    if (SysPipe(fds, bInherit) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    if (nSize > 0)
        os::fcntl(fds[1], F_SETPIPE_SZ, int(nSize));
    HANDLE hRead = HandleForFd(fds[0], true);
    if (!hRead) {
        SysClose(fds[1]);
        return FALSE;
    }
    HANDLE hWrite = HandleForFd(fds[1], false);
    if (!hWrite) {
        CloseHandle(hRead);
        return FALSE;
    }
    *hReadPipe = hRead;
    *hWritePipe = hWrite;
    return TRUE;
}

HANDLE WINAPI GetCurrentProcess()
{
    return CurrentProcessPseudoHandle();
}

// Within this process only. A pipe end gets a descriptor of its own, with
// close-on-exec unless the duplicate is inheritable; an event, thread or
// process handle is a second handle to the same object.
BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle,
                            HANDLE hTargetProcessHandle, LPHANDLE lpTargetHandle,
                            DWORD /*dwDesiredAccess*/, BOOL bInheritHandle, DWORD dwOptions)
{
    CDeferTermination defer;
    if (hSourceProcessHandle != CurrentProcessPseudoHandle() ||
        hTargetProcessHandle != CurrentProcessPseudoHandle() || !lpTargetHandle) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    KOBJECT pSource = LookupHandle(hSourceHandle);
    if (!pSource)
        return FALSE;
    HANDLE hNew;
    if (pSource->Kind() == KIND::PIPE) {
        const CPipeEnd* pEnd = static_cast<CPipeEnd*>(pSource.get());
        int fdNew = SysDup(pEnd->Fd(), bInheritHandle != FALSE);
        if (fdNew < 0) {
            SetLastError(ErrorFromErrno(errno));
            return FALSE;
        }
        hNew = HandleForFd(fdNew, pEnd->IsReadEnd());
    } else {
        hNew = NewHandle(pSource);
    }
    if (!hNew)
        return FALSE;
    if (dwOptions & DUPLICATE_CLOSE_SOURCE)
        CloseHandle(hSourceHandle);
    *lpTargetHandle = hNew;
    return TRUE;
}

// Blocks until some bytes are there. The end of a pipe (every write end
// closed) is a failure with ERROR_BROKEN_PIPE, as on Windows.
BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                     LPDWORD lpNumberOfBytesRead, LPVOID lpOverlapped)
{
    CHeld held;
    CPipeEnd* pEnd = BeginTransfer(held, hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead,
                                   lpOverlapped);
    if (!pEnd)
        return FALSE;
    if (nNumberOfBytesToRead == 0)
        return TRUE;
    ssize_t n;
    for (;;) {
        if (READ_POLLS_FIRST) {
            pollfd pfd{pEnd->Fd(), POLLIN, 0};
            if (os::poll(&pfd, 1, -1) < 0 && errno == EINTR)
                continue;
        }
        n = os::read(pEnd->Fd(), lpBuffer, nNumberOfBytesToRead);
        if (n >= 0 || errno != EINTR)
            break;
    }
    if (n < 0) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    if (n == 0) {
        SetLastError(ERROR_BROKEN_PIPE);
        return FALSE;
    }
    if (lpNumberOfBytesRead)
        *lpNumberOfBytesRead = DWORD(n);
    return TRUE;
}

// Writes everything (a pipe write blocks while the pipe is full). A pipe
// whose read ends are all closed fails with ERROR_BROKEN_PIPE.
BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPVOID lpOverlapped)
{
    CHeld held;
    CPipeEnd* pEnd = BeginTransfer(held, hFile, lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten,
                                   lpOverlapped);
    if (!pEnd)
        return FALSE;
    const char* p = static_cast<const char*>(lpBuffer);
    DWORD dwDone = 0;
    while (dwDone < nNumberOfBytesToWrite) {
        ssize_t n = WriteNoSigPipe(pEnd->Fd(), p + dwDone, nNumberOfBytesToWrite - dwDone);
        if (n < 0) {
            if (lpNumberOfBytesWritten)
                *lpNumberOfBytesWritten = dwDone;
            SetLastError(ErrorFromErrno(errno));
            return FALSE;
        }
        dwDone += DWORD(n);
    }
    if (lpNumberOfBytesWritten)
        *lpNumberOfBytesWritten = dwDone;
    return TRUE;
}
