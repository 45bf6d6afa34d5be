// shlwapi.h: the three shell path functions Nimbo uses. The separator is '/'.
#ifndef NIMBO_WIN32_SHLWAPI_H
#define NIMBO_WIN32_SHLWAPI_H

#include "windows.h"

// TRUE unless the path starts with '/'.
BOOL WINAPI PathIsRelativeA(LPCSTR pszPath);
// Appends pszMore to pszPath (a MAX_PATH buffer) with exactly one '/' between
// them and resolves "." and ".." segments as the Windows function does. An
// absolute pszMore replaces pszPath. FALSE, leaving pszPath unchanged, when
// the result would not fit in MAX_PATH characters.
BOOL WINAPI PathAppendA(LPSTR pszPath, LPCSTR pszMore);
// Cuts the path at its last '/' ("/x" keeps "/"); TRUE when something was
// removed.
BOOL WINAPI PathRemoveFileSpecA(LPSTR pszPath);

#endif
