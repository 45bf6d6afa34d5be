// Compiling script texts into packages.
#include "KTPerlPriv.h"

namespace {

// An ASCII letter, then ASCII letters and digits: no "_" and no "::", so a
// name is always one top-level package.
bool IsPackageName(const char* name)
{
    if (name == nullptr || !((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        return false;
    for (const char* p = name; *p != '\0'; ++p) {
        const char c = *p;
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

} // namespace

// Compiles script as the handler of package name and issues the next handle
// for it. -1 without an interpreter, for a refused name (nothing reaches the
// interpreter then), when the core sub fails (with a box), or when anything
// reached the captured standard error (a compile error, or a warning while
// compiling; the caller reads it with GetStderr).
ScriptHandle KTPerl::Compile(const char* name, const char* script)
{
    if (m_perl == nullptr)
        return -1;
    if (!IsPackageName(name) || script == nullptr)
        return -1;

    PERL_SET_CONTEXT(m_perl);
    dTHXa(m_perl);
    char szEmpty[] = "1";
    char* argv[] = {const_cast<char*>(name), const_cast<char*>(script),
                    m_emptyOutputs ? szEmpty : nullptr, nullptr};
    // An exit at compile time (in a BEGIN block) is an error of the script.
    bool bCoreFailed = false;
    std::string strCoreError, strError;
    auto body = [&](pTHX) {
        CallCoreSub(aTHX_ "compile", argv);
        bCoreFailed = KTPerlErrorText(aTHX_ strCoreError);
    };
    // The process's signals are the host's again when the call is over.
    const CSignalState signals;
    switch (KTPerlGuarded(aTHX_ body, strError)) {
    case KTPERL_EXITED: KTPerlReportExit(aTHX_ strError); return -1;
    case KTPERL_DIED: ShowPerlError(strError.c_str()); return -1;
    case KTPERL_RETURNED: break;
    }
    if (bCoreFailed) {
        ShowPerlError(strCoreError.c_str());
        return -1;
    }
    std::string strErrors;
    if (GetStderr(strErrors))
        return -1;

    // The table is not searched: a name compiled again gets a handle of its
    // own, addressing the same package.
    if (m_nextHandle >= static_cast<int>(m_packages.size()))
        m_packages.resize(m_nextHandle + 1);
    m_packages[m_nextHandle] = name;
    return m_nextHandle++;
}

// As Compile, with the text of resource wId of type 69; -1 when it is
// missing or empty.
ScriptHandle KTPerl::CompileResource(const char* name, WORD wId)
{
    DWORD dwSize = 0;
    const char* pScript = LoadScriptResource(wId, dwSize);
    if (pScript == nullptr)
        return -1;
    const std::string strScript(pScript, dwSize);
    return Compile(name, strScript.c_str());
}

// As Compile, with the text of the file at path; -1 when it cannot be read
// whole or is empty. A UTF-8 byte order mark at its start (an editor's, as
// Windows editors write one) is no part of the text, as perl reads a script
// file.
ScriptHandle KTPerl::CompileFile(const char* name, const char* path)
{
    std::string strScript;
    if (!ReadWholeFile(path, strScript))
        return -1;
    if (strScript.compare(0, 3, "\xEF\xBB\xBF") == 0)
        strScript.erase(0, 3);
    return Compile(name, strScript.c_str());
}
