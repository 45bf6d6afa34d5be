// The test dialogs' templates (a resource script in C++) and classes.
#include "testdlg.h"

#include "afxres.h"

// Five dialog templates, the dialog class that runs on them, and the driver that lets a test act
// on an open dialog. RunModal installs a show hook and calls DoModal; the hook runs the test's
// steps during that call, on a live window, and closes the dialog if they did not. CTestDlg binds
// its controls in DoDataExchange, and its handlers count their calls in public members, which a
// test can still read after the window has closed.
DIALOG_RESOURCE(IDD_ABOUTBOX, 0, 0, 235, 55, DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU, 0,
                "About Test", 8, "MS Shell Dlg",
                ICON(IDR_MAINFRAME, IDC_STATIC, 11, 17, 20, 20),
                LTEXT("Test Version 1.0", IDC_STATIC, 40, 10, 119, 8, SS_NOPREFIX),
                DEFPUSHBUTTON("OK", IDOK, 178, 7, 50, 16, WS_GROUP));

DIALOG_RESOURCE(IDD_TEST, 0, 0, 200, 150, DS_SHELLFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU,
                WS_EX_APPWINDOW, "Layer Test", 8, "MS Shell Dlg",
                EDITTEXT(IDC_NAME, 13, 25, 150, 12, ES_AUTOHSCROLL),
                CONTROL("", IDC_OUTPUT, "RichEdit20A",
                        ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL | WS_BORDER | WS_TABSTOP, 13,
                        45, 170, 60),
                GROUPBOX("Output", IDC_STATIC, 7, 38, 184, 72),
                DEFPUSHBUTTON("Go!", IDOK, 20, 120, 50, 16),
                PUSHBUTTON("Exit", IDCANCEL, 80, 120, 50, 16),
                PUSHBUTTON("Run", IDC_RUN, 140, 120, 50, 16),
                CTEXT("100", IDC_COUNTER, 2, 5, 17, 12, WS_BORDER),
                CONTROL(MAKEINTRESOURCE(IDB_LOGO), IDC_LOGO, "Static", SS_BITMAP | SS_SUNKEN, 170, 5, 20, 10),
                CONTROL(MAKEINTRESOURCE(999), IDC_MISSING, "Static", SS_BITMAP, 100, 5, 20, 10));

// CTestDlg can run on this template because it has IDC_OUTPUT and IDC_COUNTER, the two controls
// that DoDataExchange exchanges without a check.
DIALOG_RESOURCE(IDD_NODEFAULT, 0, 0, 200, 150, DS_SHELLFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU,
                0, "No Default", 8, "MS Shell Dlg",
                PUSHBUTTON("Exit", IDCANCEL, 80, 120, 50, 16),
                CONTROL("", IDC_OUTPUT, "RichEdit20A",
                        ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL | WS_BORDER | WS_TABSTOP, 13,
                        45, 170, 60),
                CTEXT("100", IDC_COUNTER, 2, 5, 17, 12, WS_BORDER));

// Without IDC_OUTPUT and IDC_COUNTER, this template does not fit CTestDlg's data exchange.
DIALOG_RESOURCE(IDD_GROUPS, 0, 0, 200, 150, DS_SHELLFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU, 0,
                "Groups", 8, "MS Shell Dlg",
                GROUPBOX("Output", IDC_GROUP, 7, 7, 120, 60),
                GROUPBOX("", IDC_GROUP_EMPTY, 7, 80, 120, 60));

DIALOG_RESOURCE(IDD_WIDEPANE, 0, 0, 200, 150, DS_SHELLFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU, 0,
                "Wide Pane", 8, "MS Shell Dlg",
                CONTROL("", IDC_OUTPUT, "RichEdit20A",
                        ES_MULTILINE | ES_AUTOVSCROLL | ES_AUTOHSCROLL | ES_READONLY | ES_WANTRETURN | WS_BORDER |
                            WS_VSCROLL | WS_HSCROLL | WS_TABSTOP,
                        13, 13, 170, 91));

BEGIN_MESSAGE_MAP(CTestDlg, CDialog)
    ON_WM_SYSCOMMAND()
    ON_BN_CLICKED(IDC_RUN, OnRun)
END_MESSAGE_MAP()

void CTestDlg::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    // IDD_NODEFAULT has no name field, so there m_strName is left out of the exchange.
    if (GetDlgItem(IDC_NAME) != nullptr)
        DDX_Text(pDX, IDC_NAME, m_strName);
    DDX_Text(pDX, IDC_COUNTER, m_strCounter);
    DDX_Control(pDX, IDC_OUTPUT, m_ctrlOutput);
}

BOOL CTestDlg::OnInitDialog()
{
    // The base call runs the first data exchange, which ties m_ctrlOutput to its window.
    CDialog::OnInitDialog();
    if (CMenu* pSysMenu = GetSystemMenu(FALSE)) {
        CString strAboutMenu;
        strAboutMenu.LoadString(IDS_ABOUTBOX);
        if (!strAboutMenu.IsEmpty()) {
            pSysMenu->AppendMenu(MF_SEPARATOR);
            pSysMenu->AppendMenu(MF_STRING, IDM_ABOUTBOX, strAboutMenu);
        }
    }
    return TRUE;
}

void CTestDlg::OnOK()
{
    ++m_nOK;
    CDialog::OnOK();
}

void CTestDlg::OnCancel()
{
    ++m_nCancel;
    CDialog::OnCancel();
}

void CTestDlg::OnRun()
{
    ++m_nRuns;
    // Reaches the second base, so m_nEngineEvents rises only if the message map passed on the
    // whole object.
    OnEngineEvent();
}

void CTestDlg::OnSysCommand(UINT nID, LPARAM lParam)
{
    // Windows uses the low four bits of a system command itself, so they are masked off: 0x0013
    // gives 0x0010, which is IDM_ABOUTBOX.
    if ((nID & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg dlgAbout;
        m_nAboutResult = dlgAbout.DoModal();
    } else {
        CDialog::OnSysCommand(nID, lParam);
    }
}

INT_PTR RunModal(CDialog& dlg, const std::function<void()>& fnDrive, const std::function<void(CDialog*)>& fnNested)
{
    bool bDriven = false;
    AfxTestSetShowHook([&](CDialog* pDlg) {
        if (pDlg != &dlg) {
            // A nested dialog holds up its opener until it ends, so without fnNested it is ended
            // at once with -3.
            if (fnNested)
                fnNested(pDlg);
            else
                pDlg->EndDialog(-3);
            return;
        }
        if (bDriven)
            return;
        // Set before fnDrive runs, so that a further show of the same dialog during the steps does
        // not start them again.
        bDriven = true;
        fnDrive();
        // Also reached when an ASSERT fails in fnDrive, since that returns only from fnDrive
        // itself.
        if (dlg.IsWindowVisible())
            dlg.EndDialog(-2); // what fnDrive did not end
    });
    INT_PTR nResult = dlg.DoModal();
    // The hook refers to this call's locals and arguments, so it must be gone before they are.
    AfxTestSetShowHook(nullptr);
    return nResult;
}
