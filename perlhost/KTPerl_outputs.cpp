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
    // The sub is the core script's unless a script replaced it: whatever it
    // does, a failure is shown in the box.
    bool bResult = false;
    std::string strValue, strBox, strError;
    auto body = [&](pTHX) {
        dSP;
        ENTER;
        SAVETMPS;
        PUSHMARK(SP);
        PUTBACK;
        const int count = call_pv(szSub, G_EVAL | G_SCALAR);
        SPAGAIN;
        if (count != 1) {
            SP -= count;
            PUTBACK;
            if (!KTPerlErrorText(aTHX_ strBox))
                strBox.clear();
        } else if (KTPerlErrorText(aTHX_ strBox)) {
            (void)POPs;
            PUTBACK;
        } else {
            SV* sv = POPs;
            PUTBACK;
            const char* psz = SvOK(sv) ? SvPV_nolen(sv) : "";
            strValue = psz;
            bResult = true;
        }
        FREETMPS;
        LEAVE;
    };
    if (KTPerlGuarded(aTHX_ body, strError) != KTPERL_RETURNED) {
        ShowPerlError(strError.c_str());
        return false;
    }
    if (!bResult) {
        ShowPerlError(strBox.c_str());
        return false;
    }
    text = strValue;
    return true;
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
