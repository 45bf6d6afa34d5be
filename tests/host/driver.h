// driver.h: the child's side of the host tests: the program's own start-up
// with the dialog driven from the show hook, and what the driver reads off
// the dialog. Everything but RunProgramDriven runs on the dialog's thread.
#ifndef NIMBO_TESTS_HOST_DRIVER_H
#define NIMBO_TESTS_HOST_DRIVER_H

#include <functional>
#include <string>

#include "NimboTestDlg.h"
#include "afxtest.h"

// Runs the program as its main() does (theApp through AfxWinMain), with
// fnDrive called once the main dialog is shown and fnNested for a dialog
// opened on top of it (the About box; ended with -3 when null). Reports
// "ended" after the program's start-up has returned. The exit code.
int RunProgramDriven(const char* pszReportDir, const std::function<void(CNimboTestDlg&)>& fnDrive,
                     const std::function<void(CDialog&)>& fnNested = nullptr);

// Writes <report dir>/<name>.
void Report(const char* pszName, const std::string& strText);

std::string Pane(CNimboTestDlg& dlg);
std::string Counter(CNimboTestDlg& dlg);
// "Run=1 Stop=0 Exit=1": which buttons are enabled.
std::string Buttons(CNimboTestDlg& dlg);
BOOL Click(CNimboTestDlg& dlg, int nID);
// Handles the dialog's events until fnDone or nMaxMs; fnDone's last answer.
bool WaitUntil(const std::function<bool()>& fnDone, DWORD nMaxMs);
// How often strWhat occurs in strText.
int Count(const std::string& strText, const std::string& strWhat);

#endif
