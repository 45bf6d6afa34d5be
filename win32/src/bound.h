// bound.h: the time limit of a call into a script (internal; bound.cpp).
//
// A thread's bounded scope (BeginScriptBound) arms its slot; a watchdog
// thread looks at every armed slot a few times a second and, once a scope
// has lasted its bound, sends the thread the bound's signal. The signal's
// handler ends the innermost guarded call with a jump to its guard, its
// frames abandoned as TerminateThread abandons them (BoundToGuard,
// guard.cpp), after the thread has left the library it may be in: a step at
// a time, as TerminateThread ends a thread, or out of a script's callback
// back to where the library returns. A thread that has not got out within
// BOUND_HOLD_BACK_MS is ended where it is, and its call ends with
// NIMBO_STATUS_NOT_CONTAINED instead of NIMBO_STATUS_SCRIPT_TIMEOUT.
#ifndef NIMBO_WIN32_SRC_BOUND_H
#define NIMBO_WIN32_SRC_BOUND_H

#include <cstddef>

#include <sys/ucontext.h>

namespace nimbo {

constexpr unsigned BOUND_HOLD_BACK_MS = 2000;

// A signal's handler may step its thread out of a library with the trap
// flag, or change where it returns to; not under ThreadSanitizer, which
// hands a handler a copy of the thread's state.
#if defined(__SANITIZE_THREAD__)
constexpr bool g_bCanStep = false;
#else
constexpr bool g_bCanStep = true;
#endif
constexpr greg_t TRAP_FLAG = 0x100;

// The signal by which the watchdog ends a bounded call; one of the signals
// the layer keeps (IsKeptSignal).
int BoundSignal();
// Puts the bound's handler back (ReassertIfDue).
void ReassertBoundHandler();

// The calling thread's bounded scope is over once its call has been ended:
// the watchdog leaves it alone from here on (safe in a signal handler).
void DisarmBound();

// A step of a thread on its way out of a library towards the end of its
// bounded call (OnTrap): true when the trap was the bound's.
bool BoundStep(void* puc);
// The end of a bounded call that a lock of the layer held back: ends it now
// (EndPendingTermination).
void EndPendingBound();

// Ends the thread's innermost guarded call with the bound's end, from the
// bound's signal handler (puc: the thread's context, whose script callback
// first returns into the library it is under where g_bCanStep) or from the
// thread's own code (puc null). bForced: the thread did not get out of the library within
// the hold-back and is ended where it is (NIMBO_STATUS_NOT_CONTAINED).
// False when no guard takes it. guard.cpp.
bool BoundToGuard(void* puc, bool bForced);

// The name of a script module (CurrentScriptModule's), for an end that
// came outside its code. False for none. module.cpp.
bool DescribeScriptModule(const void* pvModule, char* psz, size_t cch);

// A shared library's code: neither a script module's nor the program's own
// (nor code of no object). Safe in a signal handler; libframes.cpp.
bool IsLibraryCode(const void* pc);

// A handler's change of a script's callback is still waiting for the
// library to return (LeaveLibraryFrames); ForgetLibraryReturn drops it when
// the thread's call was ended all the same. libframes.cpp.
bool LibraryReturnPending();
void ForgetLibraryReturn();

}  // namespace nimbo

#endif
