// Files opened with CreateFileA, and their advisory locks.
//
// A lock is flock() on an open file description of its own, opened afresh
// from the handle's file (/proc/self/fd), so each lock of a handle is
// independent: giving one back, or giving up a request that still waits,
// never releases another. A request that has to wait on an overlapped
// handle waits on a helper thread blocked in flock(), so that the system
// hands the lock over as soon as its holder lets go; a cancelled request
// leaves its helper behind, which gives the lock back the moment it gets it.
#include "edge.h"
#include "handle.h"

#include <cerrno>
#include <memory>
#include <new>
#include <vector>

namespace nimbo {

namespace {

// One lock request, shared by its handle and, while it waits, its helper.
struct LOCKREQUEST
{
    CLayerMutex mutex;
    LPOVERLAPPED pOverlapped = nullptr;  // the caller's, only for matching
    HANDLE hEvent = nullptr;
    int fd = -1;                          // the description that holds or waits for the lock
    enum { WAITING, GRANTED, CANCELLED } state = WAITING;
};

class CFile : public CKernelObject
{
public:
    CFile(int fd, bool bOverlapped) : CKernelObject(KIND::FILE), m_fd(fd), m_bOverlapped(bOverlapped) {}
    ~CFile() override
    {
        // Granted locks go with the handle; waiting requests are given up.
        for (std::shared_ptr<LOCKREQUEST>& p : m_requests) {
            CLayerLock lock(p->mutex);
            if (p->state == LOCKREQUEST::GRANTED)
                SysClose(p->fd);
            else if (p->state == LOCKREQUEST::WAITING)
                p->state = LOCKREQUEST::CANCELLED;  // its helper closes the description
        }
        SysClose(m_fd);
    }

    // A new description of the same file, for one lock.
    int Reopen() const
    {
        char szPath[64];
        std::snprintf(szPath, sizeof szPath, "/proc/self/fd/%d", m_fd);
        return SysOpenCloexec(szPath, O_RDONLY);
    }

    const int m_fd;
    const bool m_bOverlapped;
    CLayerMutex m_mutex;  // guards m_requests
    std::vector<std::shared_ptr<LOCKREQUEST>> m_requests;
};

// flock() without giving up on a signal.
int Flock(int fd, int op)
{
    return RetryOnSignal([&] { return os::flock(fd, op); });
}

// The helper of a waiting request: blocked until the system grants the
// lock; a request given up meanwhile gets it back at once.
void AwaitLock(std::shared_ptr<LOCKREQUEST> pRequest, int op)
{
    const bool bGranted = Flock(pRequest->fd, op) == 0;
    CLayerLock lock(pRequest->mutex);
    if (pRequest->state == LOCKREQUEST::CANCELLED || !bGranted) {
        SysClose(pRequest->fd);
        pRequest->fd = -1;
        pRequest->state = LOCKREQUEST::CANCELLED;
        return;
    }
    pRequest->state = LOCKREQUEST::GRANTED;
    if (pRequest->hEvent)
        SetEvent(pRequest->hEvent);
}

struct HELPERSTART
{
    std::shared_ptr<LOCKREQUEST> pRequest;
    int op;
};

void* HelperStart(void* pv)
{
    std::unique_ptr<HELPERSTART> pStart(static_cast<HELPERSTART*>(pv));
    AwaitLock(std::move(pStart->pRequest), pStart->op);
    return nullptr;
}

// The helper of a request that waits, on a thread of its own; 0, or the
// error that kept it from starting.
int StartHelper(const std::shared_ptr<LOCKREQUEST>& pRequest, int op)
{
    HELPERSTART* pStart = new (std::nothrow) HELPERSTART{pRequest, op};
    if (!pStart)
        return ENOMEM;
    const int err = SysStartDetachedThread(HelperStart, pStart);
    if (err != 0)
        delete pStart;
    return err;
}

}  // namespace

}  // namespace nimbo

