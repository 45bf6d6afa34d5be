// The guards: C++ exceptions end a guarded call through catch (...),
// processor faults through signal handlers that jump back to a guard of the
// thread that faulted, and a script module's calls that end the process
// through its hook (ScriptEnd), which jumps the same way.
//
// Faults are synchronous, so the handler runs on the faulting thread and its
// thread-local chain of guards tells whether that thread is guarded and by
// what: a catch-all guard takes every fault, a script guard only a fault
// whose instruction lies in a script module's code. The innermost guard that
// takes the fault ends its call; the guards inside it end with it. A fault
// that no guard takes goes on to whatever handled the signal before the
// layer (a sanitizer's report, or the default action that ends the process).
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <typeinfo>

#include <ucontext.h>

#include "bound.h"
#include "edge.h"
#include "guard.h"
#include "handle.h"
#include "kitmodule.h"
#include "lock.h"
#include "windows.h"

namespace nimbo {

thread_local void* t_pvThrowSite = nullptr;
thread_local const void* t_pvThrowType = nullptr;

namespace {

const int g_aFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// What each fault signal did before the layer took it over.
struct sigaction g_aPrevious[NSIG];

// A process that a script forked counts one more: a guarded call that began
// in its parent ends the child (see RunInFrame).
std::atomic<unsigned> g_nForkGeneration{0};

void OnForkChild()
{
    g_nForkGeneration.fetch_add(1, std::memory_order_relaxed);
}

// What a call into a script may change of the calling thread's processor
// state and must leave as it found it: the SSE and x87 control words (the
// rounding, the exceptions that trap) and the flags that the host's code
// relies on (alignment check, direction). Read and compared in a few
// cycles; written back only when changed.
struct CpuState
{
    unsigned nMxcsr;
    unsigned short nFpuControl;
    unsigned long long nFlags;
};

constexpr unsigned long long KEPT_FLAGS = 0x40000 | 0x400;  // AC, DF

inline void SaveCpuState(CpuState& state)
{
    __asm__ volatile("stmxcsr %0" : "=m"(state.nMxcsr));
    __asm__ volatile("fnstcw %0" : "=m"(state.nFpuControl));
    state.nFlags = __builtin_ia32_readeflags_u64();  // the compiler's, which mind the red zone
}

void RestoreCpuState(const CpuState& state)
{
    CpuState now;
    SaveCpuState(now);
    if (now.nMxcsr != state.nMxcsr)
        __asm__ volatile("ldmxcsr %0" : : "m"(state.nMxcsr));
    if (now.nFpuControl != state.nFpuControl)
        __asm__ volatile("fnclex; fldcw %0" : : "m"(state.nFpuControl));
    if ((now.nFlags ^ state.nFlags) & KEPT_FLAGS) {
        const unsigned long long nFlags = (now.nFlags & ~KEPT_FLAGS) | (state.nFlags & KEPT_FLAGS);
        __builtin_ia32_writeeflags_u64(nFlags);
    }
}

// The stdio locks that script modules' code took on this thread and still
// holds, innermost last.
constexpr int MAX_STDIO_LOCKS = 32;
thread_local FILE* t_apStdioLocks[MAX_STDIO_LOCKS];
thread_local int t_nStdioLocks = 0;

// Lets go of the locks taken since there were nDepth.
void GiveBackStdioLocks(int nDepth)
{
    while (t_nStdioLocks > nDepth)
        nimbo::os::funlockfile(t_apStdioLocks[--t_nStdioLocks]);
}

// The C++ library's exceptions of a thread, as the C++ ABI lays them out:
// those being handled, innermost first, and how many are thrown and not yet
// caught.
struct CppExceptions
{
    void* pCaught;
    unsigned int nUncaught;
};

CppExceptions& ThreadCppExceptions()
{
    return *reinterpret_cast<CppExceptions*>(abi::__cxa_get_globals());
}

struct GuardFrame
{
    enum KIND { CATCH_ALL, SCRIPT } kind;
    sigjmp_buf jb;
    GuardFrame* pPrev;
    void* pvModule;               // SCRIPT: the module the call runs in, or null
    std::atomic<int>* pnInside;   // SCRIPT: counted up while the call runs, or null
    FAULTINFO* pInfo;             // where the jump leaves what ended the call
    void* pvLimit = nullptr;      // frames whose stack pointer lies beyond are the guard's callers
    CpuState cpu{};               // the caller's, given back when the call ends
    unsigned nForkGeneration = 0; // the process the call began in
    int nStdioLocks = 0;          // the thread's stdio locks when it began
    CppExceptions cpp{};          // the thread's C++ exceptions when it began
};

// The innermost active guard of this thread, and the module whose code the
// thread itself was started in (its threads belong to it too).
thread_local GuardFrame* t_pTop = nullptr;
thread_local void* t_pvThreadModule = nullptr;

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
        if (nimbo::os::sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE))
            return;
        const size_t cb = 64 * 1024;
        void* p = nimbo::os::mmap(nullptr, cb, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return;
        stack_t ss = {};
        ss.ss_sp = p;
        ss.ss_size = cb;
        if (nimbo::os::sigaltstack(&ss, nullptr) != 0) {
            nimbo::os::munmap(p, cb);
            return;
        }
        m_pBase = p;
        m_cb = cb;
    }

