// The benchmark script: the workloads of workloads.inc and libc_loops.inc
// (beside it in the script directory), each behind a message of its own;
// NM_RUN starts a run, which calls its first native at once.
#include "nimbo.h"

#include <vector>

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

// 64 MiB of the message's own, touched, then a write through a null
// pointer: the fault ends the message, and its frames unwind.
static int* volatile g_pNowhere = 0;

static int OnFaultLocal(WPARAM, LPARAM)
{
	std::vector<char> local(size_t(64) << 20, 'x');
	*g_pNowhere = local[4096];
	return 0;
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
	ON_MESSAGE(NM_FAULT_LOCAL, OnFaultLocal)
	ON_MESSAGE(NM_RUN, OnRun)
END_MESSAGE_MAP
