/* windows.h of the script tool chain: what a script and the generated
 * "nimbo.h" use of the Windows interface, for a module built on Linux x86_64.
 *
 * Types with their Windows sizes (UINT and DWORD 32-bit; WPARAM and LPARAM
 * pointer-sized, since the natives table travels in wParam), the calling
 * convention and export keywords as empty macros (x86_64 has no __stdcall,
 * and the kit's dllwrap decides what a module exports), the DllMain reasons,
 * the standard headers that scripts get through windows.h, and inline forms
 * of Sleep and GetTickCount. Nothing here needs a library beyond the C
 * library; a module links against no Windows layer.
 */
#ifndef NIMBO_KIT_WINDOWS_H
#define NIMBO_KIT_WINDOWS_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

/* What a host and its scripts share; the kit's copy of the host side's
 * definition, so that both sides agree by construction. */
#include "nimbo_abi.h"

typedef uint32_t ULONG;
typedef char CHAR;

#define __cdecl
#define __declspec(x)

#define ZeroMemory(p, n) memset((p), 0, (n))
#define FillMemory(p, n, c) memset((p), (c), (n))
#define CopyMemory(d, s, n) memcpy((d), (s), (n))
#define MoveMemory(d, s, n) memmove((d), (s), (n))

#ifdef __cplusplus
/* C linkage, so that a script's DllMain keeps its plain name and the kit can
 * export it; the platform layer calls it with DLL_PROCESS_ATTACH after the
 * module's static constructors and with DLL_PROCESS_DETACH before its static
 * destructors. */
extern "C" BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpReserved);
#define NIMBO_KIT_INLINE inline
#else
#define NIMBO_KIT_INLINE static inline
#endif

/* Sleeps the whole time, also when a signal interrupts the sleep. */
NIMBO_KIT_INLINE void Sleep(DWORD dwMilliseconds)
{
    struct timespec ts;
    ts.tv_sec = (time_t)(dwMilliseconds / 1000u);
    ts.tv_nsec = (long)(dwMilliseconds % 1000u) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

/* Milliseconds of the monotonic clock, wrapping at 2^32: the same count as
 * the host's GetTickCount. */
NIMBO_KIT_INLINE DWORD GetTickCount(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (DWORD)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
}

#endif
