// guard.h: the layer's own use of the catch-all guard.
#ifndef NIMBO_WIN32_SRC_GUARD_H
#define NIMBO_WIN32_SRC_GUARD_H

#include "nimbo_guard.h"

// Runs pfn under a guard that catches processor faults only: returns 0 when
// pfn returned, or the number of the signal that ended it. C++ exceptions
// pass through to the caller unchanged.
int GuardFaults(GUARDEDPROC pfn, void* pv);

// Raises sig again on the calling thread, as if the fault had happened
// here: an enclosing guard catches it, otherwise it has its default effect.
[[noreturn]] void RaiseFaultAgain(int sig);

#endif
