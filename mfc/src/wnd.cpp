// CWnd: text, integers, enabling, focus and painting of a dialog's windows,
// at once on the dialog's thread (after what other threads queued for the
// window before) and queued from any other.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>

#include "afximpl.h"

namespace {

bool Failed(DWORD dwError)
{
    SetLastError(dwError);
    return false;
}

// The link of a window that a question may be asked of: it exists, and the
// question comes on the dialog's thread.
CWndLink* Askable(const CWnd* pWnd)
{
    CWndLink* p = AfxInternal::Link(pWnd).get();
    if (p == nullptr || !p->bAlive.load())
        return Failed(ERROR_INVALID_WINDOW_HANDLE), nullptr;
    if (!AfxInternal::IsUiThread())
        return Failed(ERROR_INVALID_THREAD_ID), nullptr;
    return p;
}

} // namespace

// ---------------------------------------------------------------------------
// On the dialog's thread.
// ---------------------------------------------------------------------------

QWidget* AfxInternal::Widget(const CWnd* pWnd)
{
    CWndLink* p = Link(pWnd).get();
    return (p != nullptr && IsUiThread()) ? p->pWidget : nullptr;
}

void AfxInternal::SetTextNow(CWndLink& link, const std::string& strText)
{
    QWidget* w = link.pWidget;
    if (w == nullptr)
        return;
    QString text = AfxToQt(strText);
    switch (link.kind) {
    case AfxKind::Dialog: w->setWindowTitle(text); break;
    case AfxKind::Text:
        text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        static_cast<QLabel*>(w)->setText(text);
        break;
    case AfxKind::Button: static_cast<QPushButton*>(w)->setText(text); break;
    case AfxKind::GroupBox: static_cast<QGroupBox*>(w)->setTitle(text); break;
    case AfxKind::Edit:
        static_cast<QLineEdit*>(w)->setText(text);
        link.strSetBytes = strText;
        link.strSetText = text;
        break;
    case AfxKind::MultiEdit:
    case AfxKind::RichEdit: {
        // A new text is appended to an empty pane, so that it is held to the
        // pane's limit as appends are; the caret then goes to the start.
        static_cast<QPlainTextEdit*>(w)->clear();
        PaneOpNow(link, AfxPaneOp{AfxPaneOp::Append, strText, 0, 0});
        PaneOpNow(link, AfxPaneOp{AfxPaneOp::Select, {}, 0, 0});
        break;
    }
    case AfxKind::Image: break;
    }
}

std::string AfxInternal::GetTextNow(const CWndLink& link)
{
    QWidget* w = link.pWidget;
    if (w == nullptr)
        return std::string();
    switch (link.kind) {
    case AfxKind::Dialog: return AfxFromQt(w->windowTitle());
    case AfxKind::Text: return AfxFromQt(static_cast<QLabel*>(w)->text());
    case AfxKind::Button: return AfxFromQt(static_cast<QPushButton*>(w)->text());
    case AfxKind::GroupBox: return AfxFromQt(static_cast<QGroupBox*>(w)->title());
    case AfxKind::Edit: return AfxFromQtAsSet(static_cast<QLineEdit*>(w)->text(), link.strSetBytes, link.strSetText);
    case AfxKind::MultiEdit:
    case AfxKind::RichEdit: return AfxFromQt(static_cast<QPlainTextEdit*>(w)->toPlainText());
    case AfxKind::Image: break;
    }
    return std::string();
}

void AfxInternal::EnableNow(CWndLink& link, bool bEnable)
{
    if (link.pWidget == nullptr)
        return;
    // The spans in which input to the window is dropped; a few are enough,
    // since input is handled at most a long handler after it was made.
    if (!bEnable && link.tmDisabledSince < 0) {
        link.tmDisabledSince = Now();
    } else if (bEnable && link.tmDisabledSince >= 0) {
        if (link.disabledSpans.size() >= 8)
            link.disabledSpans.erase(link.disabledSpans.begin());
        link.disabledSpans.emplace_back(link.tmDisabledSince, Now());
        link.tmDisabledSince = -1;
    }
    link.pWidget->setEnabled(bEnable);
    if (bEnable)
        link.dwStyle &= ~static_cast<DWORD>(WS_DISABLED);
    else
        link.dwStyle |= static_cast<DWORD>(WS_DISABLED);
}

void AfxInternal::FocusNow(CWndLink& link)
{
    if (link.pWidget != nullptr)
        link.pWidget->setFocus(Qt::OtherFocusReason);
}

