// nimbo_guard.h: the guards of the platform layer.
//
// On Windows Nimbo guards the loading of a script module with a handler that
// catches C++ exceptions and processor faults alike. Here GuardedCall runs a
// procedure and returns to its caller when the procedure throws anything, or
// when SIGSEGV, SIGBUS, SIGFPE or SIGILL is raised on the calling thread
// while the guard is active. A fault on any other thread, or outside a
// guard, keeps its default effect.
//
// CallScript contains a call into the code of a script module (a layer
// extension, beyond what the Windows handler did): it ends the call, and
// nothing else, when the module's own code raises a processor fault (also a
// stack overflow), throws a C++ exception out of the call, or calls exit,
// _exit, _Exit, quick_exit, abort or fails an assert (the script tool chain
// links a module so that these calls reach the layer). A fault whose
// instruction lies outside the module's code (in the host's own code, or in
// a library) is not the module's: it keeps its default effect, and ends the
// process.
//
// What was running when the fault hit is abandoned without clean-up, as on
// Windows: the procedure must not rely on destructors of its own locals.
#ifndef NIMBO_WIN32_GUARD_H
#define NIMBO_WIN32_GUARD_H

#include "windows.h"

#include <utility>

typedef void (*GUARDEDPROC)(void* pv);

#define NIMBO_WHERE_MAX 256

// What ended a guarded call.
typedef struct tagSCRIPTFAULT
{
    DWORD dwCode;  // a Windows exception code (EXCEPTION_..., NIMBO_STATUS_...)
    BOOL bInScript;  // raised by a script module's own code
    // The module and the offset, and the function when the module's symbols
    // give it ("test.nmb!OnRun+0x1c"); for an exception, where the module
    // threw it when it did ("test.nmb" alone otherwise); empty when the
    // fault was not a module's.
    char szWhere[NIMBO_WHERE_MAX];
} SCRIPTFAULT;

// TRUE when pfn returned normally; FALSE when an exception or a processor
// fault ended it. Guards nest.
int GuardedCall(GUARDEDPROC pfn, void* pv);
// The same guard; on FALSE, *pFault says what ended the call.
int GuardedCallEx(GUARDEDPROC pfn, void* pv, SCRIPTFAULT* pFault);

// Runs pfn(pv), a call into the code of hModule (a module that
// LoadLibraryA loaded), containing what the module's code does wrong (see
// above). TRUE when pfn returned; FALSE with *pFault filled when a contained
// fault ended it. A module that TerminateThread ends inside the call counts
// as left.
int CallScript(HMODULE hModule, GUARDEDPROC pfn, void* pv, SCRIPTFAULT* pFault);

// The time limit of the script code that the calling thread runs in a
// scope, from BeginScriptBound to EndScriptBound: once the scope has lasted
// dwMilliseconds, the thread's innermost guarded call is ended, its frames
// abandoned as TerminateThread abandons them, with
// NIMBO_STATUS_SCRIPT_TIMEOUT. A thread inside a library then
// leaves it first (one instruction at a time, or, from a script's callback,
// back to where the library returns), as TerminateThread makes it; one that
// has not got out 2000 ms later is ended inside it, with
// NIMBO_STATUS_NOT_CONTAINED: the library may stay locked or half changed.
// A thread that blocks the bound's signal (an inline system call) is not
// reached. One bound a thread at a time: inside a bounded scope
// BeginScriptBound arms nothing and returns FALSE, and the outer bound
// holds; INFINITE arms nothing. A bound ends with the call that it ended:
// what the scope runs afterwards is not bounded. EndScriptBound takes what
// BeginScriptBound returned.
int BeginScriptBound(DWORD dwMilliseconds);
void EndScriptBound(int bArmed);

class CScriptBound
{
public:
    explicit CScriptBound(DWORD dwMilliseconds) : m_bArmed(BeginScriptBound(dwMilliseconds)) {}
    ~CScriptBound() { EndScriptBound(m_bArmed); }
    CScriptBound(const CScriptBound&) = delete;
    CScriptBound& operator=(const CScriptBound&) = delete;

private:
    const int m_bArmed;
};

// Lets go of a module that LoadLibraryA loaded and whose code a call left
// in the middle (ended past its bound): none of its code runs again, its
// release code (DLL_PROCESS_DETACH, its static destructors) neither, and it
// stays mapped for good; LoadLibraryA never hands it out again.
BOOL AbandonLibrary(HMODULE hModule);

// After TerminateThread has ended hThread: TRUE when the thread had to be
// ended inside a library (it did not get out within TerminateThread's
// hold-back), which may be left locked or half changed: that end could not
// be contained.
BOOL ThreadEndedInLibrary(HANDLE hThread);

// How many script modules stay mapped for the rest of the process although
// their last user let them go: a module that handed the C or C++ library a
// pointer into itself (a stream's buffer, an environment string, a handler
// or a callback), that a thread could not be made to leave, or that
// AbandonLibrary let go (a layer extension).
DWORD KeptScriptModules();

template <class F>
inline bool CallGuarded(F&& f)
{
    auto* pf = &f;
    return GuardedCall([](void* pv) { (*static_cast<decltype(pf)>(pv))(); }, pf) != 0;
}

template <class F>
inline bool CallGuardedEx(F&& f, SCRIPTFAULT* pFault)
{
    auto* pf = &f;
    return GuardedCallEx([](void* pv) { (*static_cast<decltype(pf)>(pv))(); }, pf, pFault) != 0;
}

template <class F>
inline bool CallScriptGuarded(HMODULE hModule, F&& f, SCRIPTFAULT* pFault)
{
    auto* pf = &f;
    return CallScript(hModule, [](void* pv) { (*static_cast<decltype(pf)>(pv))(); }, pf, pFault) != 0;
}

#endif
