// The host's own code: the workloads of workloads.inc and libc_loops.inc
// built into the host at -O2, the limit for the script. loop_pointer is the
// natives loop with the native called through a plain function pointer, as
// the script's wrapper ends up calling it.
#include "hostcode.h"


#include "workloads.inc"
#include "libc_loops.inc"

int loop_pointer(int (*pfnAdd)(int, int), int n)
{
    int acc = 0;
    for (int i = 0; i < n; i++)
        acc = pfnAdd(acc, i);
    return acc;
}
