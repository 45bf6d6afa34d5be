// CString and the string table.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "afxstr.h"

// One RT_STRING resource per string id, holding the string's bytes; one
// line end at the end of the file (what an editor leaves) is not part of it.
BOOL CString::LoadString(UINT nID)
{
    HRSRC hRes = FindResourceA(nullptr, MAKEINTRESOURCEA(nID), RT_STRING);
    if (hRes == nullptr)
        return FALSE;
    const char* p = static_cast<const char*>(LockResource(LoadResource(nullptr, hRes)));
    size_t n = SizeofResource(nullptr, hRes);
    if (n > 0 && p[n - 1] == '\n')
        --n;
    if (n > 0 && p[n - 1] == '\r')
        --n;
    m_str.assign(p, n);
    return TRUE;
}

void CString::Format(LPCSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, pszFormat, copy);
    va_end(copy);
    if (n < 0) {
        va_end(args);
        m_str.clear();
        return;
    }
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), pszFormat, args);
    va_end(args);
    out.resize(static_cast<size_t>(n));
    m_str.swap(out);
}

int CString::Replace(LPCSTR pszOld, LPCSTR pszNew)
{
    if (pszOld == nullptr || *pszOld == '\0')
        return 0;
    const std::string strOld(pszOld), strNew(pszNew ? pszNew : "");
    std::string out;
    int nCount = 0;
    size_t pos = 0;
    for (size_t hit; (hit = m_str.find(strOld, pos)) != std::string::npos; pos = hit + strOld.size()) {
        out.append(m_str, pos, hit - pos);
        out += strNew;
        ++nCount;
    }
    out.append(m_str, pos, std::string::npos);
    m_str.swap(out);
    return nCount;
}

LPSTR CString::GetBuffer(int nMinBufLength)
{
    if (nMinBufLength > GetLength())
        m_str.resize(static_cast<size_t>(nMinBufLength));
    return m_str.data();
}

void CString::ReleaseBuffer(int nNewLength)
{
    if (nNewLength < 0)
        nNewLength = static_cast<int>(std::strlen(m_str.c_str()));
    m_str.resize(static_cast<size_t>(nNewLength));
}
