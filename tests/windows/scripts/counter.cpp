// A well-behaved script: NM_RUN notes its start, runs until ABORTED and
// returns twice its wParam; message 4 answers through a native.
#include "nimbo.h"

DECLARE_NATIVE_FUNCTIONS

BEGIN_MESSAGE_MAP
	ON_MESSAGE_INLINE(NM_RUN)
		Note("running");
		while (!ABORTED)
			Sleep(1);
		Note("stopped");
		return Twice((int)wParam);
	ON_MESSAGE_INLINE(4)
		return Twice((int)wParam);
END_MESSAGE_MAP
