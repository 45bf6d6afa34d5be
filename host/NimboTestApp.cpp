// The application object: start-up runs the dialog modally, and the
// program ends when the dialog does, without a message loop of its own.
#include "NimboTestApp.h"

#include "afxcmn.h"

#include "NimboTestDlg.h"

CNimboTestApp theApp;

CNimboTestApp::CNimboTestApp() : CWinApp("NimboTest")
{
}

BOOL CNimboTestApp::InitInstance()
{
    InitCommonControls();
    CWinApp::InitInstance();
    AfxEnableControlContainer();
    AfxInitRichEdit2(); // the output pane is a "RichEdit20A" control

    {
        CNimboTestDlg dlg;
        m_pMainWnd = &dlg;
        dlg.DoModal();
        // Whatever the result, the dialog goes here: its window is already
        // gone, and its engine part unloads a script still running.
    }
    m_pMainWnd = NULL;
    return FALSE;
}
