// afxtest.h: driving the dialogs without a person, for tests and for
// screenshots. Every dialog also runs headless (QT_QPA_PLATFORM=offscreen).
//
// A test runs a dialog modally and does its work in the show hook, which the
// layer calls on the dialog's thread once the dialog is shown and its loop
// runs; the hook clicks, presses keys, reads controls and ends the dialog.
// Everything here is called on the dialog's thread.
#ifndef NIMBO_MFC_AFXTEST_H
#define NIMBO_MFC_AFXTEST_H

#include <functional>
#include <string>
#include <vector>

#include "afxwin.h"

// Called for every modal dialog once it is shown (null: none). Nested
// dialogs (an About box) get their own call while the outer one waits.
void AfxTestSetShowHook(std::function<void(CDialog*)> fnHook);
// Runs fn on the dialog's thread after nDelayMs, inside whatever loop runs
// then (a modal dialog, a menu, a message box).
void AfxTestPost(std::function<void()> fn, int nDelayMs = 0);
// Handles what waits for the dialog's thread (queued texts, paints), for
// at most nMaxMs.
void AfxTestProcessEvents(int nMaxMs = 50);

// Clicks a push button as a user would; FALSE when it is none, disabled or
// hidden.
BOOL AfxTestClick(CWnd* pButton);
// Clicks a push button as the window system delivers a click that the
// user makes at this moment: a press and a release, stamped now, handled
// when the dialog's thread next handles its input (after a handler that
// runs now has returned), and dropped as every input is that was made while
// its control was disabled. Callable on any thread.
void AfxTestQueueClick(CWnd* pButton);
// Presses a key (VK_RETURN, VK_ESCAPE) in the dialog as AfxTestQueueClick
// clicks: made now, handled when the dialog's thread next handles its input.
// Callable on any thread.
void AfxTestQueueKey(CWnd* pDlg, UINT nVirtKey);
// Presses a key (VK_RETURN, VK_ESCAPE) in the dialog: it goes to the
// control with the focus and from there, when that control does not take
// it, to the dialog.
void AfxTestKey(CWnd* pDlg, UINT nVirtKey);
// Closes the dialog as its close box does (WM_CLOSE).
void AfxTestClose(CWnd* pDlg);
// Types the text into the window as keystrokes.
void AfxTestType(CWnd* pWnd, LPCSTR lpszText);
// Opens the dialog's context menu as a right click does and chooses the
// item nID; FALSE when the menu did not open or has no such item.
BOOL AfxTestContextMenu(CWnd* pDlg, UINT nID);

// The message box that is open (caption and text), FALSE when none is.
BOOL AfxTestFindMessageBox(std::string* pCaption, std::string* pText);
// How the open message box looks.
struct AFXTESTBOX
{
    std::string strCaption, strText;
    std::vector<std::string> buttons; // their texts, left to right
    bool bButtonIcons = false;        // a button shows an icon
    bool bMinMaxButtons = false;      // the window asks for a minimise or maximise button
    int cxCaption = 0;                // what the caption takes in a title bar
    RECT rcBox{}, rcOwner{};          // the box and its owner (empty: none), on the screen
};
BOOL AfxTestGetMessageBox(AFXTESTBOX* pInfo);
// Answers the open message box with IDOK, IDCANCEL, IDYES or IDNO.
BOOL AfxTestEndMessageBox(int nResult);
// Saves what the open message box shows (its window, without the frame the
// window manager draws) as a PNG file.
BOOL AfxTestSaveMessageBox(LPCSTR lpszPath);

// The colour of one pixel of the window as it is drawn now (client
// coordinates); (COLORREF)-1 outside it.
COLORREF AfxTestGetPixel(CWnd* pWnd, int x, int y);
// All of it at once: *pcx by *pcy colours, row by row; empty when the
// window is none.
std::vector<COLORREF> AfxTestGetPixels(CWnd* pWnd, int* pcx, int* pcy);
// Saves what the window shows as a PNG file.
BOOL AfxSaveScreenshot(CWnd* pWnd, LPCSTR lpszPath);

#endif
