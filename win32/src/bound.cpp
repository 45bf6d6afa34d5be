// The time limit of a call into a script: a watchdog ends a guarded call
// that has outlasted its thread's bounded scope.
//
// The scope costs the call a few plain stores to a slot of its thread's
// own: an odd sequence number while armed. The watchdog, a thread of the
// system's, looks at the slots every WATCH_PERIOD_MS while any thread has
// armed one lately, and every IDLE_PERIOD_MS once none has for
// IDLE_AFTER_MS. It measures a scope from when it first saw its sequence
// number, so a bound is kept to within IDLE_PERIOD_MS.
//
// Once a scope has lasted its bound the watchdog sends the thread the
// bound's signal. The handler ends the call at once when the thread runs a
// script's code or the program's own (a script's callback under a library
// first returns into the library, which ends the call where it returns:
// libframes.cpp); inside a lock of the layer it ends it as the thread lets
// go; inside a library it sets the trap flag and ends it at the first
// instruction outside the library (BoundStep), as TerminateThread does. A
// thread still inside after BOUND_HOLD_BACK_MS more is sent the signal
// again and ended where it is: NIMBO_STATUS_NOT_CONTAINED tells the host.
//
// The sequence number the watchdog ended is kept beside the slot's own, so
// that a signal that arrives after the scope has ended, or after another
// has begun, does nothing.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <new>

#include <ucontext.h>

#include "bound.h"
#include "edge.h"
#include "guard.h"
#include "lock.h"
#include "windows.h"

namespace nimbo {

namespace {

constexpr long long WATCH_PERIOD_MS = 20;
constexpr long long IDLE_PERIOD_MS = 250;
constexpr long long IDLE_AFTER_MS = 1000;

enum { NONE, ASKED, FORCED };

struct BoundSlot
{
    std::atomic<unsigned> nSeq{0};      // odd while a scope is armed
    std::atomic<unsigned> nBoundMs{0};  // its bound, stored before it is armed
    std::atomic<unsigned> nEndSeq{0};   // the scope that the watchdog ends
    std::atomic<int> nStage{NONE};      // ... and how far
    pthread_t thread{};
    BoundSlot* pNext = nullptr;
    // The watchdog's own.
    unsigned nSeenSeq = 0;
    long long llSeenNs = 0;
    long long llAskedNs = 0;
    int nDone = NONE;
};

CLayerMutex g_mutex;  // the slots' list
BoundSlot* g_pSlots = nullptr;
bool g_bWatching = false;             // the watchdog has been started
std::atomic<bool> g_bHandled{false};  // the bound's handler is set

thread_local BoundSlot* t_pSlot = nullptr;
thread_local volatile sig_atomic_t t_bStepping = 0;
thread_local volatile sig_atomic_t t_bPending = 0;

// A thread's slot leaves the list when the thread ends. (t_pSlot is the
// signal handler's way to it: a plain pointer needs no initialisation.)
struct SlotOwner
{
    BoundSlot* pSlot = nullptr;
    ~SlotOwner()
    {
        BoundSlot* p = pSlot;
        if (p == nullptr)
            return;
        {
            CLayerLock lock(g_mutex);
            for (BoundSlot** pp = &g_pSlots; *pp != nullptr; pp = &(*pp)->pNext) {
                if (*pp == p) {
                    *pp = p->pNext;
                    break;
                }
            }
        }
        t_pSlot = nullptr;
        delete p;
    }
};
thread_local SlotOwner t_owner;

// The one scope of the slot that the watchdog ends, if any (ASKED or
// FORCED), else NONE.
int EndingStage(const BoundSlot* p)
{
    const unsigned nSeq = p->nSeq.load(std::memory_order_acquire);
    if (!(nSeq & 1) || p->nEndSeq.load(std::memory_order_acquire) != nSeq)
        return NONE;
    return p->nStage.load(std::memory_order_acquire);
}

void OnBoundSignal(int, siginfo_t*, void* puc)
{
    const int nSavedErrno = errno;
    BoundSlot* p = t_pSlot;
    const int nStage = p != nullptr ? EndingStage(p) : NONE;
    if (nStage != NONE) {
        ucontext_t* pContext = static_cast<ucontext_t*>(puc);
        greg_t& flags = pContext->uc_mcontext.gregs[REG_EFL];
        const void* pc = reinterpret_cast<const void*>(pContext->uc_mcontext.gregs[REG_RIP]);
        if (t_nLayerLocks > 0) {
            t_bPending = 1;  // ended as the thread lets go of the layer's lock
            t_bTerminatePending = 1;
        } else if (nStage == FORCED || !g_bCanStep || !IsLibraryCode(pc)) {
            t_bStepping = 0;
            flags &= ~TRAP_FLAG;
            BoundToGuard(puc, nStage == FORCED);
        } else {
            t_bStepping = 1;
            flags |= TRAP_FLAG;
        }
    }
    errno = nSavedErrno;
}

void SetBoundHandler()
{
    struct sigaction sa = {};
    sa.sa_sigaction = OnBoundSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGTRAP);
    os::sigaction(BoundSignal(), &sa, nullptr);
}

// One look at every slot (with g_mutex held): signals the threads whose
// scope is over its bound. True while any scope is armed or has come and
// gone since the last look.
bool LookAtSlots(long long llNow)
{
    bool bBusy = false;
    for (BoundSlot* p = g_pSlots; p != nullptr; p = p->pNext) {
        const unsigned nSeq = p->nSeq.load(std::memory_order_acquire);
        if (nSeq != p->nSeenSeq) {
            p->nSeenSeq = nSeq;
            p->llSeenNs = llNow;
            p->nDone = NONE;
            bBusy = true;
            continue;
        }
        if (!(nSeq & 1))
            continue;
        bBusy = true;
        const long long llBoundNs = (long long)p->nBoundMs.load(std::memory_order_relaxed) * 1000000LL;
        if (p->nDone == NONE && llNow - p->llSeenNs >= llBoundNs) {
            p->nStage.store(ASKED, std::memory_order_relaxed);
            p->nEndSeq.store(nSeq, std::memory_order_release);
            p->nDone = ASKED;
            p->llAskedNs = llNow;
            os::pthread_kill(p->thread, BoundSignal());
        } else if (p->nDone == ASKED && llNow - p->llAskedNs >= (long long)BOUND_HOLD_BACK_MS * 1000000LL) {
            p->nStage.store(FORCED, std::memory_order_release);
            p->nDone = FORCED;
            os::pthread_kill(p->thread, BoundSignal());
        }
    }
    return bBusy;
}

void* Watch(void*)
{
    long long llLastBusy = ClockNs();
    for (;;) {
        const long long llNow = ClockNs();
        bool bBusy;
        {
            CLayerLock lock(g_mutex);
            bBusy = LookAtSlots(llNow);
        }
        if (bBusy)
            llLastBusy = llNow;
        const bool bIdle = llNow - llLastBusy >= IDLE_AFTER_MS * 1000000LL;
        SleepUntilNs(llNow + (bIdle ? IDLE_PERIOD_MS : WATCH_PERIOD_MS) * 1000000LL);
    }
    return nullptr;
}

// The calling thread's slot, made and the watchdog started at its first
// need; null when either fails (the scope is then not bounded).
BoundSlot* ThisSlot()
{
    if (t_pSlot != nullptr)
        return t_pSlot;
    BoundSlot* p = new (std::nothrow) BoundSlot;
    if (p == nullptr)
        return nullptr;
    p->thread = pthread_self();
    CLayerLock lock(g_mutex);
    if (!g_bWatching) {
        SetBoundHandler();  // before any slot can be signalled
        g_bHandled.store(true);
        // The watchdog starts with every signal blocked: the process's
        // signals are for the host's threads.
        sigset_t all, mask;
        sigfillset(&all);
        os::pthread_sigmask(SIG_BLOCK, &all, &mask);
        const int nError = SysStartDetachedThread(Watch, nullptr);
        os::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
        if (nError != 0) {
            delete p;
            return nullptr;
        }
        g_bWatching = true;
    }
    p->pNext = g_pSlots;
    g_pSlots = p;
    t_pSlot = p;
    t_owner.pSlot = p;
    return p;
}

}  // namespace

