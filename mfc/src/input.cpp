// Disabled means disabled: mouse and keyboard input that reached a control
// while it was disabled is dropped, also when the dialog's thread handles it
// only after a long handler has returned.
//
// Windows routes input when it is made: a click on a greyed button goes
// nowhere, even while the dialog's thread is busy in a handler that enables
// the button again before it returns. Qt routes input when it is handled, to
// the control as it is then. So every input event is held against the spans
// in which its control was disabled, at the moment the event was made.
//
// The window system stamps each event on a clock of its own (the X server's
// milliseconds, say). How that clock stands to the layer's is learnt from
// the events themselves: no event is handled before it was made, so the
// smallest difference seen between an event's handling and its stamp is the
// offset, and an event handled late shows its age against it.
#include <chrono>

#include <QApplication>
#include <QInputEvent>
#include <QPointer>
#include <QWidget>

#include "afximpl.h"

namespace {

bool g_bOffset = false;
int64_t g_nOffset = 0;

// More than about 24 days apart: the window system's clock has wrapped (its
// stamps are 32 bits of milliseconds) or was set anew.
const int64_t kClockJump = int64_t(1) << 31;

class CInputFilter : public QObject
{
protected:
    bool eventFilter(QObject* pObject, QEvent* pEvent) override
    {
        switch (pEvent->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
            break;
        default:
            return false;
        }
        if (!pObject->isWidgetType())
            return false;
        CWndLink* pLink = AfxInternal::LinkFromWidget(static_cast<QWidget*>(pObject));
        if (pLink == nullptr || pLink->kind == AfxKind::Dialog)
            return false;
        return AfxInternal::WasDisabledAt(*pLink, AfxInternal::InputTime(static_cast<QInputEvent*>(pEvent)));
    }
};

} // namespace

int64_t AfxInternal::Now()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t AfxInternal::InputTime(const QInputEvent* pEvent)
{
    const int64_t tmStamp = static_cast<int64_t>(pEvent->timestamp());
    if (tmStamp == 0)
        return -1;
    const int64_t nSample = Now() - tmStamp;
    if (!g_bOffset || nSample < g_nOffset || nSample > g_nOffset + kClockJump) {
        g_nOffset = nSample;
        g_bOffset = true;
    }
    return tmStamp + g_nOffset;
}

bool AfxInternal::WasDisabledAt(const CWndLink& link, int64_t tm)
{
    if (tm < 0)
        return false;
    if (link.tmDisabledSince >= 0 && tm >= link.tmDisabledSince)
        return true;
    // Stamps count whole milliseconds: input of the millisecond in which the
    // window was enabled again counts as made after it.
    for (const auto& span : link.disabledSpans) {
        if (tm >= span.first && tm < span.second)
            return true;
    }
    return false;
}

bool AfxInternal::IsStaleInputFor(CDialog* pDlg, int nID, const QInputEvent* pEvent)
{
    CWnd* pItem = pDlg->GetDlgItem(nID);
    CWndLink* pLink = pItem ? Link(pItem).get() : nullptr;
    return pLink != nullptr && WasDisabledAt(*pLink, InputTime(pEvent));
}

void AfxInternal::InstallInputFilter()
{
    // One per application object: it goes with the application.
    static QPointer<CInputFilter> s_pFilter;
    if (s_pFilter != nullptr)
        return;
    s_pFilter = new CInputFilter;
    s_pFilter->setParent(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(s_pFilter);
}
