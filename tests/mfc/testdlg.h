// The dialogs the layer's tests run: a small template with an edit, a rich
// edit pane, buttons, a counter and a bitmap; one without an OK button or
// a default button (as the demonstration host's); one with two group boxes;
// one with a pane that scrolls both ways; and an About box.
#ifndef NIMBO_TESTS_MFC_TESTDLG_H
#define NIMBO_TESTS_MFC_TESTDLG_H

#include <functional>
#include <string>

#include "afxcmn.h"
#include "afxtest.h"
#include "afxwin.h"

enum {
    IDD_ABOUTBOX = 100,
    IDS_ABOUTBOX = 101,
    IDR_MAINFRAME = 128,
    IDB_LOGO = 129,
    IDD_TEST = 200,     // IDOK is the default button "Go!"
    IDD_NODEFAULT = 201, // no IDOK control, no default button
    IDD_GROUPS = 202,    // two group boxes, with and without a caption
    IDD_WIDEPANE = 203,  // a pane that scrolls both ways, lines not wrapped
    IDC_RUN = 4,
    IDC_OUTPUT = 1000,
    IDC_LOGO = 1001,
    IDC_NAME = 1005,
    IDC_COUNTER = 1006,
    IDC_MISSING = 1007,
    IDC_GROUP = 1008,
    IDC_GROUP_EMPTY = 1009,
    IDM_ABOUTBOX = 0x0010,
};

class CAboutDlg : public CDialog
{
public:
    CAboutDlg() : CDialog(IDD_ABOUTBOX) {}
};

// A second base with virtual call-backs, as the demonstration host's dialog
// is also the engine object: message-map handlers must reach the whole
// object through the dialog base.
class CEngineLike
{
public:
    virtual ~CEngineLike() = default;
    virtual void OnEngineEvent() { ++m_nEngineEvents; }
    int m_nEngineEvents = 0;
};

class CTestDlg : public CDialog, public CEngineLike
{
public:
    explicit CTestDlg(UINT nIDTemplate = IDD_TEST) : CDialog(nIDTemplate) {}

    std::string m_strName;
    CString m_strCounter;
    CRichEditCtrl m_ctrlOutput;
    int m_nRuns = 0, m_nOK = 0, m_nCancel = 0;
    INT_PTR m_nAboutResult = 0;

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;
    afx_msg void OnRun();
    afx_msg void OnSysCommand(UINT nID, LPARAM lParam);
    DECLARE_MESSAGE_MAP()
};

// Runs the dialog modally with fnDrive as its show hook (fnNested for any
// dialog opened from inside, such as the About box); ends it with -2 when
// fnDrive leaves it open. The DoModal result.
INT_PTR RunModal(CDialog& dlg, const std::function<void()>& fnDrive,
                 const std::function<void(CDialog*)>& fnNested = nullptr);

#endif
