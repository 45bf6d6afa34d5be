// GuardedCall on Windows: a scope of structured exception handling around
// the call, as a compiler's __try/__except makes it, written with the
// assembler's SEH directives (g++ has no __try).
//
// Being a frame handler, not a first-chance one, the guard sees a fault only
// when no inner frame has handled it. The loader handles a fault in a
// module's start-up code itself (DllMain, static constructors): it leaves
// its own lock and fails LoadLibraryA with ERROR_NOACCESS, so such a fault
// never reaches the guard, and the loader lock is never left held.
#include "nimbo_guard.h"

#include <windows.h>

#include <malloc.h>

namespace {

// The code of the exception that ended the innermost guard of this thread
// (0 while none did). The filter runs on the faulting thread, before the
// unwind to the guard.
thread_local DWORD t_dwCaught = 0;

// Exceptions that the guard ends its procedure for: every error status
// (access violations, divide by zero, illegal instructions, stack overflow,
// ...) and C++ exceptions of g++ and of Microsoft's compiler. Informational
// ones (debugger output, thread names) pass on and are continued.
const DWORD GCC_CXX_EXCEPTION = 0x20474343u;
const DWORD MSVC_CXX_EXCEPTION = 0xE06D7363u;

}  // namespace

// The scope's filter, called by __C_specific_handler. C linkage: the scope
// table below names it.
extern "C" LONG NimboGuardFilter(EXCEPTION_POINTERS* pExceptionPointers, void*)
{
    const DWORD dwCode = pExceptionPointers->ExceptionRecord->ExceptionCode;
    if ((dwCode & 0xC0000000u) != 0xC0000000u && dwCode != GCC_CXX_EXCEPTION &&
        dwCode != MSVC_CXX_EXCEPTION)
        return EXCEPTION_CONTINUE_SEARCH;
    t_dwCaught = dwCode;
    return EXCEPTION_EXECUTE_HANDLER;
}

// The scope covers exactly the call. When the filter takes an exception, the
// system unwinds the frames below (running the cleanups of C++ frames) and
// resumes at the end label with this frame's registers as they were at the
// call, as though the call had returned. Not inlined, and holding nothing
// with a destructor, so that the function has exactly one copy of the
// labels and no handler of the compiler's own.
__attribute__((noinline)) int GuardedCall(GUARDEDPROC pfn, void* pv)
{
    const DWORD dwOuter = t_dwCaught;
    t_dwCaught = 0;
    __asm__ __volatile__(
        ".Lnimbo_guard_begin:\n"
        "\t.seh_handler __C_specific_handler, @except\n"
        "\t.seh_handlerdata\n"
        "\t.long 1\n"
        "\t.rva .Lnimbo_guard_begin, .Lnimbo_guard_end, NimboGuardFilter, .Lnimbo_guard_end\n"
        "\t.text\n" ::: "memory");
    pfn(pv);
    __asm__ __volatile__("\tnop\n.Lnimbo_guard_end:\n\tnop\n" ::: "memory");
    const DWORD dwCaught = t_dwCaught;
    t_dwCaught = dwOuter;
    // The overflow used up the stack's guard page; without a new one the
    // next overflow would end the process unguarded.
    if (dwCaught == EXCEPTION_STACK_OVERFLOW)
        _resetstkoflw();
    return dwCaught == 0 ? TRUE : FALSE;
}
