// CString, the same for every back end of the layer.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "afxstr.h"

// The text lives in m_str. Format and Replace build their result aside and swap it in, so their
// arguments may point into this string. A caller that writes through GetBuffer calls ReleaseBuffer
// afterwards to set the length.
void CString::Format(LPCSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    // The measuring pass uses up its argument list, so it gets a copy.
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
    // The search resumes behind each hit in the old text: "a" to "aa" turns "aba" into "aabaa" and
    // returns 2.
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
    // A negative length means up to the first zero byte.
    if (nNewLength < 0)
        nNewLength = static_cast<int>(std::strlen(m_str.c_str()));
    m_str.resize(static_cast<size_t>(nNewLength));
}
