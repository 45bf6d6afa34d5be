// CRichEditCtrl on Windows: a "RichEdit20A" control of riched20.dll. It
// counts a line end as one character, as the layer's panes do.
//
// From another thread, SetSel and ReplaceSel are queued as one step for the
// dialog's thread; the pane's length as shown plus what waits is known on
// every thread, so that a length read anywhere and given back to SetSel is
// the end, and the append lands there.
#include "afxw32.h"

namespace {

// Characters of a text as the pane counts them: "\r\n", "\r" and "\n" are
// one each.
long PaneChars(const std::string& str)
{
    long n = 0;
    for (size_t i = 0; i < str.size(); ++i) {
        if (str[i] == '\r' && i + 1 < str.size() && str[i + 1] == '\n')
            ++i;
        ++n;
    }
    return n;
}

long ShownLength(HWND hWnd)
{
    GETTEXTLENGTHEX gtl{GTL_NUMCHARS | GTL_PRECISE, CP_ACP};
    return static_cast<long>(SendMessageA(hWnd, EM_GETTEXTLENGTHEX, reinterpret_cast<WPARAM>(&gtl), 0));
}

// Makes room for cchNew more characters within the limit by dropping the
// oldest whole lines.
void DropOldLines(HWND hWnd, long cchNew, long nLimit)
{
    const long cchShown = ShownLength(hWnd);
    if (cchShown + cchNew <= nLimit)
        return;
    const long cchDrop = cchShown + cchNew - nLimit;
    const LRESULT nLine = SendMessageA(hWnd, EM_EXLINEFROMCHAR, 0, cchDrop > cchShown ? cchShown : cchDrop);
    LRESULT nCut = SendMessageA(hWnd, EM_LINEINDEX, nLine + 1, 0);
    if (nCut < 0 || cchDrop >= cchShown)
        nCut = cchShown;
    CHARRANGE cr{0, static_cast<LONG>(nCut)};
    SendMessageA(hWnd, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&cr));
    SendMessageA(hWnd, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(""));
}

// On the dialog's thread: selects [nStart, nEnd) (the end for nStart at or
// past the length) and replaces it by the text.
void ReplaceNow(CWndLink& link, HWND hWnd, long nStart, long nEnd, const std::string& strText)
{
    const bool bAppend = nStart < 0 ? nEnd < 0 || nEnd >= ShownLength(hWnd) : nStart >= ShownLength(hWnd);
    if (bAppend) {
        DropOldLines(hWnd, PaneChars(strText), link.nLimit.load());
        nStart = nEnd = -1;
    }
    CHARRANGE cr{static_cast<LONG>(bAppend ? ShownLength(hWnd) : nStart),
                 static_cast<LONG>(bAppend ? ShownLength(hWnd) : nEnd)};
    SendMessageA(hWnd, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&cr));
    SendMessageA(hWnd, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(strText.c_str()));
    SendMessageA(hWnd, EM_SCROLLCARET, 0, 0);
    link.cchShown = ShownLength(hWnd);
}

HWND UiHwnd(const CWnd* pWnd)
{
    if (!AfxInternal::IsUiThread())
        return nullptr;
    AfxInternal::CatchUp();
    return AfxInternal::Hwnd(pWnd);
}

}  // namespace

void CRichEditCtrl::SetSel(long nStartChar, long nEndChar)
{
    const auto& pLink = AfxInternal::Link(this);
    if (!AfxInternal::IsUiThread()) {
        pLink->nOtherSelStart = nStartChar;
        pLink->nOtherSelEnd = nEndChar;
        return;
    }
    if (HWND hWnd = UiHwnd(this)) {
        CHARRANGE cr{static_cast<LONG>(nStartChar), static_cast<LONG>(nEndChar)};
        if (nStartChar < 0) {
            const long n = nEndChar < 0 ? ShownLength(hWnd) : nEndChar;
            cr = CHARRANGE{static_cast<LONG>(n), static_cast<LONG>(n)};
        }
        SendMessageA(hWnd, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&cr));
        SendMessageA(hWnd, EM_SCROLLCARET, 0, 0);
    }
}

void CRichEditCtrl::GetSel(long& nStartChar, long& nEndChar) const
{
    nStartChar = nEndChar = 0;
    if (HWND hWnd = UiHwnd(this)) {
        CHARRANGE cr{0, 0};
        SendMessageA(hWnd, EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&cr));
        nStartChar = cr.cpMin;
        nEndChar = cr.cpMax;
    }
}

void CRichEditCtrl::ReplaceSel(LPCSTR lpszNewText, BOOL)
{
    const std::shared_ptr<CWndLink> pLink = AfxInternal::Link(this);
    const std::string strText = lpszNewText ? lpszNewText : "";
    if (!AfxInternal::IsUiThread()) {
        const long nStart = pLink->nOtherSelStart.exchange(-1), nEnd = pLink->nOtherSelEnd.exchange(-1);
        const long cch = PaneChars(strText);
        pLink->cchPending += cch;
        AfxInternal::Queue(pLink, [pLink, nStart, nEnd, strText, cch](HWND hWnd) {
            pLink->cchPending -= cch;
            ReplaceNow(*pLink, hWnd, nStart, nEnd, strText);
        });
        return;
    }
    if (HWND hWnd = UiHwnd(this)) {
        CHARRANGE cr{0, 0};
        SendMessageA(hWnd, EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&cr));
        ReplaceNow(*pLink, hWnd, cr.cpMin, cr.cpMax, strText);
    }
}

long CRichEditCtrl::GetTextLength() const
{
    const auto& pLink = AfxInternal::Link(this);
    if (!AfxInternal::IsUiThread())
        return pLink->cchShown.load() + pLink->cchPending.load();
    HWND hWnd = UiHwnd(this);
    return hWnd ? ShownLength(hWnd) + pLink->cchPending.load() : 0;
}

void CRichEditCtrl::LimitText(long nChars)
{
    const auto& pLink = AfxInternal::Link(this);
    pLink->nLimit = nChars > 0 ? nChars : 1L << 20;
    if (HWND hWnd = UiHwnd(this))
        SendMessageA(hWnd, EM_EXLIMITTEXT, 0, pLink->nLimit.load());
}

long CRichEditCtrl::GetLimitText() const
{
    return AfxInternal::Link(this)->nLimit.load();
}

BOOL CRichEditCtrl::LineScroll(int nLines, int nChars)
{
    HWND hWnd = UiHwnd(this);
    return hWnd && SendMessageA(hWnd, EM_LINESCROLL, nChars, nLines) ? TRUE : FALSE;
}

int CRichEditCtrl::GetLineCount() const
{
    HWND hWnd = UiHwnd(this);
    return hWnd ? static_cast<int>(SendMessageA(hWnd, EM_GETLINECOUNT, 0, 0)) : 0;
}

int CRichEditCtrl::GetFirstVisibleLine() const
{
    HWND hWnd = UiHwnd(this);
    return hWnd ? static_cast<int>(SendMessageA(hWnd, EM_GETFIRSTVISIBLELINE, 0, 0)) : 0;
}
