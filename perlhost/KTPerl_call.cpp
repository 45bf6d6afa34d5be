// Calls into the interpreter that no script can turn into the end of the
// host, and calls into the core script's subs.
//
// Perl's exit is no exception: it unwinds every eval, the script's own
// included, and jumps to the outermost jump level of the interpreter. Once
// perl_run has returned there is none, and libperl ends the process. A
// death with no eval around it (one raised by a variable's magic while the
// host reads the variable) goes the same way. Every call from the host
// into Perl therefore runs inside a jump level of the host's own, as the
// body of a sub called under eval.
#include <mutex>

#include "KTPerlPriv.h"

namespace {

struct GUARDCALL
{
    void (*pfnBody)(pTHX_ void*);
    void* pContext;
    bool bFinished; // the body returned
};

// The sub that runs a body. It is given the GUARDCALL's address as its one
// argument, so that guarded calls may nest.
void GuardTrampoline(pTHX_ CV* cv)
{
    dXSARGS;
    PERL_UNUSED_VAR(cv);
    if (items != 1)
        XSRETURN_EMPTY;
    GUARDCALL* pCall = INT2PTR(GUARDCALL*, SvIV(ST(0)));
    pCall->pfnBody(aTHX_ pCall->pContext);
    pCall->bFinished = true;
    XSRETURN_EMPTY;
}

// The trampoline's sub of this interpreter: made at the first guarded call
// and kept with the interpreter's own data, where no script reaches it.
CV* GuardSub(pTHX)
{
    SV** psv = hv_fetchs(PL_modglobal, "KTPerl::guard", TRUE);
    if (!SvROK(*psv)) {
        CV* cv = newXS(nullptr, GuardTrampoline, "KTPerl");
        sv_setsv(*psv, sv_2mortal(newRV_noinc(reinterpret_cast<SV*>(cv))));
    }
    return reinterpret_cast<CV*>(SvRV(*psv));
}

// The body under eval inside a jump level of its own; the exit status when
// the body exited.
KTPERLEND RunGuarded(pTHX_ void (*pfnBody)(pTHX_ void*), void* pContext, int* pnStatus)
{
    GUARDCALL call = {pfnBody, pContext, false};
    CV* cv = GuardSub(aTHX);
    const I32 nOldScope = PL_scopestack_ix;
    int nJump;
    dJMPENV;
    JMPENV_PUSH(nJump);
    if (nJump == 0) {
        dSP;
        ENTER;
        SAVETMPS;
        PUSHMARK(SP);
        mXPUSHi(PTR2IV(&call));
        PUTBACK;
        call_sv(reinterpret_cast<SV*>(cv), G_EVAL | G_DISCARD | G_VOID);
        FREETMPS;
        LEAVE;
    }
    JMPENV_POP;
    if (nJump != 0) {
        // Perl unwound its own stacks on the way; the scopes entered since
        // are left here, as perl_run leaves them after an exit.
        while (PL_scopestack_ix > nOldScope)
            LEAVE;
        FREETMPS;
        *pnStatus = STATUS_EXIT;
        return nJump == 2 ? KTPERL_EXITED : KTPERL_DIED;
    }
    return call.bFinished ? KTPERL_RETURNED : KTPERL_DIED;
}

const char g_szUnspeakable[] =
    "Perl failed with an error whose text cannot be shown: turning it into text failed too.";

// The truth and the text of a value, which may run its overloading or its
// magic: a guarded body.
struct SVTEXT
{
    SV* sv;
    bool bTrue;
    std::string* pText;
};

void ReadSv(pTHX_ void* pContext)
{
    auto* p = static_cast<SVTEXT*>(pContext);
    p->bTrue = SvTRUE(p->sv);
    if (p->bTrue) {
        const char* psz = SvPV_nolen(p->sv);
        *p->pText = psz;
    }
}

void DropSv(pTHX_ void* pContext)
{
    SvREFCNT_dec(static_cast<SV*>(pContext));
}

// exit while an interpreter is destroyed: its END blocks are behind it, and
// what runs now are destructors, whose deaths Perl reports as warnings and
// goes past. Everywhere else exit is Perl's own.
Perl_check_t g_pfnCheckExit = nullptr;

OP* PpExit(pTHX)
{
    if (PL_phase == PERL_PHASE_DESTRUCT)
        Perl_croak(aTHX_ "exit called while the interpreter was being destroyed: ignored");
    return PL_ppaddr[OP_EXIT](aTHX);
}

OP* CheckExit(pTHX_ OP* o)
{
    o = g_pfnCheckExit(aTHX_ o);
    if (o != nullptr && o->op_type == OP_EXIT)
        o->op_ppaddr = PpExit;
    return o;
}

} // namespace

