// MessageBoxA: the user-interface layer installs the hook that shows a real
// modal box; a program without a user interface reports on standard error.
#include <atomic>
#include <cstdio>

#include "nimbo_msgbox.h"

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
    std::fprintf(stderr, "%s: %s\n", lpCaption ? lpCaption : "Error", lpText ? lpText : "");
    std::fflush(stderr);
    return IDOK;
}

// Installs pfnHook (null: back to standard error); returns the previous one.
MESSAGEBOXHOOK SetMessageBoxHook(MESSAGEBOXHOOK pfnHook)
{
    return g_pfnMessageBoxHook.exchange(pfnHook);
}
