// The benchmark host's natives. Add is also what the host's own code calls,
// from another translation unit, so that no call is inlined.
#include <atomic>

#include "MyNimbo.h"
#include "native.h"
#include "started.h"

NIMBO_NATIVE int NIMBO_NATIVE_CALL Add(int a, int b)
{
    BENCH_ADD_BODY(a, b)
}

NIMBO_NATIVE void NIMBO_NATIVE_CALL Started(int)
{
    bench::MarkStarted();
}
