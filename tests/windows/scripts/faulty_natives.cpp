// A script whose handling of NM_REGISTER_NATIVES faults.
#include "nimbo.h"

DECLARE_NATIVE_FUNCTIONS

static int* volatile g_pNull = nullptr;

BEGIN_MESSAGE_MAP
	ON_MESSAGE_INLINE(NM_REGISTER_NATIVES)
		*(volatile int*)g_pNull = 1;
END_MESSAGE_MAP
