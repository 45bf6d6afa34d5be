// The counter of nimbo-run's samples on the demonstration's natives: counts
// on while it runs, its count handed to the next version. The benchmark's
// one-word edits change the word it prints.
#include "nimbo.h"
#include <nimbo_state.h>

DECLARE_NATIVE_FUNCTIONS

static int g_nCount = 0;

static int OnRun(WPARAM, LPARAM)
{
	while (!ABORTED)
	{
		char szLine[64];
		snprintf(szLine, sizeof szLine, "count %d", ++g_nCount);
		PrintText(szLine);
		Sleep(1);
	}
	return 0;
}

BEGIN_MESSAGE_MAP
	ON_MESSAGE(NM_RUN, OnRun)
	ON_STATE(g_nCount)
END_MESSAGE_MAP
