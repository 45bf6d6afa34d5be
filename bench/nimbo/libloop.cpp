// libloop.cpp: the host's own loops built as a shared object, which the
// driver loads from two copies of the file: one with dlopen, which maps it
// where the system maps libraries, beside the C library and far from the
// host's code, and one with the layer's LoadLibraryA, which maps it within
// reach of the host's code, as it maps a script module. The pointer loop
// calls into the host, the C library loops into the C library: what the
// distance costs each way.
#include <stdio.h>
#include <string.h>

extern "C" {

int bench_loop_pointer(int (*pfnAdd)(int, int), int n)
{
    int acc = 0;
    for (int i = 0; i < n; i++)
        acc = pfnAdd(acc, i);
    return acc;
}

#include "libc_loops.inc"
}
