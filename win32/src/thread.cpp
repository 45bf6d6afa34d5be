// Threads on pthreads, with TerminateThread.
//
// Every thread of the layer starts in ThreadStart, which keeps a jump buffer.
// TerminateThread sends the thread a real-time signal; the handler jumps back
// to ThreadStart, which ends the thread with the requested exit code. The
// frames in between (a script module's code) are abandoned as they stand: no
// destructor runs and nothing unwinds, as on Windows. (pthread_cancel would
// unwind through the module's frames, and g++ code with a local that has a
// destructor then calls std::terminate, which ends the whole host.)
//
// Unlike Windows, the end never leaves a lock taken. A thread inside a lock
// of the layer (lock.h) ends itself as it lets go of it. A thread inside
// the code of a library (the C or C++ library, the loader, any shared
// object but a script module) may hold that library's lock: the handler
// sets the processor's trap flag, the thread goes on one instruction at a
// time, and the first instruction that it runs in a script module's code or
// the program's own (outside a lock of the layer) is where it ends. A
// thread that does not get there within HOLD_BACK_MS (it blocks inside the
// library) is ended where it is.
//
// Under ThreadSanitizer a signal reaches a thread only when the thread runs
// instrumented code, calls an intercepted function or blocks in one, and
// its handler sees a copy of the thread's state: the trap flag cannot be set
// there, and the thread ends where the signal reaches it, which is outside
// the intercepted library calls. A thread that spins in code that was not
// instrumented (a script module that calls nothing) cannot be reached then,
// and TerminateThread fails after its wait.
#include "bound.h"
#include "edge.h"
#include "guard.h"
#include "handle.h"
#include "modthread.h"

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <climits>
#include <ucontext.h>

namespace nimbo {

thread_local int t_nLayerLocks = 0;
thread_local volatile int t_bTerminatePending = 0;

namespace {

// How long TerminateThread waits for its target to reach the jump. A thread
// that does not get there in time (it blocks the signal) is left running and
// TerminateThread fails, so that its caller never frees code that the
// thread still runs.
constexpr DWORD TERMINATE_WAIT_MS = 5000;
// How long the end waits for a thread to leave the library it is in.
constexpr DWORD HOLD_BACK_MS = 4000;

// The thread's way to its end: RUNNING -> RETURNED when the procedure
// returns; RUNNING -> REQUESTED by TerminateThread, then -> JUMPING by the
// signal handler, or -> RETURNED when the procedure returned first, or back
// to RUNNING when TerminateThread gives up.
enum { RUNNING, REQUESTED, JUMPING, RETURNED };

class CThread : public CKernelObject
{
public:
    CThread(int fdEnded, LPTHREAD_START_ROUTINE pfn, LPVOID pv)
        : CKernelObject(KIND::THREAD), m_fdEnded(fdEnded), m_pfnStart(pfn), m_pvParameter(pv)
    {
    }
    ~CThread() override { SysClose(m_fdEnded); }

    int WaitFd() const override { return m_fdEnded; }
    // A wait that saw the thread's end.
    bool Acquire() override
    {
        AfterEnd();
        return true;
    }

    // For a caller that found the descriptor readable: the descriptor
    // orders nothing for the memory model (nor for ThreadSanitizer), so the
    // caller takes the lock that Finish recorded the end under once, and
    // all that the thread did comes before the caller's next step, as after
    // a wait on a thread on Windows.
    void AfterEnd() { CLayerLock lock(m_mutex); }

    void Finish(DWORD dwExitCode)
    {
        {
            CLayerLock lock(m_mutex);
            m_dwExitCode.store(dwExitCode);
            m_bFinished = true;
        }
        uint64_t one = 1;
        SysWrite(m_fdEnded, &one, sizeof one);
    }

    const int m_fdEnded;  // readable once the thread has ended
    const LPTHREAD_START_ROUTINE m_pfnStart;
    const LPVOID m_pvParameter;
    pthread_t m_thread{};  // set by the creator before the handle is out

    std::atomic<int> m_nState{RUNNING};
    std::atomic<bool> m_bForce{false};  // the hold-back is over: end it where it is
    std::atomic<bool> m_bEndedInside{false};  // ... and it was inside a library then
    std::atomic<DWORD> m_dwExitCode{STILL_ACTIVE};
    std::atomic<DWORD> m_dwTerminateCode{0};
    sigjmp_buf m_jump;

