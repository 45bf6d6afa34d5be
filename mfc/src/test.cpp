// Driving the dialogs without a person (afxtest.h).
#include <QAbstractButton>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDialog>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QTimer>

#include "afximpl.h"
#include "afxtest.h"

namespace {

QWidget* KeyTarget(CWnd* pWnd)
{
    QWidget* w = AfxInternal::Widget(pWnd);
    if (w == nullptr)
        return nullptr;
    // Qt remembers a window's focus child even while the window is not the active one, so keys
    // reach the right control without the test having to activate the dialog.
    QWidget* pFocus = w->window()->focusWidget();
    return pFocus ? pFocus : w;
}

} // namespace

void AfxTestPost(std::function<void()> fn, int nDelayMs)
{
    // With the application as context, fn runs on the application's thread, and only once an event
    // loop turns there.
    QTimer::singleShot(nDelayMs, QApplication::instance(), std::move(fn));
}

void AfxTestProcessEvents(int nMaxMs)
{
    QCoreApplication::sendPostedEvents();
    // nMaxMs is a ceiling, not a wait: the call returns as soon as no events are left.
    QApplication::processEvents(QEventLoop::AllEvents, nMaxMs);
}

BOOL AfxTestClick(CWnd* pButton)
{
    auto* pWidget = qobject_cast<QAbstractButton*>(AfxInternal::Widget(pButton));
    if (pWidget == nullptr || !pWidget->isEnabled() || !pWidget->isVisible())
        return FALSE;
    // The button's handlers run inside this call. If one opens a modal dialog, click() returns
    // only after that dialog ends, so whatever is to answer it must be queued beforehand with
    // AfxTestPost.
    pWidget->click();
    return TRUE;
}

void AfxTestQueueClick(CWnd* pButton)
{
    // The posted call holds the link rather than pButton, since the CWnd may be gone by the time
    // it runs.
    std::shared_ptr<CWndLink> pLink = AfxInternal::Link(pButton);
    if (pLink == nullptr)
        return;
    // Taken when the click is queued, not when it is delivered. EnableNow records disabled spans
    // by the same clock: a click made at 200 and delivered at 350 still falls within a span of 100
    // to 300.
    const int64_t tmMade = AfxInternal::Now();
    AfxInternal::Post([pLink, tmMade]() {
        for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            QWidget* w = pLink->pWidget; // gone once the click ended the dialog
            if (w == nullptr)
                return;
            const QPointF pos(w->width() / 2.0, w->height() / 2.0);
            // The second button argument is what is held after the event: the left button on a
            // press, nothing on a release.
            QMouseEvent event(type, pos, w->mapToGlobal(pos), Qt::LeftButton,
                              type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
            event.setTimestamp(static_cast<quint64>(tmMade));
            QApplication::sendEvent(w, &event);
        }
    });
}

namespace {

// A key press as the window system delivers it, stamped tmMade (0: none).
void SendKey(CWnd* pDlg, UINT nVirtKey, int64_t tmMade)
{
    QWidget* pTarget = KeyTarget(pDlg);
    if (pTarget == nullptr)
        return;
    // Only Return and Escape are translated; any other nVirtKey arrives as key 0 with empty text.
    const int nKey = nVirtKey == VK_RETURN ? Qt::Key_Return : nVirtKey == VK_ESCAPE ? Qt::Key_Escape : 0;
    const QString text = nVirtKey == VK_RETURN ? QStringLiteral("\r") : nVirtKey == VK_ESCAPE ? QStringLiteral("\x1b") : QString();
    QKeyEvent press(QEvent::KeyPress, nKey, Qt::NoModifier, text);
    press.setTimestamp(static_cast<quint64>(tmMade));
    QApplication::sendEvent(pTarget, &press);
}

} // namespace

void AfxTestKey(CWnd* pDlg, UINT nVirtKey)
{
    SendKey(pDlg, nVirtKey, 0);
}

void AfxTestQueueKey(CWnd* pDlg, UINT nVirtKey)
{
    std::shared_ptr<CWndLink> pLink = AfxInternal::Link(pDlg);
    if (pLink == nullptr)
        return;
    const int64_t tmMade = AfxInternal::Now();
    AfxInternal::Post([pLink, nVirtKey, tmMade]() {
        // The dialog may have ended since the key was queued, so both pointers are checked at
        // delivery, and the window is reached through the link instead of the captured caller's
        // pDlg.
        if (pLink->pWidget != nullptr && pLink->pItem != nullptr)
            SendKey(pLink->pItem, nVirtKey, tmMade);
    });
}

void AfxTestClose(CWnd* pDlg)
{
    // Closes the top-level window even when pDlg is a control in it, and goes through the close
    // event, which the dialog can handle or refuse.
    if (QWidget* w = AfxInternal::Widget(pDlg))
        w->window()->close();
}

void AfxTestType(CWnd* pWnd, LPCSTR lpszText)
{
    QWidget* w = AfxInternal::Widget(pWnd);
    if (w == nullptr || lpszText == nullptr)
        return;
    // One press goes out per UTF-16 unit, straight to pWnd's widget whatever has the focus. A
    // character beyond U+FFFF therefore arrives as two presses.
    for (QChar ch : AfxToQt(lpszText)) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(w, &press);
    }
}