using namespace nimbo;

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD /*dwShareMode*/,
                          LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/,
                          DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                          HANDLE /*hTemplateFile*/)
{
    CDeferTermination defer;
    if (!lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    int flags = 0;
    const bool bRead = (dwDesiredAccess & GENERIC_READ) != 0;
    const bool bWrite = (dwDesiredAccess & GENERIC_WRITE) != 0;
    flags |= bRead && bWrite ? O_RDWR : bWrite ? O_WRONLY : O_RDONLY;
    switch (dwCreationDisposition) {
    case CREATE_NEW:
        flags |= O_CREAT | O_EXCL;
        break;
    case CREATE_ALWAYS:
        flags |= O_CREAT | O_TRUNC;
        break;
    case OPEN_EXISTING:
        break;
    case OPEN_ALWAYS:
        flags |= O_CREAT;
        break;
    case TRUNCATE_EXISTING:
        flags |= O_TRUNC;
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const int fd = SysOpenCloexec(lpFileName, flags, 0666);
    if (fd < 0) {
        SetLastError(errno == EEXIST ? ERROR_FILE_EXISTS : ErrorFromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    if (os::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        SysClose(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    try {
        HANDLE h = NewHandle(std::make_shared<CFile>(fd, (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0));
        if (!h)
            return INVALID_HANDLE_VALUE;  // the object closed fd
        SetLastError(ERROR_SUCCESS);
        return h;
    } catch (...) {
        SysClose(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
}

namespace {

// The first part of LockFileEx: TRUE or FALSE when it is decided at once,
// -1 when the request waits (on its helper).
int StartLock(HANDLE hFile, DWORD dwFlags, LPOVERLAPPED lpOverlapped, bool* pbOverlapped)
{
    CDeferTermination defer;
    std::shared_ptr<CFile> pFile = LookupHandleOf<CFile>(hFile, KIND::FILE);
    if (!pFile)
        return FALSE;
    if (!lpOverlapped) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *pbOverlapped = pFile->m_bOverlapped;
    const int op = (dwFlags & LOCKFILE_EXCLUSIVE_LOCK) ? LOCK_EX : LOCK_SH;
    std::shared_ptr<LOCKREQUEST> pRequest;
    try {
        pRequest = std::make_shared<LOCKREQUEST>();
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    pRequest->pOverlapped = lpOverlapped;
    pRequest->hEvent = lpOverlapped->hEvent;
    pRequest->fd = pFile->Reopen();
    if (pRequest->fd < 0) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    CLayerLock lock(pFile->m_mutex);
    // Requests of this OVERLAPPED that have ended are forgotten.
    std::vector<std::shared_ptr<LOCKREQUEST>>& requests = pFile->m_requests;
    for (size_t i = 0; i < requests.size();) {
        bool bEnded;
        {
            CLayerLock lockRequest(requests[i]->mutex);
            bEnded = requests[i]->state == LOCKREQUEST::CANCELLED && requests[i]->pOverlapped == lpOverlapped;
        }
        if (bEnded)
            requests.erase(requests.begin() + ptrdiff_t(i));
        else
            ++i;
    }
    try {
        requests.reserve(requests.size() + 1);
    } catch (...) {
        SysClose(pRequest->fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    if (Flock(pRequest->fd, op | LOCK_NB) == 0) {
        pRequest->state = LOCKREQUEST::GRANTED;
        requests.push_back(pRequest);
        if (pRequest->hEvent)
            SetEvent(pRequest->hEvent);
        return TRUE;
    }
    const int err = errno;
    if (err != EWOULDBLOCK || (dwFlags & LOCKFILE_FAIL_IMMEDIATELY)) {
        SysClose(pRequest->fd);
        SetLastError(err == EWOULDBLOCK ? ERROR_LOCK_VIOLATION : ErrorFromErrno(err));
        return FALSE;
    }
    if (pRequest->hEvent)
        ResetEvent(pRequest->hEvent);
    const int errThread = StartHelper(pRequest, op);
    if (errThread != 0) {
        SysClose(pRequest->fd);
        SetLastError(ErrorFromErrno(errThread));
        return FALSE;
    }
    requests.push_back(pRequest);
    return -1;
}

}  // namespace

BOOL WINAPI LockFileEx(HANDLE hFile, DWORD dwFlags, DWORD /*dwReserved*/,
                       DWORD /*nNumberOfBytesToLockLow*/, DWORD /*nNumberOfBytesToLockHigh*/,
                       LPOVERLAPPED lpOverlapped)
{
    bool bOverlapped = false;
    const int nStarted = StartLock(hFile, dwFlags, lpOverlapped, &bOverlapped);
    if (nStarted >= 0)
        return nStarted;
    if (bOverlapped) {
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    // A handle without FILE_FLAG_OVERLAPPED: this thread waits for the
    // helper, open to TerminateThread like any other wait.
    return GetOverlappedResult(hFile, lpOverlapped, nullptr, TRUE);
}

BOOL WINAPI UnlockFileEx(HANDLE hFile, DWORD /*dwReserved*/, DWORD /*nNumberOfBytesToUnlockLow*/,
                         DWORD /*nNumberOfBytesToUnlockHigh*/, LPOVERLAPPED /*lpOverlapped*/)
{
    CDeferTermination defer;
    std::shared_ptr<CFile> pFile = LookupHandleOf<CFile>(hFile, KIND::FILE);
    if (!pFile)
        return FALSE;
    CLayerLock lock(pFile->m_mutex);
    std::vector<std::shared_ptr<LOCKREQUEST>>& requests = pFile->m_requests;
    for (size_t i = 0; i < requests.size(); ++i) {
        bool bGranted;
        {
            CLayerLock lockRequest(requests[i]->mutex);
            bGranted = requests[i]->state == LOCKREQUEST::GRANTED;
            if (bGranted) {
                SysClose(requests[i]->fd);  // the lock goes with its description
                requests[i]->fd = -1;
                requests[i]->state = LOCKREQUEST::CANCELLED;
            }
        }
        if (bGranted) {
            requests.erase(requests.begin() + ptrdiff_t(i));
            return TRUE;
        }
    }
    SetLastError(ERROR_NOT_LOCKED);
    return FALSE;
}

BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped)
{
    CDeferTermination defer;
    std::shared_ptr<CFile> pFile = LookupHandleOf<CFile>(hFile, KIND::FILE);
    if (!pFile)
        return FALSE;
    bool bFound = false;
    CLayerLock lock(pFile->m_mutex);
    for (std::shared_ptr<LOCKREQUEST>& p : pFile->m_requests) {
        CLayerLock lockRequest(p->mutex);
        if (p->state == LOCKREQUEST::WAITING && (!lpOverlapped || p->pOverlapped == lpOverlapped)) {
            p->state = LOCKREQUEST::CANCELLED;  // the helper closes the description
            if (p->hEvent)
                SetEvent(p->hEvent);
            bFound = true;
        }
    }
    if (!bFound) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                LPDWORD lpNumberOfBytesTransferred, BOOL bWait)
{
    std::shared_ptr<LOCKREQUEST> pRequest;
    {
        CDeferTermination defer;
        std::shared_ptr<CFile> pFile = LookupHandleOf<CFile>(hFile, KIND::FILE);
        if (!pFile)
            return FALSE;
        CLayerLock lock(pFile->m_mutex);
        for (std::shared_ptr<LOCKREQUEST>& p : pFile->m_requests)
            if (p->pOverlapped == lpOverlapped)
                pRequest = p;  // the latest of this OVERLAPPED
        if (!pRequest) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
    }
    if (lpNumberOfBytesTransferred)
        *lpNumberOfBytesTransferred = 0;
    for (;;) {
        {
            CDeferTermination defer;
            CLayerLock lock(pRequest->mutex);
            if (pRequest->state == LOCKREQUEST::GRANTED)
                return TRUE;
            if (pRequest->state == LOCKREQUEST::CANCELLED) {
                SetLastError(ERROR_OPERATION_ABORTED);
                return FALSE;
            }
        }
        if (!bWait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        Sleep(1);
    }
}
