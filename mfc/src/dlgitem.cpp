// A dialog's items by id: their texts and integers, the same for every back
// end of the layer.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "afxwin.h"

// Each call looks the item up by id afresh and works on its window text; the integer calls convert
// to and from decimal on top of that. A missing item is no error: setting does nothing, getting
// yields empty text or 0.
void CWnd::SetDlgItemText(int nID, LPCSTR lpszString)
{
    if (CWnd* pItem = GetDlgItem(nID))
        pItem->SetWindowText(lpszString);
}

int CWnd::GetDlgItemText(int nID, LPSTR lpStr, int nMaxCount) const
{
    CWnd* pItem = GetDlgItem(nID);
    if (pItem == nullptr) {
        if (lpStr != nullptr && nMaxCount > 0)
            *lpStr = '\0';
        return 0;
    }
    return pItem->GetWindowText(lpStr, nMaxCount);
}

int CWnd::GetDlgItemText(int nID, CString& rString) const
{
    rString.Empty();
    if (CWnd* pItem = GetDlgItem(nID))
        pItem->GetWindowText(rString);
    return rString.GetLength();
}

void CWnd::SetDlgItemInt(int nID, UINT nValue, BOOL bSigned)
{
    // The longest value, -2147483648, takes 11 characters and the terminator.
    char sz[16];
    if (bSigned)
        std::snprintf(sz, sizeof sz, "%d", static_cast<int>(nValue));
    else
        std::snprintf(sz, sizeof sz, "%u", nValue);
    SetDlgItemText(nID, sz);
}

UINT CWnd::GetDlgItemInt(int nID, BOOL* lpTrans, BOOL bSigned) const
{
    // Set first, so that each early return below reports failure; a bare 0 could also be the
    // item's value.
    if (lpTrans != nullptr)
        *lpTrans = FALSE;
    CWnd* pItem = GetDlgItem(nID);
    if (pItem == nullptr)
        return 0;
    std::string text;
    pItem->GetWindowText(text);
    const char* p = text.c_str();
    while (*p == ' ' || *p == '\t')
        ++p;
    const bool bNegative = *p == '-';
    if (bNegative && !bSigned)
        return 0;
    // strtoll would itself accept a plus sign or a line break here; demanding a digit refuses
    // "+5".
    const char* pDigits = bNegative ? p + 1 : p;
    if (*pDigits < '0' || *pDigits > '9')
        return 0;
    // strtoll sets errno on overflow but does not clear it.
    errno = 0;
    char* pEnd = nullptr;
    long long v = std::strtoll(p, &pEnd, 10);
    while (*pEnd == ' ' || *pEnd == '\t')
        ++pEnd;
    if (*pEnd != '\0' || errno == ERANGE)
        return 0;
    // 4294967295 passes unsigned but fails signed.
    if (bSigned ? (v < INT_MIN || v > INT_MAX) : (v > static_cast<long long>(UINT_MAX)))
        return 0;
    if (lpTrans != nullptr)
        *lpTrans = TRUE;
    return static_cast<UINT>(v);
}
