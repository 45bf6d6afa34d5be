// MessageBoxA as a modal message box on the dialog's thread.
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>

#include <QApplication>
#include <QMessageBox>

#include "afximpl.h"
#include "nimbo_msgbox.h"

namespace {

// Receives the boxes that other threads ask for; lives while the user
// interface does. Guarded by g_contextMutex against AfxWinTerm.
std::mutex g_contextMutex;
QObject* g_pContext = nullptr;
MESSAGEBOXHOOK g_pfnPrevious = nullptr;

int ShowBox(LPCSTR lpText, LPCSTR lpCaption, UINT uType)
{
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    switch (uType & 0xF0u) {
    case MB_ICONERROR: icon = QMessageBox::Critical; break;
    case MB_ICONQUESTION: icon = QMessageBox::Question; break;
    case MB_ICONWARNING: icon = QMessageBox::Warning; break;
    case MB_ICONINFORMATION: icon = QMessageBox::Information; break;
    }
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    switch (uType & 0x0Fu) {
    case MB_OKCANCEL: buttons = QMessageBox::Ok | QMessageBox::Cancel; break;
    case MB_YESNO: buttons = QMessageBox::Yes | QMessageBox::No; break;
    }
    QString text = AfxToQt(lpText ? lpText : "");
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    // Windows calls a box without a caption "Error".
    QMessageBox box(icon, AfxToQt(lpCaption ? lpCaption : "Error"), text, buttons,
                    QApplication::activeModalWidget());
    switch (box.exec()) {
    case QMessageBox::Cancel: return IDCANCEL;
    case QMessageBox::Yes: return IDYES;
    case QMessageBox::No: return IDNO;
    default: return IDOK; // also Escape in a box with only OK, as on Windows
    }
}

// A box asked for on another thread is shown on the dialog's thread while
// the caller waits for the answer, as MessageBoxA waits. When the user
// interface ends first, the queued request is dropped, its promise breaks
// and the caller gets IDOK.
int MessageBoxHook(HWND /*hWnd*/, LPCSTR lpText, LPCSTR lpCaption, UINT uType)
{
    if (AfxInternal::IsUiThread())
        return ShowBox(lpText, lpCaption, uType);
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
            [pAnswer = std::move(pAnswer), text = std::string(lpText ? lpText : ""),
             caption = std::string(lpCaption ? lpCaption : "Error"), uType]() {
#if defined(__SANITIZE_THREAD__)
                // Qt's queue orders the post before this call, but Qt is not
                // instrumented: taking the lock the post was made under
                // shows ThreadSanitizer that order before the request is read.
                std::lock_guard<std::mutex>{g_contextMutex};
#endif
                pAnswer->set_value(ShowBox(text.c_str(), caption.c_str(), uType));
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
