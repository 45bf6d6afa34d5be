// NimboTestDlg.h: the demonstration's one dialog, which is at the same time
// its engine object: it runs the script "test" and shows what the tool
// chain, the dialog itself and the script have to say.
#ifndef NIMBO_HOST_NIMBOTESTDLG_H
#define NIMBO_HOST_NIMBOTESTDLG_H

#include <atomic>

#include "afxcmn.h"
#include "afxwin.h"

#include "Nimbo.h"
#include "resource.h"

class CNimboTestDlg : public CDialog, public CNimbo
{
public:
    // Template 102, no parent; the engine part gets its directories from
    // Nimbo_Init; the program icon comes from icon 128.
    explicit CNimboTestDlg(CWnd* pParent = NULL);
    // Unloads the script while the whole dialog object is still there.
    ~CNimboTestDlg() override;

    enum { IDD = IDD_NIMBOTEST_DIALOG };

    // Appends the text at the end of the output pane and shows it at once.
    // From any thread; nothing happens once the dialog's window is gone.
    void AppendOutput(LPCSTR lpszText);

    // The tool chain's command lines, in brackets, and its output.
    void OnCompilerStarted(LPCSTR lpszCmdLine) override;
    void OnCompilerStdOutWrite(LPCSTR lpszOutput) override;
    void OnCompilerStdErrWrite(LPCSTR lpszOutput) override;
    // A contained fault of the script: one line with the code and where,
    // and Run back.
    void OnScriptFault(DWORD dwCode, LPCSTR lpszWhere) override;

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    afx_msg void OnSysCommand(UINT nID, LPARAM lParam);
    afx_msg void OnRun();
    afx_msg void OnStop();
    DECLARE_MESSAGE_MAP()

    HICON m_hIcon;
    CStatic m_ctrlLogo;
};

// The dialog that started a script, for the natives; null until the first
// successful Load, never reset.
extern std::atomic<CNimboTestDlg*> g_pTestDlg;

#endif