    // Guarded by m_mutex: the kernel's thread id once the thread runs, the
    // priority asked for, whether the thread has ended.
    CLayerMutex m_mutex;
    CLayerCondition m_tidKnown;
    pid_t m_tid = 0;
    int m_nBaseNice = 0;
    bool m_bHavePriority = false;
    int m_nPriority = THREAD_PRIORITY_NORMAL;
    bool m_bFinished = false;
};

thread_local CThread* t_pSelf = nullptr;
// The thread goes one instruction at a time towards its end.
thread_local volatile sig_atomic_t t_bStepping = 0;

// What SIGTRAP did before the layer took it over, for a trap that is not
// the layer's.
struct sigaction g_previousTrap;

// The program's own link map: code there is the host's, the engine's or
// the layer's, where the end may come (the layer's locks hold it back).
const void* g_pProgramMap = nullptr;

// True where the thread may end: a script module's code, the program's own,
// or code of no object at all; not a shared library's, which may hold its
// lock. Safe in a signal handler.
bool MayEndAt(const void* pc)
{
    struct dl_find_object found;
    if (os::_dl_find_object(const_cast<void*>(pc), &found) != 0)
        return true;
    return found.dlfo_link_map == g_pProgramMap || IsScriptCode(pc);
}

// Windows levels are relative to the process's class, as nice values are
// relative here to the nice value that the thread started with: idle 19,
// lowest +10, below normal +5, normal +0, above normal -5, highest -10,
// time-critical -20.
int NiceOfPriority(int nBaseNice, int nPriority)
{
    int nNice;
    if (nPriority <= THREAD_PRIORITY_IDLE)
        nNice = 19;
    else if (nPriority >= THREAD_PRIORITY_TIME_CRITICAL)
        nNice = -20;
    else
        nNice = nBaseNice - 5 * nPriority;
    return nNice < -20 ? -20 : nNice > 19 ? 19 : nNice;
}

// Called with m_mutex held. Raising a priority needs privileges that a host
// seldom has; a refusal is ignored, as the interface promises.
void ApplyPriority(CThread* p)
{
    if (p->m_tid != 0 && p->m_bHavePriority && !p->m_bFinished)
        os::setpriority(PRIO_PROCESS, id_t(p->m_tid), NiceOfPriority(p->m_nBaseNice, p->m_nPriority));
}

void JumpIfRequested(CThread* p)
{
    int nExpected = REQUESTED;
    if (p->m_nState.compare_exchange_strong(nExpected, JUMPING))
        siglongjmp(p->m_jump, 1);
}

// The end has come where it is, the hold-back over: inside a library, or
// under one that a script's callback was to return into first, it may leave
// that library locked or half changed (ThreadEndedInLibrary).
void NoteForcedEnd(CThread* p, const void* pc)
{
    if (g_bCanStep && p->m_bForce.load() && (!MayEndAt(pc) || LibraryReturnPending()))
        p->m_bEndedInside.store(true);
}

// A thread's end that had to wait until a library returned to the script's
// own code (LeaveLibraryFrames): there, unless TerminateThread gave up.
void EndAfterLibrary()
{
    if (CThread* p = t_pSelf)
        JumpIfRequested(p);
}

void OnTerminateSignal(int, siginfo_t*, void* puc)
{
    int nSavedErrno = errno;
    CThread* p = t_pSelf;
    if (p) {
        greg_t& flags = static_cast<ucontext_t*>(puc)->uc_mcontext.gregs[REG_EFL];
        const void* pc = reinterpret_cast<const void*>(static_cast<ucontext_t*>(puc)->uc_mcontext.gregs[REG_RIP]);
        if (t_nLayerLocks > 0) {
            t_bTerminatePending = 1;  // the thread ends when it lets go
        } else if (!g_bCanStep || p->m_bForce.load() || MayEndAt(pc)) {
            t_bStepping = 0;
            if (g_bCanStep && !p->m_bForce.load() && p->m_nState.load() == REQUESTED && IsScriptCode(pc) &&
                LeaveLibraryFrames(puc, nullptr, EndAfterLibrary)) {
                errno = nSavedErrno;
                return;  // out of the library first, then the end
            }
            NoteForcedEnd(p, pc);
            JumpIfRequested(p);
        } else if (p->m_nState.load() == REQUESTED) {
            t_bStepping = 1;  // out of the library first
            flags |= TRAP_FLAG;
        }
    }
    errno = nSavedErrno;
}

// One instruction of a thread on its way to its end; any other trap (a
// breakpoint) is a fault for the thread's guards, and goes where it went
// before the layer when none takes it.
void OnTrap(int sig, siginfo_t* psi, void* puc)
{
    int nSavedErrno = errno;
    if (BoundStep(puc)) {
        errno = nSavedErrno;
        return;
    }
    CThread* p = t_pSelf;
    if (p == nullptr || !t_bStepping) {
        if (FaultToGuard(sig, psi, puc)) {
            errno = nSavedErrno;
            return;
        }
        const struct sigaction& prev = g_previousTrap;
        if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction != nullptr) {
            prev.sa_sigaction(sig, psi, puc);
        } else if (!(prev.sa_flags & SA_SIGINFO) && prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
            prev.sa_handler(sig);
        } else if (prev.sa_handler != SIG_IGN) {
            struct sigaction dfl = {};
            dfl.sa_handler = SIG_DFL;
            sigemptyset(&dfl.sa_mask);
            os::sigaction(sig, &dfl, nullptr);
            os::raise(sig);
        }
        errno = nSavedErrno;
        return;
    }
    greg_t& flags = static_cast<ucontext_t*>(puc)->uc_mcontext.gregs[REG_EFL];
    const void* pc = reinterpret_cast<const void*>(static_cast<ucontext_t*>(puc)->uc_mcontext.gregs[REG_RIP]);
    if (p->m_nState.load() != REQUESTED) {
        t_bStepping = 0;  // TerminateThread gave up
        flags &= ~TRAP_FLAG;
    } else if (t_nLayerLocks > 0) {
        t_bStepping = 0;  // into a lock of the layer: it ends as it lets go
        flags &= ~TRAP_FLAG;
        t_bTerminatePending = 1;
    } else if (p->m_bForce.load() || MayEndAt(pc)) {
        t_bStepping = 0;
        flags &= ~TRAP_FLAG;
        if (!p->m_bForce.load() && IsScriptCode(pc) && LeaveLibraryFrames(puc, nullptr, EndAfterLibrary)) {
            errno = nSavedErrno;
            return;  // out of the library first, then the end
        }
        NoteForcedEnd(p, pc);
        JumpIfRequested(p);
    }
    errno = nSavedErrno;
}

void SetTrapHandler(struct sigaction* pPrevious)
{
    struct sigaction trap = {};
    trap.sa_sigaction = OnTrap;
    trap.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&trap.sa_mask);
    sigaddset(&trap.sa_mask, TerminateSignal());
    os::sigaction(SIGTRAP, &trap, pPrevious);
}

