// CDialog: a modal dialog built from its template, with the keys, the
// close box and the system menu of a Windows dialog, and data exchange.
#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDialog>
#include <QKeyEvent>
#include <QMenu>
#include <QPushButton>
#include <QTimer>

#include "afximpl.h"

namespace {

// The dialog's Qt window. Every way of ending or commanding the dialog goes
// through the dialog's WindowProc, as on Windows; only EndDialog ends it.
class CDialogWindow : public QDialog
{
public:
    CDialogWindow(CDialog* pDlg, QWidget* pParent, Qt::WindowFlags flags)
        : QDialog(pParent, flags), m_pDlg(pDlg)
    {
    }

    // QDialog's own reject() would hide the window and end exec() at once; sending WM_CLOSE leaves
    // the decision to the dialog's handler, which may keep it open.
    void reject() override { AfxInternal::Dispatch(m_pDlg, WM_CLOSE, 0, 0); }

protected:
    void closeEvent(QCloseEvent* pEvent) override
    {
        // An accepted close event would close the window here. It stays up until the handler calls
        // EndDialog, which ends exec() through done().
        pEvent->ignore();
        AfxInternal::Dispatch(m_pDlg, WM_CLOSE, 0, 0);
    }

    // Enter and Escape that no control took, as a Windows dialog maps them:
    // Enter is the command of the focused push button, else of the default
    // push button (nothing when that one is disabled), else IDOK; a
    // multi-line edit with ES_WANTRETURN keeps its Enter. Escape is IDCANCEL.
    void keyPressEvent(QKeyEvent* pEvent) override
    {
        // Enter on the numeric keypad carries KeypadModifier, so that one is masked out. The other
        // keys go to QWidget's handler, not QDialog's, which would act on Enter and Escape by
        // itself.
        if ((pEvent->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) {
            QWidget::keyPressEvent(pEvent);
            return;
        }
        // A key that was pressed while the button it commands was disabled
        // commands nothing, however late it is handled.
        const int nKey = pEvent->key();
        if (nKey == Qt::Key_Escape) {
            if (!AfxInternal::IsStaleInputFor(m_pDlg, IDCANCEL, pEvent))
                Command(IDCANCEL);
            return;
        }
        if (nKey != Qt::Key_Return && nKey != Qt::Key_Enter) {
            QWidget::keyPressEvent(pEvent);
            return;
        }
        // The lookup climbs from the focused widget to the nearest marked parent. With the focus
        // on the window itself it finds the dialog's own link, whose kind matches neither test
        // below.
        CWndLink* pFocus = AfxInternal::LinkFromWidget(focusWidget());
        if (pFocus != nullptr && (pFocus->kind == AfxKind::MultiEdit || pFocus->kind == AfxKind::RichEdit) &&
            (pFocus->dwStyle.load() & ES_WANTRETURN))
            return;
        if (pFocus != nullptr && pFocus->kind == AfxKind::Button) {
            if (!AfxInternal::WasDisabledAt(*pFocus, AfxInternal::InputTime(pEvent)))
                Command(pFocus->nID);
            // A focused button settles the matter even when its command was held back: the default
            // button is not tried in its place.
            return;
        }
        // The first default push button in template order decides, by its current style. IDOK
        // below is reached only when no button has that style.
        for (const auto& pLink : AfxInternal::Impl(m_pDlg)->links) {
            if (pLink->kind == AfxKind::Button && (pLink->dwStyle.load() & BS_TYPEMASK) == BS_DEFPUSHBUTTON) {
                if (pLink->pWidget != nullptr && pLink->pWidget->isEnabled() &&
                    !AfxInternal::WasDisabledAt(*pLink, AfxInternal::InputTime(pEvent)))
                    Command(pLink->nID);
                return;
            }
        }
        if (!AfxInternal::IsStaleInputFor(m_pDlg, IDOK, pEvent))
            Command(IDOK);
    }

    void contextMenuEvent(QContextMenuEvent* pEvent) override
    {
        // A dialog without WS_SYSMENU has no system menu, and the event is then passed on.
        CMenu* pSysMenu = AfxInternal::Impl(m_pDlg)->pSysMenu.get();
        if (pSysMenu == nullptr) {
            pEvent->ignore();
            return;
        }
        QMenu menu(this);
        for (const CMenu::ITEM& item : pSysMenu->Items()) {
            if (item.nFlags & MF_SEPARATOR)
                menu.addSeparator();
            else
                menu.addAction(AfxToQt(item.strText))->setData(item.nID);
        }
        // exec() runs its own event loop and returns null when the menu is dismissed. Otherwise
        // the action's data holds the command ID, such as SC_CLOSE.
        QAction* pChosen = menu.exec(pEvent->globalPos());
        if (pChosen != nullptr)
            AfxInternal::Dispatch(m_pDlg, WM_SYSCOMMAND, pChosen->data().toUInt(), 0);
    }

private:
    // The ID is in the low word and BN_CLICKED in the high word, just as for a mouse click, so a
    // handler cannot tell a key from a click.
    void Command(int nID) { AfxInternal::Dispatch(m_pDlg, WM_COMMAND, MAKEWPARAM(nID, BN_CLICKED), 0); }

    CDialog* m_pDlg;
};

// Measures the dialog font once; a zero cxBase means not yet measured. MapDialogRect can get here
// before DoModal, and fonts need a QApplication, so one is created if there is none.
void EnsureFont(CDialogImpl& impl)
{
    if (impl.cxBase != 0 || impl.pRes == nullptr)
        return;
    if (QApplication::instance() == nullptr)
        AfxWinInit(0, nullptr);
    AfxInternal::DialogFont(*impl.pRes, &impl.font, &impl.cxBase, &impl.cyBase);
}

// Puts a link into its starting state for a new window, under the link's mutex. The style goes
// back to the template's, so changes from an earlier run do not carry over. A tmDisabledSince of
// -1 means that the control is not disabled.
void Attach(CWndLink& link, QWidget* pWidget, DWORD dwStyle)
{
    std::lock_guard<std::mutex> lock(link.mutex);
    link.pWidget = pWidget;
    link.dwStyle = dwStyle;
    link.bAlive = true;
    link.tmDisabledSince = (dwStyle & WS_DISABLED) ? AfxInternal::Now() : -1;
    link.disabledSpans.clear();
    link.bFlushQueued = false;
    link.cchShown = link.cchInFlight = link.cchPending = 0;
}

} // namespace

// Needs a template: the caller must have checked pRes. Attach comes before the text is set,
// because it zeroes the link's text counts.
QDialog* AfxInternal::CreateDialogWindow(CDialog* pDlg, QWidget* pParent)
{
    CDialogImpl& impl = *pDlg->m_pImpl;
    const DLGRESOURCE& res = *impl.pRes;
    EnsureFont(impl);

    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (res.dwStyle & WS_SYSMENU)
        flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    auto* pWindow = new CDialogWindow(pDlg, pParent, flags);
    pWindow->setModal(true);
    pWindow->setFont(impl.font);
    // The rectangle starts at 0,0, so after mapping, right and bottom are the client width and
    // height in pixels.
    RECT rc = {0, 0, res.cx, res.cy};
    pDlg->MapDialogRect(&rc);
    pWindow->setFixedSize(rc.right, rc.bottom);

    CWndLink& dlgLink = *pDlg->m_pLink;
    Attach(dlgLink, pWindow, res.dwStyle);
    MarkWidget(pWindow, dlgLink);
    SetTextNow(dlgLink, res.strCaption);

    for (size_t i = 0; i < res.items.size(); ++i) {
        const DLGITEM& item = res.items[i];
        CWndLink& link = *impl.links[i];
        QWidget* pWidget = CreateControl(impl, item, link, pWindow);
        Attach(link, pWidget, item.dwStyle);
        SetTextNow(link, item.strText);
        PaneLengthChanged(link);
        if (link.kind == AfxKind::Button) {
            const int nID = item.nID;
            // With pWindow as context the connection ends with the window. The ID is captured by
            // value, as the lambda runs long after this loop.
            QObject::connect(static_cast<QPushButton*>(pWidget), &QPushButton::clicked, pWindow, [pDlg, nID]() {
                Dispatch(pDlg, WM_COMMAND, MAKEWPARAM(nID, BN_CLICKED), 0);
            });
        }
    }

    // The menu is built anew for each window, so entries appended during an earlier run are gone.
    impl.pSysMenu.reset();
    if (res.dwStyle & WS_SYSMENU) {
        impl.pSysMenu = std::make_unique<CMenu>();
        impl.pSysMenu->AppendMenu(MF_STRING, SC_CLOSE, "&Close\tAlt+F4");
    }
    impl.pWindow = pWindow;
    return pWindow;
}

// Cuts the links from their widgets and drops whatever is still pending, including a queued
// EndDialog. It must run before the window is deleted, or links would point at dead widgets;
// running it twice does no harm.
void AfxInternal::DetachAll(CDialog* pDlg)
{
    CDialogImpl& impl = *pDlg->m_pImpl;
    auto detach = [](CWndLink& link) {
        std::lock_guard<std::mutex> lock(link.mutex);
        link.pWidget = nullptr;
        link.bAlive = false;
        link.bFlushQueued = false;
        link.pendingText.reset();
        link.pendingOps.clear();
        link.pendingEnable.reset();
        link.pendingEnd.reset();
        link.bPendingFocus = link.bPendingRedraw = false;
        link.cchShown = link.cchInFlight = link.cchPending = 0;
    };
    for (const auto& pLink : impl.links)
        detach(*pLink);
    detach(*pDlg->m_pLink);
}

// Builds the links and window objects without any widget. They outlast each run of DoModal, which
// only attaches and detaches widgets.
CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd)
    : m_nIDHelp(nIDTemplate), m_pParentWnd(pParentWnd), m_pImpl(std::make_unique<CDialogImpl>())
{
    auto pDlgLink = std::make_shared<CWndLink>();
    pDlgLink->kind = AfxKind::Dialog;
    pDlgLink->nID = 0;
    pDlgLink->pDialog = this;
    pDlgLink->pItem = this;
    AfxInternal::SetLink(this, pDlgLink);

    CDialogImpl& impl = *m_pImpl;
    impl.pRes = AfxFindDialogResource(nIDTemplate);
    if (impl.pRes == nullptr)
        return;
    pDlgLink->dwStyle = impl.pRes->dwStyle;
    pDlgLink->dwExStyle = impl.pRes->dwExStyle;
    for (const DLGITEM& item : impl.pRes->items) {
        auto pLink = std::make_shared<CWndLink>();
        pLink->kind = AfxInternal::KindOf(item);
        pLink->nID = item.nID;
        pLink->dwStyle = item.dwStyle;
        pLink->dwExStyle = item.dwExStyle;
        pLink->pDialog = this;
        // IDC_STATIC items and repeated IDs get a link but no window object. If two items have ID
        // 1001, both are drawn, but byId holds the first.
        if (item.nID != IDC_STATIC && impl.byId.find(item.nID) == impl.byId.end()) {
            std::unique_ptr<CWnd> pItem;
            if (pLink->kind == AfxKind::RichEdit)
                pItem = std::make_unique<CRichEditCtrl>();
            else if (pLink->kind == AfxKind::Text || pLink->kind == AfxKind::Image)
                pItem = std::make_unique<CStatic>();
            else
                pItem = std::make_unique<CWnd>();
            AfxInternal::SetLink(pItem.get(), pLink);
            pLink->pItem = pItem.get();
            impl.byId[item.nID] = pItem.get();
            impl.items.push_back(std::move(pItem));
        }
        // Each item adds one link, in template order, because CreateDialogWindow pairs items[i]
        // with links[i].
        impl.links.push_back(std::move(pLink));
    }
}

