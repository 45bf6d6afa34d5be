// NimboSetupDlg.h: the setup dialog. Four paths go in, Go! runs the
// generator (resource 2223) in the dialog's persistent interpreter, and the
// generator's output and errors come back in two panes. The paths are kept
// in "NimboSetup.conf" from one run of the tool to the next.
#ifndef NIMBO_SETUP_NIMBOSETUPDLG_H
#define NIMBO_SETUP_NIMBOSETUPDLG_H

#include <string>

#include "KTPerl.h"
#include "afxcmn.h"
#include "afxwin.h"

class CNimboSetupDlg : public CDialog
{
public:
    explicit CNimboSetupDlg(CWnd* pParent = NULL);

protected:
    HICON m_hIcon;
    KTPerl m_perlHost;
    // The compiled generator; -1 until it compiles, and for good if it
    // does not.
    ScriptHandle m_setupScript;
    std::string m_strNimboDir;
    std::string m_strMinGWDir;
    std::string m_strProjectPath;
    std::string m_strOutputPath;
    std::string m_strOutput;
    std::string m_strErrors;
    CRichEditCtrl m_ctrlOutput;
    CRichEditCtrl m_ctrlErrors;
    // Where Exit saves the fields: the configuration, or, when it exists but
    // could not be read, a new file beside it; empty for nowhere.
    char m_szSavePath[MAX_PATH];

    // Compiles and runs the configuration file at szPath as the package
    // "Config", within a time limit, and takes the four fields from it;
    // true when it ran with nothing on its standard error, which goes to
    // the errors pane.
    bool ReadConfiguration(const char* szPath);
    // A configuration that could not be read is kept as it is: the fields
    // come from the newest file beside it that a session before saved them
    // to, and go back there, or else to a new file beside it; the errors
    // pane says where (strReason: why it cannot be read at all, or empty).
    void KeepConfiguration(const std::string& strReason);

    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    afx_msg void OnSysCommand(UINT nID, LPARAM lParam);
    afx_msg void OnGo();
    afx_msg void OnExit();

    DECLARE_MESSAGE_MAP()
};

#endif
