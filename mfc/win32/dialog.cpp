// CDialog on Windows: a real modal dialog made from the program's template,
// with the system's dialog manager (Enter, Escape, Tab, the close box) and
// the layer's message maps behind the dialog procedure.
#include "afxw32.h"

namespace {

const char kDialogProp[] = "Nimbo.CDialog";
// A message of the layer's own: the dialog is shown and its loop runs.
const UINT WM_AFX_SHOWN = WM_AFX_FLUSH + 1;

// The template as Windows reads it (DLGTEMPLATEEX), built from the table.
class CTemplateWriter
{
public:
    explicit CTemplateWriter(std::vector<WORD>& words) : m_words(words) { m_words.clear(); }
    void Word(WORD w) { m_words.push_back(w); }
    void Dword(DWORD dw)
    {
        Word(LOWORD(dw));
        Word(HIWORD(dw));
    }
    void Text(const std::string& str)
    {
        const int cch = MultiByteToWideChar(CP_ACP, 0, str.c_str(), -1, nullptr, 0);
        std::wstring wide(static_cast<size_t>(cch > 0 ? cch : 1), L'\0');
        if (cch > 0)
            MultiByteToWideChar(CP_ACP, 0, str.c_str(), -1, wide.data(), cch);
        for (wchar_t ch : wide)
            Word(static_cast<WORD>(ch));  // the NUL included
    }
    void Ordinal(WORD w)
    {
        Word(0xFFFF);
        Word(w);
    }
    void AlignDword()
    {
        if (m_words.size() % 2 != 0)
            Word(0);
    }

private:
    std::vector<WORD>& m_words;
};

void BuildTemplate(const DLGRESOURCE& res, std::vector<WORD>& words)
{
    CTemplateWriter w(words);
    const bool bFont = (res.dwStyle & DS_SETFONT) != 0;
    w.Word(1);       // dlgVer
    w.Word(0xFFFF);  // signature: the extended form
    w.Dword(0);      // helpID
    w.Dword(res.dwExStyle);
    w.Dword(res.dwStyle);
    w.Word(static_cast<WORD>(res.items.size()));
    w.Word(static_cast<WORD>(res.x));
    w.Word(static_cast<WORD>(res.y));
    w.Word(static_cast<WORD>(res.cx));
    w.Word(static_cast<WORD>(res.cy));
    w.Word(0);  // no menu
    w.Word(0);  // the dialog class
    w.Text(res.strCaption);
    if (bFont) {
        w.Word(res.wPointSize);
        w.Word(FW_NORMAL);
        w.Word(0x0100);  // not italic; DEFAULT_CHARSET
        w.Text(res.strFont);
    }
    for (const DLGITEM& item : res.items) {
        w.AlignDword();
        w.Dword(0);  // helpID
        w.Dword(item.dwExStyle);
        w.Dword(item.dwStyle);
        w.Word(static_cast<WORD>(item.x));
        w.Word(static_cast<WORD>(item.y));
        w.Word(static_cast<WORD>(item.cx));
        w.Word(static_cast<WORD>(item.cy));
        w.Dword(static_cast<DWORD>(item.nID));
        w.Text(item.strClass);
        if (item.wImage != 0)
            w.Ordinal(item.wImage);
        else
            w.Text(item.strText);
        w.Word(0);  // no creation data
    }
}

// A pane of a dialog takes Enter only with ES_WANTRETURN, and never Escape:
// without it, Enter is the dialog's default button (IDOK without one), as
// Windows documents the style; the rich edit control of some systems takes
// both for itself in a dialog.
LRESULT CALLBACK PaneKeys(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR)
{
    if (message != WM_GETDLGCODE)
        return DefSubclassProc(hWnd, message, wParam, lParam);
    LRESULT code = DefSubclassProc(hWnd, message, wParam, lParam);
    const MSG* pMsg = reinterpret_cast<const MSG*>(lParam);
    if (pMsg != nullptr && pMsg->message == WM_KEYDOWN &&
        ((pMsg->wParam == VK_RETURN && !(GetWindowLongA(hWnd, GWL_STYLE) & ES_WANTRETURN)) || pMsg->wParam == VK_ESCAPE))
        code &= ~static_cast<LRESULT>(DLGC_WANTMESSAGE);
    return code;
}

bool IsRichEdit(const DLGITEM& item)
{
    return lstrcmpiA(item.strClass.c_str(), "RichEdit20A") == 0;
}

// The window is gone: queued work for it is dropped from now on.
void Detach(CDialog* pDlg)
{
    CDialogImpl& impl = *AfxInternal::Impl(pDlg);
    for (const auto& pLink : impl.links) {
        pLink->hWnd = nullptr;
        pLink->cchShown = 0;
        pLink->cchPending = 0;
    }
    AfxInternal::Link(pDlg)->hWnd = nullptr;
}

}  // namespace

