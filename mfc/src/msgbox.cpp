// MessageBoxA as a modal message box on the dialog's thread.
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

#include "afximpl.h"
#include "nimbo_msgbox.h"

namespace {

// Receives the boxes that other threads ask for; lives while the user
// interface does. Guarded by g_contextMutex against AfxWinTerm.
std::mutex g_contextMutex;
QObject* g_pContext = nullptr;
MESSAGEBOXHOOK g_pfnPrevious = nullptr;

// Windows' measures at 96 dpi: buttons of 75 x 23 pixels, 7 apart, in a
// band with margins of 11; the icon 32 pixels, the text beside it.
const int kButtonWidth = 75;
const int kButtonHeight = 23;
const int kMargin = 11;
// A title bar holds the window's icon and its close button beside the
// caption.
const int kTitleBarExtra = 16 + 3 * 8 + 46;

QStyle::StandardPixmap IconOf(UINT uType)
{
    switch (uType & 0xF0u) {
    case MB_ICONERROR: return QStyle::SP_MessageBoxCritical;
    case MB_ICONQUESTION: return QStyle::SP_MessageBoxQuestion;
    case MB_ICONWARNING: return QStyle::SP_MessageBoxWarning;
    case MB_ICONINFORMATION: return QStyle::SP_MessageBoxInformation;
    }
    return QStyle::SP_CustomBase; // none
}

// The owner of a box: the window given, else the window that is modal now,
// else the main window, as Windows gives a box of the application's.
QWidget* OwnerOf(HWND hWnd)
{
    if (hWnd != nullptr) {
        auto* pLink = reinterpret_cast<CWndLink*>(hWnd);
        if (pLink->bAlive.load() && pLink->pWidget != nullptr)
            return pLink->pWidget->window();
    }
    if (QWidget* w = QApplication::activeModalWidget())
        return w;
    if (CWnd* pMain = AfxGetMainWnd())
        return AfxInternal::Widget(pMain);
    return nullptr;
}

int ShowBox(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType)
{
    QString text = AfxToQt(lpText ? lpText : "");
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    // Windows calls a box without a caption "Error".
    CMessageBoxWindow box(uType, AfxToQt(lpCaption ? lpCaption : "Error"), text, OwnerOf(hWnd));
    return box.Run();
}

} // namespace

CMessageBoxWindow::CMessageBoxWindow(UINT uType, const QString& caption, const QString& text, QWidget* pOwner)
    : QDialog(pOwner, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_pOwner(pOwner), m_nCancel(IDOK), m_nResult(IDOK)
{
    setWindowTitle(caption);
    setModal(true);
    if (pOwner != nullptr)
        setFont(pOwner->font());

    // The message on the base colour, the buttons on the window's colour.
    auto* pMessage = new QWidget(this);
    pMessage->setAutoFillBackground(true);
    QPalette palette = pMessage->palette();
    palette.setColor(QPalette::Window, palette.color(QPalette::Base));
    pMessage->setPalette(palette);
    auto* pMessageLayout = new QHBoxLayout(pMessage);
    pMessageLayout->setContentsMargins(2 * kMargin, 2 * kMargin, 2 * kMargin, 2 * kMargin);
    pMessageLayout->setSpacing(kMargin);
    const QStyle::StandardPixmap icon = IconOf(uType);
    if (icon != QStyle::SP_CustomBase) {
        auto* pIcon = new QLabel(pMessage);
        pIcon->setPixmap(style()->standardIcon(icon, nullptr, this).pixmap(32, 32));
        pIcon->setAlignment(Qt::AlignTop);
        pMessageLayout->addWidget(pIcon, 0, Qt::AlignTop);
    }
    m_pText = new QLabel(text, pMessage);
    m_pText->setTextFormat(Qt::PlainText);
    m_pText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    pMessageLayout->addWidget(m_pText, 1, Qt::AlignVCenter);

    auto* pBand = new QWidget(this);
    auto* pBandLayout = new QHBoxLayout(pBand);
    pBandLayout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    pBandLayout->setSpacing(7);
    pBandLayout->addStretch(1);
    std::vector<std::pair<const char*, int>> answers;
    switch (uType & 0x0Fu) {
    case MB_OKCANCEL:
        answers = {{"OK", IDOK}, {"Cancel", IDCANCEL}};
        m_nCancel = IDCANCEL;
        break;
    case MB_YESNO:
        answers = {{"Yes", IDYES}, {"No", IDNO}};
        m_nCancel = 0; // neither Escape nor the close box answers
        break;
    default: answers = {{"OK", IDOK}}; break; // Escape answers IDOK, as on Windows
    }
    for (const auto& [pszText, nAnswer] : answers) {
        auto* pButton = new QPushButton(QString::fromLatin1(pszText), pBand);
        pButton->setIcon(QIcon());
        pButton->setAutoDefault(false);
        pButton->setMinimumSize(kButtonWidth, kButtonHeight);
        const int nResult = nAnswer;
        connect(pButton, &QPushButton::clicked, this, [this, nResult]() {
            m_nResult = nResult;
            done(nResult);
        });
        pBandLayout->addWidget(pButton);
        m_buttons.emplace_back(pButton, nAnswer);
    }
    m_buttons.front().first->setDefault(true);
    m_buttons.front().first->setFocus();

    auto* pLayout = new QVBoxLayout(this);
    pLayout->setContentsMargins(0, 0, 0, 0);
    pLayout->setSpacing(0);
    pLayout->addWidget(pMessage);
    pLayout->addWidget(pBand);
    pLayout->setSizeConstraint(QLayout::SetFixedSize);
    // As wide as the caption needs in the title bar.
    pMessage->setMinimumWidth(CaptionWidth());
}

int CMessageBoxWindow::Run()
{
    exec();
    return m_nResult;
}

bool CMessageBoxWindow::Answer(int nResult)
{
    for (const auto& [pButton, nAnswer] : m_buttons) {
        if (nAnswer == nResult) {
            pButton->click();
            return true;
        }
    }
    return false;
}

std::string CMessageBoxWindow::Text() const
{
    return AfxFromQt(m_pText->text());
}

std::vector<std::string> CMessageBoxWindow::ButtonTexts() const
{
    std::vector<std::string> texts;
    for (const auto& button : m_buttons)
        texts.push_back(AfxFromQt(button.first->text()));
    return texts;
}

bool CMessageBoxWindow::ButtonsHaveIcons() const
{
    for (const auto& button : m_buttons) {
        if (!button.first->icon().isNull())
            return true;
    }
    return false;
}

int CMessageBoxWindow::CaptionWidth() const
{
    QFont title = font();
    title.setBold(true);
    return QFontMetrics(title).horizontalAdvance(windowTitle()) + kTitleBarExtra;
}

CMessageBoxWindow* CMessageBoxWindow::Open()
{
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* pBox = dynamic_cast<CMessageBoxWindow*>(w); pBox != nullptr && pBox->isVisible())
            return pBox;
    }
    return nullptr;
}

