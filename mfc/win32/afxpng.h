// afxpng.h: writing a screenshot as a PNG file.
#ifndef NIMBO_MFC_AFXPNG_H
#define NIMBO_MFC_AFXPNG_H

#include <windows.h>

#include <vector>

// cx by cy pixels, row by row, each 0x00BBGGRR; false when the file could
// not be written whole.
bool AfxWritePng(const char* pszPath, int cx, int cy, const std::vector<COLORREF>& pixels);

#endif