    // Puts the thread's own stack back when something else took its place.
    void Reassert()
    {
        if (m_pBase == nullptr)
            return;
        stack_t cur;
        if (nimbo::os::sigaltstack(nullptr, &cur) == 0 && cur.ss_sp == m_pBase && !(cur.ss_flags & SS_DISABLE))
            return;
        stack_t ss = {};
        ss.ss_sp = m_pBase;
        ss.ss_size = m_cb;
        nimbo::os::sigaltstack(&ss, nullptr);
    }

    ~AltStack()
    {
        if (m_pBase == nullptr)
            return;
        stack_t cur;
        if (nimbo::os::sigaltstack(nullptr, &cur) == 0 && cur.ss_sp == m_pBase) {
            stack_t off = {};
            off.ss_flags = SS_DISABLE;
            nimbo::os::sigaltstack(&off, nullptr);
        }
        nimbo::os::munmap(m_pBase, m_cb);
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
    nimbo::os::sigaction(sig, &dfl, nullptr);
    nimbo::os::raise(sig);
}

// The innermost guard that takes a fault: any catch-all guard, a script
// guard only for what a script module's code did.
GuardFrame* TakerOf(bool bScript)
{
    for (GuardFrame* p = t_pTop; p != nullptr; p = p->pPrev)
        if (p->kind == GuardFrame::CATCH_ALL || bScript)
            return p;
    return nullptr;
}

// A fault in a script's callback under a library's frames, delivered once
// the library has returned to the script's own code.
thread_local FAULTINFO t_pendingFault;
thread_local GuardFrame* t_pPendingFrame = nullptr;

void CopyFault(FAULTINFO& out, const FAULTINFO& info)
{
    out.kind = info.kind;
    out.nSignal = info.nSignal;
    out.nSigCode = info.nSigCode;
    out.pvAddress = info.pvAddress;
    out.pvPc = info.pvPc;
    out.pvSp = info.pvSp;
    out.bScript = info.bScript;
    out.nEndHow = info.nEndHow;
    out.nEndStatus = info.nEndStatus;
    std::memcpy(out.szWhere, info.szWhere, sizeof out.szWhere);
}

// Ends the guarded calls from the innermost down to pFrame, which returns
// with info. Safe in a signal handler.
[[noreturn]] void JumpTo(GuardFrame* pFrame, const FAULTINFO& info)
{
    for (GuardFrame* p = t_pTop; p != pFrame->pPrev; p = p->pPrev)
        if (p->pnInside != nullptr)
            p->pnInside->fetch_sub(1);
    t_pTop = pFrame->pPrev;
    t_pPendingFrame = nullptr;
    EndFaultUnwinding();
    CopyFault(*pFrame->pInfo, info);
    siglongjmp(pFrame->jb, 1);
}

// A child that a script forked inside the call would go on with the host's
// code (its natives, its exit handlers) in a copy of the host: it ends
// here, as the call's own end: 0 when the call returned, the status of an
// exit, 128 and the signal of a fault, 1 for an exception.
void EndForkedChild(const GuardFrame& frame, bool bReturned)
{
    if (frame.nForkGeneration == g_nForkGeneration.load(std::memory_order_relaxed))
        return;
    const FAULTINFO& info = *frame.pInfo;
    int nStatus = 0;
    if (!bReturned)
        nStatus = info.kind == FAULTINFO::END ? info.nEndStatus : info.kind == FAULTINFO::SIGNAL ? 128 + info.nSignal : 1;
    nimbo::os::_exit(nStatus);
}

void Unlink(GuardFrame& frame)
{
    t_pTop = frame.pPrev;
    if (frame.pnInside != nullptr)
        frame.pnInside->fetch_sub(1);
}

// Reads a word that may not be there, without faulting.
bool ReadWord(const void* p, void** pv)
{
    struct iovec local = {pv, sizeof *pv};
    struct iovec remote = {const_cast<void*>(p), sizeof *pv};
    return nimbo::os::process_vm_readv(nimbo::os::getpid(), &local, 1, &remote, 1, 0) == ssize_t(sizeof *pv);
}

void OnFault(int sig, siginfo_t* psi, void* puc)
{
    int nErrno = errno;
    if (!FaultToGuard(sig, psi, puc))
        PassOn(sig, psi, puc);
    errno = nErrno;
}

void DeliverPendingFault()
{
    GuardFrame* pFrame = t_pPendingFrame;
    t_pPendingFrame = nullptr;
    if (pFrame != nullptr)
        JumpTo(pFrame, t_pendingFault);
}

void SetFaultHandlers(bool bFirst)
{
    for (int sig : g_aFaultSignals) {
        struct sigaction sa = {};
        sa.sa_sigaction = OnFault;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        nimbo::os::sigaction(sig, &sa, bFirst ? &g_aPrevious[sig] : nullptr);
    }
}

// Bumped where a script may have changed the process's signal handling
// behind the kit's back (a module loaded or released, a fault contained):
// each thread's next outermost guarded call puts the layer's handlers, its
// mask and its alternate stack back first. System calls are slow, so a
// message between such events costs one load and one compare.
std::atomic<unsigned> g_nSignalEpoch{1};
thread_local unsigned t_nSignalEpoch = 0;

void ReassertIfDue()
{
    const unsigned nEpoch = g_nSignalEpoch.load(std::memory_order_relaxed);
    if (t_pTop != nullptr || t_nSignalEpoch == nEpoch)
        return;
    t_nSignalEpoch = nEpoch;
    SetFaultHandlers(false);
    ReassertTrapHandler();
    sigset_t kept;
    sigemptyset(&kept);
    for (int sig = 1; sig < NSIG; ++sig)
        if (IsKeptSignal(sig))
            sigaddset(&kept, sig);
    nimbo::os::pthread_sigmask(SIG_UNBLOCK, &kept, nullptr);
    t_altStack.Reassert();
    ReassertBoundHandler();
}

void InstallHandlers()
{
    static std::atomic<bool> bInstalled{false};
    if (bInstalled.load(std::memory_order_acquire))
        return;
    static CLayerMutex mutex;
    CLayerLock lock(mutex);
    if (bInstalled.load(std::memory_order_relaxed))
        return;
    SetFaultHandlers(true);
    InstallTrapHandler();
    nimbo::os::pthread_atfork(nullptr, nullptr, OnForkChild);
    bInstalled.store(true, std::memory_order_release);
}

// The guarded call itself, in a frame of its own: its frame pointer lies
// between the stack pointers of pfn's frame and of RunInFrame's, and so
// marks where the unwinding of a fault stops (UnwindToGuard).
__attribute__((noinline)) void CallInFrame(GuardFrame& frame, GUARDEDPROC pfn, void* pv)
{
    frame.pvLimit = __builtin_frame_address(0);
    pfn(pv);
    frame.pvLimit = nullptr;  // not a tail call: this frame stays while pfn runs
}

// Runs pfn inside a frame of the chain; false when a fault or an end jumped
// back to it (*frame.pInfo then says what). Exceptions pass through.
bool RunInFrame(GuardFrame& frame, GUARDEDPROC pfn, void* pv)
{
    InstallHandlers();
    t_altStack.Ensure();
    ReassertIfDue();
    frame.pPrev = t_pTop;
    SaveCpuState(frame.cpu);
    frame.nForkGeneration = g_nForkGeneration.load(std::memory_order_relaxed);
    frame.nStdioLocks = t_nStdioLocks;
    frame.cpp = ThreadCppExceptions();
    // The mask is not saved: a system call here is slow, and only a jump
    // from a signal handler changes it, which puts it back itself (JumpTo).
    if (sigsetjmp(frame.jb, 0) != 0) {
        // JumpTo has unlinked the frame. The catch blocks it jumped out of
        // (and a fault that a catch (...) took while its frames unwound)
        // are no longer being handled: their exceptions are left, not
        // destroyed, which would run the script's code outside the guard.
        ThreadCppExceptions() = frame.cpp;
        GiveBackStdioLocks(frame.nStdioLocks);
        RestoreCpuState(frame.cpu);
        SignalHandlingMayHaveChanged();
        EndForkedChild(frame, false);
        return false;
    }
    if (frame.pnInside != nullptr)
        frame.pnInside->fetch_add(1);
    t_pTop = &frame;
    try {
        CallInFrame(frame, pfn, pv);
    } catch (...) {
        Unlink(frame);
        GiveBackStdioLocks(frame.nStdioLocks);
        RestoreCpuState(frame.cpu);
        EndForkedChild(frame, false);
        throw;
    }
    Unlink(frame);
    GiveBackStdioLocks(frame.nStdioLocks);
    RestoreCpuState(frame.cpu);
    EndForkedChild(frame, true);
    return true;
}

// The C run-time's own effect of an end that nothing contained.
[[noreturn]] void EndProcess(int nHow, int nStatus)
{
    switch (nHow) {
    case NIMBO_END_EXIT:
        nimbo::os::exit(nStatus);
        break;
    case NIMBO_END_QUICK_EXIT:
        nimbo::os::quick_exit(nStatus);
        break;
    case NIMBO_END_NOW:
        break;
    default:
        nimbo::os::abort();
        break;
    }
    nimbo::os::_exit(nStatus);  // the system's functions do not come back
    __builtin_unreachable();
}

}  // namespace

