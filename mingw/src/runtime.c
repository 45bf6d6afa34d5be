/* The kit's run-time part, linked into every module by the kit's dllwrap.
 *
 * A module's calls to the functions that end the process, to
 * __cxa_thread_atexit and to __cxa_throw reach the functions below instead
 * of the C and C++ libraries (dllwrap links with --wrap for each). Loaded by
 * the platform layer, the module has hooks (win32/src/kitmodule.h): an exit
 * or an abort then ends only the call into the module that made it, when
 * the host contains that call, and the layer keeps the module's
 * thread_local destructors and learns where the module throws. The
 * signals that the layer keeps (its fault signals among them) cannot be
 * handled, ignored or blocked by the module, nor can it change a thread's
 * alternate signal stack: such a call fails (EINVAL, EPERM), and a mask
 * is applied without the kept signals, so that no script can switch the
 * containment of the others off. The layer learns of the stdio locks the
 * module takes itself, and gives back what a call that it ended still
 * held. A pointer into the module that the C or C++ library keeps (a
 * stream's buffer, a string of the environment, a new-handler or terminate
 * handler, an on_exit handler, a SIGEV_THREAD timer's function, a key's
 * destructor, a signal's handler) is told to the layer before the call,
 * which then keeps the module mapped. Loaded any other way, every call goes
 * where it would have gone without the kit.
 *
 * Built without sanitizer flags, as module code is.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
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
__sighandler_t __real_signal(int nSignal, __sighandler_t pfnHandler);
__sighandler_t __real_sigset(int nSignal, __sighandler_t pfnHandler);
int __real_sigaction(int nSignal, const struct sigaction* pAction, struct sigaction* pOld);
int __real_sigprocmask(int nHow, const sigset_t* pSet, sigset_t* pOld);
int __real_pthread_sigmask(int nHow, const sigset_t* pSet, sigset_t* pOld);
int __real_sigaltstack(const stack_t* pStack, stack_t* pOld);
long __real_syscall(long nNumber, ...);
void __real_flockfile(FILE* pFile);
int __real_ftrylockfile(FILE* pFile);
void __real_funlockfile(FILE* pFile);
int __real_setvbuf(FILE* pFile, char* pBuffer, int nMode, size_t cb);
void __real_setbuf(FILE* pFile, char* pBuffer);
void __real_setbuffer(FILE* pFile, char* pBuffer, size_t cb);
int __real_putenv(char* pszString);
int __real_on_exit(void (*pfn)(int, void*), void* pv);
int __real_timer_create(clockid_t clock, struct sigevent* pEvent, timer_t* pTimer);
int __real_pthread_key_create(pthread_key_t* pKey, void (*pfnDestructor)(void*));
typedef void (*HANDLERPROC)(void);
HANDLERPROC __real__ZSt15set_new_handlerPFvvE(HANDLERPROC pfn); /* std::set_new_handler */
HANDLERPROC __real__ZSt13set_terminatePFvvE(HANDLERPROC pfn);   /* std::set_terminate */

/* The library keeps pv, which may lie in the module. */
static void NoteKept(const void* pv)
{
    const NIMBO_MODULE_HOOKS* pHooks = __nimbo_hooks;
    if (pv != NULL && pHooks != NULL &&
        pHooks->cbSize >= offsetof(NIMBO_MODULE_HOOKS, pfnKeptPointer) + sizeof pHooks->pfnKeptPointer &&
        pHooks->pfnKeptPointer != NULL)
        pHooks->pfnKeptPointer(pv);
}

/* A handler of a signal, not one of the dispositions. */
static void NoteHandler(__sighandler_t pfn)
{
    if (pfn != SIG_DFL && pfn != SIG_IGN && pfn != SIG_ERR && pfn != SIG_HOLD)
        NoteKept((const void*)pfn);
}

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

/* The layer keeps nSignal. */
static int Kept(int nSignal)
{
    const NIMBO_MODULE_HOOKS* pHooks = __nimbo_hooks;
    return pHooks != NULL && pHooks->cbSize >= offsetof(NIMBO_MODULE_HOOKS, pfnSignalKept) + sizeof pHooks->pfnSignalKept &&
           pHooks->pfnSignalKept != NULL && pHooks->pfnSignalKept(nSignal);
}

/* *pSet less the kept signals, into *pOwn; the set to use. */
static const sigset_t* WithoutKept(const sigset_t* pSet, sigset_t* pOwn)
{
    if (pSet == NULL || !Kept(SIGSEGV))
        return pSet;
    memcpy(pOwn, pSet, sizeof *pOwn);
    for (int nSignal = 1; nSignal < NSIG; ++nSignal)
        if (Kept(nSignal))
            sigdelset(pOwn, nSignal);
    return pOwn;
}

HIDDEN __sighandler_t __wrap_signal(int nSignal, __sighandler_t pfnHandler)
{
    if (Kept(nSignal)) {
        errno = EINVAL;
        return SIG_ERR;
    }
    NoteHandler(pfnHandler);
    return __real_signal(nSignal, pfnHandler);
}