void InstallTerminateHandler()
{
    static CLayerMutex mutex;
    static bool bInstalled = false;
    CLayerLock lock(mutex);
    if (bInstalled)
        return;
    struct dl_find_object found;
    if (os::_dl_find_object(reinterpret_cast<void*>(&InstallTerminateHandler), &found) == 0)
        g_pProgramMap = found.dlfo_link_map;
    // Not restarted: a call that blocks inside a library comes back (with
    // EINTR) to its caller's code, where the thread may end.
    struct sigaction sa = {};
    sa.sa_sigaction = OnTerminateSignal;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGTRAP);
    os::sigaction(TerminateSignal(), &sa, nullptr);
    InstallTrapHandler();
    bInstalled = true;
}

void* ThreadStart(void* pv)
{
    std::shared_ptr<CThread> pSelf;
    {
        std::unique_ptr<std::shared_ptr<CThread>> pStart(static_cast<std::shared_ptr<CThread>*>(pv));
        pSelf = std::move(*pStart);
    }
    CThread* const p = pSelf.get();
    {
        CLayerLock lock(p->m_mutex);
        p->m_tid = os::gettid();
        errno = 0;
        int nNice = os::getpriority(PRIO_PROCESS, id_t(p->m_tid));
        p->m_nBaseNice = errno == 0 ? nNice : 0;
        ApplyPriority(p);
        p->m_tidKnown.NotifyAll();
    }

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, TerminateSignal());
    os::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);

    DWORD dwExitCode;
    if (sigsetjmp(p->m_jump, 1) == 0) {
        // The handler may jump from here on. A TerminateThread that came
        // before (its signal found no jump buffer yet) ends the thread
        // before the procedure runs.
        t_pSelf = p;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        JumpIfRequested(p);
        dwExitCode = p->m_pfnStart(p->m_pvParameter);
        if (p->m_nState.exchange(RETURNED) == REQUESTED) {
            // TerminateThread came first; it holds the lock until the code
            // is stored.
            CLayerLock lock(p->m_mutex);
            dwExitCode = p->m_dwTerminateCode.load();
        }
    } else {
        // Jumped here from the abandoned frames of the thread: its guarded
        // calls count as left, nothing of them runs.
        t_nLayerLocks = 0;
        t_bTerminatePending = 0;
        t_bStepping = 0;
        t_pSelf = nullptr;
        AbandonGuards();
        DropThreadEnd();
        ReleaseHeldObjects();
        // The requester stores the code under the lock after claiming the
        // thread; the jump may come before that store.
        CLayerLock lock(p->m_mutex);
        dwExitCode = p->m_dwTerminateCode.load();
    }
    t_pSelf = nullptr;
    p->Finish(dwExitCode);
    return nullptr;
}

}  // namespace

