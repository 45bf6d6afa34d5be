// The application object and the start and end of the user interface.
#include <atomic>
#include <thread>

#include <QApplication>
#include <QStyleFactory>

#include "afximpl.h"

int AfxInstallMessageBoxHook(bool bInstall); // msgbox.cpp

namespace {

QApplication* g_pQtApp = nullptr; // lives until AfxWinTerm, or the process
std::atomic<std::thread::id> g_uiThread{std::thread::id()};

// QApplication keeps a reference to argc: it must outlive the object.
int g_argc = 1;
char g_szArg0[] = "nimbo";
char* g_argvDefault[] = {g_szArg0, nullptr};

} // namespace

bool AfxInternal::IsUiThread()
{
    return g_uiThread.load(std::memory_order_acquire) == std::this_thread::get_id();
}

BOOL AfxWinInit(int argc, char** argv)
{
    if (g_pQtApp != nullptr)
        return TRUE;
    if (argc > 0 && argv != nullptr) {
        g_argc = argc;
        g_pQtApp = new QApplication(g_argc, argv);
    } else {
        g_pQtApp = new QApplication(g_argc, g_argvDefault);
    }
    // One style everywhere, so that a dialog looks the same on every machine
    // and in every screenshot.
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    g_uiThread.store(std::this_thread::get_id(), std::memory_order_release);
    AfxInstallMessageBoxHook(true);
    AfxInternal::InstallInputFilter();
    return TRUE;
}

void AfxWinTerm()
{
    if (g_pQtApp == nullptr)
        return;
    AfxInstallMessageBoxHook(false);
    g_uiThread.store(std::thread::id(), std::memory_order_release);
    delete g_pQtApp;
    g_pQtApp = nullptr;
}

BOOL AfxInitRichEdit2()
{
    return TRUE;
}

void AfxEnableControlContainer()
{
}

void InitCommonControls()
{
}
