// CWnd on Windows: a dialog or control window by its handle. On the
// dialog's thread a call acts at once, after what other threads queued has
// been carried out; from another thread a change is queued (never sent:
// the caller does not wait) and a question fails.
#include <cstring>

#include "afxw32.h"

namespace {

// A question from another thread, or to a window that is gone.
HWND Askable(const CWnd* pWnd)
{
    // The two failures leave different error codes, so GetLastError tells a call from the wrong
    // thread apart from a window that does not exist.
    if (!AfxInternal::IsUiThread()) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return nullptr;
    }
    // Queued work runs before the handle is read, so the answer reflects it, and a window it took
    // away is seen as gone.
    AfxInternal::CatchUp();
    HWND hWnd = AfxInternal::Hwnd(pWnd);
    if (hWnd == nullptr)
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return hWnd;
}

// The dialog's own object for a window handle of its dialog, or null.
CWnd* FromHandle(HWND hWnd)
{
    if (hWnd == nullptr)
        return nullptr;
    // The handle itself is tried before its parent, so a dialog that has a parent is found as
    // itself and not looked up there as a control.
    if (CDialog* pDlg = AfxInternal::FromHwnd(hWnd))
        return pDlg;
    CDialog* pDlg = AfxInternal::FromHwnd(GetParent(hWnd));
    if (pDlg == nullptr)
        return nullptr;
    // The lookup goes by control ID, so a child whose ID the dialog has no object for gives null.
    return pDlg->GetDlgItem(::GetDlgCtrlID(hWnd));
}

}  // namespace

HWND AfxInternal::Hwnd(const CWnd* pWnd)
{
    // A null object, a missing link and a window not there all come out as null, so callers need
    // one test. The handle is an atomic load because other threads read it too.
    return pWnd != nullptr && pWnd->m_pLink != nullptr ? pWnd->m_pLink->hWnd.load() : nullptr;
}

CWnd::CWnd() = default;
CWnd::~CWnd() = default;

HWND CWnd::GetSafeHwnd() const
{
    return AfxInternal::Hwnd(this);
}

int CWnd::GetDlgCtrlID() const
{
    return m_pLink ? m_pLink->nID : 0;
}

DWORD CWnd::GetStyle() const
{
    if (m_pLink == nullptr)
        return 0;
    HWND hWnd = m_pLink->hWnd.load();
    // Only the dialog's thread sees the live style. Other threads get the template's style even
    // while the window exists, so later style changes do not show there.
    if (hWnd != nullptr && AfxInternal::IsUiThread())
        return static_cast<DWORD>(GetWindowLongA(hWnd, GWL_STYLE));
    return m_pLink->dwTemplateStyle;
}

void CWnd::SetWindowText(LPCSTR lpszString)
{
    // The text is copied because the queued call may run after the caller's buffer is gone; null
    // becomes an empty text.
    std::string strText = lpszString ? lpszString : "";
    auto fn = [strText, pLink = m_pLink](HWND hWnd) {
        ::SetWindowTextA(hWnd, strText.c_str());
        // The length is taken after the text is set, so cchShown matches what the control now
        // holds.
        if (pLink->bRichEdit)
            pLink->cchShown = static_cast<CRichEditCtrl*>(pLink->pItem)->GetTextLength();
    };
    if (!AfxInternal::IsUiThread()) {
        AfxInternal::Queue(m_pLink, fn);
        return;
    }
    if (HWND hWnd = Askable(this))
        fn(hWnd);
}

int CWnd::GetWindowText(LPSTR lpszStringBuf, int nMaxCount) const
{
    // Terminating the buffer first leaves an empty string, not old contents, when the question
    // fails.
    if (lpszStringBuf != nullptr && nMaxCount > 0)
        *lpszStringBuf = '\0';
    HWND hWnd = Askable(this);
    return hWnd ? ::GetWindowTextA(hWnd, lpszStringBuf, nMaxCount) : 0;
}

void CWnd::GetWindowText(CString& rString) const
{
    std::string str;
    GetWindowText(str);
    rString = str;
}

void CWnd::GetWindowText(std::string& rString) const
{
    rString.clear();
    HWND hWnd = Askable(this);
    if (hWnd == nullptr)
        return;
    const int cch = ::GetWindowTextLengthA(hWnd);
    std::string str(static_cast<size_t>(cch) + 1, '\0');
    const int n = ::GetWindowTextA(hWnd, str.data(), cch + 1);
    // The reported length can exceed what is copied, so the count copied decides. For "Hello" the
    // buffer has 6 bytes, n is 5 and the terminator is cut off.
    str.resize(n > 0 ? static_cast<size_t>(n) : 0);
    rString = str;
}

int CWnd::GetWindowTextLength() const
{
    if (m_pLink && m_pLink->bRichEdit)
        return static_cast<int>(static_cast<const CRichEditCtrl*>(this)->GetTextLength());
    HWND hWnd = Askable(this);
    return hWnd ? ::GetWindowTextLengthA(hWnd) : 0;
}

BOOL CWnd::EnableWindow(BOOL bEnable)
{
    if (!AfxInternal::IsUiThread()) {
        AfxInternal::Queue(m_pLink, [bEnable](HWND hWnd) { ::EnableWindow(hWnd, bEnable); });
        // FALSE here means only that the change was queued; it says nothing about the earlier
        // state.
        return FALSE;
    }
    HWND hWnd = Askable(this);
    // TRUE means the window was disabled before the call, not that the call succeeded.
    return hWnd && ::EnableWindow(hWnd, bEnable) ? TRUE : FALSE;
}