int BoundSignal()
{
    return SIGRTMIN + 3;
}

void ReassertBoundHandler()
{
    if (g_bHandled.load(std::memory_order_relaxed))
        SetBoundHandler();
}

void DisarmBound()
{
    BoundSlot* p = t_pSlot;
    if (p == nullptr)
        return;
    const unsigned nSeq = p->nSeq.load(std::memory_order_relaxed);
    if (nSeq & 1)
        p->nSeq.store(nSeq + 1, std::memory_order_release);
    t_bStepping = 0;
    t_bPending = 0;
}

bool BoundStep(void* puc)
{
    if (!t_bStepping)
        return false;
    ucontext_t* pContext = static_cast<ucontext_t*>(puc);
    greg_t& flags = pContext->uc_mcontext.gregs[REG_EFL];
    const void* pc = reinterpret_cast<const void*>(pContext->uc_mcontext.gregs[REG_RIP]);
    const int nStage = t_pSlot != nullptr ? EndingStage(t_pSlot) : NONE;
    if (nStage == NONE) {
        t_bStepping = 0;  // the call has ended meanwhile
        flags &= ~TRAP_FLAG;
    } else if (t_nLayerLocks > 0) {
        t_bStepping = 0;
        flags &= ~TRAP_FLAG;
        t_bPending = 1;
        t_bTerminatePending = 1;
    } else if (nStage == FORCED || !IsLibraryCode(pc)) {
        t_bStepping = 0;
        flags &= ~TRAP_FLAG;
        BoundToGuard(puc, nStage == FORCED);
    }
    return true;
}

void EndPendingBound()
{
    if (!t_bPending)
        return;
    t_bPending = 0;
    const int nStage = t_pSlot != nullptr ? EndingStage(t_pSlot) : NONE;
    if (nStage != NONE)
        BoundToGuard(nullptr, false);
}

}  // namespace nimbo

using namespace nimbo;

int BeginScriptBound(DWORD dwMilliseconds)
{
    if (dwMilliseconds == INFINITE)
        return FALSE;
    BoundSlot* p = ThisSlot();
    if (p == nullptr)
        return FALSE;
    const unsigned nSeq = p->nSeq.load(std::memory_order_relaxed);
    if (nSeq & 1)
        return FALSE;  // the outer scope's bound holds
    p->nBoundMs.store(dwMilliseconds, std::memory_order_relaxed);
    p->nSeq.store(nSeq + 1, std::memory_order_release);
    return TRUE;
}

void EndScriptBound(int bArmed)
{
    if (bArmed)
        DisarmBound();
}
