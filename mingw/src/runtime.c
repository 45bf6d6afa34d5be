/* The kit's run-time part, linked into every module by the kit's dllwrap.
 *
 * A module's calls to the functions that end the process, to
 * __cxa_thread_atexit and to __cxa_throw reach the functions below instead
 * of the C and C++ libraries (dllwrap links with --wrap for each). Loaded by
 * the platform layer, the module has hooks (win32/src/kitmodule.h): an exit
 * or an abort then ends only the call into the module that made it, when
 * the host contains that call, and the layer keeps the module's
 * thread_local destructors and learns where the module throws. Loaded any
 * other way, every call goes where it would have gone without the kit.
 *
 * Built without sanitizer flags, as module code is.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "kitmodule.h"

#define HIDDEN __attribute__((visibility("hidden")))

/* Filled in by LoadLibraryA before any code of the module runs. */
HIDDEN const NIMBO_MODULE_HOOKS* __nimbo_hooks;

void __real_exit(int nStatus) __attribute__((noreturn));
void __real_quick_exit(int nStatus) __attribute__((noreturn));
void __real__exit(int nStatus) __attribute__((noreturn));
void __real__Exit(int nStatus) __attribute__((noreturn));
void __real_abort(void) __attribute__((noreturn));
void __real___assert_fail(const char* pszAssertion, const char* pszFile, unsigned nLine,
                          const char* pszFunction) __attribute__((noreturn));
int __real___cxa_thread_atexit(void (*pfnDestructor)(void*), void* pvObject, void* pvDso);
void __real___cxa_throw(void* pvThrown, void* pvType, void (*pfnDestructor)(void*)) __attribute__((noreturn));

/* Comes back only when nothing contains the call. */
static void End(int nHow, int nStatus, void* pvCaller)
{
    const NIMBO_MODULE_HOOKS* pHooks = __nimbo_hooks;
    if (pHooks != NULL && pHooks->pfnEnd != NULL)
        pHooks->pfnEnd(nHow, nStatus, pvCaller);
}

HIDDEN __attribute__((noreturn)) void __wrap_exit(int nStatus)
{
    End(NIMBO_END_EXIT, nStatus, __builtin_return_address(0));
    __real_exit(nStatus);
}

HIDDEN __attribute__((noreturn)) void __wrap_quick_exit(int nStatus)
{
    End(NIMBO_END_QUICK_EXIT, nStatus, __builtin_return_address(0));
    __real_quick_exit(nStatus);
}

HIDDEN __attribute__((noreturn)) void __wrap__exit(int nStatus)
{
    End(NIMBO_END_NOW, nStatus, __builtin_return_address(0));
    __real__exit(nStatus);
}

HIDDEN __attribute__((noreturn)) void __wrap__Exit(int nStatus)
{
    End(NIMBO_END_NOW, nStatus, __builtin_return_address(0));
    __real__Exit(nStatus);
}

HIDDEN __attribute__((noreturn)) void __wrap_abort(void)
{
    End(NIMBO_END_ABORT, 0, __builtin_return_address(0));
    __real_abort();
}

/* A failed assert: the C library's message, then the end of an abort. */
HIDDEN __attribute__((noreturn)) void __wrap___assert_fail(const char* pszAssertion, const char* pszFile,
                                                          unsigned nLine, const char* pszFunction)
{
    if (__nimbo_hooks == NULL)
        __real___assert_fail(pszAssertion, pszFile, nLine, pszFunction);
    fprintf(stderr, "%s: %s:%u: %s%sAssertion `%s' failed.\n", program_invocation_short_name, pszFile, nLine,
            pszFunction ? pszFunction : "", pszFunction ? ": " : "", pszAssertion);
    fflush(stderr);
    End(NIMBO_END_ABORT, 0, __builtin_return_address(0));
    __real_abort();
}

HIDDEN int __wrap___cxa_thread_atexit(void (*pfnDestructor)(void*), void* pvObject, void* pvDso)
{
    const NIMBO_MODULE_HOOKS* pHooks = __nimbo_hooks;
    if (pHooks != NULL && pHooks->pfnThreadAtExit != NULL)
        return pHooks->pfnThreadAtExit(pfnDestructor, pvObject, pvDso);
    return __real___cxa_thread_atexit(pfnDestructor, pvObject, pvDso);
}

HIDDEN __attribute__((noreturn)) void __wrap___cxa_throw(void* pvThrown, void* pvType, void (*pfnDestructor)(void*))
{
    const NIMBO_MODULE_HOOKS* pHooks = __nimbo_hooks;
    if (pHooks != NULL && pHooks->pfnThrow != NULL)
        pHooks->pfnThrow(pvType, __builtin_return_address(0));
    __real___cxa_throw(pvThrown, pvType, pfnDestructor);
}
