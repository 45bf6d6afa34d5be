// Running and deleting compiled packages.
#include "KTPerlPriv.h"

// A handle is valid while the interpreter is loaded, was issued since the
// last reset, and its package has not been cleaned through it.
bool KTPerl::IsValidHandle(const ScriptHandle& handle) const
{
    return m_perl != nullptr && handle >= 0 && handle < m_nextHandle &&
           !m_packages[handle].empty();
}

// Runs the package's handler. False for an invalid handle, when the core sub
// fails (with a box), or when anything reached the captured standard error:
// a script that died, warned or called exit. Its standard output is kept
// for GetStdout.
bool KTPerl::Execute(const ScriptHandle& handle)
{
    if (!IsValidHandle(handle))
        return false;

    PERL_SET_CONTEXT(m_perl);
    dTHXa(m_perl);
    char szEmpty[] = "1";
    char* argv[] = {const_cast<char*>(m_packages[handle].c_str()),
                    m_emptyOutputs ? szEmpty : nullptr, nullptr};
    // The script's exit ends its run as its death does: a failure, told on
    // the captured standard error.
    bool bCoreFailed = false;
    std::string strCoreError, strError;
    auto body = [&](pTHX) {
        CallCoreSub(aTHX_ "execute", argv);
        bCoreFailed = KTPerlErrorText(aTHX_ strCoreError);
    };
    // The process's signals are the host's again when the call is over.
    const CSignalState signals;
    switch (KTPerlGuarded(aTHX_ body, strError)) {
    case KTPERL_EXITED: KTPerlReportExit(aTHX_ strError); return false;
    case KTPERL_DIED: ShowPerlError(strError.c_str()); return false;
    case KTPERL_RETURNED: break;
    }
    if (bCoreFailed) {
        ShowPerlError(strCoreError.c_str());
        return false;
    }
    std::string strErrors;
    if (GetStderr(strErrors))
        return false;
    return true;
}

// Deletes the package and voids this handle (other handles of the same name
// keep theirs). The captured outputs stay as they are.
void KTPerl::Clean(const ScriptHandle& handle)
{
    if (!IsValidHandle(handle))
        return;

    PERL_SET_CONTEXT(m_perl);
    dTHXa(m_perl);
    char* argv[] = {const_cast<char*>(m_packages[handle].c_str()), nullptr};
    // Deleting the package frees its objects, whose destructors are script
    // code: one that exits stops the clean-up, which is told on the captured
    // standard error as the destructor's death would be; the handle stays.
    bool bCoreFailed = false;
    std::string strCoreError, strError;
    auto body = [&](pTHX) {
        CallCoreSub(aTHX_ "clean", argv);
        bCoreFailed = KTPerlErrorText(aTHX_ strCoreError);
    };
    // The process's signals are the host's again when the call is over.
    const CSignalState signals;
    switch (KTPerlGuarded(aTHX_ body, strError)) {
    case KTPERL_EXITED: KTPerlReportExit(aTHX_ strError); return;
    case KTPERL_DIED: ShowPerlError(strError.c_str()); return;
    case KTPERL_RETURNED: break;
    }
    if (bCoreFailed) {
        ShowPerlError(strCoreError.c_str());
        return;
    }
    m_packages[handle].clear();
}

void KTPerl::SetTimeLimit(unsigned nSeconds)
{
    if (m_perl == nullptr)
        return;
    PERL_SET_CONTEXT(m_perl);
    dTHXa(m_perl);
    sv_setuv(get_sv("main::_time_limit", GV_ADD | GV_ADDMULTI), nSeconds);
}
