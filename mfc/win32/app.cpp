// The start and end of the user interface on Windows, the rich edit class
// and the program's icons.
#include <thread>

#include "afxw32.h"

namespace {
std::atomic<DWORD> g_dwUiThread{0};
}  // namespace

bool AfxInternal::IsUiThread()
{
    return g_dwUiThread.load(std::memory_order_acquire) == GetCurrentThreadId();
}

HINSTANCE AfxInternal::Instance()
{
    return GetModuleHandleA(nullptr);
}

BOOL AfxWinInit(int, char**)
{
    // The rich edit class is always there, as the layer promises.
    AfxInitRichEdit2();
    DWORD dwNone = 0;
    g_dwUiThread.compare_exchange_strong(dwNone, GetCurrentThreadId(), std::memory_order_acq_rel);
    if (CWinApp* pApp = AfxGetApp())
        pApp->m_hInstance = AfxInternal::Instance();
    return TRUE;
}

void AfxWinTerm()
{
    g_dwUiThread.store(0, std::memory_order_release);
}

// "RichEdit20A" lives in riched20.dll, loaded for the life of the process.
BOOL AfxInitRichEdit2()
{
    static const HMODULE hRichEdit = LoadLibraryA("riched20.dll");
    return hRichEdit != nullptr;
}

void AfxEnableControlContainer()
{
}

// The icon resource (RT_GROUP_ICON) at the size of a caption's big icon.
HICON CWinApp::LoadIcon(UINT nIDResource) const
{
    return static_cast<HICON>(LoadImageA(AfxInternal::Instance(), MAKEINTRESOURCEA(nIDResource), IMAGE_ICON,
                                         0, 0, LR_DEFAULTSIZE | LR_SHARED));
}
