// A starting script. A host runs it by its name without ".cpp"; the engine
// compiles it into a module the first time and whenever the source changes.
#include "nimbo.h"

// The natives table and a wrapper for each native of the host: call them by
// their own names.
DECLARE_NATIVE_FUNCTIONS

// Runs on the engine's worker thread; the host's Stop sets ABORTED, and the
// loop must come back to test it soon.
static int OnRun(WPARAM /*wParam: first argument of Run*/, LPARAM /*lParam: second*/)
{
	while (!ABORTED)
	{
		// The script's work goes here.
		Sleep(10);
	}
	return 0;
}

BEGIN_MESSAGE_MAP
	ON_MESSAGE(NM_RUN, OnRun)
END_MESSAGE_MAP
