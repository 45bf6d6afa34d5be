// The scalar variables of script packages.
#include "KTPerlPriv.h"

// The qualified name of variable name seen from the handle's package: a name
// beginning with "::" is absolute ("::x" is $main::x, "::Other::x" is
// $Other::x); any other lies below the package ("A::x" is $Pkg::A::x). False
// for an invalid handle, an empty name, or a qualified name that would not
// fit in 256 bytes (it is refused, never cut into another name).
bool KTPerl::QualifyVariable(const ScriptHandle& handle, const char* name, char* szQualified) const
{
    if (!IsValidHandle(handle))
        return false;
    if (name == nullptr || name[0] == '\0')
        return false;
    int n;
    if (name[0] == ':' && name[1] == ':')
        n = std::snprintf(szQualified, 256, "%s", name + 2);
    else
        n = std::snprintf(szQualified, 256, "%s::%s", m_packages[handle].c_str(), name);
    return n >= 0 && n < 256;
}

// Sets the variable, creating it when missing (and marked as used more than
// once, so that Perl never warns about a name used only once), and runs its
// set magic, so that a tied variable's STORE sees the value. Perl keeps a copy
// of value. What the variable's magic raises, a death or an exit, fails the
// call and is told on the captured standard error.
bool KTPerl::SetVariable(const ScriptHandle& handle, const char* name, const char* value)
{
    if (m_perl == nullptr)
        return false;
    PERL_SET_CONTEXT(m_perl);
    dTHXa(m_perl);
    char szQualified[256];
    if (!QualifyVariable(handle, name, szQualified))
        return false;
    bool bSet = false;
    std::string strError;
    auto body = [&](pTHX) {
        SV* sv = get_sv(szQualified, GV_ADD | GV_ADDMULTI);
        // A read-only scalar (a script may alias a name to a constant) is
        // refused quietly.
        if (sv == nullptr || SvREADONLY(sv))
            return;
        sv_setpv(sv, value);
        SvSETMAGIC(sv);
        bSet = true;
    };
    if (KTPerlGuarded(aTHX_ body, strError) != KTPERL_RETURNED) {
        KTPerlWriteStderr(aTHX_ strError);
        return false;
    }
    return bSet;
}

// Reads the variable's string value up to its first NUL; an undefined
// variable gives "". False, with value untouched, when it does not exist, or
// when its magic (a tied FETCH, an overloaded conversion) dies or exits,
// which is told on the captured standard error.
bool KTPerl::GetVariable(const ScriptHandle& handle, const char* name, std::string& value)
{
    if (m_perl == nullptr)
        return false;
    PERL_SET_CONTEXT(m_perl);
    dTHXa(m_perl);
    char szQualified[256];
    if (!QualifyVariable(handle, name, szQualified))
        return false;
    bool bExists = false;
    std::string strValue, strError;
    auto body = [&](pTHX) {
        SV* sv = get_sv(szQualified, 0);
        if (sv == nullptr)
            return;
        SvGETMAGIC(sv);
        const char* psz = "";
        if (SvPOK(sv))
            psz = SvPVX(sv);
        else if (SvOK(sv))
            psz = SvPV_nomg_nolen(sv);
        strValue = psz;
        bExists = true;
    };
    if (KTPerlGuarded(aTHX_ body, strError) != KTPERL_RETURNED) {
        KTPerlWriteStderr(aTHX_ strError);
        return false;
    }
    if (!bExists)
        return false;
    value = strValue;
    return true;
}
