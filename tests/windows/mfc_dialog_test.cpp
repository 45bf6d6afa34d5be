// The dialog layer's Win32 back end on the layer's own test dialogs: what a
// program may rely on that the NimboTest tests do not reach.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <thread>

#include "testdlg.h"

namespace {

std::string TextOf(CWnd* pWnd)
{
    std::string str;
    if (pWnd != nullptr)
        pWnd->GetWindowText(str);
    return str;
}

}  // namespace

// The rich edit class is there without AfxInitRichEdit2, as the layer
// promises: a dialog holding a pane runs.
TEST(WindowsDialog, APaneNeedsNoStartUpCall)
{
    CTestDlg dlg(IDD_NODEFAULT);
    bool bShown = false;
    EXPECT_EQ(RunModal(dlg, [&] { bShown = dlg.GetDlgItem(IDC_OUTPUT) != nullptr; dlg.EndDialog(7); }), 7);
    EXPECT_TRUE(bShown);
}

// Dialog units become the pixels the system gives, also before the window
// exists.
TEST(WindowsDialog, DialogUnitsBeforeAndWhileTheWindowExists)
{
    CTestDlg dlg(IDD_TEST);
    RECT rcBefore = {13, 25, 163, 37};
    dlg.MapDialogRect(&rcBefore);
    RECT rcWhile = {13, 25, 163, 37};
    RunModal(dlg, [&] {
        dlg.MapDialogRect(&rcWhile);
        dlg.EndDialog(IDCANCEL);
    });
    EXPECT_EQ(rcBefore.left, rcWhile.left);
    EXPECT_EQ(rcBefore.top, rcWhile.top);
    EXPECT_EQ(rcBefore.right, rcWhile.right);
    EXPECT_EQ(rcBefore.bottom, rcWhile.bottom);
    EXPECT_GT(rcWhile.right, 163);
}

// Enter and Escape in a pane of a dialog without a default button: the OK
// and the cancel command, handled before the key's call returns.
TEST(WindowsDialog, EnterAndEscapeInAPane)
{
    struct
    {
        UINT nKey;
        INT_PTR nResult;
    } const cases[] = {{VK_RETURN, IDOK}, {VK_ESCAPE, IDCANCEL}};
    for (const auto& c : cases) {
        CTestDlg dlg(IDD_NODEFAULT);
        INT_PTR nResult = RunModal(dlg, [&] {
            dlg.GetDlgItem(IDC_OUTPUT)->SetFocus();
            AfxTestKey(&dlg, c.nKey);
        });
        EXPECT_EQ(nResult, c.nResult) << c.nKey;
    }
}

// A pane's text from another thread at the length it reports, in order,
// with the dialog's own appends between.
TEST(WindowsDialog, AppendsFromAnotherThreadComeInOrder)
{
    CTestDlg dlg(IDD_NODEFAULT);
    std::string strPane;
    RunModal(dlg, [&] {
        CRichEditCtrl* pOut = static_cast<CRichEditCtrl*>(dlg.GetDlgItem(IDC_OUTPUT));
        auto append = [pOut](const char* pszText) {
            long n = pOut->GetTextLength();
            pOut->SetSel(n, n);
            pOut->ReplaceSel(pszText);
        };
        append("dialog 1\n");
        std::thread([&] {
            for (int i = 0; i < 100; ++i)
                append((std::to_string(i) + "\n").c_str());
        }).join();
        append("dialog 2\n");
        strPane = TextOf(pOut);
        dlg.EndDialog(IDCANCEL);
    });
    std::string strWant = "dialog 1\r";
    for (int i = 0; i < 100; ++i)
        strWant += std::to_string(i) + "\r";
    strWant += "dialog 2\r";
    // A rich edit gives its line ends as "\r" or "\r\n".
    std::string strGot;
    for (size_t i = 0; i < strPane.size(); ++i) {
        if (strPane[i] == '\n' && i > 0 && strPane[i - 1] == '\r')
            continue;
        strGot += strPane[i];
    }
    EXPECT_EQ(strGot, strWant);
}
