// The benchmark script: the workloads of workloads.inc and libc_loops.inc
// (beside it in the script directory), each behind a message of its own;
// NM_RUN starts a run, which calls its first native at once.
#include "nimbo.h"

DECLARE_NATIVE_FUNCTIONS

#include "workloads.inc"
#include "libc_loops.inc"

static int OnFib(WPARAM wParam, LPARAM)
{
	return fib((int)wParam);
}

static int OnLoop(WPARAM wParam, LPARAM)
{
	return loop((int)wParam);
}

static int OnFormat(WPARAM wParam, LPARAM)
{
	return format_loop((int)wParam);
}

static int OnLength(WPARAM wParam, LPARAM)
{
	return length_loop((int)wParam);
}

static int OnRun(WPARAM, LPARAM)
{
	return run();
}

BEGIN_MESSAGE_MAP
	ON_MESSAGE(NM_FIB, OnFib)
	ON_MESSAGE(NM_LOOP, OnLoop)
	ON_MESSAGE(NM_FORMAT, OnFormat)
	ON_MESSAGE(NM_LENGTH, OnLength)
	ON_MESSAGE(NM_RUN, OnRun)
END_MESSAGE_MAP
