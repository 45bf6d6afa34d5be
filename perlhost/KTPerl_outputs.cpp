// Reading the captured outputs.
#include "KTPerlPriv.h"

// Calls the core sub szSub without arguments, in scalar context under eval,
// and gives its string value (undef gives ""). False without an interpreter
// (text untouched) and when the sub fails (with a box).
bool KTPerl::CallStringSub(const char* szSub, std::string& text)
{
    if (m_perl == nullptr)
        return false;

    PERL_SET_CONTEXT(m_perl);
    dTHXa(m_perl);
    dSP;
    ENTER;
    SAVETMPS;
    PUSHMARK(SP);
    PUTBACK;
    const int count = call_pv(szSub, G_EVAL | G_SCALAR);
    SPAGAIN;
    bool bResult = false;
    if (count != 1) {
        ShowPerlError(SvPV_nolen(ERRSV));
        SP -= count;
    } else if (SvTRUE(ERRSV)) {
        ShowPerlError(SvPV_nolen(ERRSV));
        (void)POPs;
    } else {
        SV* sv = POPs;
        text = SvOK(sv) ? SvPV_nolen(sv) : "";
        bResult = true;
    }
    PUTBACK;
    FREETMPS;
    LEAVE;
    return bResult;
}

// What all scripts printed on STDOUT since the last reset, up to the first
// NUL. True when the call worked and the text is not empty.
bool KTPerl::GetStdout(std::string& text)
{
    if (!CallStringSub("get_stdout", text))
        return false;
    return !text.empty();
}

// As GetStdout, for STDERR.
bool KTPerl::GetStderr(std::string& text)
{
    if (!CallStringSub("get_stderr", text))
        return false;
    return !text.empty();
}
