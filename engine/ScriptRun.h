// ScriptRun.h: one run of a script, as the engine object and its worker
// thread share it (internal to the engine).
#ifndef NIMBO_ENGINE_SCRIPTRUN_H
#define NIMBO_ENGINE_SCRIPTRUN_H

#include "Nimbo.h"

#include <atomic>

// The worker's part in the running flag: its module's entry, taken when
// the run began, and where the run is:
//
//   RUN_ACTIVE    Run set the flag; the worker may be in the module's code
//   RUN_KILLING   Stop has claimed the worker to end it by force
//   RUN_DONE      the worker has left the module's code; it clears the
//                 flag itself, and ends
//   RUN_ABANDONED the worker could not be ended and its object has let it
//                 go: the worker owns this block from then on, clears the
//                 flag and frees the block if it ever ends, and never
//                 touches the object again
//
// The object owns the block until it abandons it.
struct SCRIPTRUN
{
    enum { RUN_ACTIVE, RUN_KILLING, RUN_DONE, RUN_ABANDONED };

    SCRIPTRUN(CNimbo* p, HMODULE h, LPFNPROCESSMESSAGE pfn) : pOwner(p), hModule(h), pfnProcessMessage(pfn) {}

    CNimbo* const pOwner;  // only while the run is not abandoned
    const HMODULE hModule;
    const LPFNPROCESSMESSAGE pfnProcessMessage;
    std::atomic<int> nState{RUN_ACTIVE};
    // Set by Run once the object holds the run and its worker's handle:
    // the worker calls OnScriptFault, which may use both, only after it.
    std::atomic<bool> bPublished{false};
};

#endif
