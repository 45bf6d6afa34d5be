// afxwinuser.h on Windows: the real headers of the Win32 user interface, in
// place of the layer's own, with the rich edit and common controls.
#ifndef NIMBO_MFC_AFXWINUSER_H
#define NIMBO_MFC_AFXWINUSER_H

#include <windows.h>

#include <commctrl.h>
#include <richedit.h>

#endif
