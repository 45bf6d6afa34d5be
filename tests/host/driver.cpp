/*
 * Runs the program's AfxWinMain inside a test and lets a function of the test act as its user,
 * through a hook called when a dialog is shown. RunProgramDriven sets the report directory first,
 * so Report depends on it having been called. The remaining functions read the dialog's state,
 * click its buttons and process events while waiting.
 */
#include "driver.h"

#include <filesystem>
#include <fstream>

namespace {
std::string g_strReportDir;
}

void Report(const char* pszName, const std::string& strText)
{
    std::filesystem::create_directories(g_strReportDir);
    std::ofstream out(g_strReportDir + "/" + pszName, std::ios::binary | std::ios::trunc);
    out << strText;
}

int RunProgramDriven(const char* pszReportDir, const std::function<void(CNimboTestDlg&)>& fnDrive,
                     const std::function<void(CDialog&)>& fnNested)
{
    g_strReportDir = pszReportDir;
    bool bDriven = false;
    // The first main dialog goes to fnDrive. Any other dialog goes to fnNested or is ended with
    // -3, so it does not wait for input.
    AfxTestSetShowHook([&](CDialog* pDlg) {
        auto* pMain = dynamic_cast<CNimboTestDlg*>(pDlg);
        if (pMain == nullptr || bDriven) {
            if (fnNested)
                fnNested(*pDlg);
            else
                pDlg->EndDialog(-3);
            return;
        }
        // Set before driving, so a main dialog shown meanwhile counts as nested.
        bDriven = true;
        fnDrive(*pMain);
        // What the driver left open ends as the close box ends it.
        if (pMain->IsWindowVisible())
            Click(*pMain, IDCANCEL);
    });
    char szArg0[] = "NimboTest";
    char* argv[] = {szArg0, nullptr};
    int nCode = AfxWinMain(1, argv);
    // The hook refers to locals of this function and must be gone before it returns.
    AfxTestSetShowHook(nullptr);
    Report("ended", bDriven ? "driven" : "not shown");
    return nCode;
}

std::string Pane(CNimboTestDlg& dlg)
{
    CString str;
    dlg.GetDlgItemText(IDC_OUTPUT, str);
    return str.str();
}

std::string Counter(CNimboTestDlg& dlg)
{
    CString str;
    dlg.GetDlgItemText(IDC_COUNTER, str);
    return str.str();
}

std::string Buttons(CNimboTestDlg& dlg)
{
    auto on = [&](int nID) { return dlg.GetDlgItem(nID)->IsWindowEnabled() ? "1" : "0"; };
    return std::string("Run=") + on(IDC_RUN) + " Stop=" + on(IDC_STOP) + " Exit=" + on(IDCANCEL);
}

BOOL Click(CNimboTestDlg& dlg, int nID)
{
    return AfxTestClick(dlg.GetDlgItem(nID));
}

bool WaitUntil(const std::function<bool()>& fnDone, DWORD nMaxMs)
{
    const DWORD dwStart = GetTickCount();
    for (;;) {
        AfxTestProcessEvents(20);
        if (fnDone())
            return true;
        // The unsigned difference stays right when the tick count wraps. The condition is tested
        // at least once, even with a limit of 0.
        if (GetTickCount() - dwStart > nMaxMs)
            return false;
        Sleep(10);
    }
}

int Count(const std::string& strText, const std::string& strWhat)
{
    int n = 0;
    // Advances by one character, so overlapping matches count: "aa" occurs twice in "aaa".
    for (size_t pos = strText.find(strWhat); pos != std::string::npos; pos = strText.find(strWhat, pos + 1))
        ++n;
    return n;
}