CDialog::~CDialog()
{
    AfxInternal::DetachAll(this);
    delete m_pImpl->pWindow.data();
}

INT_PTR CDialog::DoModal()
{
    CDialogImpl& impl = *m_pImpl;
    if (QApplication::instance() == nullptr)
        AfxWinInit(0, nullptr);
    // Fails with -1 off the UI thread, and also when this dialog is already running.
    if (!AfxInternal::IsUiThread() || impl.pWindow != nullptr)
        return -1;
    if (impl.pRes == nullptr) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return -1;
    }
    // Without a parent, the window that is modal now, or else the main
    // window, owns the dialog, as on Windows.
    QWidget* pParent = m_pParentWnd ? AfxInternal::Widget(m_pParentWnd) : nullptr;
    // A given parent that has no widget at the moment falls through to the same choices.
    if (pParent == nullptr)
        pParent = QApplication::activeModalWidget();
    if (pParent == nullptr && AfxGetMainWnd() != nullptr && AfxGetMainWnd() != this)
        pParent = AfxInternal::Widget(AfxGetMainWnd());

    QDialog* pWindow = AfxInternal::CreateDialogWindow(this, pParent);
    // Both are reset before OnInitDialog, which may already call EndDialog.
    impl.nResult = -1;
    impl.bEnded = false;
    if (OnInitDialog()) {
        for (const auto& pLink : impl.links) {
            QWidget* w = pLink->pWidget;
            // The window is not shown yet, so isVisible() would be false for every control;
            // isHidden() tells only those hidden explicitly. When OnInitDialog returns FALSE, this
            // loop is skipped and the focus stays where the handler put it.
            if ((pLink->dwStyle.load() & WS_TABSTOP) && w->isEnabled() && !w->isHidden()) {
                w->setFocus(Qt::TabFocusReason);
                break;
            }
        }
    }
    // done() has no effect on an exec() that starts later, so a dialog ended in OnInitDialog must
    // not enter it.
    if (!impl.bEnded) {
        // The zero timer fires once exec() has shown the window and runs its loop, so the hook
        // meets a live dialog.
        QTimer::singleShot(0, pWindow, [this, pWindow]() {
            pWindow->activateWindow();
            AfxCallShowHook(this);
        });
        pWindow->exec();
    }
    AfxInternal::DetachAll(this);
    // impl.pWindow is not cleared here. The check at the top and the destructor rely on it turning
    // null by itself when the window is deleted.
    delete pWindow;
    return impl.nResult;
}

