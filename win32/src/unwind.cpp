// Unwinding a script's frames after a fault, as a C++ exception would.
//
// The kit compiles scripts with -fnon-call-exceptions, so an instruction
// that can fault is a place that can throw: the C++ library's personality
// finds a landing pad for it in the function's exception table. The fault's
// handler does not throw itself (the handler may have interrupted malloc,
// and runs on the alternate stack with the signal blocked); it changes the
// interrupted context so that the thread, once the handler has returned,
// "calls" nimbo_FaultThrower on its own stack, with the faulting instruction
// as the return address. The thrower's frame is marked as a signal frame,
// so the unwinder takes that address as the instruction itself, not as a
// return address (it does not step back one byte). The thrower raises a
// forced unwind of an exception of Nimbo's own class, which needs no
// allocation: the destructors of the frames between the fault and the
// guard run, and where the unwinding reaches the guard's caller it stops
// and the fault goes to the guard as a jump would take it.
//
// A forced unwind calls std::terminate where a frame may not throw: a
// noexcept function (destructors are, unless declared otherwise) or a
// region of a throw() list of types. So the handler looks at each
// frame's exception table first, as the personality will, and stops the
// unwinding at the first such frame: its frame and those beyond it are left
// as a jump leaves them. A script's catch (...) sees the fault as it sees a
// thread's cancellation: its block runs, and the call ends with the block's
// end when it does not rethrow. A fault during the unwinding (a destructor
// that faults) ends the unwinding there (guard.cpp).
#include <cstdint>
#include <cstring>
#include <cxxabi.h>

#include <sys/uio.h>
#include <ucontext.h>
#include <unwind.h>

#include "edge.h"
#include "guard.h"

extern "C" {
// Entered, with the stack pointer 16-byte aligned, from a context that the
// handler changed: [rsp] holds the faulting instruction, [rsp+8] the stack
// pointer there. Calls nimbo_UnwindFault and never returns.
void nimbo_FaultThrower();
[[noreturn]] void nimbo_UnwindFault();
}

// The thrower's call frame: CFA = [rsp+8], the return address at [rsp],
// every other register as it was at the fault; a signal frame ('S').
__asm__(".text\n"
        ".globl nimbo_FaultThrower\n"
        ".hidden nimbo_FaultThrower\n"
        ".type nimbo_FaultThrower, @function\n"
        "nimbo_FaultThrower:\n"
        "    .cfi_startproc\n"
        "    .cfi_signal_frame\n"
        "    .cfi_escape 0x0f, 0x03, 0x77, 0x08, 0x06\n"  // DW_CFA_def_cfa_expression: *(rsp + 8)
        "    .cfi_escape 0x10, 0x10, 0x02, 0x77, 0x00\n"  // DW_CFA_expression rip: at rsp + 0
        "    call nimbo_UnwindFault\n"
        "    ud2\n"
        "    .cfi_endproc\n"
        ".size nimbo_FaultThrower, .-nimbo_FaultThrower\n");

