// A module whose static constructor faults as the module is loaded.
#include "fault.h"

struct CFaultAtLoad
{
    CFaultAtLoad() { AccessViolation(); }
};
static CFaultAtLoad g_fault;