HIDDEN __sighandler_t __wrap_sigset(int nSignal, __sighandler_t pfnHandler)
{
    if (Kept(nSignal)) {
        errno = EINVAL;
        return SIG_ERR;
    }
    NoteHandler(pfnHandler);
    return __real_sigset(nSignal, pfnHandler);
}

HIDDEN int __wrap_sigaction(int nSignal, const struct sigaction* pAction, struct sigaction* pOld)
{
    if (pAction != NULL && Kept(nSignal)) {
        errno = EINVAL;
        return -1;
    }
    if (pAction != NULL && (pAction->sa_flags & SA_SIGINFO))
        NoteKept((const void*)pAction->sa_sigaction);
    else if (pAction != NULL)
        NoteHandler(pAction->sa_handler);
    return __real_sigaction(nSignal, pAction, pOld);
}

HIDDEN int __wrap_sigprocmask(int nHow, const sigset_t* pSet, sigset_t* pOld)
{
    sigset_t own;
    return __real_sigprocmask(nHow, WithoutKept(pSet, &own), pOld);
}

HIDDEN int __wrap_pthread_sigmask(int nHow, const sigset_t* pSet, sigset_t* pOld)
{
    sigset_t own;
    return __real_pthread_sigmask(nHow, WithoutKept(pSet, &own), pOld);
}

HIDDEN int __wrap_sigaltstack(const stack_t* pStack, stack_t* pOld)
{
    if (pStack != NULL && Kept(SIGSEGV)) {
        errno = EPERM;
        return -1;
    }
    return __real_sigaltstack(pStack, pOld);
}

/* The same rules for the system calls themselves; exit_group ends the
 * process as _exit does. The kernel's signal set is 64 bits. */
HIDDEN long __wrap_syscall(long nNumber, ...)
{
    va_list args;
    va_start(args, nNumber);
    long a[6];
    for (int i = 0; i < 6; ++i)
        a[i] = va_arg(args, long);
    va_end(args);
    unsigned long long own;
    switch (nNumber) {
    case SYS_rt_sigaction:
        if (a[1] != 0 && Kept((int)a[0])) {
            errno = EINVAL;
            return -1;
        }
        if (a[1] != 0)
            NoteHandler(*(__sighandler_t const*)a[1]); /* the kernel's sigaction begins with it */
        break;
    case SYS_rt_sigprocmask:
        if (a[1] != 0 && Kept(SIGSEGV)) {
            memcpy(&own, (const void*)a[1], sizeof own);
            for (int nSignal = 1; nSignal <= 64; ++nSignal)
                if (Kept(nSignal))
                    own &= ~(1ULL << (nSignal - 1));
            a[1] = (long)&own;
        }
        break;
    case SYS_sigaltstack:
        if (a[0] != 0 && Kept(SIGSEGV)) {
            errno = EPERM;
            return -1;
        }
        break;
    case SYS_exit_group:
        End(NIMBO_END_NOW, (int)a[0], __builtin_return_address(0));
        break;
    }
    return __real_syscall(nNumber, a[0], a[1], a[2], a[3], a[4], a[5]);
}

static void NoteStdioLock(FILE* pFile, int bLocked)
{
    const NIMBO_MODULE_HOOKS* pHooks = __nimbo_hooks;
    if (pHooks != NULL && pHooks->cbSize >= offsetof(NIMBO_MODULE_HOOKS, pfnStdioLock) + sizeof pHooks->pfnStdioLock &&
        pHooks->pfnStdioLock != NULL)
        pHooks->pfnStdioLock(pFile, bLocked);
}

HIDDEN void __wrap_flockfile(FILE* pFile)
{
    __real_flockfile(pFile);
    NoteStdioLock(pFile, 1);
}

HIDDEN int __wrap_ftrylockfile(FILE* pFile)
{
    const int nResult = __real_ftrylockfile(pFile);
    if (nResult == 0)
        NoteStdioLock(pFile, 1);
    return nResult;
}

HIDDEN void __wrap_funlockfile(FILE* pFile)
{
    NoteStdioLock(pFile, 0);
    __real_funlockfile(pFile);
}

HIDDEN int __wrap_setvbuf(FILE* pFile, char* pBuffer, int nMode, size_t cb)
{
    NoteKept(pBuffer);
    return __real_setvbuf(pFile, pBuffer, nMode, cb);
}

HIDDEN void __wrap_setbuf(FILE* pFile, char* pBuffer)
{
    NoteKept(pBuffer);
    __real_setbuf(pFile, pBuffer);
}

HIDDEN void __wrap_setbuffer(FILE* pFile, char* pBuffer, size_t cb)
{
    NoteKept(pBuffer);
    __real_setbuffer(pFile, pBuffer, cb);
}

