// The process's signal dispositions across a script's call.
//
// A script that sets $SIG{SEGV} or $SIG{CHLD} gives the signal to Perl for
// the whole process; the core script puts %SIG back after the call, but all
// Perl knows to put back is its own view (a signal it never handled goes to
// the system's default), and a host that handles a signal itself (a fault
// guard, a child reaper, a sanitizer) would lose its handler. So the host's
// disposition of a signal is noted before Perl first changes it during the
// call, and put back after the call when it differs.
//
// Asking the system for every disposition around every call costs two
// system calls per signal, far more than a small script's run. Instead every
// element of %SIG carries set and clear magic of KTPerl's own, which notes
// the signal and then does what perl's own does: a call that changes no
// signal asks the system nothing. Elements that come later (a store of a
// new name, a delete and a store, local %SIG) get the same magic through the
// hash's copy and local magic. POSIX::sigaction stores into %SIG first and
// is seen; code that calls sigaction itself (an extension's C code) is not.
// libperl itself sets dispositions with sigaction; so does this.
#include <atomic>
#include <csignal>

#include "KTPerlPriv.h"

namespace {

// The states of the calls that run on this thread, innermost first.
thread_local CSignalState* t_pInnermost = nullptr;

// Counts the stores into %SIG (its hooks included) by any interpreter of the
// process, so that the core script knows at once when a call changed none.
std::atomic<unsigned long> g_nStores{0};

void NoteStore(pTHX_ const MAGIC* mg)
{
    g_nStores.fetch_add(1, std::memory_order_relaxed);
    if (t_pInnermost == nullptr)
        return;
    STRLEN nLen = 0;
    const char* pszName = MgPV_const(mg, nLen);
    const int nSignal = whichsig_pvn(pszName, nLen);
    if (nSignal <= 0 || nSignal >= NSIG)
        return;
    for (CSignalState* p = t_pInnermost; p != nullptr; p = p->Outer())
        p->Note(nSignal);
}

int SigElemSet(pTHX_ SV* sv, MAGIC* mg)
{
    NoteStore(aTHX_ mg);
    return PL_vtbl_sigelem.svt_set(aTHX_ sv, mg);
}

int SigElemClear(pTHX_ SV* sv, MAGIC* mg)
{
    NoteStore(aTHX_ mg);
    return PL_vtbl_sigelem.svt_clear(aTHX_ sv, mg);
}

MGVTBL* SigElemVtbl()
{
    static MGVTBL vtbl = [] {
        MGVTBL v = PL_vtbl_sigelem;
        v.svt_set = SigElemSet;
        v.svt_clear = SigElemClear;
        return v;
    }();
    return &vtbl;
}

// A new element of %SIG gets the noting magic, where perl would give it its
// own.
int SigCopy(pTHX_ SV* sv, MAGIC* mg, SV* nsv, const char* pszName, I32 nLen)
{
    PERL_UNUSED_ARG(sv);
    if (SvTYPE(nsv) < SVt_PVMG || mg_find(nsv, PERL_MAGIC_sigelem) == nullptr)
        sv_magicext(nsv, mg->mg_obj, PERL_MAGIC_sigelem, SigElemVtbl(), pszName, nLen);
    return 1;
}

// local %SIG: the new hash makes its elements as %SIG does.
int SigLocal(pTHX_ SV* nsv, MAGIC* mg)
{
    MAGIC* pNew = sv_magicext(nsv, mg->mg_obj, mg->mg_type, mg->mg_virtual, mg->mg_ptr, mg->mg_len);
    pNew->mg_flags |= MGf_COPY | MGf_LOCAL;
    return 0;
}

MGVTBL* SigVtbl()
{
    static MGVTBL vtbl = [] {
        MGVTBL v = PL_vtbl_sig;
        v.svt_copy = SigCopy;
        v.svt_local = SigLocal;
        return v;
    }();
    return &vtbl;
}

// A value of %SIG as the script left it, without its magic: reading an
// element that way would ask the system for the disposition.
bool SameValue(pTHX_ SV* a, SV* b)
{
    const bool bA = a != nullptr && SvOK(a), bB = b != nullptr && SvOK(b);
    if (!bA || !bB)
        return bA == bB;
    if (SvROK(a) || SvROK(b))
        return SvROK(a) && SvROK(b) && SvRV(a) == SvRV(b);
    return sv_eq_flags(a, b, 0);
}

// KTPerl::_sig_save(): what %SIG holds, for _sig_restore: the store count,
// then name and value of each element that holds something.
void SigSave(pTHX_ CV* cv)
{
    dXSARGS;
    PERL_UNUSED_VAR(cv);
    PERL_UNUSED_VAR(items);
    AV* saved = newAV();
    av_push(saved, newSVuv(g_nStores.load(std::memory_order_relaxed)));
    HV* hv = get_hv("main::SIG", GV_ADD);
    hv_iterinit(hv);
    while (HE* he = hv_iternext(hv)) {
        SV* value = HeVAL(he);
        if (value == nullptr || !SvOK(value))
            continue;
        av_push(saved, newSVsv_nomg(hv_iterkeysv(he)));
        av_push(saved, newSVsv_nomg(value));
    }
    ST(0) = sv_2mortal(newRV_noinc(reinterpret_cast<SV*>(saved)));
    XSRETURN(1);
}

// KTPerl::_sig_restore(saved): %SIG as _sig_save found it. Nothing to do
// when no store came since.
void SigRestore(pTHX_ CV* cv)
{
    dXSARGS;
    PERL_UNUSED_VAR(cv);
    if (items != 1 || !SvROK(ST(0)) || SvTYPE(SvRV(ST(0))) != SVt_PVAV)
        XSRETURN_EMPTY;
    AV* saved = reinterpret_cast<AV*>(SvRV(ST(0)));
    SV** psvCount = av_fetch(saved, 0, 0);
    if (psvCount != nullptr && SvUV(*psvCount) == g_nStores.load(std::memory_order_relaxed))
        XSRETURN_EMPTY;
    HV* hv = get_hv("main::SIG", GV_ADD);
    const SSize_t nTop = av_top_index(saved);
    // What holds something now and held nothing is emptied; the names are
    // gathered first, as a store may not come while the hash is walked.
    AV* emptied = reinterpret_cast<AV*>(sv_2mortal(reinterpret_cast<SV*>(newAV())));
    hv_iterinit(hv);
    while (HE* he = hv_iternext(hv)) {
        SV* value = HeVAL(he);
        if (value == nullptr || !SvOK(value))
            continue;
        SV* key = hv_iterkeysv(he);
        bool bSaved = false;
        for (SSize_t i = 1; i + 1 <= nTop && !bSaved; i += 2) {
            SV** psvName = av_fetch(saved, i, 0);
            bSaved = psvName != nullptr && sv_eq_flags(*psvName, key, 0);
        }
        if (!bSaved)
            av_push(emptied, newSVsv_nomg(key));
    }
    for (SSize_t i = 0; i <= av_top_index(emptied); ++i) {
        HE* he = hv_fetch_ent(hv, *av_fetch(emptied, i, 0), 1, 0);
        if (he != nullptr)
            sv_setsv_mg(HeVAL(he), &PL_sv_undef);
    }
    for (SSize_t i = 1; i + 1 <= nTop; i += 2) {
        SV** psvName = av_fetch(saved, i, 0);
        SV** psvValue = av_fetch(saved, i + 1, 0);
        if (psvName == nullptr || psvValue == nullptr)
            continue;
        HE* he = hv_fetch_ent(hv, *psvName, 1, 0);
        if (he != nullptr && !SameValue(aTHX_ HeVAL(he), *psvValue))
            sv_setsv_mg(HeVAL(he), *psvValue);
    }
    XSRETURN_EMPTY;
}

} // namespace

