// NimboTestApp.h: the demonstration program, one modal dialog.
#ifndef NIMBO_HOST_NIMBOTESTAPP_H
#define NIMBO_HOST_NIMBOTESTAPP_H

#include "afxwin.h"

class CNimboTestApp : public CWinApp
{
public:
    CNimboTestApp();

    // Runs the dialog and returns FALSE: the program ends with it.
    BOOL InitInstance() override;
};

extern CNimboTestApp theApp;

#endif
