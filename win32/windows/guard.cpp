// The guards on Windows: a scope of structured exception handling around
// the call, as a compiler's __try/__except makes it, written with the
// assembler's SEH directives (g++ has no __try).
//
// Being a frame handler, not a first-chance one, a guard sees a fault only
// when no inner frame has handled it. The loader handles a fault in a
// module's start-up code itself (DllMain, static constructors) and in its
// release code: it leaves its own lock and fails LoadLibraryA with
// ERROR_NOACCESS, so such a fault never reaches a guard, and the loader lock
// is never left held.
//
// What a guard takes: GuardedCall and GuardedCallEx every error status
// (access violations, divide by zero, illegal instructions, stack overflow,
// ...) and every C++ exception; CallScript a processor fault only when its
// instruction lies in the module's image (any script module's, for a null
// module), and every C++ exception that leaves the call. A fault that the
// innermost guard leaves is left by every guard around it, as on Linux: a
// fault in the host's own code ends the process. A module's exit or abort
// ends the process here: the script tool chain of a Windows host is a
// real MinGW, whose modules call the C run-time's own.
#include "nimbo_guard.h"

#include <malloc.h>

#include <cstdio>
#include <cstring>

namespace {

const DWORD GCC_CXX_EXCEPTION = 0x20474343u;
const DWORD MSVC_CXX_EXCEPTION = 0xE06D7363u;  // Nimbo's code for any C++ exception

// One active guard of this thread.
struct GUARD
{
    bool bScript = false;      // CallScript: only what the module does wrong
    HMODULE hModule = nullptr;  // ... that module (null: any script module)
    bool bCaught = false;
    SCRIPTFAULT fault{};
    GUARD* pOuter = nullptr;
};

thread_local GUARD* t_pGuard = nullptr;
// The exception that the innermost guard left: the guards around it leave
// it too.
thread_local const EXCEPTION_RECORD* t_pLeft = nullptr;

HMODULE ModuleAt(const void* pv)
{
    HMODULE hModule = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCSTR>(pv), &hModule))
        return nullptr;
    return hModule;
}

// A module that the host loaded as a script module: neither the program
// itself nor a library of the system.
bool IsScriptModule(HMODULE hModule)
{
    if (hModule == nullptr || hModule == GetModuleHandleA(nullptr))
        return false;
    char szPath[MAX_PATH], szSystem[MAX_PATH];
    const UINT cchSystem = GetSystemDirectoryA(szSystem, MAX_PATH);
    if (GetModuleFileNameA(hModule, szPath, MAX_PATH) == 0 || cchSystem == 0 || cchSystem >= MAX_PATH)
        return true;
    return _strnicmp(szPath, szSystem, cchSystem) != 0;
}

// "test.nmb+0x1c": the module's file name and the offset in its image.
void Describe(HMODULE hModule, const void* pvAt, char* psz, size_t cch)
{
    char szPath[MAX_PATH];
    if (hModule == nullptr || GetModuleFileNameA(hModule, szPath, MAX_PATH) == 0) {
        psz[0] = '\0';
        return;
    }
    const char* pszName = szPath;
    for (const char* p = szPath; *p; ++p) {
        if (*p == '\\' || *p == '/')
            pszName = p + 1;
    }
    if (pvAt == nullptr) {
        std::snprintf(psz, cch, "%s", pszName);
        return;
    }
    const uintptr_t offset = reinterpret_cast<uintptr_t>(pvAt) - reinterpret_cast<uintptr_t>(hModule);
    std::snprintf(psz, cch, "%s+0x%llx", pszName, static_cast<unsigned long long>(offset));
}

}  // namespace