int TerminateSignal()
{
    return SIGRTMIN + 2;
}

// Also the guards' (a breakpoint is a fault), under ThreadSanitizer too,
// where the end never steps.
void InstallTrapHandler()
{
    static CLayerMutex mutex;
    static bool bInstalled = false;
    CLayerLock lock(mutex);
    if (bInstalled)
        return;
    SetTrapHandler(&g_previousTrap);
    bInstalled = true;
}

void ReassertTrapHandler()
{
    SetTrapHandler(nullptr);
}

void EndPendingTermination()
{
    t_bTerminatePending = 0;
    if (t_pSelf)
        JumpIfRequested(t_pSelf);
    EndPendingBound();
}

}  // namespace nimbo

using namespace nimbo;

// Starts at once (CREATE_SUSPENDED is refused: there is no ResumeThread).
// The thread runs detached from the handle: closing the handle does not stop
// it, and its end signals every handle that is still open.
HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES /*lpThreadAttributes*/, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                           DWORD dwCreationFlags, LPDWORD lpThreadId)
{
    CDeferTermination defer;
    if (!lpStartAddress || (dwCreationFlags & CREATE_SUSPENDED)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    InstallTerminateHandler();
    int fd = os::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        SetLastError(ErrorFromErrno(errno));
        return nullptr;
    }
    std::shared_ptr<CThread> pThread;
    std::unique_ptr<std::shared_ptr<CThread>> pStart;
    try {
        pThread = std::make_shared<CThread>(fd, lpStartAddress, lpParameter);
        pStart = std::make_unique<std::shared_ptr<CThread>>(pThread);
    } catch (...) {
        if (!pThread)
            SysClose(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    HANDLE hThread = NewHandle(pThread);
    if (!hThread)
        return nullptr;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (dwStackSize > 0) {
        const long nMin = os::sysconf(_SC_THREAD_STACK_MIN);
        const size_t cbMin = nMin > 0 ? size_t(nMin) : size_t(16384);
        size_t cb = dwStackSize < cbMin ? cbMin : dwStackSize;
        size_t page = size_t(os::sysconf(_SC_PAGESIZE));
        pthread_attr_setstacksize(&attr, (cb + page - 1) / page * page);
    }
    // The creator's lock and the new thread's first lock order the store of
    // m_thread before any use of it through the handle.
    int err;
    {
        CLayerLock lock(pThread->m_mutex);
        err = os::pthread_create(&pThread->m_thread, &attr, ThreadStart, pStart.get());
    }
    pthread_attr_destroy(&attr);
    if (err != 0) {
        RemoveHandle(hThread);
        SetLastError(ErrorFromErrno(err));
        return nullptr;
    }
    pStart.release();  // the thread owns it now

    if (lpThreadId) {
        CLayerLock lock(pThread->m_mutex);
        pThread->m_tidKnown.Wait(lock, [&] { return pThread->m_tid != 0; });
        *lpThreadId = DWORD(pThread->m_tid);
    }
    return hThread;
}

// Maps the Windows levels onto the thread's nice value (see NiceOfPriority).
// The system may refuse a raise; the call succeeds all the same.
BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority)
{
    CDeferTermination defer;
    std::shared_ptr<CThread> p = LookupHandleOf<CThread>(hThread, KIND::THREAD);
    if (!p)
        return FALSE;
    CLayerLock lock(p->m_mutex);
    p->m_bHavePriority = true;
    p->m_nPriority = nPriority;
    ApplyPriority(p.get());
    return TRUE;
}

// Returns once the thread has ended (its handle is signalled and the exit
// code recorded), so that the caller may free what the thread was running.
// FALSE with ERROR_INVALID_HANDLE when the thread has already ended, and
// FALSE with ERROR_TIMEOUT when the thread did not take the signal within
// TERMINATE_WAIT_MS (it blocks the signal; it then keeps running). A thread
// of the layer may end itself this way.
BOOL WINAPI TerminateThread(HANDLE hThread, DWORD dwExitCode)
{
    CHeld held(LookupHandleOf<CThread>(hThread, KIND::THREAD));
    CThread* p = held.Get<CThread>();
    if (!p)
        return FALSE;
    if (p == t_pSelf) {
        int nExpected = RUNNING;
        if (!p->m_nState.compare_exchange_strong(nExpected, JUMPING)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        p->m_dwTerminateCode.store(dwExitCode);
        siglongjmp(p->m_jump, 1);
    }
    {
        CLayerLock lock(p->m_mutex);
        int nExpected = RUNNING;
        if (!p->m_nState.compare_exchange_strong(nExpected, REQUESTED)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        p->m_dwTerminateCode.store(dwExitCode);
        // The thread cannot be gone: it takes this lock before it ends.
        os::pthread_kill(p->m_thread, TerminateSignal());
    }
    CDeadline deadline(TERMINATE_WAIT_MS);
    CDeadline holdBack(HOLD_BACK_MS);
    for (;;) {
        pollfd pfd{p->WaitFd(), POLLIN, 0};
        const bool bHoldingBack = !p->m_bForce.load();
        int n = bHoldingBack ? holdBack.Poll(&pfd, 1) : deadline.Poll(&pfd, 1);
        if (n > 0) {
            p->AfterEnd();
            return TRUE;
        }
        if (n == 0 && bHoldingBack) {
            // Still inside a library: it ends where it is.
            CLayerLock lock(p->m_mutex);
            p->m_bForce.store(true);
            if (p->m_nState.load() == REQUESTED)
                os::pthread_kill(p->m_thread, TerminateSignal());
            continue;
        }
        if (n == 0) {
            int nExpected = REQUESTED;
            if (p->m_nState.compare_exchange_strong(nExpected, RUNNING)) {
                SetLastError(ERROR_TIMEOUT);
                return FALSE;
            }
            // Too late to give up: the thread is on its way out.
            pfd.revents = 0;
            RetryOnSignal([&] { return os::poll(&pfd, 1, -1); });
            p->AfterEnd();
            return TRUE;
        }
    }
}

BOOL ThreadEndedInLibrary(HANDLE hThread)
{
    CDeferTermination defer;
    std::shared_ptr<CThread> p = LookupHandleOf<CThread>(hThread, KIND::THREAD);
    return p && p->m_bEndedInside.load() ? TRUE : FALSE;
}

BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode)
{
    CDeferTermination defer;
    if (!lpExitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::shared_ptr<CThread> p = LookupHandleOf<CThread>(hThread, KIND::THREAD);
    if (!p)
        return FALSE;
    *lpExitCode = p->m_dwExitCode.load();
    return TRUE;
}

DWORD WINAPI GetCurrentThreadId()
{
    return DWORD(os::gettid());
}
