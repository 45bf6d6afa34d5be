// afxw32.h: the inner parts of the dialog layer's Win32 back end, shared by
// its sources only.
//
// Every window of a dialog (the dialog and each control) has one CWndLink,
// shared by the CWnd objects that stand for it and by the work that other
// threads queue for it. The link holds the window's handle while the window
// exists: the dialog's thread sets it when the dialog is made and clears it
// when the window is destroyed, so queued work finds a live window or none.
#ifndef NIMBO_MFC_AFXW32_H
#define NIMBO_MFC_AFXW32_H

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "afxcmn.h"
#include "afxwin.h"

struct CWndLink
{
    // Fixed when the dialog object is built.
    int nID = IDC_STATIC;
    bool bRichEdit = false;
    DWORD dwTemplateStyle = 0;  // the style the template gives
    CDialog* pDialog = nullptr;  // the dialog the window belongs to
    CWnd* pItem = nullptr;       // the dialog's own object for the window

    std::atomic<HWND> hWnd{nullptr};  // while the window exists

    // A rich edit pane: its length as shown (kept by the dialog's thread)
    // and what appends queued by other threads will add, so that a length
    // read on any thread, given back to SetSel, is the end. The selection
    // another thread asked for applies to its next ReplaceSel.
    std::atomic<long> cchShown{0};
    std::atomic<long> cchPending{0};
    std::atomic<long> nLimit{1L << 20};
    std::atomic<long> nOtherSelStart{-1}, nOtherSelEnd{-1};

    HICON hIcon[2] = {nullptr, nullptr};
};

struct CDialogImpl
{
    const DLGRESOURCE* pRes = nullptr;
    std::vector<std::shared_ptr<CWndLink>> links;  // template order
    std::vector<std::unique_ptr<CWnd>> items;      // one per control id
    std::map<int, CWnd*> byId;
    std::vector<WORD> templ;  // the template in memory, as Windows reads it
    int nResult = -1;
    bool bEnded = false;
    std::unique_ptr<CMenu> pSysMenu;
    size_t nSysMenuShown = 0;  // of its items, those in the real system menu
};

// A message of the layer's own to a dialog: run what other threads queued.
const UINT WM_AFX_FLUSH = WM_APP + 0x3A0;

class AfxInternal
{
public:
    // The thread of the user interface (AfxWinInit's).
    static bool IsUiThread();
    static HINSTANCE Instance();

    static const std::shared_ptr<CWndLink>& Link(const CWnd* pWnd) { return pWnd->m_pLink; }
    static void SetLink(CWnd* pWnd, std::shared_ptr<CWndLink> pLink) { pWnd->m_pLink = std::move(pLink); }
    static CDialogImpl* Impl(CDialog* pDlg) { return pDlg->m_pImpl.get(); }
    static LRESULT Dispatch(CWnd* pWnd, UINT message, WPARAM wParam, LPARAM lParam)
    {
        return pWnd->WindowProc(message, wParam, lParam);
    }
    // The window's handle while it exists, else null.
    static HWND Hwnd(const CWnd* pWnd);

    // Work for a window from another thread: queued, in order, for the
    // dialog's thread, and dropped when the window is gone by then.
    static void Queue(const std::shared_ptr<CWndLink>& pLink, std::function<void(HWND)> fn);
    // On the dialog's thread: carries out all that waits (the dialog's
    // flush message, and every call on the dialog's thread before it acts,
    // so that a window keeps one order).
    static void CatchUp();

    // The dialog a window handle belongs to, set while its window exists.
    static CDialog* FromHwnd(HWND hDlg);

    // Puts the system menu's new items into the window's real system menu.
    static void SyncSystemMenu(CDialog* pDlg);
    // The dialog procedure of every dialog of the layer.
    static INT_PTR CALLBACK DialogProc(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam);
};

// The show hook of afxtest.h (test.cpp), called on the dialog's thread once
// a modal dialog is shown.
void AfxCallShowHook(CDialog* pDlg);

#endif