void CMessageBoxWindow::keyPressEvent(QKeyEvent* pEvent)
{
    if (pEvent->key() == Qt::Key_Escape && pEvent->modifiers() == Qt::NoModifier) {
        if (m_nCancel != 0) {
            m_nResult = m_nCancel;
            done(m_nCancel);
        }
        return;
    }
    QDialog::keyPressEvent(pEvent);
}

void CMessageBoxWindow::closeEvent(QCloseEvent* pEvent)
{
    if (m_nCancel == 0) {
        pEvent->ignore();
        return;
    }
    m_nResult = m_nCancel;
    QDialog::closeEvent(pEvent);
}

// Over the middle of its owner, as Windows places a box; without an owner
// (or one not shown yet, which will stand in the middle of its screen), in
// the middle of the screen.
void CMessageBoxWindow::showEvent(QShowEvent* pEvent)
{
    QDialog::showEvent(pEvent);
    QRect rcOver;
    if (m_pOwner != nullptr && m_pOwner->isVisible())
        rcOver = m_pOwner->frameGeometry();
    else if (QScreen* pScreen = m_pOwner ? m_pOwner->screen() : QGuiApplication::primaryScreen())
        rcOver = pScreen->availableGeometry();
    if (rcOver.isValid()) {
        QRect rc = frameGeometry();
        rc.moveCenter(rcOver.center());
        move(rc.topLeft());
    }
}

// A box asked for on another thread is shown on the dialog's thread while
// the caller waits for the answer, as MessageBoxA waits. When the user
// interface ends first, the queued request is dropped, its promise breaks
// and the caller gets IDOK.
namespace {

int MessageBoxHook(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType)
{
    if (AfxInternal::IsUiThread())
        return ShowBox(hWnd, lpText, lpCaption, uType);
    auto pAnswer = std::make_shared<std::promise<int>>();
    std::future<int> answer = pAnswer->get_future();
    {
        std::lock_guard<std::mutex> lock(g_contextMutex);
        if (g_pContext == nullptr) {
            std::fprintf(stderr, "%s: %s\n", lpCaption ? lpCaption : "Error", lpText ? lpText : "");
            return IDOK;
        }
        QMetaObject::invokeMethod(
            g_pContext,
            [pAnswer = std::move(pAnswer), hWnd, text = std::string(lpText ? lpText : ""),
             caption = std::string(lpCaption ? lpCaption : "Error"), uType]() {
#if defined(__SANITIZE_THREAD__)
                // Qt's queue orders the post before this call, but Qt is not
                // instrumented: taking the lock the post was made under
                // shows ThreadSanitizer that order before the request is read.
                std::lock_guard<std::mutex>{g_contextMutex};
#endif
                pAnswer->set_value(ShowBox(hWnd, text.c_str(), caption.c_str(), uType));
            },
            Qt::QueuedConnection);
    }
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return IDOK;
    }
}

} // namespace

// Installs (AfxWinInit) or removes (AfxWinTerm) the hook of MessageBoxA.
int AfxInstallMessageBoxHook(bool bInstall)
{
    if (bInstall) {
        {
            std::lock_guard<std::mutex> lock(g_contextMutex);
            g_pContext = new QObject();
        }
        g_pfnPrevious = SetMessageBoxHook(MessageBoxHook);
    } else {
        SetMessageBoxHook(g_pfnPrevious);
        std::lock_guard<std::mutex> lock(g_contextMutex);
        delete g_pContext;
        g_pContext = nullptr;
    }
    return 0;
}