KTPERLEND KTPerlGuard(pTHX_ void (*pfnBody)(pTHX_ void*), void* pContext, std::string& strError)
{
    int nStatus = 0;
    const KTPERLEND end = RunGuarded(aTHX_ pfnBody, pContext, &nStatus);
    if (end == KTPERL_EXITED)
        strError = "exit " + std::to_string(nStatus) + " called: the script ended there.\n";
    else if (end == KTPERL_DIED && !KTPerlErrorText(aTHX_ strError))
        strError = g_szUnspeakable;
    return end;
}

bool KTPerlErrorText(pTHX_ std::string& text)
{
    SV* err = ERRSV;
    if (!SvROK(err) && !SvMAGICAL(err)) {
        // A plain value: reading it runs no code.
        if (!SvTRUE_nomg(err))
            return false;
        text = SvPV_nomg_nolen(err);
        return true;
    }
    // An object (or magic) may run code to give its truth and its text.
    // The guard clears $@ as every eval does, so it reads a copy, made
    // without running any; dropping the copy may run a destructor.
    SV* copy = newSV(0);
    sv_setsv_flags(copy, err, SV_NOSTEAL);
    SVTEXT context = {copy, false, &text};
    int nStatus = 0;
    if (RunGuarded(aTHX_ ReadSv, &context, &nStatus) != KTPERL_RETURNED) {
        context.bTrue = true;
        text = g_szUnspeakable;
    }
    RunGuarded(aTHX_ DropSv, copy, &nStatus);
    return context.bTrue;
}

void KTPerlWriteStderr(pTHX_ const std::string& text)
{
    struct WRITE
    {
        const std::string* pText;
    } w = {&text};
    auto body = [](pTHX_ void* p) {
        const std::string& str = *static_cast<WRITE*>(p)->pText;
        IO* io = PL_stderrgv != nullptr ? GvIO(PL_stderrgv) : nullptr;
        PerlIO* fp = io != nullptr ? IoOFP(io) : nullptr;
        if (fp != nullptr) {
            PerlIO_write(fp, str.data(), str.size());
            PerlIO_flush(fp);
        }
    };
    int nStatus = 0;
    RunGuarded(aTHX_ body, &w, &nStatus);
}

// call_argv makes its arguments mortal before the sub's own scope begins, so
// they belong to the caller's temporaries; the host calls from outside any
// Perl scope, where nothing would ever free them. The scope around the call
// frees them, or every Compile, Execute and Clean would leave its arguments
// behind for the life of the interpreter.
void CallCoreSub(pTHX_ const char* szSub, char** argv)
{
    ENTER;
    SAVETMPS;
    call_argv(szSub, G_EVAL | G_DISCARD | G_SCALAR, argv);
    FREETMPS;
    LEAVE;
}

void KTPerlReportExit(pTHX_ std::string& strError)
{
    auto body = [](pTHX_ void*) {
        char* noArgs[] = {nullptr};
        CallCoreSub(aTHX_ "restore_state", noArgs);
    };
    int nStatus = 0;
    RunGuarded(aTHX_ body, nullptr, &nStatus);
    // The time limit stops a script as exit does, past every eval of its own.
    SV* svTimedOut = get_sv("main::_timed_out", 0);
    if (svTimedOut != nullptr && SvTRUE_nomg(svTimedOut)) {
        SV* svLimit = get_sv("main::_time_limit", 0);
        strError = "The script ran longer than " + std::to_string(svLimit != nullptr ? SvUV_nomg(svLimit) : 0) +
                   " seconds: it was stopped.\n";
        sv_setsv(svTimedOut, &PL_sv_undef);
    }
    KTPerlWriteStderr(aTHX_ strError);
}

void KTPerlHookExit(pTHX)
{
    static std::once_flag s_once;
    std::call_once(s_once, [&]() { wrap_op_checker(OP_EXIT, CheckExit, &g_pfnCheckExit); });
}
