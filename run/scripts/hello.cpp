// hello: prints, counts a little, and ends with its result.
//   nimbo-run hello        (prints, then exits with 3)
#include "nimbo.h"

DECLARE_NATIVE_FUNCTIONS

static int OnRun(WPARAM, LPARAM)
{
	Print("Hello from a C++ script");
	double dStart = Milliseconds();
	for (int i = 1; i <= 3 && !ABORTED; i++)
	{
		PrintNumber(i);
		Pause(100);
	}
	char szLine[64];
	snprintf(szLine, sizeof szLine, "took %.0f ms", Milliseconds() - dStart);
	Print(szLine);
	return 3;
}

BEGIN_MESSAGE_MAP
	ON_MESSAGE(NM_RUN, OnRun)
END_MESSAGE_MAP
