// The setup tool's application object: one modal dialog, then the end.
#include "NimboSetup.h"

#include "NimboSetupDlg.h"
#include "afxcmn.h"

CNimboSetupApp theApp;

CNimboSetupApp::CNimboSetupApp()
{
}

BOOL CNimboSetupApp::InitInstance()
{
    InitCommonControls();
    CWinApp::InitInstance();
    AfxEnableControlContainer();
    AfxInitRichEdit2();

    {
        CNimboSetupDlg dlg;
        m_pMainWnd = &dlg;
        dlg.DoModal();
        m_pMainWnd = NULL; // nothing may reach the dialog while it goes
    } // the dialog goes here, and with it the interpreter

    // The dialog has been closed: end the program rather than start a loop.
    return FALSE;
}