namespace {

// "NMBOFALT": a class of no language, which only a catch (...) catches.
constexpr _Unwind_Exception_Class FAULT_CLASS = 0x4e4d424f46414c54ull;

// The unwinding of this thread's fault: where it stops (the first frame,
// by its stack pointer, that it must not enter, and the guard's caller),
// and what then takes the fault to the guard.
struct Unwinding
{
    _Unwind_Exception exception;
    uintptr_t uStopSp;
    uintptr_t uLimit;
    void (*pfnAtGuard)();
    bool bActive;
};

thread_local Unwinding t_unwinding;

[[noreturn]] void Arrive()
{
    t_unwinding.bActive = false;
    void (*pfn)() = t_unwinding.pfnAtGuard;
    t_unwinding.pfnAtGuard = nullptr;
    if (pfn != nullptr)
        pfn();
    __builtin_trap();  // nothing to take it: ends as an unguarded fault
}

_Unwind_Reason_Code Stop(int, _Unwind_Action actions, _Unwind_Exception_Class, _Unwind_Exception*,
                         struct _Unwind_Context* pContext, void*)
{
    const uintptr_t sp = _Unwind_GetCFA(pContext);
    if ((actions & _UA_END_OF_STACK) || sp >= t_unwinding.uStopSp || sp > t_unwinding.uLimit)
        Arrive();
    return _URC_NO_REASON;
}

// A catch (...) of the script's ended without rethrowing: the call ends here.
void CleanUp(_Unwind_Reason_Code, _Unwind_Exception*)
{
    Arrive();
}

// The exception table (the LSDA) as the C++ library's personality reads it.
uintptr_t ReadUleb(const uint8_t*& p)
{
    uintptr_t u = 0;
    unsigned nShift = 0;
    uint8_t b;
    do {
        b = *p++;
        u |= uintptr_t(b & 0x7f) << nShift;
        nShift += 7;
    } while (b & 0x80);
    return u;
}

intptr_t ReadSleb(const uint8_t*& p)
{
    uintptr_t u = 0;
    unsigned nShift = 0;
    uint8_t b;
    do {
        b = *p++;
        u |= uintptr_t(b & 0x7f) << nShift;
        nShift += 7;
    } while (b & 0x80);
    if (nShift < 8 * sizeof u && (b & 0x40))
        u |= ~uintptr_t(0) << nShift;
    return intptr_t(u);
}

enum { DW_EH_PE_omit = 0xff, DW_EH_PE_absptr = 0, DW_EH_PE_uleb128 = 1, DW_EH_PE_udata2 = 2, DW_EH_PE_udata4 = 3,
       DW_EH_PE_udata8 = 4, DW_EH_PE_sleb128 = 9, DW_EH_PE_sdata2 = 0xa, DW_EH_PE_sdata4 = 0xb,
       DW_EH_PE_sdata8 = 0xc, DW_EH_PE_pcrel = 0x10, DW_EH_PE_indirect = 0x80 };

// A value of the table; false for an encoding the kit's compiler does not
// write there.
bool ReadEncoded(const uint8_t*& p, uint8_t nEncoding, uintptr_t* pu)
{
    const uint8_t* pStart = p;
    uintptr_t u;
    switch (nEncoding & 0x0f) {
    case DW_EH_PE_absptr: std::memcpy(&u, p, 8); p += 8; break;
    case DW_EH_PE_uleb128: u = ReadUleb(p); break;
    case DW_EH_PE_sleb128: u = uintptr_t(ReadSleb(p)); break;
    case DW_EH_PE_udata2: { uint16_t v; std::memcpy(&v, p, 2); p += 2; u = v; break; }
    case DW_EH_PE_udata4: { uint32_t v; std::memcpy(&v, p, 4); p += 4; u = v; break; }
    case DW_EH_PE_udata8: { uint64_t v; std::memcpy(&v, p, 8); p += 8; u = v; break; }
    case DW_EH_PE_sdata2: { int16_t v; std::memcpy(&v, p, 2); p += 2; u = uintptr_t(intptr_t(v)); break; }
    case DW_EH_PE_sdata4: { int32_t v; std::memcpy(&v, p, 4); p += 4; u = uintptr_t(intptr_t(v)); break; }
    case DW_EH_PE_sdata8: { int64_t v; std::memcpy(&v, p, 8); p += 8; u = uintptr_t(v); break; }
    default: return false;
    }
    if ((nEncoding & 0x70) != 0 && (nEncoding & 0x70) != DW_EH_PE_pcrel)
        return false;  // text-, data- or function-relative: not written by the compiler here
    if (u != 0 && (nEncoding & 0x70) == DW_EH_PE_pcrel)
        u += reinterpret_cast<uintptr_t>(pStart);
    if (u != 0 && (nEncoding & DW_EH_PE_indirect))
        std::memcpy(&u, reinterpret_cast<const void*>(u), sizeof u);
    *pu = u;
    return true;
}

// What a forced unwind does at one frame.
enum VERDICT { PASS, STOP };

// pc: the instruction the frame is at (a return address already stepped
// back). bCaught: the thread handles an exception now, so a catch (...)
// that took the fault would make the C++ library end the process.
VERDICT Judge(const uint8_t* pLsda, uintptr_t uRegionStart, uintptr_t pc, bool bCaught)
{
    if (pLsda == nullptr)
        return PASS;  // no table: nothing to run, the unwinder goes past
    const uint8_t* p = pLsda;
    const uint8_t nLpStartEncoding = *p++;
    uintptr_t uLpStart = uRegionStart;
    if (nLpStartEncoding != DW_EH_PE_omit && !ReadEncoded(p, nLpStartEncoding, &uLpStart))
        return STOP;
    const uint8_t nTypeEncoding = *p++;
    const uint8_t* pTypes = nullptr;
    if (nTypeEncoding != DW_EH_PE_omit) {
        const uintptr_t uOffset = ReadUleb(p);
        pTypes = p + uOffset;
    }
    const uint8_t nSiteEncoding = *p++;
    const uintptr_t cbSites = ReadUleb(p);
    const uint8_t* const pActions = p + cbSites;
    while (p < pActions) {
        uintptr_t uStart, uLength, uPad;
        if (!ReadEncoded(p, nSiteEncoding, &uStart) || !ReadEncoded(p, nSiteEncoding, &uLength) ||
            !ReadEncoded(p, nSiteEncoding, &uPad))
            return STOP;
        const uintptr_t uAction = ReadUleb(p);
        if (pc < uRegionStart + uStart)
            break;  // the table is sorted: pc has no entry
        if (pc >= uRegionStart + uStart + uLength)
            continue;
        if (uPad == 0 || uAction == 0)
            return PASS;  // nothing to do here, or a cleanup
        const uint8_t* pRecord = pActions + uAction - 1;
        for (;;) {
            const intptr_t nFilter = ReadSleb(pRecord);
            const uint8_t* pNext = pRecord;
            const intptr_t nNext = ReadSleb(pRecord);
            if (nFilter < 0)
                return STOP;  // a throw() list of types: std::unexpected, then terminate
            if (nFilter > 0) {
                // The type of the handler: null for catch (...), which takes
                // the fault. Entries lie below the types' base, 4 bytes each
                // in the compiler's encoding.
                const size_t cbEntry = (nTypeEncoding & 0x0f) == DW_EH_PE_sdata4 ||
                                               (nTypeEncoding & 0x0f) == DW_EH_PE_udata4
                                           ? 4
                                           : 8;
                if (pTypes == nullptr)
                    return STOP;
                const uint8_t* pEntry = pTypes - size_t(nFilter) * cbEntry;
                uintptr_t uType = 0;
                if (!ReadEncoded(pEntry, nTypeEncoding, &uType))
                    return STOP;
                if (uType == 0)
                    return bCaught ? STOP : PASS;
            }
            if (nNext == 0)
                return PASS;
            pRecord = pNext + nNext;
        }
    }
    return STOP;  // no entry: the frame may not throw, the personality would terminate
}

// The walk from the handler's frames to the guard.
struct Walk
{
    uintptr_t uFaultPc;
    uintptr_t uLimit;
    bool bCaught;
    bool bStarted = false;
    int nFrames = 0;
    int nUnwound = 0;          // frames the unwinding enters
    uintptr_t uStopSp = UINTPTR_MAX;
};

_Unwind_Reason_Code Step(struct _Unwind_Context* pContext, void* pv)
{
    Walk& walk = *static_cast<Walk*>(pv);
    int bBeforeInstruction = 0;
    const uintptr_t pc = _Unwind_GetIPInfo(pContext, &bBeforeInstruction);
    const uintptr_t sp = _Unwind_GetCFA(pContext);
    if (++walk.nFrames > 512) {
        walk.uStopSp = sp;  // not looked at: not entered
        return _URC_END_OF_STACK;
    }
    if (!walk.bStarted) {
        if (pc != walk.uFaultPc || !bBeforeInstruction)
            return _URC_NO_REASON;  // the handler's own frames
        walk.bStarted = true;
    }
    if (sp > walk.uLimit)
        return _URC_END_OF_STACK;  // the guard's caller: the unwinding stops before it
    const uintptr_t uCode = bBeforeInstruction ? pc : pc - 1;
    const uint8_t* pLsda = reinterpret_cast<const uint8_t*>(_Unwind_GetLanguageSpecificData(pContext));
    if (Judge(pLsda, _Unwind_GetRegionStart(pContext), uCode, walk.bCaught) == STOP) {
        walk.uStopSp = sp;
        return _URC_END_OF_STACK;
    }
    walk.nUnwound++;
    return _URC_NO_REASON;
}

}  // namespace