void AfxInternal::RedrawNow(CWndLink& link)
{
    QWidget* w = link.pWidget;
    if (w == nullptr || !w->isVisible())
        return;
    if (auto* pArea = qobject_cast<QAbstractScrollArea*>(w))
        pArea->viewport()->repaint();
    w->repaint();
}

// A queued flush goes to the widget itself: when the widget is destroyed,
// Qt drops it unrun. It is posted under the link's mutex while the widget
// exists, and the widget is only destroyed after its link let go of it.
// Qt's event queue orders a post before its call, but in a ThreadSanitizer
// build Qt is not instrumented and that order is invisible: the posting
// thread's copy of the link, inside the posted call, would look unordered
// with the dialog's thread reading it. There, a lock of the program's own
// around the post, taken once more by the call before it reads anything,
// shows ThreadSanitizer the order the queue gives.
#if defined(__SANITIZE_THREAD__)
static std::mutex g_postOrder;
#define AFX_POSTING() std::lock_guard<std::mutex> postLock(g_postOrder)
#define AFX_RECEIVED() std::lock_guard<std::mutex>{g_postOrder}
#else
#define AFX_POSTING() ((void)0)
#define AFX_RECEIVED() ((void)0)
#endif

void AfxInternal::PostFlush(const std::shared_ptr<CWndLink>& pLink)
{
    AFX_POSTING();
    QMetaObject::invokeMethod(
        pLink->pWidget,
        [pLink]() {
            AFX_RECEIVED();
            Flush(pLink);
        },
        Qt::QueuedConnection);
}

void AfxInternal::Post(std::function<void()> fn)
{
    AFX_POSTING();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [fn = std::move(fn)]() {
            AFX_RECEIVED();
            fn();
        },
        Qt::QueuedConnection);
}

namespace {

// Takes what waits for the window and carries it out on the dialog's
// thread: the text, then the pane's steps in their order, enabling, focus,
// painting, and the dialog's end. bPosted: this is the posted flush, so
// the next work queued must post one again.
void CarryOut(const std::shared_ptr<CWndLink>& pLink, bool bPosted)
{
    CWndLink& link = *pLink;
    std::optional<std::string> text;
    std::vector<AfxPaneOp> ops;
    std::optional<bool> enable;
    std::optional<int> end;
    bool bFocus, bRedraw;
    {
        std::lock_guard<std::mutex> lock(link.mutex);
        if (link.pWidget == nullptr)
            return;
        if (bPosted)
            link.bFlushQueued = false;
        else if (!link.pendingText && link.pendingOps.empty() && !link.pendingEnable && !link.bPendingFocus &&
                 !link.bPendingRedraw && !link.pendingEnd)
            return;
        text.swap(link.pendingText);
        ops.swap(link.pendingOps);
        enable.swap(link.pendingEnable);
        end.swap(link.pendingEnd);
        bFocus = link.bPendingFocus;
        bRedraw = link.bPendingRedraw;
        link.bPendingFocus = link.bPendingRedraw = false;
        link.cchInFlight = link.cchPending;
        link.cchPending = 0;
    }
    if (text)
        AfxInternal::SetTextNow(link, *text);
    for (const AfxPaneOp& op : ops)
        AfxInternal::PaneOpNow(link, op);
    if (enable)
        AfxInternal::EnableNow(link, *enable);
    if (bFocus)
        AfxInternal::FocusNow(link);
    if (bRedraw)
        AfxInternal::RedrawNow(link);
    {
        std::lock_guard<std::mutex> lock(link.mutex);
        link.cchInFlight = 0;
    }
    AfxInternal::PaneLengthChanged(link);
    if (end && link.kind == AfxKind::Dialog)
        link.pDialog->EndDialog(*end);
}

} // namespace

void AfxInternal::Flush(const std::shared_ptr<CWndLink>& pLink)
{
    CarryOut(pLink, true);
}

void AfxInternal::CatchUp(const std::shared_ptr<CWndLink>& pLink)
{
    CarryOut(pLink, false);
}

// ---------------------------------------------------------------------------
// CWnd.
// ---------------------------------------------------------------------------

CWnd::CWnd() = default;
CWnd::~CWnd() = default;

HWND CWnd::GetSafeHwnd() const
{
    CWndLink* p = m_pLink.get();
    return (p != nullptr && p->bAlive.load()) ? reinterpret_cast<HWND>(p) : nullptr;
}

int CWnd::GetDlgCtrlID() const
{
    return m_pLink ? m_pLink->nID : 0;
}

DWORD CWnd::GetStyle() const
{
    return m_pLink ? m_pLink->dwStyle.load() : 0;
}

