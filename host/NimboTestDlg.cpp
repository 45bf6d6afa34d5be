// The demonstration dialog: the Run and Stop buttons drive the engine on
// the dialog's own thread; the hooks and the natives write into the output
// pane from whatever thread they run on.
#include "NimboTestDlg.h"

#include "AboutDlg.h"

std::atomic<CNimboTestDlg*> g_pTestDlg{NULL};

BEGIN_MESSAGE_MAP(CNimboTestDlg, CDialog)
    ON_WM_SYSCOMMAND()
    ON_BN_CLICKED(IDC_RUN, OnRun)
    ON_BN_CLICKED(IDC_STOP, OnStop)
END_MESSAGE_MAP()

CNimboTestDlg::CNimboTestDlg(CWnd* pParent) : CDialog(CNimboTestDlg::IDD, pParent), CNimbo()
{
    m_hIcon = AfxGetApp() ? AfxGetApp()->LoadIcon(IDR_MAINFRAME) : NULL;
}

// The engine's destructor would unload the script too, but only after this
// part of the object is gone; a script still calling natives meanwhile
// would reach a half-destroyed dialog.
CNimboTestDlg::~CNimboTestDlg()
{
    Unload();
}

void CNimboTestDlg::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_LOGO, m_ctrlLogo);
}

BOOL CNimboTestDlg::OnInitDialog()
{
    CDialog::OnInitDialog();

    // The About item goes into the system menu (here: the context menu).
    if (CMenu* pSysMenu = GetSystemMenu(FALSE)) {
        CString strAboutMenu;
        strAboutMenu.LoadString(IDS_ABOUTBOX);
        if (!strAboutMenu.IsEmpty()) {
            pSysMenu->AppendMenu(MF_SEPARATOR);
            pSysMenu->AppendMenu(MF_STRING, IDM_ABOUTBOX, strAboutMenu);
        }
    }

    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);
    return TRUE; // the first tab stop gets the focus
}

void CNimboTestDlg::OnSysCommand(UINT nID, LPARAM lParam)
{
    if ((nID & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg dlgAbout;
        dlgAbout.DoModal();
    } else {
        CDialog::OnSysCommand(nID, lParam);
    }
}

// Select the empty range at the end, replace it by the text: the pane's
// own caret and selection move, nothing else of its text changes.
void CNimboTestDlg::AppendOutput(LPCSTR lpszText)
{
    CRichEditCtrl* pOutput = static_cast<CRichEditCtrl*>(GetDlgItem(IDC_OUTPUT));
    if (pOutput == NULL)
        return; // the window is gone: a late native or hook
    pOutput->SetFocus();
    long n = pOutput->GetTextLength();
    pOutput->SetSel(n, n);
    pOutput->ReplaceSel(lpszText, FALSE);
    pOutput->RedrawWindow(NULL, NULL, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
}

void CNimboTestDlg::OnCompilerStarted(LPCSTR lpszCmdLine)
{
    CString strText = "[";
    strText += lpszCmdLine ? lpszCmdLine : ""; // an absent command line is empty
    strText += "]\n";
    AppendOutput(strText);
}

void CNimboTestDlg::OnCompilerStdOutWrite(LPCSTR lpszOutput)
{
    AppendOutput(lpszOutput);
}

void CNimboTestDlg::OnCompilerStdErrWrite(LPCSTR lpszOutput)
{
    AppendOutput(lpszOutput);
}

// On the thread that faulted: the worker, or the dialog's own in Load. The
// faulted module stays loaded until the next Run loads it again (a mended
// script is compiled first) or the program ends.
void CNimboTestDlg::OnScriptFault(DWORD dwCode, LPCSTR lpszWhere)
{
    CString strLine;
    strLine.Format("Script fault 0x%08X at %s.\n", static_cast<unsigned>(dwCode),
                   lpszWhere != NULL && lpszWhere[0] != '\0' ? lpszWhere : "the script");
    AppendOutput(strLine);
    if (CWnd* pRun = GetDlgItem(IDC_RUN))
        pRun->EnableWindow(TRUE);
    if (CWnd* pStop = GetDlgItem(IDC_STOP))
        pStop->EnableWindow(FALSE);
}

// Compiles "test" when its module is missing or stale, loads it and starts
// it. The buttons stay disabled while the handler holds the thread.
void CNimboTestDlg::OnRun()
{
    GetDlgItem(IDC_STOP)->EnableWindow(FALSE);
    GetDlgItem(IDCANCEL)->EnableWindow(FALSE);
    GetDlgItem(IDC_RUN)->EnableWindow(FALSE);

    if (IsUpToDate("test")) {
        AppendOutput("'test.nmb' is up-to-date.\n");
    } else {
        AppendOutput("'test.nmb' isn't up-to-date. Compiling 'test.cpp'.\n");
        DWORD dwStart = GetTickCount();
        if (!Compile("test")) {
            GetDlgItem(IDC_RUN)->EnableWindow(TRUE);
            GetDlgItem(IDCANCEL)->EnableWindow(TRUE);
            AppendOutput("Compilation failed.\n");
            return;
        }
        CString strTime;
        strTime.Format("Compilation took %d msecs.\n", static_cast<int>(GetTickCount() - dwStart));
        AppendOutput(strTime);
    }

    if (!Load("test")) {
        GetDlgItem(IDC_RUN)->EnableWindow(TRUE);
        AppendOutput("Load of 'test.nmb' failed.\n");
    } else {
        GetDlgItem(IDC_STOP)->EnableWindow(TRUE);
        g_pTestDlg = this;
        AppendOutput("Running 'test.nmb'...\n");
        // A failure leaves Run disabled and Stop enabled: Stop then finds
        // no run of this program and gives Run back.
        if (!Run(0, 0, THREAD_PRIORITY_NORMAL))
            AppendOutput("Error while launching thread.\n");
    }

    GetDlgItem(IDCANCEL)->EnableWindow(TRUE);
}

// Asks the script to end and waits up to 5 s, never ending it by force; a
// script that does not listen keeps running and the buttons stay.
void CNimboTestDlg::OnStop()
{
    if (Stop(5000, false)) {
        GetDlgItem(IDC_RUN)->EnableWindow(TRUE);
        GetDlgItem(IDC_STOP)->EnableWindow(FALSE);
    }
}
