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
// once, so that Perl never warns about a name used only once). Perl keeps a
// copy of value.
bool KTPerl::SetVariable(const ScriptHandle& handle, const char* name, const char* value)
{
    if (m_perl == nullptr)
        return false;
    PERL_SET_CONTEXT(m_perl);
    dTHXa(m_perl);
    char szQualified[256];
    if (!QualifyVariable(handle, name, szQualified))
        return false;
    SV* sv = get_sv(szQualified, GV_ADD | GV_ADDMULTI);
    if (sv == nullptr)
        return false;
    // A read-only scalar (a script may alias a name to a constant) would make
    // sv_setpv croak with no eval around it, which ends the host process.
    if (SvREADONLY(sv))
        return false;
    sv_setpv(sv, value);
    return true;
}

// Reads the variable's string value up to its first NUL; an undefined
// variable gives "". False, with value untouched, when it does not exist.
bool KTPerl::GetVariable(const ScriptHandle& handle, const char* name, std::string& value)
{
    if (m_perl == nullptr)
        return false;
    PERL_SET_CONTEXT(m_perl);
    dTHXa(m_perl);
    char szQualified[256];
    if (!QualifyVariable(handle, name, szQualified))
        return false;
    SV* sv = get_sv(szQualified, 0);
    if (sv == nullptr)
        return false;
    SvGETMAGIC(sv);
    if (SvPOK(sv))
        value = SvPVX(sv);
    else if (SvOK(sv))
        value = SvPV_nomg_nolen(sv);
    else
        value.clear();
    return true;
}
