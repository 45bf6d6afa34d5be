// A module whose DllMain faults as the module is loaded.
#include <windows.h>

#include "fault.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD dwReason, LPVOID)
{
    if (dwReason == DLL_PROCESS_ATTACH)
        AccessViolation();
    return TRUE;
}
