// counter: counts once a second until it is stopped; its count goes on in
// the next version when nimbo-run --watch reloads it after a save.
//   nimbo-run --watch counter      (then edit the text below and save)
#include "nimbo.h"
#include <nimbo_state.h>

DECLARE_NATIVE_FUNCTIONS

static struct { int nCount; } g_state = {0};

static int OnRun(WPARAM, LPARAM)
{
	while (!ABORTED)
	{
		char szLine[64];
		snprintf(szLine, sizeof szLine, "count %d", ++g_state.nCount);
		Print(szLine);
		Pause(1000);
	}
	return 0;
}

BEGIN_MESSAGE_MAP
	ON_MESSAGE(NM_RUN, OnRun)
	ON_STATE(g_state)
END_MESSAGE_MAP
