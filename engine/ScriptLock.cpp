// The lock that serialises compiles of one script: a file lock of the
// platform, waited for through an overlapped request so that the wait is
// bounded and still ends the moment the holder lets go.
#include "ScriptLock.h"

CScriptLock::CScriptLock() : m_hFile(INVALID_HANDLE_VALUE), m_dwError(ERROR_SUCCESS) {}

CScriptLock::~CScriptLock()
{
    Release();
}

CScriptLock::RESULT CScriptLock::Acquire(const char* pszPath, DWORD dwTimeout)
{
    Release();
    m_dwError = ERROR_SUCCESS;
    const DWORD dwShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const DWORD dwFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED;
    m_hFile = CreateFileA(pszPath, GENERIC_READ | GENERIC_WRITE, dwShare, NULL, OPEN_ALWAYS, dwFlags, NULL);
    if (m_hFile == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        m_hFile = CreateFileA(pszPath, GENERIC_READ, dwShare, NULL, OPEN_EXISTING, dwFlags, NULL);
    if (m_hFile == INVALID_HANDLE_VALUE) {
        m_dwError = GetLastError();
        return NO_LOCK;
    }
    OVERLAPPED ov;
    ZeroMemory(&ov, sizeof ov);
    ov.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (ov.hEvent == NULL) {
        m_dwError = GetLastError();
        Release();
        return NO_LOCK;
    }
    RESULT result = LOCKED;
    if (!LockFileEx(m_hFile, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &ov)) {
        m_dwError = GetLastError();
        result = NO_LOCK;
        if (GetLastError() == ERROR_IO_PENDING) {
            DWORD dwTransferred = 0;
            if (WaitForSingleObject(ov.hEvent, dwTimeout) != WAIT_OBJECT_0)
                CancelIoEx(m_hFile, &ov);
            // Granted just before the cancel, the lock is held all the same.
            result = GetOverlappedResult(m_hFile, &ov, &dwTransferred, TRUE) ? LOCKED : TIMED_OUT;
        }
    }
    CloseHandle(ov.hEvent);
    if (result != LOCKED)
        Release();
    return result;
}

// Closing the handle gives the lock back.
void CScriptLock::Release()
{
    if (m_hFile != INVALID_HANDLE_VALUE) {
        CloseHandle(m_hFile);
        m_hFile = INVALID_HANDLE_VALUE;
    }
}