// The scope's filter, called by __C_specific_handler. C linkage: the scope
// table below names it.
extern "C" LONG NimboGuardFilter(EXCEPTION_POINTERS* pExceptionPointers, void*)
{
    GUARD* pGuard = t_pGuard;
    const EXCEPTION_RECORD* pRecord = pExceptionPointers->ExceptionRecord;
    if (pGuard == nullptr || pRecord == t_pLeft)
        return EXCEPTION_CONTINUE_SEARCH;
    const DWORD dwCode = pRecord->ExceptionCode;
    const bool bCxx = dwCode == GCC_CXX_EXCEPTION || dwCode == MSVC_CXX_EXCEPTION;
    // Informational exceptions (debugger output, thread names) are not
    // faults: they are continued.
    if (!bCxx && (dwCode & 0xC0000000u) != 0xC0000000u)
        return EXCEPTION_CONTINUE_SEARCH;
    const HMODULE hAt = bCxx ? nullptr : ModuleAt(pRecord->ExceptionAddress);
    const bool bModuleCode = pGuard->hModule != nullptr ? hAt == pGuard->hModule : IsScriptModule(hAt);
    if (pGuard->bScript && !bCxx && !bModuleCode) {
        t_pLeft = pRecord;
        return EXCEPTION_CONTINUE_SEARCH;
    }
    SCRIPTFAULT& fault = pGuard->fault;
    fault.dwCode = bCxx ? MSVC_CXX_EXCEPTION : dwCode;
    if (bCxx) {
        fault.bInScript = pGuard->bScript ? TRUE : FALSE;
        Describe(pGuard->bScript ? pGuard->hModule : nullptr, nullptr, fault.szWhere, sizeof fault.szWhere);
    } else {
        fault.bInScript = bModuleCode ? TRUE : FALSE;
        if (bModuleCode)
            Describe(hAt, pRecord->ExceptionAddress, fault.szWhere, sizeof fault.szWhere);
        else
            fault.szWhere[0] = '\0';
    }
    pGuard->bCaught = true;
    return EXCEPTION_EXECUTE_HANDLER;
}

namespace {

// The scope covers exactly the call. When the filter takes an exception, the
// system unwinds the frames below (running the cleanups of C++ frames) and
// resumes at the end label with this frame's registers as they were at the
// call, as though the call had returned. Not inlined, and holding nothing
// with a destructor, so that the function has exactly one copy of the
// labels and no handler of the compiler's own.
__attribute__((noinline)) bool RunGuarded(GUARD* pGuard, GUARDEDPROC pfn, void* pv)
{
    pGuard->pOuter = t_pGuard;
    t_pGuard = pGuard;
    __asm__ __volatile__(
        ".Lnimbo_guard_begin:\n"
        "\t.seh_handler __C_specific_handler, @except\n"
        "\t.seh_handlerdata\n"
        "\t.long 1\n"
        "\t.rva .Lnimbo_guard_begin, .Lnimbo_guard_end, NimboGuardFilter, .Lnimbo_guard_end\n"
        "\t.seh_code\n" ::: "memory");
    pfn(pv);
    __asm__ __volatile__("\tnop\n.Lnimbo_guard_end:\n\tnop\n" ::: "memory");
    t_pGuard = pGuard->pOuter;
    t_pLeft = nullptr;
    // The overflow used up the stack's guard page; without a new one the
    // next overflow would end the process unguarded.
    if (pGuard->bCaught && pGuard->fault.dwCode == EXCEPTION_STACK_OVERFLOW)
        _resetstkoflw();
    return !pGuard->bCaught;
}

}  // namespace

int GuardedCall(GUARDEDPROC pfn, void* pv)
{
    GUARD guard;
    return RunGuarded(&guard, pfn, pv) ? TRUE : FALSE;
}

int GuardedCallEx(GUARDEDPROC pfn, void* pv, SCRIPTFAULT* pFault)
{
    GUARD guard;
    if (RunGuarded(&guard, pfn, pv))
        return TRUE;
    if (pFault != nullptr)
        *pFault = guard.fault;
    return FALSE;
}

int CallScript(HMODULE hModule, GUARDEDPROC pfn, void* pv, SCRIPTFAULT* pFault)
{
    GUARD guard;
    guard.bScript = true;
    guard.hModule = hModule;
    if (RunGuarded(&guard, pfn, pv))
        return TRUE;
    if (pFault != nullptr)
        *pFault = guard.fault;
    return FALSE;
}

// Calls are not bounded here: a module's code runs until it returns.
int BeginScriptBound(DWORD)
{
    return FALSE;
}

void EndScriptBound(int) {}

// Never released: its code stays where a call may have left it.
BOOL AbandonLibrary(HMODULE hModule)
{
    return hModule != nullptr ? TRUE : FALSE;
}

// TerminateThread ends a thread wherever it is, as Windows does; nothing
// tells where that was.
BOOL ThreadEndedInLibrary(HANDLE)
{
    return FALSE;
}
