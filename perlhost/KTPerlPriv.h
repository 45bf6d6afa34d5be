// KTPerlPriv.h: what the files of KTPerl share, and the one place that pulls
// in libperl's headers. perl.h defines a great many short macros (seed, Copy,
// Move, ...), so every standard and platform header comes first.
#ifndef NIMBO_KTPERL_PRIV_H
#define NIMBO_KTPERL_PRIV_H

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "KTPerl.h"
#include "io.h"
#include "windows.h"

// Every function names its interpreter (dTHXa) instead of asking the thread
// for it at each call.
#define PERL_NO_GET_CONTEXT
#include <EXTERN.h>
#include <perl.h>
#include <XSUB.h>

// The resource type of the Perl scripts and the id of the core script.
#define KTPERL_RESOURCE_TYPE 69
#define KTPERL_CORE_SCRIPT_ID 2222

// The extension initialiser handed to perl_parse (KTPerl_xsinit.cpp).
void xs_init(pTHX);

// How a guarded call into the interpreter ended (KTPerl_call.cpp).
enum KTPERLEND { KTPERL_RETURNED, KTPERL_DIED, KTPERL_EXITED };

// Runs pfnBody(aTHX_ pContext) in the interpreter so that nothing a script
// does there can end the process: the body runs as a sub that the
// interpreter calls under eval, inside a jump level of the host's own. A
// death that gets past the body (one raised by a variable's tie or
// overloading, say) gives KTPERL_DIED; an exit anywhere inside it, also
// within an eval of the script's own, gives KTPERL_EXITED. strError then
// holds the death's text, or "exit N called: the script ended there.\n",
// and the interpreter is back at the host's level, ready for the next call.
// The body may leave by a jump at any call into Perl: it must hold no C++
// object that needs its destructor across such a call.
KTPERLEND KTPerlGuard(pTHX_ void (*pfnBody)(pTHX_ void*), void* pContext, std::string& strError);

// KTPerlGuard with a callable body (a lambda taking pTHX).
template <class F>
KTPERLEND KTPerlGuarded(pTHX_ F& body, std::string& strError)
{
    return KTPerlGuard(aTHX_ [](pTHX_ void* p) { (*static_cast<F*>(p))(aTHX); }, &body, strError);
}

// True when $@ is set, with its text: read so that no overloading or magic
// of it can end the process (when turning it into text fails as well, the
// text says so instead).
bool KTPerlErrorText(pTHX_ std::string& text);

// Appends text to the captured standard error, where the errors of scripts
// go (nothing when a script has closed it).
void KTPerlWriteStderr(pTHX_ const std::string& text);

// Calls a core sub with string arguments (argv ends with null) under eval in
// scalar context, its result discarded (KTPerl_call.cpp); $@ tells whether it
// failed. Called inside a guarded body.
void CallCoreSub(pTHX_ const char* szSub, char** argv);

// After a script's call that ended in exit, which left every scope of the
// core script on its way: puts back what the script changed of the
// interpreter's and the process's state (the core sub restore_state), and
// writes strError to the captured standard error, or the time limit's text
// when the limit stopped the script.
void KTPerlReportExit(pTHX_ std::string& strError);

// Makes exit in code that runs while an interpreter is destroyed (an
// object's DESTROY) a death, which Perl reports and goes past, instead of
// the end of the process; once per process, before the first script is
// compiled (KTPerl_call.cpp).
void KTPerlHookExit(pTHX);

// libperl's process-wide set-up (KTPerl_sysinit.cpp). KTPerlSysAcquire runs
// PERL_SYS_INIT3 before the first interpreter of the process and counts the
// interpreter about to be created; false when the process is past its end.
// KTPerlSysRelease is called once for each acquire after the interpreter is
// freed; PERL_SYS_TERM runs when the process ends with no interpreter left.
bool KTPerlSysAcquire();
void KTPerlSysRelease();

// Gives every element of %SIG magic that notes a store before perl sets the
// signal, and registers KTPerl::_sig_save and KTPerl::_sig_restore, with
// which the core script puts %SIG back (KTPerl_signals.cpp). From xs_init.
void KTPerlWatchSignals(pTHX);

// Puts back at its end every signal disposition of the process that Perl
// changed since it began (KTPerl_signals.cpp): around each call that runs a
// script. A disposition is asked for only when %SIG is stored to.
class CSignalState
{
public:
    CSignalState();
    ~CSignalState();
    CSignalState(const CSignalState&) = delete;
    CSignalState& operator=(const CSignalState&) = delete;

    // Keeps the disposition of nSignal, unless one is kept already.
    void Note(int nSignal);
    CSignalState* Outer() const { return m_pOuter; }

private:
    CSignalState* m_pOuter;
    struct sigaction m_saved[NSIG];
    bool m_bSaved[NSIG];
};

// Keeps the host's standard output and error open across the interpreter's
// start and end (KTPerl_stdio.cpp); one at a time in the process.
class CHostStdio
{
public:
    CHostStdio();
    ~CHostStdio();
    CHostStdio(const CHostStdio&) = delete;
    CHostStdio& operator=(const CHostStdio&) = delete;

private:
    std::lock_guard<std::mutex> m_lock;
    int m_fdSaved[3];
};

#endif