void KTPerlWatchSignals(pTHX)
{
    HV* hv = get_hv("main::SIG", GV_ADD);
    MAGIC* mg = mg_find(reinterpret_cast<SV*>(hv), PERL_MAGIC_sig);
    if (mg != nullptr && mg->mg_virtual == &PL_vtbl_sig) {
        mg->mg_virtual = SigVtbl();
        mg->mg_flags |= MGf_COPY | MGf_LOCAL;
    }
    hv_iterinit(hv);
    while (HE* he = hv_iternext(hv)) {
        SV* value = HeVAL(he);
        MAGIC* elem = value != nullptr && SvTYPE(value) >= SVt_PVMG ? mg_find(value, PERL_MAGIC_sigelem) : nullptr;
        if (elem != nullptr && elem->mg_virtual == &PL_vtbl_sigelem)
            elem->mg_virtual = SigElemVtbl();
    }
    newXS("KTPerl::_sig_save", SigSave, "KTPerl");
    newXS("KTPerl::_sig_restore", SigRestore, "KTPerl");
}

CSignalState::CSignalState() : m_pOuter(t_pInnermost)
{
    for (bool& bSaved : m_bSaved)
        bSaved = false;
    t_pInnermost = this;
}

void CSignalState::Note(int nSignal)
{
    if (!m_bSaved[nSignal])
        m_bSaved[nSignal] = sigaction(nSignal, nullptr, &m_saved[nSignal]) == 0;
}

CSignalState::~CSignalState()
{
    t_pInnermost = m_pOuter;
    for (int nSignal = 1; nSignal < NSIG; ++nSignal) {
        struct sigaction now;
        if (!m_bSaved[nSignal] || sigaction(nSignal, nullptr, &now) != 0)
            continue;
        if (now.sa_handler != m_saved[nSignal].sa_handler || now.sa_flags != m_saved[nSignal].sa_flags)
            sigaction(nSignal, &m_saved[nSignal], nullptr);
    }
}
