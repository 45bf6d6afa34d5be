// Calls into the core script's subs.
#include "KTPerlPriv.h"

// call_argv makes its arguments mortal before the sub's own scope begins, so
// they belong to the caller's temporaries; the host calls from outside any
// Perl scope, where nothing would ever free them. The scope around the call
// frees them, or every Compile, Execute and Clean would leave its arguments
// behind for the life of the interpreter.
void CallCoreSub(pTHX_ const char* szSub, char** argv)
{
    ENTER;
    SAVETMPS;
    call_argv(szSub, G_EVAL | G_DISCARD | G_SCALAR, argv);
    FREETMPS;
    LEAVE;
}
