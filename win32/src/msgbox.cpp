// MessageBoxA: the user-interface layer installs the hook that shows a real
// modal box; a program without a user interface reports on standard error.
#include <atomic>
#include <string>

#include "edge.h"
#include "nimbo_msgbox.h"

using namespace nimbo;

namespace {
// Any thread may show a box while another installs the hook.
std::atomic<MESSAGEBOXHOOK> g_pfnMessageBoxHook{nullptr};
} // namespace

// Shows the box through the hook and returns its answer; without a hook the
// caption and the text go to standard error as one block and the answer is
// IDOK, as if the user had confirmed at once.
int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType)
{
    MESSAGEBOXHOOK pfnHook = g_pfnMessageBoxHook.load();
    if (pfnHook != nullptr)
        return pfnHook(hWnd, lpText, lpCaption, uType);
    std::string text;
    try {
        text = std::string(lpCaption ? lpCaption : "Error") + ": " + (lpText ? lpText : "") + "\n";
    } catch (...) {
        text.clear();  // no memory for the block: the caption and text are lost
    }
    SysWriteAll(2, text.data(), text.size());
    return IDOK;
}

// Installs pfnHook (null: back to standard error); returns the previous one.
MESSAGEBOXHOOK SetMessageBoxHook(MESSAGEBOXHOOK pfnHook)
{
    return g_pfnMessageBoxHook.exchange(pfnHook);
}
