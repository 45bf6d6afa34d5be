// The error box of the interpreter.
#include "KTPerlPriv.h"

// Modal, captioned "Perl Persistent Interpreter Error", one OK button; returns
// when the user has closed it. The box is given no owner here: the platform
// layer has no application object to ask for its main window; the dialog
// layer's MessageBoxA gives it the program's modal dialog, or else its main
// window, as its owner.
void KTPerl::ShowPerlError(const char* text)
{
    MessageBoxA(nullptr, text, "Perl Persistent Interpreter Error", MB_ICONERROR);
}
