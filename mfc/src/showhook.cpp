// The show hook of the test interface (afxtest.h), the same for every back
// end of the layer: set from any thread, called by the back end once a
// dialog is on the screen.
#include <mutex>

#include "afxtest.h"

// Declared by each back end's private header.
void AfxCallShowHook(CDialog* pDlg);

namespace {
std::mutex g_hookMutex;
std::function<void(CDialog*)> g_fnShowHook;
}  // namespace

void AfxCallShowHook(CDialog* pDlg)
{
    std::function<void(CDialog*)> fn;
    {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        fn = g_fnShowHook;
    }
    if (fn)
        fn(pDlg);
}

void AfxTestSetShowHook(std::function<void(CDialog*)> fnHook)
{
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_fnShowHook = std::move(fnHook);
}
