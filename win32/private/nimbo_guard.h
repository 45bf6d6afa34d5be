// nimbo_guard.h: the catch-all guard of the platform layer.
//
// On Windows Nimbo guards the loading of a script module with a handler that
// catches C++ exceptions and processor faults alike. Here GuardedCall runs a
// procedure and returns to its caller when the procedure throws anything, or
// when SIGSEGV, SIGBUS, SIGFPE or SIGILL is raised on the calling thread
// while the guard is active. A fault on any other thread, or outside a
// guard, keeps its default effect.
//
// What was running when the fault hit is abandoned without clean-up, as on
// Windows: the procedure must not rely on destructors of its own locals.
#ifndef NIMBO_WIN32_GUARD_H
#define NIMBO_WIN32_GUARD_H

#include <utility>

typedef void (*GUARDEDPROC)(void* pv);

// TRUE when pfn returned normally; FALSE when an exception or a processor
// fault ended it. Guards nest.
int GuardedCall(GUARDEDPROC pfn, void* pv);

template <class F>
inline bool CallGuarded(F&& f)
{
    auto* pf = &f;
    return GuardedCall([](void* pv) { (*static_cast<decltype(pf)>(pv))(); }, pf) != 0;
}

#endif
