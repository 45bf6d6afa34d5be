// A script that never looks at ABORTED.
#include "nimbo.h"

DECLARE_NATIVE_FUNCTIONS

BEGIN_MESSAGE_MAP
	ON_MESSAGE_INLINE(NM_RUN)
		Note("running");
		for (;;)
			Sleep(1);
END_MESSAGE_MAP
