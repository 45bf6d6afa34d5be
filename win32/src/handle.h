// handle.h: the layer's kernel objects and the handle table (internal).
//
// A HANDLE is a table slot and a generation, never a pointer: a handle that
// was closed, or never opened, is refused with ERROR_INVALID_HANDLE instead of
// touching freed memory. The table holds a shared reference to each object, so
// a call in progress on one thread (a blocked ReadFile, a wait) keeps its
// object alive while another thread closes the handle, as on Windows, where
// the object goes when its last handle and its last operation are done.
//
// Waitable objects (events, threads, processes, change notifications) each
// own one descriptor that poll() reports readable while the object is
// signalled, so a wait on several kinds at once is one poll() with the
// caller's time-out.
#ifndef NIMBO_WIN32_HANDLE_H
#define NIMBO_WIN32_HANDLE_H

#include "windows.h"

#include <atomic>
#include <memory>

#include "lock.h"

namespace nimbo {

enum class KIND { PIPE, FILE, FIND, EVENT, THREAD, PROCESS, PRIMARYTHREAD, CHANGE };

class CKernelObject
{
public:
    explicit CKernelObject(KIND kind) : m_kind(kind) {}
    virtual ~CKernelObject() = default;
    CKernelObject(const CKernelObject&) = delete;
    CKernelObject& operator=(const CKernelObject&) = delete;

    KIND Kind() const { return m_kind; }
    // The descriptor that poll() finds readable while the object is
    // signalled; -1 for objects that cannot be waited on.
    virtual int WaitFd() const { return -1; }
    // Called once poll() found WaitFd readable: true when the wait may end
    // on this object (an auto-reset event consumes its signal here; false
    // when another waiter took it first).
    virtual bool Acquire() { return true; }

private:
    const KIND m_kind;
};

typedef std::shared_ptr<CKernelObject> KOBJECT;

// A new handle to the object; null (with ERROR_NOT_ENOUGH_MEMORY) when the
// table is full.
HANDLE NewHandle(KOBJECT pObject);
// The object behind a handle, or null with ERROR_INVALID_HANDLE.
KOBJECT LookupHandle(HANDLE h);
// Removes the handle from the table; its object goes with its last reference.
KOBJECT RemoveHandle(HANDLE h);
// How many handles the table holds (for the tests: nothing leaked).
size_t OpenHandleCount();

template <class T>
std::shared_ptr<T> LookupHandleOf(HANDLE h, KIND kind)
{
    KOBJECT p = LookupHandle(h);
    if (!p)
        return nullptr;
    if (p->Kind() != kind) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return std::static_pointer_cast<T>(p);
}

// The pseudo handle of the calling process (GetCurrentProcess()).
inline HANDLE CurrentProcessPseudoHandle()
{
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
}

// The signal that TerminateThread sends to the thread it ends.
int TerminateSignal();
// The layer's SIGTRAP handler: the end's steps, and breakpoints for the
// guards (FaultToGuard). Installed once; set again by ReassertTrapHandler
// (see ReassertSignals).
void InstallTrapHandler();
void ReassertTrapHandler();

// A call of the layer that does not block holds termination back for its
// whole length (CDeferTermination, or the CLayerLock of every lock it takes;
// lock.h). A call that blocks (a read, a wait, a sleep) stays open to
// termination and keeps its references in the held list (CHeld below).

// References held across a call that may block (a read, a wait). They live
// in a list of the thread rather than in the call's frame: when
// TerminateThread ends the thread inside the call, the frame is abandoned and
// the layer's thread start lets go of what the list still holds, so the
// object (and a pipe end's descriptor) does not outlive its last handle.
// Scopes nest in stack order; each one gives back what it added.
class CHeld
{
public:
    CHeld();
    explicit CHeld(KOBJECT pObject) : CHeld() { m_pFirst = Add(std::move(pObject)); }
    ~CHeld();
    CHeld(const CHeld&) = delete;
    CHeld& operator=(const CHeld&) = delete;

    // Holds one more object; returns it (null for null).
    CKernelObject* Add(KOBJECT pObject);
    template <class T>
    T* Get() const
    {
        return static_cast<T*>(m_pFirst);
    }

private:
    size_t m_nMark;
    CKernelObject* m_pFirst = nullptr;
};
// Lets go of everything the calling thread still holds (after a jump out).
void ReleaseHeldObjects();

// Errors of POSIX calls in Windows terms.
DWORD ErrorFromErrno(int err);

// Seconds and nanoseconds since 1970 as 100-ns steps since 1601.
FILETIME ToFileTime(const struct timespec& ts);

}  // namespace nimbo

#endif
