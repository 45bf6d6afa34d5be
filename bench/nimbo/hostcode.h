// hostcode.h: the host's own versions of the workloads, and its natives.
#ifndef NIMBO_BENCH_HOSTCODE_H
#define NIMBO_BENCH_HOSTCODE_H

int Add(int a, int b);
void Started(int value);

int fib(int n);
int loop(int n);
int run(void);
int loop_pointer(int (*pfnAdd)(int, int), int n);
int format_loop(int n);
int length_loop(int n);

#endif
