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
