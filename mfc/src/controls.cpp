// The controls of a dialog template as Qt widgets, and the images of the
// resource table.
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>

#include "afximpl.h"

namespace {

const char* const kLinkProperty = "afxLink";

// Windows draws icons in dialogs at the system icon size (SM_CXICON).
const int kIconSize = 32;

void SetFrame(QFrame* pFrame, DWORD dwStyle, DWORD dwExStyle)
{
    if (dwExStyle & WS_EX_CLIENTEDGE)
        pFrame->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    else if ((dwStyle & SS_SUNKEN) || (dwExStyle & WS_EX_STATICEDGE))
        pFrame->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    else if (dwStyle & WS_BORDER)
        pFrame->setFrameStyle(QFrame::Box | QFrame::Plain);
    else
        pFrame->setFrameStyle(QFrame::NoFrame);
    pFrame->setLineWidth(1);
}

QWidget* CreateImage(const DLGITEM& item, QWidget* pParent, const QRect& rc)
{
    auto* pLabel = new QLabel(pParent);
    SetFrame(pLabel, item.dwStyle, item.dwExStyle);
    pLabel->setGeometry(rc);
    const bool bIcon = (item.dwStyle & SS_TYPEMASK) == SS_ICON;
    QImage image;
    if (!AfxInternal::LoadImageResource(bIcon ? RT_GROUP_ICON : RT_BITMAP, item.wImage, &image))
        return pLabel;
    if (bIcon && !(item.dwStyle & SS_REALSIZEIMAGE))
        image = image.scaled(kIconSize, kIconSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    pLabel->setPixmap(QPixmap::fromImage(image));
    if (item.dwStyle & SS_REALSIZECONTROL) {
        pLabel->setScaledContents(true);
    } else if (item.dwStyle & SS_CENTERIMAGE) {
        pLabel->setAlignment(Qt::AlignCenter);
    } else {
        // As a Windows static image: the control takes the image's size.
        const int nFrame = 2 * pLabel->frameWidth();
        pLabel->resize(image.width() + nFrame, image.height() + nFrame);
    }
    return pLabel;
}

// A group box as Windows draws one: the frame's top edge runs through the
// middle of the caption's line (also when there is no caption, so that
// boxes line up), and the caption sits on it with the dialog's background,
// a few pixels in from the left. The frame is an etched line: a shadow
// line with a highlight line beside it.
class CGroupBoxWidget : public QGroupBox
{
public:
    explicit CGroupBoxWidget(QWidget* pParent) : QGroupBox(pParent) {}

protected:
    void paintEvent(QPaintEvent* /*pEvent*/) override
    {
        const int kCaptionLeft = 7, kCaptionPad = 2;
        QPainter painter(this);
        const QFontMetrics fm = fontMetrics();
        const QRect rcFrame = rect().adjusted(0, fm.height() / 2, 0, 0);
        painter.setPen(palette().color(QPalette::Light));
        painter.drawRect(rcFrame.adjusted(1, 1, -1, -1));
        painter.setPen(palette().color(QPalette::Dark));
        painter.drawRect(rcFrame.adjusted(0, 0, -2, -2));
        if (title().isEmpty())
            return;
        const int flags = Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine | Qt::TextShowMnemonic;
        const QRect rcRoom(kCaptionLeft, 0, width() - 2 * kCaptionLeft, fm.height());
        const QRect rcText = style()->itemTextRect(fm, rcRoom, flags, isEnabled(), title());
        painter.fillRect(rcText.adjusted(-kCaptionPad, 0, kCaptionPad, 0), palette().brush(QPalette::Window));
        style()->drawItemText(&painter, rcText, flags, palette(), isEnabled(), title(), QPalette::WindowText);
    }
};

QWidget* CreateText(const DLGITEM& item, QWidget* pParent)
{
    auto* pLabel = new QLabel(pParent);
    pLabel->setTextFormat(Qt::PlainText);
    pLabel->setWordWrap(true);
    Qt::Alignment align = Qt::AlignLeft;
    if ((item.dwStyle & SS_TYPEMASK) == SS_CENTER)
        align = Qt::AlignHCenter;
    else if ((item.dwStyle & SS_TYPEMASK) == SS_RIGHT)
        align = Qt::AlignRight;
    align |= (item.dwStyle & SS_CENTERIMAGE) ? Qt::AlignVCenter : Qt::AlignTop;
    pLabel->setAlignment(align);
    SetFrame(pLabel, item.dwStyle, item.dwExStyle);
    // A Windows static paints its own background unless WS_EX_TRANSPARENT:
    // text laid over a picture (a counter over a game scene) stays legible.
    pLabel->setAutoFillBackground(!(item.dwExStyle & WS_EX_TRANSPARENT));
    return pLabel;
}

// A multi-line edit or rich edit pane. One that shows its end with the
// caret there keeps showing it when its view shrinks: Qt shows a needed
// scroll bar only after the pane has scrolled, and a horizontal one coming
// with a wide line would otherwise hide the last line.
class CPaneWidget : public QPlainTextEdit
{
public:
    explicit CPaneWidget(QWidget* pParent) : QPlainTextEdit(pParent) {}

protected:
    void resizeEvent(QResizeEvent* pEvent) override
    {
        QScrollBar* pBar = verticalScrollBar();
        const bool bAtEnd = textCursor().atEnd() && pBar->value() == pBar->maximum();
        QPlainTextEdit::resizeEvent(pEvent);
        if (bAtEnd)
            pBar->setValue(pBar->maximum());
    }
};

QWidget* CreatePane(const DLGITEM& item, QWidget* pParent, bool bRich)
{
    auto* pEdit = new CPaneWidget(pParent);
    const DWORD dwStyle = item.dwStyle;
    if (dwStyle & ES_READONLY) {
        pEdit->setReadOnly(true);
        // Read-only, a Windows edit still shows its caret and moves it.
        pEdit->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    }
    if (bRich)
        pEdit->setUndoRedoEnabled(false); // a log pane would keep every append twice
    pEdit->setLineWrapMode((dwStyle & (WS_HSCROLL | ES_AUTOHSCROLL)) ? QPlainTextEdit::NoWrap
                                                                    : QPlainTextEdit::WidgetWidth);
    pEdit->setVerticalScrollBarPolicy((dwStyle & WS_VSCROLL) ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    pEdit->setHorizontalScrollBarPolicy((dwStyle & WS_HSCROLL) ? Qt::ScrollBarAsNeeded
                                                               : Qt::ScrollBarAlwaysOff);
    if (!(dwStyle & WS_BORDER) && !(item.dwExStyle & WS_EX_CLIENTEDGE))
        pEdit->setFrameStyle(QFrame::NoFrame);
    return pEdit;
}

QWidget* CreateEdit(const DLGITEM& item, QWidget* pParent)
{
    auto* pEdit = new QLineEdit(pParent);
    pEdit->setReadOnly(item.dwStyle & ES_READONLY);
    pEdit->setFrame((item.dwStyle & WS_BORDER) || (item.dwExStyle & WS_EX_CLIENTEDGE));
    if (item.dwStyle & ES_CENTER)
        pEdit->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    else if (item.dwStyle & ES_RIGHT)
        pEdit->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return pEdit;
}

} // namespace

AfxKind AfxInternal::KindOf(const DLGITEM& item)
{
    const QString cls = AfxToQt(item.strClass).toLower();
    if (cls == QLatin1String("button"))
        return (item.dwStyle & BS_TYPEMASK) == BS_GROUPBOX ? AfxKind::GroupBox : AfxKind::Button;
    if (cls == QLatin1String("edit"))
        return (item.dwStyle & ES_MULTILINE) ? AfxKind::MultiEdit : AfxKind::Edit;
    if (cls.startsWith(QLatin1String("richedit")))
        return AfxKind::RichEdit;
    const DWORD dwType = item.dwStyle & SS_TYPEMASK;
    return (dwType == SS_ICON || dwType == SS_BITMAP) ? AfxKind::Image : AfxKind::Text;
}

QWidget* AfxInternal::CreateControl(CDialogImpl& impl, const DLGITEM& item, CWndLink& link, QWidget* pParent)
{
    RECT rc = {item.x, item.y, item.x + item.cx, item.y + item.cy};
    rc.left = MulDiv(rc.left, impl.cxBase, 4);
    rc.right = MulDiv(rc.right, impl.cxBase, 4);
    rc.top = MulDiv(rc.top, impl.cyBase, 8);
    rc.bottom = MulDiv(rc.bottom, impl.cyBase, 8);
    const QRect qrc(rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top);

    QWidget* pWidget = nullptr;
    switch (link.kind) {
    case AfxKind::Image:
        pWidget = CreateImage(item, pParent, qrc);
        break;
    case AfxKind::Text:
        pWidget = CreateText(item, pParent);
        break;
    case AfxKind::GroupBox: {
        auto* pBox = new CGroupBoxWidget(pParent);
        // A Windows group box is only drawn: it lies under the controls it
        // frames and takes no clicks, wherever it is in the template.
        pBox->setAttribute(Qt::WA_TransparentForMouseEvents);
        pWidget = pBox;
        break;
    }
    case AfxKind::Button: {
        auto* pButton = new QPushButton(pParent);
        // Enter is the dialog's to map (see the dialog window), not Qt's.
        pButton->setAutoDefault(false);
        pButton->setDefault((item.dwStyle & BS_TYPEMASK) == BS_DEFPUSHBUTTON);
        pWidget = pButton;
        break;
    }
    case AfxKind::Edit:
        pWidget = CreateEdit(item, pParent);
        break;
    case AfxKind::MultiEdit:
    case AfxKind::RichEdit:
        pWidget = CreatePane(item, pParent, link.kind == AfxKind::RichEdit);
        break;
    case AfxKind::Dialog:
        return nullptr;
    }
    if (link.kind != AfxKind::Image)
        pWidget->setGeometry(qrc);
    if (link.kind == AfxKind::GroupBox)
        pWidget->lower();

    Qt::FocusPolicy policy = Qt::NoFocus;
    if (item.dwStyle & WS_TABSTOP)
        policy = Qt::StrongFocus;
    else if (link.kind == AfxKind::Button || link.kind == AfxKind::Edit || link.kind == AfxKind::MultiEdit ||
             link.kind == AfxKind::RichEdit)
        policy = Qt::ClickFocus;
    pWidget->setFocusPolicy(policy);
    pWidget->setEnabled(!(item.dwStyle & WS_DISABLED));
    if (!(item.dwStyle & WS_VISIBLE))
        pWidget->setVisible(false);
    MarkWidget(pWidget, link);
    return pWidget;
}

CWndLink* AfxInternal::LinkFromWidget(QWidget* pWidget)
{
    for (; pWidget != nullptr; pWidget = pWidget->parentWidget()) {
        QVariant v = pWidget->property(kLinkProperty);
        if (v.isValid())
            return static_cast<CWndLink*>(v.value<void*>());
        if (pWidget->isWindow())
            break;
    }
    return nullptr;
}

CWnd* AfxInternal::FromWidget(QWidget* pWidget)
{
    CWndLink* pLink = LinkFromWidget(pWidget);
    return pLink ? pLink->pItem : nullptr;
}

void AfxInternal::MarkWidget(QWidget* pWidget, CWndLink& link)
{
    pWidget->setProperty(kLinkProperty, QVariant::fromValue(static_cast<void*>(&link)));
}

// Resources of these types hold an image file that Qt reads (BMP or PNG).
bool AfxInternal::LoadImageResource(LPCSTR lpType, WORD wId, QImage* pImage)
{
    HRSRC hRes = FindResourceA(nullptr, MAKEINTRESOURCEA(wId), lpType);
    if (hRes == nullptr)
        return false;
    const auto* p = static_cast<const uchar*>(LockResource(LoadResource(nullptr, hRes)));
    return pImage->loadFromData(p, static_cast<int>(SizeofResource(nullptr, hRes)));
}

// Icons are loaded once and live as long as the program, as the shared
// icons of Windows do; an HICON is the address of the decoded image.
HICON CWinApp::LoadIcon(UINT nIDResource) const
{
    static std::mutex mutex;
    static std::map<UINT, std::unique_ptr<QImage>> icons;
    std::lock_guard<std::mutex> lock(mutex);
    std::unique_ptr<QImage>& pImage = icons[nIDResource];
    if (pImage == nullptr) {
        auto pNew = std::make_unique<QImage>();
        if (!AfxInternal::LoadImageResource(RT_GROUP_ICON, static_cast<WORD>(nIDResource), pNew.get()))
            return nullptr;
        pImage = std::move(pNew);
    }
    return reinterpret_cast<HICON>(pImage.get());
}
