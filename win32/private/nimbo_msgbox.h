// nimbo_msgbox.h: where MessageBoxA shows its box. The user-interface layer
// (mfc/) installs the hook that shows a real modal box; tests install their
// own to read what a program would have shown.
#ifndef NIMBO_WIN32_MSGBOX_H
#define NIMBO_WIN32_MSGBOX_H

#include <windows.h>

typedef int (*MESSAGEBOXHOOK)(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);
// Installs the hook (null: back to standard error); returns the previous one.
MESSAGEBOXHOOK SetMessageBoxHook(MESSAGEBOXHOOK pfnHook);

#endif
