// The process's signal dispositions across a script's call.
//
// A script that sets $SIG{SEGV} or $SIG{CHLD} gives the signal to Perl for
// the whole process; the core script puts %SIG back after the call, but all
// Perl knows to put back is its own view (a signal it never handled goes to
// the system's default), and a host that handles a signal itself (a fault
// guard, a child reaper, a sanitizer) would lose its handler. So the host's
// dispositions are noted before the call and those that changed are put back
// after it. libperl itself sets them with sigaction; so does this.
#include <csignal>

#include "KTPerlPriv.h"

CSignalState::CSignalState()
{
    for (int nSignal = 1; nSignal < NSIG; ++nSignal)
        m_bSaved[nSignal] = sigaction(nSignal, nullptr, &m_saved[nSignal]) == 0;
}

CSignalState::~CSignalState()
{
    for (int nSignal = 1; nSignal < NSIG; ++nSignal) {
        struct sigaction now;
        if (!m_bSaved[nSignal] || sigaction(nSignal, nullptr, &now) != 0)
            continue;
        if (now.sa_handler != m_saved[nSignal].sa_handler || now.sa_flags != m_saved[nSignal].sa_flags)
            sigaction(nSignal, &m_saved[nSignal], nullptr);
    }
}