void CWnd::SetWindowText(LPCSTR lpszString)
{
    const std::shared_ptr<CWndLink>& p = m_pLink;
    if (p == nullptr)
        return;
    std::string text(lpszString ? lpszString : "");
    if (AfxInternal::IsUiThread()) {
        AfxInternal::CatchUp(p);
        AfxInternal::SetTextNow(*p, text);
        AfxInternal::PaneLengthChanged(*p);
        return;
    }
    // Latest wins: a new text replaces one that waits, and for a pane all
    // that waited before it.
    AfxInternal::Queue(p, [&](CWndLink& link) {
        if (link.kind == AfxKind::RichEdit || link.kind == AfxKind::MultiEdit) {
            link.pendingOps.clear();
            link.cchPending = AfxPaneChars(text) - link.cchShown - link.cchInFlight;
        }
        link.pendingText = std::move(text);
    });
}

int CWnd::GetWindowText(LPSTR lpszStringBuf, int nMaxCount) const
{
    if (lpszStringBuf == nullptr || nMaxCount <= 0)
        return 0;
    std::string text;
    GetWindowText(text);
    size_t n = std::min(text.size(), static_cast<size_t>(nMaxCount - 1));
    std::memcpy(lpszStringBuf, text.data(), n);
    lpszStringBuf[n] = '\0';
    return static_cast<int>(n);
}

void CWnd::GetWindowText(CString& rString) const
{
    std::string text;
    GetWindowText(text);
    rString = text;
}

void CWnd::GetWindowText(std::string& rString) const
{
    CWndLink* p = Askable(this);
    rString = p ? AfxInternal::GetTextNow(*p) : std::string();
}

int CWnd::GetWindowTextLength() const
{
    // A pane answers on any thread, in characters, as its GetTextLength.
    const std::shared_ptr<CWndLink>& p = m_pLink;
    if (p != nullptr && (p->kind == AfxKind::RichEdit || p->kind == AfxKind::MultiEdit))
        return static_cast<int>(AfxInternal::PaneTextLength(*p));
    std::string text;
    GetWindowText(text);
    return static_cast<int>(text.size());
}

BOOL CWnd::EnableWindow(BOOL bEnable)
{
    const std::shared_ptr<CWndLink>& p = m_pLink;
    if (p == nullptr)
        return FALSE;
    if (AfxInternal::IsUiThread()) {
        AfxInternal::CatchUp(p);
        const BOOL bWasDisabled = (p->dwStyle.load() & WS_DISABLED) != 0;
        AfxInternal::EnableNow(*p, bEnable != FALSE);
        return bWasDisabled;
    }
    AfxInternal::Queue(p, [&](CWndLink& link) { link.pendingEnable = bEnable != FALSE; });
    return FALSE;
}

BOOL CWnd::IsWindowEnabled() const
{
    CWndLink* p = Askable(this);
    return p && p->pWidget->isEnabled();
}

BOOL CWnd::IsWindowVisible() const
{
    CWndLink* p = Askable(this);
    return p && p->pWidget->isVisible();
}

CWnd* CWnd::SetFocus()
{
    const std::shared_ptr<CWndLink>& p = m_pLink;
    if (p == nullptr)
        return nullptr;
    if (AfxInternal::IsUiThread()) {
        AfxInternal::CatchUp(p);
        CWnd* pOld = GetFocus();
        AfxInternal::FocusNow(*p);
        return pOld;
    }
    AfxInternal::Queue(p, [](CWndLink& link) { link.bPendingFocus = true; });
    return nullptr;
}

CWnd* CWnd::GetFocus()
{
    if (!AfxInternal::IsUiThread())
        return Failed(ERROR_INVALID_THREAD_ID), nullptr;
    QWidget* w = QApplication::focusWidget();
    if (w == nullptr && QApplication::activeModalWidget() != nullptr)
        w = QApplication::activeModalWidget()->focusWidget();
    return w ? AfxInternal::FromWidget(w) : nullptr;
}

void CWnd::UpdateWindow()
{
    RedrawWindow(nullptr, nullptr, RDW_UPDATENOW);
}

void CWnd::Invalidate(BOOL /*bErase*/)
{
    const std::shared_ptr<CWndLink>& p = m_pLink;
    if (p == nullptr)
        return;
    if (AfxInternal::IsUiThread()) {
        AfxInternal::CatchUp(p);
        if (p->pWidget != nullptr)
            p->pWidget->update();
        return;
    }
    AfxInternal::Queue(p, [](CWndLink& link) { link.bPendingRedraw = true; });
}

