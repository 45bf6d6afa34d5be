// The interpreter's extension initialiser.
#include "KTPerlPriv.h"

EXTERN_C void boot_DynaLoader(pTHX_ CV* cv);

// Registers DynaLoader, through which the interpreter loads compiled Perl
// extensions from their libraries (the core script needs PerlIO::scalar).
// The file name is kept by the interpreter, hence the literal.
void xs_init(pTHX)
{
    newXS("DynaLoader::boot_DynaLoader", boot_DynaLoader, "KTPerl");
}