void CDialog::EndDialog(int nResult)
{
    // Widgets may be touched only on the UI thread, so another thread just leaves the result in
    // the link, and a later call replaces one still waiting.
    if (!AfxInternal::IsUiThread()) {
        AfxInternal::Queue(AfxInternal::Link(this), [nResult](CWndLink& link) { link.pendingEnd = nResult; });
        return;
    }
    CDialogImpl& impl = *m_pImpl;
    impl.nResult = nResult;
    impl.bEnded = true;
    if (impl.pWindow != nullptr)
        impl.pWindow->done(nResult);
}

void CDialog::MapDialogRect(LPRECT lpRect) const
{
    CDialogImpl& impl = *m_pImpl;
    EnsureFont(impl);
    // Without a template the base units stay zero and the rectangle is left unchanged.
    if (lpRect == nullptr || impl.cxBase == 0)
        return;
    // A horizontal dialog unit is a quarter of cxBase, a vertical one an eighth of cyBase. With
    // bases 6 and 16, the point 10,20 becomes 15,40.
    lpRect->left = AfxInternal::MulDiv(lpRect->left, impl.cxBase, 4);
    lpRect->right = AfxInternal::MulDiv(lpRect->right, impl.cxBase, 4);
    lpRect->top = AfxInternal::MulDiv(lpRect->top, impl.cyBase, 8);
    lpRect->bottom = AfxInternal::MulDiv(lpRect->bottom, impl.cyBase, 8);
}
