// Leaving a script's callback that a library called, from a signal handler.
//
// A script's code may run under a library's frames: a callback that
// dl_iterate_phdr, qsort or bsearch calls. The library may hold a lock
// there (dl_iterate_phdr holds the loader's), so a fault or a forced end
// must not jump out of the callback past it. Instead the handler makes the
// callback return into the library (its frames are abandoned as a jump
// would abandon them, with a nonzero result, which ends dl_iterate_phdr's
// walk), and turns the return address by which the library's outermost
// frame goes back to the script's own code into a trampoline: the library
// finishes its call, lets go of what it holds, and the trampoline does what
// the handler would have done (nimbo_AfterLibraryReturn).
#include <cstdint>

#include <ucontext.h>
#include <unwind.h>

#include "bound.h"
#include "edge.h"
#include "guard.h"

extern "C" {
// Saves the library's result, calls nimbo_AfterLibraryReturn and returns to
// the address it gives (the original return address) with the result as it
// was. Enters with the stack pointer as after the library's ret (16-byte
// aligned); the unwinder stops here.
void nimbo_LibraryReturnTrampoline();
uintptr_t nimbo_AfterLibraryReturn();
}

__asm__(".text\n"
        ".globl nimbo_LibraryReturnTrampoline\n"
        ".hidden nimbo_LibraryReturnTrampoline\n"
        ".type nimbo_LibraryReturnTrampoline, @function\n"
        "nimbo_LibraryReturnTrampoline:\n"
        "    .cfi_startproc\n"
        "    .cfi_undefined rip\n"
        "    subq $48, %rsp\n"
        "    movdqu %xmm0, (%rsp)\n"
        "    movq %rax, 16(%rsp)\n"
        "    movq %rdx, 24(%rsp)\n"
        "    call nimbo_AfterLibraryReturn\n"
        "    movq %rax, 40(%rsp)\n"
        "    movdqu (%rsp), %xmm0\n"
        "    movq 16(%rsp), %rax\n"
        "    movq 24(%rsp), %rdx\n"
        "    addq $40, %rsp\n"
        "    ret\n"
        "    .cfi_endproc\n"
        ".size nimbo_LibraryReturnTrampoline, .-nimbo_LibraryReturnTrampoline\n");

namespace {

// What the handler does once the library has returned, and where the
// library would have returned to.
thread_local void (*t_pfnAfterLibrary)() = nullptr;
thread_local uintptr_t t_uLibraryReturn = 0;

// The walk from the faulting frame outwards.
struct Walk
{
    uintptr_t uFaultPc;        // the interrupted instruction, where the walk begins
    uintptr_t uLimit;          // frames whose CFA lies beyond it are the guard's callers (0: none)
    enum { BEFORE, SCRIPT, LIBRARY, FOUND, NONE } phase = BEFORE;
    int nFrames = 0;
    // The innermost library frame, as the callback's return leaves it.
    uintptr_t uResumePc = 0, uResumeSp = 0;
    uintptr_t auSaved[6] = {};  // rbx, rbp, r12, r13, r14, r15
    uintptr_t uReturnSp = 0;    // the script's own frame's stack pointer as the library returns
    bool bAlreadyOut = false;   // a library frame returns to the trampoline already
};

const int g_anSavedRegs[6] = {3, 6, 12, 13, 14, 15};  // DWARF numbers of rbx, rbp, r12-r15

// A shared library's code: neither a script module's nor the program's
// own (nor code of no object).
bool IsLibraryCode(uintptr_t pc)
{
    static const void* const pProgramMap = [] {
        struct dl_find_object found;
        return nimbo::os::_dl_find_object(reinterpret_cast<void*>(&IsLibraryCode), &found) == 0
                   ? static_cast<const void*>(found.dlfo_link_map)
                   : nullptr;
    }();
    struct dl_find_object found;
    if (nimbo::os::_dl_find_object(reinterpret_cast<void*>(pc), &found) != 0)
        return false;
    return found.dlfo_link_map != pProgramMap && !nimbo::IsScriptCode(reinterpret_cast<const void*>(pc));
}

bool IsTrampoline(uintptr_t pc)
{
    return pc == reinterpret_cast<uintptr_t>(&nimbo_LibraryReturnTrampoline);
}

// Each frame's context: its instruction, and as its CFA the stack pointer
// it had there (the CFA of the frame it called).
_Unwind_Reason_Code Step(struct _Unwind_Context* pContext, void* pv)
{
    Walk& walk = *static_cast<Walk*>(pv);
    if (++walk.nFrames > 512)
        return _URC_END_OF_STACK;
    int bBeforeInstruction = 0;
    const uintptr_t pc = _Unwind_GetIPInfo(pContext, &bBeforeInstruction);
    const uintptr_t cfa = _Unwind_GetCFA(pContext);
    if (walk.phase == Walk::BEFORE) {
        if (pc != walk.uFaultPc || !bBeforeInstruction)
            return _URC_NO_REASON;  // the handler's own frames
        walk.phase = Walk::SCRIPT;
    }
    if (walk.uLimit != 0 && cfa > walk.uLimit) {
        walk.phase = Walk::NONE;  // at the guard: no library in between
        return _URC_END_OF_STACK;
    }
    // A return address belongs to the call before it.
    const uintptr_t uCode = bBeforeInstruction ? pc : pc - 1;
    if (walk.phase == Walk::SCRIPT) {
        if (nimbo::IsScriptCode(reinterpret_cast<const void*>(uCode)))
            return _URC_NO_REASON;
        if (!IsLibraryCode(uCode)) {
            walk.phase = Walk::NONE;  // back in the engine's code: nothing in between
            return _URC_END_OF_STACK;
        }
        walk.phase = Walk::LIBRARY;
        walk.uResumePc = pc;
        walk.uResumeSp = cfa;
        for (int i = 0; i < 6; ++i)
            walk.auSaved[i] = _Unwind_GetGR(pContext, g_anSavedRegs[i]);
        return _URC_NO_REASON;
    }
    // In the library's frames: the first frame of other code is the one that
    // called the library (the script's own, or the engine's when the script
    // called the library last); a trampoline there is one already set.
    if (IsTrampoline(pc)) {
        walk.phase = Walk::FOUND;
        walk.bAlreadyOut = true;
        return _URC_END_OF_STACK;
    }
    if (!IsLibraryCode(uCode)) {
        walk.phase = Walk::FOUND;
        walk.uReturnSp = cfa;
        return _URC_END_OF_STACK;
    }
    return _URC_NO_REASON;
}

}  // namespace

