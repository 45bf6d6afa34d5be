// A script whose NM_RUN faults, and whose message 5 throws.
#include "nimbo.h"

#include <stdexcept>

DECLARE_NATIVE_FUNCTIONS

static int* volatile g_pNull = nullptr;

BEGIN_MESSAGE_MAP
	ON_MESSAGE_INLINE(NM_RUN)
		Note("faulting");
		*(volatile int*)g_pNull = 1;
	ON_MESSAGE_INLINE(5)
		throw std::runtime_error("thrown by the script");
END_MESSAGE_MAP