// A breakpoint (int3) traps after the instruction; Windows reports the
// instruction itself.
// A jump out of a signal handler leaves the signal blocked: the mask the
// thread had when the signal came back, without what it may not block.
void RestoreMaskForJump(const ucontext_t* pContext)
{
    sigset_t mask = pContext->uc_sigmask;
    for (int n = 1; n < NSIG; ++n)
        if (IsKeptSignal(n))
            sigdelset(&mask, n);
    nimbo::os::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

bool FaultToGuard(int sig, siginfo_t* psi, void* puc)
{
    if (t_pTop == nullptr)
        return false;
    const ucontext_t* pContext = static_cast<const ucontext_t*>(puc);
    FAULTINFO info;
    info.nSignal = sig;
    info.nSigCode = psi->si_code;
    info.pvAddress = psi->si_addr;
    info.pvPc = reinterpret_cast<void*>(pContext->uc_mcontext.gregs[REG_RIP]);
    info.pvSp = reinterpret_cast<void*>(pContext->uc_mcontext.gregs[REG_RSP]);
    if (sig == SIGTRAP && psi->si_code == SI_KERNEL)
        info.pvPc = static_cast<char*>(info.pvPc) - 1;
    info.bScript = IsScriptCode(info.pvPc);
    void* pvReturn = nullptr;
    if (!info.bScript && ReadWord(info.pvSp, &pvReturn) && IsScriptCode(pvReturn) &&
        (info.pvPc == psi->si_addr || info.pvPc == nullptr)) {
        // A call from the module's code into nothing: the fault is at the
        // address called, which the call has just pushed its return
        // address for.
        info.bScript = true;
        info.pvPc = pvReturn;
    }
    GuardFrame* pFrame = TakerOf(info.bScript);
    if (pFrame == nullptr)
        return false;
    if (info.bScript && t_pPendingFrame == nullptr) {
        CopyFault(t_pendingFault, info);
        t_pPendingFrame = pFrame;
        if (LeaveLibraryFrames(puc, pFrame, DeliverPendingFault))
            return true;
        // The script's frames run their destructors on the way to the
        // guard, unless the stack itself is what ran out, or the fault is
        // not at an instruction of theirs (a breakpoint reports the next
        // one, a call into nothing the address called).
        const bool bAtInstruction = info.pvPc == reinterpret_cast<void*>(pContext->uc_mcontext.gregs[REG_RIP]);
        if (bAtInstruction && info.kind == FAULTINFO::SIGNAL && sig != SIGTRAP &&
            ExceptionCodeOf(info) != EXCEPTION_STACK_OVERFLOW && pFrame->pvLimit != nullptr &&
            UnwindToGuard(puc, pFrame->pvLimit, DeliverPendingFault))
            return true;
        t_pPendingFrame = nullptr;
    } else if (info.bScript && LeaveLibraryFrames(puc, pFrame, DeliverPendingFault)) {
        return true;  // a fault again in a callback that is on its way out
    } else if (pFrame == t_pPendingFrame && IsUnwindingFault()) {
        // A fault again while the frames unwind (a destructor that faults):
        // the unwinding ends here, and the guard hears of the first.
        RestoreMaskForJump(pContext);
        JumpTo(pFrame, t_pendingFault);
    }
    RestoreMaskForJump(pContext);
    JumpTo(pFrame, info);
}

bool IsKeptSignal(int nSignal)
{
    for (int sig : g_aFaultSignals)
        if (nSignal == sig)
            return true;
    return nSignal == SIGTRAP || nSignal == TerminateSignal() || nSignal == BoundSignal();
}

// A bounded call's end once the library it was under has returned.
static void DeliverPendingBound()
{
    DisarmBound();
    DeliverPendingFault();
}

bool BoundToGuard(void* puc, bool bForced)
{
    GuardFrame* pFrame = TakerOf(true);
    if (pFrame == nullptr)
        return false;
    FAULTINFO info;
    info.nSignal = BoundSignal();
    info.nSigCode = bForced ? 1 : 0;
    info.bScript = true;
    if (puc != nullptr) {
        const ucontext_t* pContext = static_cast<const ucontext_t*>(puc);
        info.pvPc = reinterpret_cast<void*>(pContext->uc_mcontext.gregs[REG_RIP]);
        info.pvSp = reinterpret_cast<void*>(pContext->uc_mcontext.gregs[REG_RSP]);
        if (g_bCanStep && !bForced && t_pPendingFrame == nullptr && IsScriptCode(info.pvPc)) {
            CopyFault(t_pendingFault, info);
            t_pPendingFrame = pFrame;
            if (LeaveLibraryFrames(puc, pFrame, DeliverPendingBound))
                return true;
            t_pPendingFrame = nullptr;
        }
        RestoreMaskForJump(pContext);
    }
    if (!IsScriptCode(info.pvPc))
        DescribeScriptModule(CurrentScriptModule(), info.szWhere, sizeof info.szWhere);
    if (bForced)
        ForgetLibraryReturn();
    DisarmBound();
    JumpTo(pFrame, info);
}

void SignalHandlingMayHaveChanged()
{
    g_nSignalEpoch.fetch_add(1, std::memory_order_relaxed);
}

bool GuardFaults(GUARDEDPROC pfn, void* pv, FAULTINFO* pInfo, void* pvModule)
{
    GuardFrame frame{GuardFrame::CATCH_ALL, {}, nullptr, pvModule, nullptr, pInfo};
    return RunInFrame(frame, pfn, pv);
}

// The exception that ended a call into a script is the module's object,
// and its destructor the module's code: it goes here, while the module is
// there, under a guard of its own (a fault there is contained and the
// exception, which ended the call, is what the caller hears of).
void DropException(std::exception_ptr& pThrown, void* pvModule)
{
    FAULTINFO ignored;
    GuardFrame frame{GuardFrame::SCRIPT, {}, nullptr, pvModule, nullptr, &ignored};
    RunInFrame(frame, [](void* pv) { *static_cast<std::exception_ptr*>(pv) = nullptr; }, &pThrown);
}

bool GuardScript(GUARDEDPROC pfn, void* pv, void* pvModule, std::atomic<int>* pnInside, FAULTINFO* pInfo)
{
    GuardFrame frame{GuardFrame::SCRIPT, {}, nullptr, pvModule, pnInside, pInfo};
    std::exception_ptr pThrown;
    try {
        return RunInFrame(frame, pfn, pv);
    } catch (abi::__forced_unwind&) {
        throw;  // the thread is being cancelled: it must go on
    } catch (...) {
        CaughtException(pInfo);
        pThrown = std::current_exception();  // the catch's end must not destroy it
    }
    DropException(pThrown, pvModule);
    return false;
}

void RaiseFault(const FAULTINFO& info)
{
    // An exception that a script guard caught is gone (DropException); any
    // guard takes what it left, as the script's.
    if (GuardFrame* pFrame = TakerOf(info.bScript || info.kind == FAULTINFO::EXCEPTION))
        JumpTo(pFrame, info);
    if (info.kind == FAULTINFO::END)
        EndProcess(info.nEndHow, info.nEndStatus);
    if (info.kind == FAULTINFO::EXCEPTION)
        std::terminate();  // as for an exception that nothing catches
    // No guard: the handler passes the signal on to what was there before.
    nimbo::os::raise(info.nSignal);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    nimbo::os::sigaction(info.nSignal, &dfl, nullptr);
    nimbo::os::raise(info.nSignal);
    nimbo::os::_exit(128 + info.nSignal);
    __builtin_unreachable();
}

void ScriptEnd(int nHow, int nStatus, void* pvCaller)
{
    FAULTINFO info;
    info.kind = FAULTINFO::END;
    info.pvPc = pvCaller;
    info.bScript = IsScriptCode(pvCaller);
    info.nEndHow = nHow;
    info.nEndStatus = nStatus;
    if (GuardFrame* pFrame = TakerOf(info.bScript))
        JumpTo(pFrame, info);
}

// Inside a catch handler: the exception, and where a script module threw
// it when the last throw of a module on this thread was of its type.
void CaughtException(FAULTINFO* pInfo)
{
    pInfo->kind = FAULTINFO::EXCEPTION;
    const std::type_info* pType = abi::__cxa_current_exception_type();
    const bool bThrownHere = pType != nullptr && t_pvThrowType != nullptr &&
                             *pType == *static_cast<const std::type_info*>(t_pvThrowType);
    pInfo->pvPc = bThrownHere ? t_pvThrowSite : nullptr;
    pInfo->bScript = pInfo->pvPc != nullptr && IsScriptCode(pInfo->pvPc);
}

void NoteThrow(const void* pvType, void* pvCaller)
{
    t_pvThrowType = pvType;
    t_pvThrowSite = pvCaller;
}

void* CurrentScriptModule()
{
    for (GuardFrame* p = t_pTop; p != nullptr; p = p->pPrev)
        if (p->pvModule != nullptr)
            return p->pvModule;
    return t_pvThreadModule;
}

void SetThreadScriptModule(void* pvModule)
{
    t_pvThreadModule = pvModule;
}

void NoteStdioLock(FILE* pFile, bool bLocked)
{
    if (bLocked) {
        if (t_nStdioLocks < MAX_STDIO_LOCKS)
            t_apStdioLocks[t_nStdioLocks++] = pFile;
        return;
    }
    for (int i = t_nStdioLocks - 1; i >= 0; --i) {
        if (t_apStdioLocks[i] == pFile) {
            for (int j = i; j + 1 < t_nStdioLocks; ++j)
                t_apStdioLocks[j] = t_apStdioLocks[j + 1];
            t_nStdioLocks--;
            return;
        }
    }
}

void AbandonGuards()
{
    GiveBackStdioLocks(0);
    t_pPendingFrame = nullptr;
    for (GuardFrame* p = t_pTop; p != nullptr; p = p->pPrev)
        if (p->pnInside != nullptr)
            p->pnInside->fetch_sub(1);
    t_pTop = nullptr;
    t_pvThreadModule = nullptr;
    t_pvThrowSite = nullptr;
    t_pvThrowType = nullptr;
}

// Windows' codes: SIGSEGV is an access violation, or a stack overflow when
// it hit right by the stack pointer (the guard page below the stack);
// SIGFPE by its kind; a C++ exception 0xE06D7363 as Microsoft's compiler
// reports one.
DWORD ExceptionCodeOf(const FAULTINFO& info)
{
    if (info.kind == FAULTINFO::EXCEPTION)
        return NIMBO_STATUS_CPP_EXCEPTION;
    if (info.kind == FAULTINFO::END)
        return NIMBO_STATUS_SCRIPT_EXIT;
    if (info.nSignal == BoundSignal())
        return info.nSigCode != 0 ? NIMBO_STATUS_NOT_CONTAINED : NIMBO_STATUS_SCRIPT_TIMEOUT;
    switch (info.nSignal) {
    case SIGSEGV: {
        const char* pAddress = static_cast<const char*>(info.pvAddress);
        const char* pSp = static_cast<const char*>(info.pvSp);
        if (info.nSigCode > 0 && pAddress >= pSp - 256 * 1024 && pAddress < pSp + 64 * 1024)
            return EXCEPTION_STACK_OVERFLOW;
        return EXCEPTION_ACCESS_VIOLATION;
    }
    case SIGTRAP:
        return EXCEPTION_BREAKPOINT;
    case SIGBUS:
        return info.nSigCode == BUS_ADRALN ? EXCEPTION_DATATYPE_MISALIGNMENT : EXCEPTION_IN_PAGE_ERROR;
    case SIGILL:
        return info.nSigCode == ILL_PRVOPC || info.nSigCode == ILL_PRVREG ? EXCEPTION_PRIV_INSTRUCTION
                                                                          : EXCEPTION_ILLEGAL_INSTRUCTION;
    case SIGFPE:
        switch (info.nSigCode) {
        case FPE_INTOVF:
            return EXCEPTION_INT_OVERFLOW;
        case FPE_FLTDIV:
            return EXCEPTION_FLT_DIVIDE_BY_ZERO;
        case FPE_FLTOVF:
            return EXCEPTION_FLT_OVERFLOW;
        case FPE_FLTUND:
            return EXCEPTION_FLT_UNDERFLOW;
        case FPE_FLTRES:
            return EXCEPTION_FLT_INEXACT_RESULT;
        case FPE_FLTINV:
            return EXCEPTION_FLT_INVALID_OPERATION;
        case FPE_FLTSUB:
            return EXCEPTION_ARRAY_BOUNDS_EXCEEDED;
        default:
            return EXCEPTION_INT_DIVIDE_BY_ZERO;
        }
    default:
        return EXCEPTION_ACCESS_VIOLATION;
    }
}

// Where: the module's address, named while the module is still there (a
// stage of FreeLibrary describes it before the module goes).
void DescribeFault(FAULTINFO& info, SCRIPTFAULT* pFault)
{
    if (info.bScript && info.szWhere[0] == '\0')
        DescribeScriptAddress(info.pvPc, info.kind != FAULTINFO::SIGNAL, info.szWhere, sizeof info.szWhere);
    if (pFault == nullptr)
        return;
    pFault->dwCode = ExceptionCodeOf(info);
    pFault->bInScript = info.bScript ? TRUE : FALSE;
    std::snprintf(pFault->szWhere, sizeof pFault->szWhere, "%s", info.bScript ? info.szWhere : "");
}

}  // namespace nimbo

using namespace nimbo;

int GuardedCall(GUARDEDPROC pfn, void* pv)
{
    return GuardedCallEx(pfn, pv, nullptr);
}

int GuardedCallEx(GUARDEDPROC pfn, void* pv, SCRIPTFAULT* pFault)
{
    FAULTINFO info;
    try {
        if (GuardFaults(pfn, pv, &info))
            return TRUE;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        CaughtException(&info);
    }
    DescribeFault(info, pFault);
    return FALSE;
}