extern "C" uintptr_t nimbo_AfterLibraryReturn()
{
    const uintptr_t uReturn = t_uLibraryReturn;
    void (*pfn)() = t_pfnAfterLibrary;
    t_uLibraryReturn = 0;
    t_pfnAfterLibrary = nullptr;
    if (pfn != nullptr)
        pfn();  // comes back only when there is nothing to do any more
    return uReturn;
}

namespace nimbo {

bool IsLibraryCode(const void* pc)
{
    return ::IsLibraryCode(reinterpret_cast<uintptr_t>(pc));
}

bool LibraryReturnPending()
{
    return t_pfnAfterLibrary != nullptr;
}

void ForgetLibraryReturn()
{
    t_pfnAfterLibrary = nullptr;
    t_uLibraryReturn = 0;
}

bool LeaveLibraryFrames(void* puc, const void* pvLimit, void (*pfnThen)())
{
    ucontext_t* pContext = static_cast<ucontext_t*>(puc);
    Walk walk;
    walk.uFaultPc = static_cast<uintptr_t>(pContext->uc_mcontext.gregs[REG_RIP]);
    walk.uLimit = reinterpret_cast<uintptr_t>(pvLimit);
    _Unwind_Backtrace(Step, &walk);
    if (walk.phase != Walk::FOUND)
        return false;
    if (!walk.bAlreadyOut) {
        // The slot that holds the outermost library frame's return address
        // lies just below the stack pointer it returns to.
        uintptr_t* pSlot = reinterpret_cast<uintptr_t*>(walk.uReturnSp) - 1;
        t_uLibraryReturn = *pSlot;
        *pSlot = reinterpret_cast<uintptr_t>(&nimbo_LibraryReturnTrampoline);
    }
    t_pfnAfterLibrary = pfnThen;
    greg_t* pRegs = pContext->uc_mcontext.gregs;
    pRegs[REG_RIP] = static_cast<greg_t>(walk.uResumePc);
    pRegs[REG_RSP] = static_cast<greg_t>(walk.uResumeSp);
    pRegs[REG_RBX] = static_cast<greg_t>(walk.auSaved[0]);
    pRegs[REG_RBP] = static_cast<greg_t>(walk.auSaved[1]);
    pRegs[REG_R12] = static_cast<greg_t>(walk.auSaved[2]);
    pRegs[REG_R13] = static_cast<greg_t>(walk.auSaved[3]);
    pRegs[REG_R14] = static_cast<greg_t>(walk.auSaved[4]);
    pRegs[REG_R15] = static_cast<greg_t>(walk.auSaved[5]);
    pRegs[REG_RAX] = 1;  // the callback's result: enough (dl_iterate_phdr stops)
    pRegs[REG_EFL] &= ~static_cast<greg_t>(0x100 | 0x400);  // no trap flag, no direction flag
    return true;
}

}  // namespace nimbo
