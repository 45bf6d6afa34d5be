// farloop.cpp: the host's own pointer loop, built as a shared object that the
// driver loads with dlopen. The system maps it where it maps a script
// module, far from the host's code; beside the same loop in the host it shows
// what that distance alone costs a call into the host.
extern "C" int bench_far_loop_pointer(int (*pfnAdd)(int, int), int n)
{
    int acc = 0;
    for (int i = 0; i < n; i++)
        acc = pfnAdd(acc, i);
    return acc;
}