HIDDEN int __wrap_putenv(char* pszString)
{
    NoteKept(pszString);
    return __real_putenv(pszString);
}

HIDDEN int __wrap_on_exit(void (*pfn)(int, void*), void* pv)
{
    NoteKept((const void*)pfn);
    NoteKept(pv);
    return __real_on_exit(pfn, pv);
}

HIDDEN int __wrap_timer_create(clockid_t clock, struct sigevent* pEvent, timer_t* pTimer)
{
    if (pEvent != NULL && pEvent->sigev_notify == SIGEV_THREAD) {
        NoteKept((const void*)pEvent->sigev_notify_function);
        NoteKept(pEvent->sigev_value.sival_ptr);
    }
    return __real_timer_create(clock, pEvent, pTimer);
}

HIDDEN int __wrap_pthread_key_create(pthread_key_t* pKey, void (*pfnDestructor)(void*))
{
    NoteKept((const void*)pfnDestructor);
    return __real_pthread_key_create(pKey, pfnDestructor);
}

HIDDEN HANDLERPROC __wrap__ZSt15set_new_handlerPFvvE(HANDLERPROC pfn)
{
    NoteKept((const void*)pfn);
    return __real__ZSt15set_new_handlerPFvvE(pfn);
}

HIDDEN HANDLERPROC __wrap__ZSt13set_terminatePFvvE(HANDLERPROC pfn)
{
    NoteKept((const void*)pfn);
    return __real__ZSt13set_terminatePFvvE(pfn);
}

/* A function that the kit links the module to in the library's place is
 * what the module gets when it looks the library's up by name, too: an exit
 * found through dlsym ends only the call into the module, as a called one
 * does. Every function wrapped above is here. */
void* __real_dlsym(void* pvHandle, const char* pszName);
void* __real_dlvsym(void* pvHandle, const char* pszName, const char* pszVersion);
HIDDEN void* __wrap_dlsym(void* pvHandle, const char* pszName);
HIDDEN void* __wrap_dlvsym(void* pvHandle, const char* pszName, const char* pszVersion);

struct WRAPPER
{
    const char* pszName;
    void* pvWrapper;
};

static void* WrapperOf(const char* pszName, void* pvFound)
{
    static const struct WRAPPER s_aWrappers[] = {
        {"exit", (void*)__wrap_exit},
        {"_exit", (void*)__wrap__exit},
        {"_Exit", (void*)__wrap__Exit},
        {"quick_exit", (void*)__wrap_quick_exit},
        {"abort", (void*)__wrap_abort},
        {"__assert_fail", (void*)__wrap___assert_fail},
        {"__cxa_thread_atexit", (void*)__wrap___cxa_thread_atexit},
        {"__cxa_throw", (void*)__wrap___cxa_throw},
        {"signal", (void*)__wrap_signal},
        {"sigset", (void*)__wrap_sigset},
        {"sigaction", (void*)__wrap_sigaction},
        {"sigprocmask", (void*)__wrap_sigprocmask},
        {"pthread_sigmask", (void*)__wrap_pthread_sigmask},
        {"sigaltstack", (void*)__wrap_sigaltstack},
        {"syscall", (void*)__wrap_syscall},
        {"flockfile", (void*)__wrap_flockfile},
        {"ftrylockfile", (void*)__wrap_ftrylockfile},
        {"funlockfile", (void*)__wrap_funlockfile},
        {"dlsym", (void*)__wrap_dlsym},
        {"dlvsym", (void*)__wrap_dlvsym},
        {"setvbuf", (void*)__wrap_setvbuf},
        {"setbuf", (void*)__wrap_setbuf},
        {"setbuffer", (void*)__wrap_setbuffer},
        {"putenv", (void*)__wrap_putenv},
        {"on_exit", (void*)__wrap_on_exit},
        {"timer_create", (void*)__wrap_timer_create},
        {"pthread_key_create", (void*)__wrap_pthread_key_create},
        {"_ZSt15set_new_handlerPFvvE", (void*)__wrap__ZSt15set_new_handlerPFvvE},
        {"_ZSt13set_terminatePFvvE", (void*)__wrap__ZSt13set_terminatePFvvE},
    };
    if (pvFound == NULL || pszName == NULL || __nimbo_hooks == NULL)
        return pvFound;
    for (size_t i = 0; i < sizeof s_aWrappers / sizeof s_aWrappers[0]; ++i)
        if (strcmp(pszName, s_aWrappers[i].pszName) == 0)
            return s_aWrappers[i].pvWrapper;
    return pvFound;
}

HIDDEN void* __wrap_dlsym(void* pvHandle, const char* pszName)
{
    return WrapperOf(pszName, __real_dlsym(pvHandle, pszName));
}

HIDDEN void* __wrap_dlvsym(void* pvHandle, const char* pszName, const char* pszVersion)
{
    return WrapperOf(pszName, __real_dlvsym(pvHandle, pszName, pszVersion));
}
