// NimboSetup.h: the setup tool's application. Its start-up runs the setup
// dialog and then lets the program end.
#ifndef NIMBO_SETUP_NIMBOSETUP_H
#define NIMBO_SETUP_NIMBOSETUP_H

#include "afxwin.h"

class CNimboSetupApp : public CWinApp
{
public:
    CNimboSetupApp();

    BOOL InitInstance() override;
};

extern CNimboSetupApp theApp;

#endif
