// The setup dialog: start-up from the configuration file, Go!, Exit.
#include "NimboSetupDlg.h"

#include <cerrno>
#include <cstring>

#include "NimboSetupConf.h"
#include "resource.h"

namespace {

// How long the configuration may run: it is four assignments, and a file
// that loops would keep the dialog from ever showing.
const unsigned g_nConfigSeconds = 5;

const char g_szPathTooLong[] =
    "The path of NimboSetup.conf beside this program is too long: the fields are neither read from it nor saved "
    "to it.\n";

} // namespace

class CAboutDlg : public CDialog
{
public:
    CAboutDlg() : CDialog(IDD_ABOUTBOX) {}
};

CNimboSetupDlg::CNimboSetupDlg(CWnd* pParent)
    : CDialog(IDD_NIMBOSETUP_DIALOG, pParent), m_setupScript(-1)
{
    m_hIcon = AfxGetApp()->LoadIcon(IDR_MAINFRAME);
    m_szSavePath[0] = '\0';
}

void CNimboSetupDlg::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Text(pDX, IDC_NIMBODIR, m_strNimboDir);
    DDX_Text(pDX, IDC_MINGWDIR, m_strMinGWDir);
    DDX_Text(pDX, IDC_PROJECTPATH, m_strProjectPath);
    DDX_Text(pDX, IDC_OUTPUTPATH, m_strOutputPath);
    DDX_Text(pDX, IDC_OUTPUT, m_strOutput);
    DDX_Text(pDX, IDC_ERRORS, m_strErrors);
    DDX_Control(pDX, IDC_OUTPUT, m_ctrlOutput);
    DDX_Control(pDX, IDC_ERRORS, m_ctrlErrors);
}

BEGIN_MESSAGE_MAP(CNimboSetupDlg, CDialog)
    ON_WM_SYSCOMMAND()
    ON_BN_CLICKED(IDOK, OnGo)
    ON_BN_CLICKED(IDCANCEL, OnExit)
END_MESSAGE_MAP()

BOOL CNimboSetupDlg::OnInitDialog()
{
    CDialog::OnInitDialog();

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

    // Without a path that fits, the configuration is left alone altogether:
    // a shortened path would name some other file.
    const bool bConfigPath = BuildConfigPath(g_szConfigPath);
    if (bConfigPath)
        std::strcpy(m_szSavePath, g_szConfigPath);
    std::string strUnreadable;
    const CONFFILE conf = bConfigPath ? ProbeConfigFile(g_szConfigPath, strUnreadable) : CONF_ABSENT;
    bool bConfigRead = false;

    if (!m_perlHost.Load()) {
        m_strErrors = "Unable to load Perl.";
    } else {
        m_setupScript = m_perlHost.CompileResource("SetupScript", IDR_SETUPSCRIPT);

        if (conf == CONF_PRESENT)
            bConfigRead = ReadConfiguration(g_szConfigPath);
    }
    if (!bConfigPath) {
        if (!m_strErrors.empty())
            m_strErrors += "\n";
        m_strErrors += g_szPathTooLong;
    }
    // What the user kept in a file that could not be read is theirs: Exit
    // must not replace it with fields that came up empty or half read.
    if (conf == CONF_UNREADABLE || (conf == CONF_PRESENT && !bConfigRead))
        KeepConfiguration(strUnreadable);

    UpdateData(FALSE);
    return TRUE;
}

bool CNimboSetupDlg::ReadConfiguration(const char* szPath)
{
    // Without a file to read the handle is -1, and the steps below do
    // nothing.
    m_perlHost.SetTimeLimit(g_nConfigSeconds);
    ScriptHandle config = m_perlHost.CompileFile("Config", szPath);
    const bool bExecuted = m_perlHost.Execute(config);
    m_perlHost.SetTimeLimit(0);
    m_perlHost.GetVariable(config, "ProjectPath", m_strProjectPath);
    m_perlHost.GetVariable(config, "OutputPath", m_strOutputPath);
    m_perlHost.GetVariable(config, "MinGWDir", m_strMinGWDir);
    m_perlHost.GetVariable(config, "NimboDir", m_strNimboDir);
    m_perlHost.Clean(config);

    // Normally the configuration's own compile or run errors.
    std::string strErrors;
    m_perlHost.GetStderr(strErrors);
    m_strErrors += strErrors;
    return bExecuted && strErrors.empty();
}

