// ScriptLock.h: the turns that compiles of one script take, across the
// engine objects of a process and across processes.
#ifndef NIMBO_SCRIPTLOCK_H
#define NIMBO_SCRIPTLOCK_H

#include <windows.h>

// An exclusive, advisory lock on a lock file beside the script, held from
// Acquire until Release or the object's end. The system gives it back when
// the process ends, however it ends, so a compile that was killed never
// blocks the next one.
class CScriptLock
{
public:
    CScriptLock();
    ~CScriptLock();
    CScriptLock(const CScriptLock&) = delete;
    CScriptLock& operator=(const CScriptLock&) = delete;

    enum RESULT { LOCKED, NO_LOCK, TIMED_OUT };
    // Opens (creating it when missing, 0666 less the umask) the lock file at
    // pszPath and waits up to dwTimeout ms for its lock. A lock file that
    // this user may read but not write (another user's) is locked through a
    // read-only handle: the lock is the file's, whoever may write it.
    // Waiting compiles get the lock in turn as its holders let go. NO_LOCK
    // when the file cannot be opened or locked at all (a directory in its
    // place or one that cannot be written, a file system without locks),
    // with the system's error in Error(); TIMED_OUT when others held it all
    // the time.
    RESULT Acquire(const char* pszPath, DWORD dwTimeout);
    void Release();
    DWORD Error() const { return m_dwError; }

private:
    HANDLE m_hFile;
    DWORD m_dwError;
};

#endif
