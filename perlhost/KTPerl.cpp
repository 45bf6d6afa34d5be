// KTPerl's life cycle: the object, loading the interpreter with the core
// script, and tearing it down.
#include "KTPerlPriv.h"

KTPerl::KTPerl()
    : m_packages(3), m_nextHandle(0), m_perl(nullptr), m_emptyOutputs(true)
{
}

// The package table goes with the object, after the interpreter.
KTPerl::~KTPerl()
{
    Unload();
}

// Empties the package table back to three free entries; every handle issued
// so far is void and numbering starts again at 0.
void KTPerl::ResetPackages()
{
    m_packages.clear();
    m_nextHandle = 0;
    m_packages.resize(3);
}

// Loads the interpreter and runs the core script in it. True when an
// interpreter is loaded on return; a failure is shown in the error box,
// destroys the failed interpreter and leaves the package table as it was.
bool KTPerl::Load()
{
    if (m_perl != nullptr)
        return true;

    DWORD dwSize = 0;
    const char* pCore = LoadScriptResource(KTPERL_CORE_SCRIPT_ID, dwSize);
    if (pCore == nullptr) {
        // Every program that links KTPerl carries the core script; one built
        // without it can only say so.
        ShowPerlError("Error while running persistent interpreter : the core script "
                      "(resource 2222 of type 69) is missing.");
        return false;
    }
    std::vector<char> script(pCore, pCore + dwSize);
    script.push_back('\0');

    // perl_parse keeps argv as the process's original arguments, and an
    // assignment to $0 writes into argv[0]: the program name must outlive
    // this call. The -e text is copied by the interpreter.
    static char s_szProgram[] = "";
    static char s_szDashE[] = "-e";
    char* argv[] = {s_szProgram, s_szDashE, script.data(), nullptr};

    if (!KTPerlSysAcquire())
        return false; // the process is past its end
    bool bLoaded = false;
    // What went wrong, once the core script runs (its subs are guarded).
    std::string strError;
    bool bErrorKnown = false;
    {
        // The core script closes STDOUT and STDERR, which here are the
        // host's own descriptors 1 and 2; they are put back before anything
        // else can print.
        CHostStdio hostStdio;
        m_perl = perl_alloc();
        if (m_perl != nullptr) {
            dTHXa(m_perl);
            perl_construct(m_perl);
            KTPerlHookExit(aTHX);
            bLoaded = perl_parse(m_perl, xs_init, 3, argv, nullptr) == 0;
            if (bLoaded) {
                // END blocks run at perl_destruct: the captured handles must
                // stay open until the interpreter goes.
                PL_exit_flags |= PERL_EXIT_DESTRUCT_END;
                bLoaded = perl_run(m_perl) == 0;
            }
            if (bLoaded) {
                int count = 0;
                bool bFailed = false;
                auto body = [&](pTHX) {
                    dSP;
                    ENTER;
                    SAVETMPS;
                    PUSHMARK(SP);
                    PUTBACK;
                    char* noArgs[] = {nullptr};
                    count = call_argv("test", G_EVAL | G_SCALAR, noArgs);
                    SPAGAIN;
                    SP -= count;
                    PUTBACK;
                    FREETMPS;
                    LEAVE;
                    bFailed = KTPerlErrorText(aTHX_ strError);
                };
                bLoaded = KTPerlGuarded(aTHX_ body, strError) == KTPERL_RETURNED && count == 1 && !bFailed;
                bErrorKnown = !strError.empty();
            }
        }
    }
    if (m_perl == nullptr) {
        KTPerlSysRelease();
        ShowPerlError("Could not allocate memory for Perl !");
        return false;
    }
    if (bLoaded)
        return true;

    dTHXa(m_perl);
    std::string strMessage = "Error while running persistent interpreter ";
    if (!bErrorKnown && PL_errgv != nullptr)
        bErrorKnown = KTPerlErrorText(aTHX_ strError);
    if (bErrorKnown) {
        strMessage += ":\n\n";
        strMessage += strError;
    } else {
        strMessage += ".";
    }
    ShowPerlError(strMessage.c_str());

    PERL_SET_CONTEXT(m_perl);
    {
        CHostStdio hostStdio;
        perl_destruct(m_perl);
        perl_free(m_perl);
    }
    m_perl = nullptr;
    KTPerlSysRelease();
    return false;
}

// Destroys the interpreter, running the core script's END block, and resets
// the package table. Safe in any state and more than once; never throws.
void KTPerl::Unload()
{
    try {
        if (m_perl == nullptr)
            return;
        PERL_SET_CONTEXT(m_perl);
        dTHXa(m_perl);
        // Full clean-up: the interpreter's memory goes back with it, so a
        // process may load and unload interpreters any number of times
        // (level 0 would leave every arena of the interpreter behind).
        PL_perl_destruct_level = 1;
        {
            CHostStdio hostStdio;
            perl_destruct(m_perl);
            perl_free(m_perl);
        }
        m_perl = nullptr;
        KTPerlSysRelease();
        ResetPackages();
    } catch (...) {
        // Teardown never lets an exception out; the resets after it are
        // skipped.
    }
}