CDialog* AfxInternal::FromHwnd(HWND hDlg)
{
    return hDlg ? static_cast<CDialog*>(GetPropA(hDlg, kDialogProp)) : nullptr;
}

void AfxInternal::SyncSystemMenu(CDialog* pDlg)
{
    CDialogImpl& impl = *Impl(pDlg);
    HWND hDlg = Hwnd(pDlg);
    if (!impl.pSysMenu || hDlg == nullptr)
        return;
    HMENU hSysMenu = ::GetSystemMenu(hDlg, FALSE);
    const auto& items = impl.pSysMenu->Items();
    for (; hSysMenu != nullptr && impl.nSysMenuShown < items.size(); ++impl.nSysMenuShown) {
        const CMenu::ITEM& item = items[impl.nSysMenuShown];
        ::AppendMenuA(hSysMenu, item.nFlags, item.nID, item.nFlags & MF_SEPARATOR ? nullptr : item.strText.c_str());
    }
}

INT_PTR CALLBACK AfxInternal::DialogProc(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) {
        CDialog* pDlg = reinterpret_cast<CDialog*>(lParam);
        CDialogImpl& impl = *Impl(pDlg);
        SetPropA(hDlg, kDialogProp, pDlg);
        Link(pDlg)->hWnd = hDlg;
        // The controls in creation order, which is template order.
        HWND hChild = GetWindow(hDlg, GW_CHILD);
        for (const auto& pLink : impl.links) {
            pLink->hWnd = hChild;
            if (pLink->bRichEdit && hChild != nullptr) {
                SetWindowSubclass(hChild, PaneKeys, 1, 0);
                SendMessageA(hChild, EM_EXLIMITTEXT, 0, pLink->nLimit.load());
                pLink->cchShown = 0;
            }
            hChild = hChild ? GetWindow(hChild, GW_HWNDNEXT) : nullptr;
        }
        if (pDlg->GetStyle() & WS_SYSMENU)
            impl.pSysMenu = std::make_unique<CMenu>();
        impl.nSysMenuShown = 0;
        const BOOL bFocus = pDlg->OnInitDialog();
        SyncSystemMenu(pDlg);
        if (impl.bEnded)
            ::EndDialog(hDlg, impl.nResult);
        else
            PostMessageA(hDlg, WM_AFX_SHOWN, 0, 0);
        return bFocus;
    }
    CDialog* pDlg = FromHwnd(hDlg);
    if (pDlg == nullptr)
        return FALSE;
    switch (message) {
    case WM_AFX_FLUSH:
        CatchUp();
        return TRUE;
    case WM_AFX_SHOWN:
        // The dialog manager shows a template without WS_VISIBLE only when
        // its loop first idles, after this message: the hook sees it shown.
        if (!IsWindowVisible(hDlg)) {
            ShowWindow(hDlg, SW_SHOWNORMAL);
            ::UpdateWindow(hDlg);
        }
        AfxCallShowHook(pDlg);
        return TRUE;
    case WM_COMMAND:
        CatchUp();
        Dispatch(pDlg, WM_COMMAND, wParam, lParam);
        return TRUE;
    case WM_SYSCOMMAND:
        // The program's own items and Close; moving, sizing and the rest
        // are the system's.
        if ((wParam & 0xFFF0u) < 0xF000u || (wParam & 0xFFF0u) == SC_CLOSE) {
            CatchUp();
            Dispatch(pDlg, WM_SYSCOMMAND, wParam, lParam);
            SetWindowLongPtrA(hDlg, DWLP_MSGRESULT, 0);
            return TRUE;
        }
        return FALSE;
    case WM_CLOSE:
        Dispatch(pDlg, WM_CLOSE, 0, 0);
        return TRUE;
    case WM_DESTROY:
        CatchUp();
        Detach(pDlg);
        RemovePropA(hDlg, kDialogProp);
        return FALSE;
    }
    return FALSE;
}

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd)
    : m_nIDHelp(nIDTemplate), m_pParentWnd(pParentWnd), m_pImpl(std::make_unique<CDialogImpl>())
{
    auto pDlgLink = std::make_shared<CWndLink>();
    pDlgLink->nID = 0;
    pDlgLink->pDialog = this;
    pDlgLink->pItem = this;
    AfxInternal::SetLink(this, pDlgLink);

    CDialogImpl& impl = *m_pImpl;
    impl.pRes = AfxFindDialogResource(nIDTemplate);
    if (impl.pRes == nullptr)
        return;
    pDlgLink->dwTemplateStyle = impl.pRes->dwStyle;
    for (const DLGITEM& item : impl.pRes->items) {
        auto pLink = std::make_shared<CWndLink>();
        pLink->nID = item.nID;
        pLink->bRichEdit = IsRichEdit(item);
        pLink->dwTemplateStyle = item.dwStyle;
        pLink->pDialog = this;
        if (item.nID != IDC_STATIC && impl.byId.find(item.nID) == impl.byId.end()) {
            std::unique_ptr<CWnd> pItem;
            if (pLink->bRichEdit)
                pItem = std::make_unique<CRichEditCtrl>();
            else if (item.strClass == "Static")
                pItem = std::make_unique<CStatic>();
            else
                pItem = std::make_unique<CWnd>();
            AfxInternal::SetLink(pItem.get(), pLink);
            pLink->pItem = pItem.get();
            impl.byId[item.nID] = pItem.get();
            impl.items.push_back(std::move(pItem));
        }
        impl.links.push_back(std::move(pLink));
    }
}

