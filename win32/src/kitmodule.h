/* kitmodule.h: what the platform layer and the modules that the script tool
 * chain kit builds agree on (C, for the kit's run-time part as well).
 *
 * The kit links into every module a note ".note.nimbo" (name "Nimbo", type
 * NIMBO_NOTE_STARTUP) whose descriptor holds 32-bit offsets, each relative
 * to the field that holds it:
 *
 *   [0], [1]  start and end of the module's start-up array (its static
 *             constructors, which the system loader never sees)
 *   [2], [3]  start and end of its release array (its destructor
 *             functions), called last to first
 *   [4]       the module's __dso_handle, under which its constructors
 *             register its static destructors
 *   [5]       the module's hook pointer, a NIMBO_MODULE_HOOKS pointer that
 *             LoadLibraryA fills in before any code of the module runs
 *
 * A module of an older kit has only the two first fields.
 *
 * The kit's run-time part (mingw/src/runtime.c) links the module's calls
 * to exit, _exit, _Exit, quick_exit, abort and __assert_fail, to
 * __cxa_thread_atexit and to __cxa_throw, and those that change how the
 * process handles signals (signal, sigset, sigaction, sigprocmask,
 * pthread_sigmask, sigaltstack, and syscall for their system calls and
 * exit_group), the calls that take and give back a stdio stream's
 * lock, and the calls that hand the C or C++ library a pointer that it
 * keeps (setvbuf, setbuf, setbuffer, putenv, on_exit, timer_create,
 * pthread_key_create, std::set_new_handler, std::set_terminate, and a
 * signal's handler), to its own functions, which go through the hooks when the
 * layer has set them (a hook the layer's cbSize does not cover is not
 * there), and to the C and C++ libraries otherwise.
 */
#ifndef NIMBO_WIN32_SRC_KITMODULE_H
#define NIMBO_WIN32_SRC_KITMODULE_H

#define NIMBO_NOTE_NAME "Nimbo"
#define NIMBO_NOTE_STARTUP 1
#define NIMBO_NOTE_FIELDS 6

/* How a module asked to end the process. */
enum
{
    NIMBO_END_EXIT,        /* exit(status) */
    NIMBO_END_QUICK_EXIT,  /* quick_exit(status) */
    NIMBO_END_NOW,         /* _exit(status), _Exit(status) */
    NIMBO_END_ABORT,       /* abort(), or a failed assert */
};

typedef struct NIMBO_MODULE_HOOKS
{
    unsigned cbSize; /* sizeof(NIMBO_MODULE_HOOKS) of the layer */
    /* The module's code asked to end the process. Returns only when no
     * guard of the calling thread takes it: the call then ends the process
     * as it would have without the layer. pvCaller is the call's return
     * address in the module. */
    void (*pfnEnd)(int nHow, int nStatus, void* pvCaller);
    /* A thread_local object of the module with a destructor: as
     * __cxa_thread_atexit. */
    int (*pfnThreadAtExit)(void (*pfnDestructor)(void*), void* pvObject, void* pvDso);
    /* The module's code throws an exception of type pvType (a
     * std::type_info); pvCaller is the throw's return address. */
    void (*pfnThrow)(const void* pvType, void* pvCaller);
    /* Nonzero for a signal that the layer keeps for itself (the faults it
     * contains, SIGTRAP, the signals it uses): the module may neither
     * handle nor block it. */
    int (*pfnSignalKept)(int nSignal);
    /* The module's code took (bLocked) or let go of a stdio stream's lock
     * (the stream-locking calls of stdio), after taking, before
     * letting go. */
    void (*pfnStdioLock)(void* pFile, int bLocked);
    /* The module's code handed the C or C++ library pv (a buffer, a string,
     * a function), which the library keeps and may use after the module's
     * release; before the call that hands it over. */
    void (*pfnKeptPointer)(const void* pv);
} NIMBO_MODULE_HOOKS;

#endif