// The errors pane is narrow and does not wrap: the note comes in short lines.
void CNimboSetupDlg::KeepConfiguration(const std::string& strReason)
{
    std::string strNote = "NimboSetup.conf ";
    strNote += strReason.empty() ? "could not be read,\n" : "cannot be read\n(" + strReason + "),\n";
    // The fields of the session before, saved beside the file: read back,
    // and saved there again (a session never starts empty while they are
    // there).
    char szNewest[MAX_PATH];
    std::string strUnused;
    if (FindNewestAsideFile(g_szConfigPath, szNewest) && ProbeConfigFile(szNewest, strUnused) == CONF_PRESENT) {
        const std::string strErrors = m_strErrors, strProject = m_strProjectPath, strOutput = m_strOutputPath,
                          strMinGW = m_strMinGWDir, strNimbo = m_strNimboDir;
        m_strErrors.clear();
        const bool bRead = ReadConfiguration(szNewest);
        m_strErrors = strErrors;
        if (bRead) {
            if (!m_strErrors.empty())
                m_strErrors += "\n";
            std::strcpy(m_szSavePath, szNewest);
            m_strErrors += strNote + "so it is kept as it is.\nThe fields come from\n" + szNewest +
                           "\nand Exit saves them there.\n";
            return;
        }
        m_strProjectPath = strProject;
        m_strOutputPath = strOutput;
        m_strMinGWDir = strMinGW;
        m_strNimboDir = strNimbo;
    }
    std::string strAsideError;
    if (ReserveAsideFile(g_szConfigPath, m_szSavePath, strAsideError)) {
        strNote += "so it is kept as it is.\nExit saves the fields to\n";
        strNote += m_szSavePath;
        strNote += "\ninstead.\n";
    } else {
        strNote += "so it is kept as it is.\nNo file beside it can take\nthe fields (" + strAsideError +
                   "):\nExit saves nothing.\n";
    }
    if (!m_strErrors.empty())
        m_strErrors += "\n";
    m_strErrors += strNote;
}

void CNimboSetupDlg::OnSysCommand(UINT nID, LPARAM lParam)
{
    if ((nID & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg dlgAbout;
        dlgAbout.DoModal();
    } else {
        CDialog::OnSysCommand(nID, lParam);
    }
}

void CNimboSetupDlg::OnGo()
{
    // The generator runs inside this handler; nothing may start it again or
    // end the dialog under it meanwhile.
    GetDlgItem(IDOK)->EnableWindow(FALSE);
    GetDlgItem(IDCANCEL)->EnableWindow(FALSE);

    UpdateData(TRUE);

    if (m_setupScript < 0) {
        m_strErrors = "Script invalid.";
    } else {
        m_perlHost.SetVariable(m_setupScript, "output_path", m_strOutputPath.c_str());
        m_perlHost.SetVariable(m_setupScript, "project_path", m_strProjectPath.c_str());
        m_perlHost.SetVariable(m_setupScript, "nimbo_dir", m_strNimboDir.c_str());
        m_perlHost.SetVariable(m_setupScript, "MinGW_dir", m_strMinGWDir.c_str());

        // Success or failure shows in the panes: Execute reset both outputs
        // first, so they hold exactly what this run wrote.
        m_perlHost.Execute(m_setupScript);
        m_perlHost.GetStderr(m_strErrors);
        m_perlHost.GetStdout(m_strOutput);
    }

    UpdateData(FALSE);

    // The last lines tell how far the generator came.
    m_ctrlOutput.SetFocus();
    const long nLength = m_ctrlOutput.GetTextLength();
    m_ctrlOutput.SetSel(nLength, nLength);

    GetDlgItem(IDOK)->EnableWindow(TRUE);
    GetDlgItem(IDCANCEL)->EnableWindow(TRUE);
}

void CNimboSetupDlg::OnExit()
{
    UpdateData(TRUE);

    std::string text;
    AppendConfigEntry(text, "ProjectPath", m_strProjectPath.c_str(), "", '~');
    AppendConfigEntry(text, "OutputPath", m_strOutputPath.c_str(), "", '~');
    AppendConfigEntry(text, "MinGWDir", m_strMinGWDir.c_str(), "", '~');
    AppendConfigEntry(text, "NimboDir", m_strNimboDir.c_str(), "", '~');

    // The old file is still there after a failed write; the user is told
    // that the fields were not kept, and the dialog ends.
    if (!SaveText(text, m_szSavePath[0] != '\0' ? m_szSavePath : NULL, true)) {
        const std::string strText = std::string("The fields could not be saved to\n") + m_szSavePath + "\n(" +
                                    std::strerror(errno) + ").";
        MessageBoxA(GetSafeHwnd(), strText.c_str(), "Nimbo Setup", MB_ICONERROR);
    }

    EndDialog(IDCANCEL);
}