// Painting here is never partial: any flags repaint the whole window, at
// once with RDW_UPDATENOW on the dialog's thread.
BOOL CWnd::RedrawWindow(LPCRECT /*lpRectUpdate*/, void* /*prgnUpdate*/, UINT flags)
{
    const std::shared_ptr<CWndLink>& p = m_pLink;
    if (p == nullptr || !p->bAlive.load())
        return FALSE;
    if (AfxInternal::IsUiThread()) {
        AfxInternal::CatchUp(p);
        if (flags & RDW_UPDATENOW)
            AfxInternal::RedrawNow(*p);
        else if (p->pWidget != nullptr)
            p->pWidget->update();
        return TRUE;
    }
    AfxInternal::Queue(p, [](CWndLink& link) { link.bPendingRedraw = true; });
    return TRUE;
}

void CWnd::GetWindowRect(LPRECT lpRect) const
{
    CWndLink* p = Askable(this);
    if (p == nullptr || lpRect == nullptr)
        return;
    QWidget* w = p->pWidget;
    QPoint origin = w->mapToGlobal(QPoint(0, 0));
    *lpRect = RECT{origin.x(), origin.y(), origin.x() + w->width(), origin.y() + w->height()};
}

void CWnd::GetClientRect(LPRECT lpRect) const
{
    CWndLink* p = Askable(this);
    if (p == nullptr || lpRect == nullptr)
        return;
    QWidget* w = p->pWidget;
    if (auto* pArea = qobject_cast<QAbstractScrollArea*>(w))
        w = pArea->viewport();
    *lpRect = RECT{0, 0, w->width(), w->height()};
}

void CWnd::ScreenToClient(LPRECT lpRect) const
{
    CWndLink* p = Askable(this);
    if (p == nullptr || lpRect == nullptr)
        return;
    QPoint origin = p->pWidget->mapToGlobal(QPoint(0, 0));
    lpRect->left -= origin.x();
    lpRect->right -= origin.x();
    lpRect->top -= origin.y();
    lpRect->bottom -= origin.y();
}

int CWnd::GetScrollPos(int nBar) const
{
    CWndLink* p = Askable(this);
    auto* pArea = p ? qobject_cast<QAbstractScrollArea*>(p->pWidget) : nullptr;
    if (pArea == nullptr)
        return 0;
    return (nBar == SB_VERT ? pArea->verticalScrollBar() : pArea->horizontalScrollBar())->value();
}

int CWnd::GetScrollLimit(int nBar) const
{
    CWndLink* p = Askable(this);
    auto* pArea = p ? qobject_cast<QAbstractScrollArea*>(p->pWidget) : nullptr;
    if (pArea == nullptr)
        return 0;
    return (nBar == SB_VERT ? pArea->verticalScrollBar() : pArea->horizontalScrollBar())->maximum();
}

CWnd* CWnd::GetDlgItem(int nID) const
{
    if (m_pLink == nullptr || m_pLink->pDialog == nullptr)
        return Failed(ERROR_INVALID_WINDOW_HANDLE), nullptr;
    CDialog* pDlg = m_pLink->pDialog;
    if (!AfxInternal::Link(pDlg)->bAlive.load())
        return Failed(ERROR_INVALID_WINDOW_HANDLE), nullptr;
    CDialogImpl* pImpl = AfxInternal::Impl(pDlg);
    auto it = pImpl->byId.find(nID);
    return it == pImpl->byId.end() ? nullptr : it->second;
}

HICON CWnd::SetIcon(HICON hIcon, BOOL bBigIcon)
{
    CWndLink* p = Askable(this);
    if (p == nullptr)
        return nullptr;
    HICON hOld = p->hIcon[bBigIcon ? 1 : 0];
    p->hIcon[bBigIcon ? 1 : 0] = hIcon;
    // Qt keeps one icon per window, with every size in it.
    QImage* pImage = reinterpret_cast<QImage*>(hIcon);
    if (pImage != nullptr && p->pWidget->isWindow())
        p->pWidget->setWindowIcon(QIcon(QPixmap::fromImage(*pImage)));
    return hOld;
}

HICON CWnd::GetIcon(BOOL bBigIcon) const
{
    CWndLink* p = Askable(this);
    return p ? p->hIcon[bBigIcon ? 1 : 0] : nullptr;
}

BOOL CWnd::IsIconic() const
{
    CWndLink* p = Askable(this);
    return p && p->pWidget->isMinimized();
}

CMenu* CWnd::GetSystemMenu(BOOL /*bRevert*/)
{
    CWndLink* p = Askable(this);
    if (p == nullptr || p->kind != AfxKind::Dialog)
        return nullptr;
    return AfxInternal::Impl(p->pDialog)->pSysMenu.get();
}
