// KTPerlPriv.h: what the files of KTPerl share, and the one place that pulls
// in libperl's headers. perl.h defines a great many short macros (seed, Copy,
// Move, ...), so every standard and platform header comes first.
#ifndef NIMBO_KTPERL_PRIV_H
#define NIMBO_KTPERL_PRIV_H

#include <climits>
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

// Calls a core sub with string arguments (argv ends with null) under eval in
// scalar context, its result discarded (KTPerl_call.cpp); $@ tells whether it
// failed.
void CallCoreSub(pTHX_ const char* szSub, char** argv);

// libperl's process-wide set-up (KTPerl_sysinit.cpp). KTPerlSysAcquire runs
// PERL_SYS_INIT3 before the first interpreter of the process and counts the
// interpreter about to be created; false when the process is past its end.
// KTPerlSysRelease is called once for each acquire after the interpreter is
// freed; PERL_SYS_TERM runs when the process ends with no interpreter left.
bool KTPerlSysAcquire();
void KTPerlSysRelease();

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