BOOL CWnd::IsWindowEnabled() const
{
    HWND hWnd = Askable(this);
    return hWnd && ::IsWindowEnabled(hWnd) ? TRUE : FALSE;
}

BOOL CWnd::IsWindowVisible() const
{
    HWND hWnd = Askable(this);
    return hWnd && ::IsWindowVisible(hWnd) ? TRUE : FALSE;
}

CWnd* CWnd::SetFocus()
{
    if (!AfxInternal::IsUiThread()) {
        AfxInternal::Queue(m_pLink, [](HWND hWnd) { ::SetFocus(hWnd); });
        return nullptr;
    }
    HWND hWnd = Askable(this);
    return hWnd ? FromHandle(::SetFocus(hWnd)) : nullptr;
}

CWnd* CWnd::GetFocus()
{
    // Windows keeps the focus per thread input queue, so asking from another thread would not
    // answer for the dialog.
    if (!AfxInternal::IsUiThread())
        return nullptr;
    return FromHandle(::GetFocus());
}

void CWnd::UpdateWindow()
{
    // Without RDW_INVALIDATE this paints only what is already invalid.
    RedrawWindow(nullptr, nullptr, RDW_UPDATENOW);
}

void CWnd::Invalidate(BOOL bErase)
{
    RedrawWindow(nullptr, nullptr, RDW_INVALIDATE | (bErase ? RDW_ERASE : 0));
}

BOOL CWnd::RedrawWindow(LPCRECT lpRectUpdate, void*, UINT flags)
{
    if (!AfxInternal::IsUiThread()) {
        // The caller's rectangle may be gone when the queue runs, so none is passed and the flags
        // apply to the whole client area.
        AfxInternal::Queue(m_pLink, [flags](HWND hWnd) { ::RedrawWindow(hWnd, nullptr, nullptr, flags); });
        return TRUE;
    }
    HWND hWnd = Askable(this);
    return hWnd && ::RedrawWindow(hWnd, lpRectUpdate, nullptr, flags) ? TRUE : FALSE;
}

void CWnd::GetWindowRect(LPRECT lpRect) const
{
    *lpRect = RECT{0, 0, 0, 0};
    if (HWND hWnd = Askable(this))
        ::GetWindowRect(hWnd, lpRect);
}

void CWnd::GetClientRect(LPRECT lpRect) const
{
    *lpRect = RECT{0, 0, 0, 0};
    if (HWND hWnd = Askable(this))
        ::GetClientRect(hWnd, lpRect);
}

void CWnd::ScreenToClient(LPRECT lpRect) const
{
    // A RECT is laid out as two POINTs, hence the count of 2. On failure the rectangle keeps its
    // screen coordinates.
    if (HWND hWnd = Askable(this))
        MapWindowPoints(nullptr, hWnd, reinterpret_cast<LPPOINT>(lpRect), 2);
}

int CWnd::GetScrollPos(int nBar) const
{
    HWND hWnd = Askable(this);
    return hWnd ? ::GetScrollPos(hWnd, nBar) : 0;
}

int CWnd::GetScrollLimit(int nBar) const
{
    HWND hWnd = Askable(this);
    SCROLLINFO si{};
    si.cbSize = sizeof si;
    si.fMask = SIF_RANGE | SIF_PAGE;
    if (hWnd == nullptr || !GetScrollInfo(hWnd, nBar, &si))
        return 0;
    // With range 0 to 99 and page 10 the last reachable position is 99 - 9 = 90. nPage is
    // unsigned, so page 0 is handled apart to avoid wrapping below zero.
    const int nLimit = si.nMax - static_cast<int>(si.nPage > 0 ? si.nPage - 1 : 0);
    // A page larger than the range would give a limit below the minimum: page 200 gives -100,
    // which becomes 0.
    return nLimit > si.nMin ? nLimit : si.nMin;
}

CWnd* CWnd::GetDlgItem(int nID) const
{
    // The search uses the dialog named in the link, so a control can be asked for its siblings. An
    // unknown ID gives null without setting an error.
    if (m_pLink == nullptr || m_pLink->pDialog == nullptr || AfxInternal::Hwnd(m_pLink->pDialog) == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    CDialogImpl* pImpl = AfxInternal::Impl(m_pLink->pDialog);
    auto it = pImpl->byId.find(nID);
    return it == pImpl->byId.end() ? nullptr : it->second;
}

HICON CWnd::SetIcon(HICON hIcon, BOOL bBigIcon)
{
    HWND hWnd = Askable(this);
    if (hWnd == nullptr)
        return nullptr;
    // The previous icon comes from the link, which GetIcon also reads, not from the message's
    // result. Neither icon is destroyed here.
    HICON hOld = m_pLink->hIcon[bBigIcon ? 1 : 0];
    m_pLink->hIcon[bBigIcon ? 1 : 0] = hIcon;
    SendMessageA(hWnd, WM_SETICON, bBigIcon ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(hIcon));
    return hOld;
}

HICON CWnd::GetIcon(BOOL bBigIcon) const
{
    return Askable(this) ? m_pLink->hIcon[bBigIcon ? 1 : 0] : nullptr;
}

BOOL CWnd::IsIconic() const
{
    HWND hWnd = Askable(this);
    return hWnd && ::IsIconic(hWnd) ? TRUE : FALSE;
}

CMenu* CWnd::GetSystemMenu(BOOL)
{
    // Only the dialog itself passes this test; a control gets null. The menu returned stays owned
    // by the dialog, so callers must not delete it.
    if (Askable(this) == nullptr || m_pLink->pItem != m_pLink->pDialog)
        return nullptr;
    return AfxInternal::Impl(m_pLink->pDialog)->pSysMenu.get();
}