CDialog::~CDialog()
{
    if (HWND hDlg = AfxInternal::Hwnd(this))
        DestroyWindow(hDlg);
}

INT_PTR CDialog::DoModal()
{
    CDialogImpl& impl = *m_pImpl;
    AfxWinInit(0, nullptr);
    if (!AfxInternal::IsUiThread() || AfxInternal::Hwnd(this) != nullptr)
        return -1;
    if (impl.pRes == nullptr) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return -1;
    }
    if (impl.templ.empty())
        BuildTemplate(*impl.pRes, impl.templ);
    // Without a parent, the window that is active now, or else the main
    // window, owns the dialog, as MFC finds it.
    HWND hParent = AfxInternal::Hwnd(m_pParentWnd);
    if (hParent == nullptr)
        hParent = GetActiveWindow();
    if (hParent == nullptr && AfxGetMainWnd() != nullptr && AfxGetMainWnd() != this)
        hParent = AfxInternal::Hwnd(AfxGetMainWnd());
    impl.nResult = -1;
    impl.bEnded = false;
    const INT_PTR nRun = DialogBoxIndirectParamA(AfxInternal::Instance(),
                                                 reinterpret_cast<LPCDLGTEMPLATEA>(impl.templ.data()), hParent,
                                                 AfxInternal::DialogProc, reinterpret_cast<LPARAM>(this));
    Detach(this);
    return nRun == -1 ? -1 : impl.nResult;
}

void CDialog::EndDialog(int nResult)
{
    if (!AfxInternal::IsUiThread()) {
        AfxInternal::Queue(AfxInternal::Link(this), [this, nResult](HWND) { EndDialog(nResult); });
        return;
    }
    CDialogImpl& impl = *m_pImpl;
    impl.nResult = nResult;
    impl.bEnded = true;
    if (HWND hDlg = AfxInternal::Hwnd(this))
        ::EndDialog(hDlg, nResult);
}

// With the dialog's font, as the system converts: while the window exists
// the system itself; before, the base units of the template's font, as the
// system computes them (the average width of "a-zA-Z", (total / 26 + 1) / 2,
// and the character height).
void CDialog::MapDialogRect(LPRECT lpRect) const
{
    if (lpRect == nullptr)
        return;
    if (HWND hDlg = AfxInternal::Hwnd(this)) {
        ::MapDialogRect(hDlg, lpRect);
        return;
    }
    const DLGRESOURCE* pRes = m_pImpl->pRes;
    if (pRes == nullptr)
        return;
    HDC hdc = GetDC(nullptr);
    HFONT hFont = CreateFontA(-MulDiv(pRes->wPointSize ? pRes->wPointSize : 8, GetDeviceCaps(hdc, LOGPIXELSY), 72), 0,
                              0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                              CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, pRes->strFont.c_str());
    HGDIOBJ hOld = SelectObject(hdc, hFont);
    static const char szAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    SIZE size{};
    TEXTMETRICA tm{};
    GetTextExtentPoint32A(hdc, szAlphabet, 52, &size);
    GetTextMetricsA(hdc, &tm);
    SelectObject(hdc, hOld);
    DeleteObject(hFont);
    ReleaseDC(nullptr, hdc);
    const int cxBase = (size.cx / 26 + 1) / 2, cyBase = tm.tmHeight;
    lpRect->left = MulDiv(lpRect->left, cxBase, 4);
    lpRect->right = MulDiv(lpRect->right, cxBase, 4);
    lpRect->top = MulDiv(lpRect->top, cyBase, 8);
    lpRect->bottom = MulDiv(lpRect->bottom, cyBase, 8);
}