extern "C" void nimbo_UnwindFault()
{
    Unwinding& unwinding = t_unwinding;
    std::memset(&unwinding.exception, 0, sizeof unwinding.exception);
    unwinding.exception.exception_class = FAULT_CLASS;
    unwinding.exception.exception_cleanup = CleanUp;
    _Unwind_ForcedUnwind(&unwinding.exception, Stop, nullptr);
    Arrive();  // the unwinder could not go on
}

namespace nimbo {

bool UnwindToGuard(void* puc, const void* pvLimit, void (*pfnAtGuard)())
{
    if (t_unwinding.bActive)
        return false;
    ucontext_t* pContext = static_cast<ucontext_t*>(puc);
    greg_t* pRegs = pContext->uc_mcontext.gregs;
    Walk walk;
    walk.uFaultPc = static_cast<uintptr_t>(pRegs[REG_RIP]);
    walk.uLimit = reinterpret_cast<uintptr_t>(pvLimit);
    walk.bCaught = abi::__cxa_current_exception_type() != nullptr;
    _Unwind_Backtrace(Step, &walk);
    if (!walk.bStarted || walk.nUnwound == 0)
        return false;  // nothing to unwind: the jump does the same
    // The thrower's frame, below the red zone of the faulting function.
    const uintptr_t uSp = static_cast<uintptr_t>(pRegs[REG_RSP]);
    const uintptr_t uFrame = ((uSp - 128) & ~uintptr_t(15)) - 16;
    uintptr_t auFrame[2] = {walk.uFaultPc, uSp};
    struct iovec local = {auFrame, sizeof auFrame};
    struct iovec remote = {reinterpret_cast<void*>(uFrame), sizeof auFrame};
    if (nimbo::os::process_vm_writev(nimbo::os::getpid(), &local, 1, &remote, 1, 0) != ssize_t(sizeof auFrame))
        return false;  // no stack to unwind on
    t_unwinding.uStopSp = walk.uStopSp;
    t_unwinding.uLimit = walk.uLimit;
    t_unwinding.pfnAtGuard = pfnAtGuard;
    t_unwinding.bActive = true;
    pRegs[REG_RSP] = static_cast<greg_t>(uFrame);
    pRegs[REG_RIP] = reinterpret_cast<greg_t>(&nimbo_FaultThrower);
    pRegs[REG_EFL] &= ~static_cast<greg_t>(0x100 | 0x400);  // no trap flag, no direction flag
    // The floating-point exception that faulted, if it was one, is not
    // raised again by the destructors' first x87 instruction.
    if (pContext->uc_mcontext.fpregs != nullptr) {
        pContext->uc_mcontext.fpregs->swd &= static_cast<unsigned short>(~0x80ffu);
        pContext->uc_mcontext.fpregs->mxcsr &= ~0x3fu;
    }
    return true;
}

bool IsUnwindingFault()
{
    return t_unwinding.bActive;
}

void EndFaultUnwinding()
{
    t_unwinding.bActive = false;
    t_unwinding.pfnAtGuard = nullptr;
}

}  // namespace nimbo