BOOL AfxTestContextMenu(CWnd* pDlg, UINT nID)
{
    QWidget* w = AfxInternal::Widget(pDlg);
    if (w == nullptr || pDlg->GetSystemMenu(FALSE) == nullptr)
        return FALSE;
    // Shared, because the posted call may run after this function has returned if no menu opens; a
    // reference to a local would then dangle.
    auto pbChosen = std::make_shared<bool>(false);
    // Has to be queued before the event is sent: a menu that runs its own loop holds sendEvent
    // below until something chooses from it or closes it.
    AfxTestPost([pbChosen, nID]() {
        auto* pMenu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (pMenu == nullptr)
            return;
        for (QAction* pAction : pMenu->actions()) {
            // An action without data reads as 0, so separators are skipped lest an nID of 0 match
            // one.
            if (!pAction->isSeparator() && pAction->data().toUInt() == nID) {
                *pbChosen = true;
                pMenu->setActiveAction(pAction);
                QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
                QApplication::sendEvent(pMenu, &press);
                return;
            }
        }
        // Without this, a menu lacking nID would stay open and keep the sender waiting.
        pMenu->close();
    });
    const QPoint pos(w->width() / 2, w->height() / 2);
    QContextMenuEvent event(QContextMenuEvent::Mouse, pos, w->mapToGlobal(pos));
    QApplication::sendEvent(w, &event);
    return *pbChosen;
}

BOOL AfxTestFindMessageBox(std::string* pCaption, std::string* pText)
{
    CMessageBoxWindow* pBox = CMessageBoxWindow::Open();
    if (pBox == nullptr)
        return FALSE;
    if (pCaption != nullptr)
        *pCaption = AfxFromQt(pBox->windowTitle());
    if (pText != nullptr)
        *pText = pBox->Text();
    return TRUE;
}

BOOL AfxTestGetMessageBox(AFXTESTBOX* pInfo)
{
    CMessageBoxWindow* pBox = CMessageBoxWindow::Open();
    if (pBox == nullptr || pInfo == nullptr)
        return FALSE;
    pInfo->strCaption = AfxFromQt(pBox->windowTitle());
    pInfo->strText = pBox->Text();
    pInfo->buttons = pBox->ButtonTexts();
    pInfo->bButtonIcons = pBox->ButtonsHaveIcons();
    const Qt::WindowFlags flags = pBox->windowFlags();
    // Unless CustomizeWindowHint is set, the window gets the platform's default buttons, so it
    // counts as having them; with the hint, only the explicit flags count.
    pInfo->bMinMaxButtons = !(flags & Qt::CustomizeWindowHint) ||
                            (flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    pInfo->cxCaption = pBox->CaptionWidth();
    const QRect rc = pBox->frameGeometry();
    // QRect::right() is the last pixel inside, while RECT's right lies one past it. With left 100
    // and width 200, right() gives 299 and this gives 300.
    pInfo->rcBox = RECT{rc.left(), rc.top(), rc.left() + rc.width(), rc.top() + rc.height()};
    pInfo->rcOwner = RECT{0, 0, 0, 0};
    if (QWidget* pOwner = pBox->parentWidget()) {
        const QRect rcOwner = pOwner->frameGeometry();
        pInfo->rcOwner = RECT{rcOwner.left(), rcOwner.top(), rcOwner.left() + rcOwner.width(),
                              rcOwner.top() + rcOwner.height()};
    }
    return TRUE;
}

BOOL AfxTestEndMessageBox(int nResult)
{
    CMessageBoxWindow* pBox = CMessageBoxWindow::Open();
    return pBox != nullptr && pBox->Answer(nResult);
}

BOOL AfxTestSaveMessageBox(LPCSTR lpszPath)
{
    CMessageBoxWindow* pBox = CMessageBoxWindow::Open();
    if (pBox == nullptr || lpszPath == nullptr)
        return FALSE;
    return pBox->grab().save(AfxToQt(lpszPath), "PNG");
}

COLORREF AfxTestGetPixel(CWnd* pWnd, int x, int y)
{
    QWidget* w = AfxInternal::Widget(pWnd);
    // The failure value has its top byte set, which RGB never produces, so it cannot be mistaken
    // for a colour.
    if (w == nullptr || x < 0 || y < 0 || x >= w->width() || y >= w->height())
        return static_cast<COLORREF>(-1);
    QImage image = w->grab().toImage();
    // The grab is in device pixels while x and y are in widget units. At a scale of 2, a widget
    // 100 wide gives an image 200 wide, and x 10 reads column 20.
    QRgb c = image.pixel(x * image.width() / w->width(), y * image.height() / w->height());
    return RGB(qRed(c), qGreen(c), qBlue(c));
}

std::vector<COLORREF> AfxTestGetPixels(CWnd* pWnd, int* pcx, int* pcy)
{
    *pcx = *pcy = 0;
    QWidget* w = AfxInternal::Widget(pWnd);
    if (w == nullptr)
        return {};
    // Scaled back to widget units, so the pixel at x, y is element y * cx + x on any display. One
    // grab serves them all, where AfxTestGetPixel takes a new one per call.
    QImage image = w->grab().toImage().scaled(w->size());
    std::vector<COLORREF> pixels;
    pixels.reserve(static_cast<size_t>(image.width()) * static_cast<size_t>(image.height()));
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb c = image.pixel(x, y);
            pixels.push_back(RGB(qRed(c), qGreen(c), qBlue(c)));
        }
    }
    *pcx = image.width();
    *pcy = image.height();
    return pixels;
}

BOOL AfxSaveScreenshot(CWnd* pWnd, LPCSTR lpszPath)
{
    QWidget* w = AfxInternal::Widget(pWnd);
    if (w == nullptr || lpszPath == nullptr)
        return FALSE;
    return w->grab().save(AfxToQt(lpszPath), "PNG");
}
