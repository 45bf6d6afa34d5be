// guard.h: the layer's own use of the guards (internal).
#ifndef NIMBO_WIN32_SRC_GUARD_H
#define NIMBO_WIN32_SRC_GUARD_H

#include "nimbo_guard.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>

namespace nimbo {

// What ended a guarded call, as the guard saw it.
struct FAULTINFO
{
    enum KIND { SIGNAL, EXCEPTION, END } kind = SIGNAL;
    int nSignal = 0;           // SIGNAL: the signal, and its si_code
    int nSigCode = 0;
    void* pvAddress = nullptr; // SIGNAL: the address it was about
    void* pvPc = nullptr;      // the instruction; END, EXCEPTION: the call's return address
    void* pvSp = nullptr;
    bool bScript = false;      // raised by a script module's own code
    int nEndHow = 0;           // END: NIMBO_END_... and the status asked for
    int nEndStatus = 0;
    char szWhere[NIMBO_WHERE_MAX] = "";  // filled by Describe while the module is there
};

// Runs pfn under a guard that catches processor faults only (any fault of
// the calling thread) and the script modules' calls that end the process:
// true when pfn returned, false with *pInfo filled. C++ exceptions pass
// through to the caller unchanged.
// pvModule: the script module whose code pfn runs, if any (see
// CurrentScriptModule).
bool GuardFaults(GUARDEDPROC pfn, void* pv, FAULTINFO* pInfo, void* pvModule = nullptr);

// Runs pfn, a call into a script module's code, under a guard that takes
// only what that code does wrong: its processor faults, the exceptions that
// leave pfn and its calls that end the process. pvModule (for the threads
// the call starts, see CurrentScriptModule) and pnInside (counted up for
// the length of the call, also when a fault or TerminateThread ends it) may
// be null. True when pfn returned, false with *pInfo filled.
bool GuardScript(GUARDEDPROC pfn, void* pv, void* pvModule, std::atomic<int>* pnInside, FAULTINFO* pInfo);

// Hands a fault that a stage of the layer caught on to the calling thread's
// guards, as if it had happened here: the innermost guard that takes it
// ends its call with it. With no such guard the fault has the effect it
// would have had without the layer (the process ends, or exits).
[[noreturn]] void RaiseFault(const FAULTINFO& info);

// A script module's call that ends the process (its hook, kitmodule.h):
// ends the innermost guarded call of the thread instead. Returns when
// there is none.
void ScriptEnd(int nHow, int nStatus, void* pvCaller);

// The script module whose code the calling thread runs, as the innermost
// GuardScript (or SetThreadScriptModule) says; null for none.
void* CurrentScriptModule();
void SetThreadScriptModule(void* pvModule);

// A fault signal's handler: ends the innermost guarded call of the thread
// that takes it, or (true) has the thread leave the library frames that lie
// between the fault and that guard first (see LeaveLibraryFrames); false
// when no guard takes it.
bool FaultToGuard(int sig, siginfo_t* psi, void* puc);

// In a signal handler that interrupted a script's code (puc its context):
// when library frames lie between that code and the script's own frames
// below them (a callback that the library called), makes the callback
// return into the library and has pfnThen called where the library returns
// to the script's own code (pfnThen comes back when there is nothing to do
// any more, and the library's return goes on): true, with the context
// changed. pvLimit: frames beyond this stack address are not looked at
// (null: up to the thread's start). libframes.cpp.
bool LeaveLibraryFrames(void* puc, const void* pvLimit, void (*pfnThen)());

// In a fault's signal handler (puc its context): has the thread, once the
// handler returns, unwind the frames between the fault and pvLimit (the
// stack pointer of the guard's own frame) as a C++ exception would, running
// their destructors, then call pfnAtGuard there: true, with the context
// changed. False when there is nothing to unwind or no stack to do it on;
// an unwinding stops early at a frame that may not throw. unwind.cpp.
bool UnwindToGuard(void* puc, const void* pvLimit, void (*pfnAtGuard)());
// The thread unwinds a fault's frames now; EndFaultUnwinding: no more (a
// jump to a guard ended it).
bool IsUnwindingFault();
void EndFaultUnwinding();

// The signals the layer keeps for itself: its fault signals, SIGTRAP and
// TerminateThread's. A kit module can neither handle nor block them
// (kitmodule.h); what it did behind the kit's back is undone at each
// thread's next outermost guarded call after SignalHandlingMayHaveChanged
// (LoadLibraryA, FreeLibrary and every contained fault call it).
bool IsKeptSignal(int nSignal);

// A script module's code took (bLocked) or let go of pFile's lock. What a
// guarded call took and still holds when it ends, by a fault, a forced end
// or a return, is given back then (up to 32 locks a thread; more are not
// kept track of).
void NoteStdioLock(FILE* pFile, bool bLocked);
void SignalHandlingMayHaveChanged();

// The Windows exception code of what ended a call, and *pFault from it.
DWORD ExceptionCodeOf(const FAULTINFO& info);
void DescribeFault(FAULTINFO& info, SCRIPTFAULT* pFault);

// For a thread that TerminateThread ends: lets go of its guards (each
// guarded call counts as left), without running anything of them, and
// gives back the stdio locks its scripts took.
void AbandonGuards();

// A script module's code (module.cpp; safe in a signal handler): pc lies in
// the code of a module that the kit built and LoadLibraryA loaded.
bool IsScriptCode(const void* pc);
// "test.nmb!OnRun+0x1c" for an address in a loaded script module; false
// when it lies in none. A return address (bReturn) belongs to the function
// of the call before it, which may be the last instruction of a function
// that does not return.
bool DescribeScriptAddress(const void* pc, bool bReturn, char* psz, size_t cch);
// A script module's code throws (its hook): the exception's type and the
// throw's return address, for the guard that catches it.
void NoteThrow(const void* pvType, void* pvCaller);
// Inside a catch handler: *pInfo for the exception being handled.
void CaughtException(FAULTINFO* pInfo);

}  // namespace nimbo

#endif
