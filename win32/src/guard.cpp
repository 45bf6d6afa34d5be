// The catch-all guard: C++ exceptions end a guarded call through catch (...),
// processor faults through signal handlers that jump back to the innermost
// guard of the thread that faulted.
//
// Faults are synchronous, so the handler runs on the faulting thread and its
// thread-local guard chain tells whether that thread is guarded. A thread
// without a guard, or any fault once the chain is empty, goes on to whatever
// handled the signal before the layer (a sanitizer's report, or the default
// action that ends the process).
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>

#include <sys/mman.h>
#include <unistd.h>

#include "guard.h"
#include "lock.h"
#include "windows.h"

namespace {

const int g_aFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// What each fault signal did before the layer took it over.
struct sigaction g_aPrevious[NSIG];

struct GuardFrame
{
    sigjmp_buf jb;
    GuardFrame* pPrev;
    volatile sig_atomic_t nSignal;
};

// The innermost active guard of this thread.
thread_local GuardFrame* t_pTop = nullptr;

// A stack of its own for the handler, so that a thread that overflowed its
// stack can still reach its guard. A thread that already has one (a
// sanitizer sets up its own) keeps it.
class AltStack
{
public:
    void Ensure()
    {
        if (m_pBase != nullptr)
            return;
        stack_t cur;
        if (sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE))
            return;
        const size_t cb = 64 * 1024;
        void* p = mmap(nullptr, cb, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return;
        stack_t ss = {};
        ss.ss_sp = p;
        ss.ss_size = cb;
        if (sigaltstack(&ss, nullptr) != 0) {
            munmap(p, cb);
            return;
        }
        m_pBase = p;
        m_cb = cb;
    }

    ~AltStack()
    {
        if (m_pBase == nullptr)
            return;
        stack_t cur;
        if (sigaltstack(nullptr, &cur) == 0 && cur.ss_sp == m_pBase) {
            stack_t off = {};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
        }
        munmap(m_pBase, m_cb);
    }

private:
    void* m_pBase = nullptr;
    size_t m_cb = 0;
};

thread_local AltStack t_altStack;

// Hands a fault that no guard takes to the handler that was there before,
// or lets it have its default effect.
void PassOn(int sig, siginfo_t* psi, void* puc)
{
    const struct sigaction& prev = g_aPrevious[sig];
    if (prev.sa_flags & SA_SIGINFO) {
        if (prev.sa_sigaction != nullptr) {
            prev.sa_sigaction(sig, psi, puc);
            return;
        }
    } else if (prev.sa_handler == SIG_IGN && psi->si_code <= 0) {
        return;  // sent, not a fault: ignoring it is what was asked for
    } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
        prev.sa_handler(sig);
        return;
    }
    // Default action: a fault repeats when the handler returns, a sent
    // signal is sent again; either way the process ends as it would have.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
}

void OnFault(int sig, siginfo_t* psi, void* puc)
{
    int nErrno = errno;
    GuardFrame* pTop = t_pTop;
    if (pTop != nullptr) {
        t_pTop = pTop->pPrev;
        pTop->nSignal = sig;
        siglongjmp(pTop->jb, 1);
    }
    PassOn(sig, psi, puc);
    errno = nErrno;
}

void InstallHandlers()
{
    static std::atomic<bool> bInstalled{false};
    if (bInstalled.load(std::memory_order_acquire))
        return;
    static nimbo::CLayerMutex mutex;
    nimbo::CLayerLock lock(mutex);
    if (bInstalled.load(std::memory_order_relaxed))
        return;
    for (int sig : g_aFaultSignals) {
        struct sigaction sa = {};
        sa.sa_sigaction = OnFault;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, &g_aPrevious[sig]);
    }
    bInstalled.store(true, std::memory_order_release);
}

}  // namespace

int GuardFaults(GUARDEDPROC pfn, void* pv)
{
    InstallHandlers();
    t_altStack.Ensure();

    GuardFrame frame;
    frame.pPrev = t_pTop;
    frame.nSignal = 0;
    if (sigsetjmp(frame.jb, 1) != 0) {
        t_pTop = frame.pPrev;
        return frame.nSignal;
    }
    t_pTop = &frame;
    try {
        pfn(pv);
    } catch (...) {
        t_pTop = frame.pPrev;
        throw;
    }
    t_pTop = frame.pPrev;
    return 0;
}

void RaiseFaultAgain(int sig)
{
    GuardFrame* pTop = t_pTop;
    if (pTop != nullptr) {
        t_pTop = pTop->pPrev;
        pTop->nSignal = sig;
        siglongjmp(pTop->jb, 1);
    }
    // No guard: the handler passes the signal on to what was there before.
    raise(sig);
    signal(sig, SIG_DFL);
    raise(sig);
    _exit(128 + sig);
}

int GuardedCall(GUARDEDPROC pfn, void* pv)
{
    try {
        return GuardFaults(pfn, pv) == 0 ? TRUE : FALSE;
    } catch (...) {
        return FALSE;
    }
}
