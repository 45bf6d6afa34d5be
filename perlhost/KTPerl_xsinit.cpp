// The interpreter's extension initialiser.
#include "KTPerlPriv.h"

EXTERN_C void boot_DynaLoader(pTHX_ CV* cv);

namespace {

// KTPerl::_drop_end_blocks(package): the END blocks that the package's
// scripts compiled are taken out of the list run at teardown. The core
// script calls it before it deletes a package (a clean, a compile again):
// END blocks would otherwise pile up with every compile, and run the code
// of a package that is gone.
void DropEndBlocks(pTHX_ CV* cv)
{
    dXSARGS;
    PERL_UNUSED_VAR(cv);
    if (items != 1 || PL_endav == nullptr)
        XSRETURN_EMPTY;
    STRLEN nLen = 0;
    const char* pszPackage = SvPV(ST(0), nLen);
    AV* kept = newAV();
    for (SSize_t i = 0; i <= av_top_index(PL_endav); ++i) {
        SV** psv = av_fetch(PL_endav, i, 0);
        if (psv == nullptr || *psv == nullptr)
            continue;
        HV* stash = SvTYPE(*psv) == SVt_PVCV ? CvSTASH(reinterpret_cast<CV*>(*psv)) : nullptr;
        const char* pszName = stash != nullptr ? HvNAME(stash) : nullptr;
        const bool bOfPackage = pszName != nullptr && std::strncmp(pszName, pszPackage, nLen) == 0 &&
                                (pszName[nLen] == '\0' || (pszName[nLen] == ':' && pszName[nLen + 1] == ':'));
        if (!bOfPackage)
            av_push(kept, SvREFCNT_inc_simple_NN(*psv));
    }
    av_clear(PL_endav);
    for (SSize_t i = 0; i <= av_top_index(kept); ++i)
        av_push(PL_endav, SvREFCNT_inc_simple_NN(*av_fetch(kept, i, 0)));
    SvREFCNT_dec(kept);
    XSRETURN_EMPTY;
}

} // namespace

// Registers DynaLoader, through which the interpreter loads compiled Perl
// extensions from their libraries (the core script needs PerlIO::scalar),
// the core script's helper above, and the watch on %SIG. The file name is
// kept by the interpreter, hence the literal.
void xs_init(pTHX)
{
    newXS("DynaLoader::boot_DynaLoader", boot_DynaLoader, "KTPerl");
    newXS("KTPerl::_drop_end_blocks", DropEndBlocks, "KTPerl");
    KTPerlWatchSignals(aTHX);
}
