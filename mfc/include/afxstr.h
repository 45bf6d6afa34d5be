// afxstr.h: CString, the 8-bit string of MFC, as far as Nimbo's programs use
// it. Text is UTF-8, the 8-bit code page of this platform.
#ifndef NIMBO_MFC_AFXSTR_H
#define NIMBO_MFC_AFXSTR_H

#include <string>

#include "windows.h"

class CString
{
public:
    CString() = default;
    CString(LPCSTR psz) : m_str(psz ? psz : "") {}
    CString(const std::string& str) : m_str(str) {}

    operator LPCSTR() const { return m_str.c_str(); }
    const std::string& str() const { return m_str; }

    int GetLength() const { return static_cast<int>(m_str.size()); }
    BOOL IsEmpty() const { return m_str.empty(); }
    void Empty() { m_str.clear(); }

    CString& operator=(LPCSTR psz)
    {
        m_str = psz ? psz : "";
        return *this;
    }
    CString& operator=(const std::string& str)
    {
        m_str = str;
        return *this;
    }
    CString& operator+=(LPCSTR psz)
    {
        m_str += psz ? psz : "";
        return *this;
    }
    CString& operator+=(const CString& s)
    {
        m_str += s.m_str;
        return *this;
    }
    CString& operator+=(char ch)
    {
        m_str += ch;
        return *this;
    }
    friend CString operator+(const CString& a, const CString& b) { return CString(a.m_str + b.m_str); }
    friend bool operator==(const CString& a, const CString& b) { return a.m_str == b.m_str; }
    friend bool operator==(const CString& a, LPCSTR b) { return a.m_str == (b ? b : ""); }

    // The string nID of the program's string table (an RT_STRING resource of
    // that id); FALSE, and the string unchanged, when there is none.
    BOOL LoadString(UINT nID);

    // printf formatting into the string. Pass a CString argument as
    // (LPCSTR)s: an object cannot travel through "...".
    void Format(LPCSTR pszFormat, ...) __attribute__((format(printf, 2, 3)));

    // Replaces every occurrence of pszOld (not empty) by pszNew, scanning
    // left to right without rescanning what was put in; the count replaced.
    int Replace(LPCSTR pszOld, LPCSTR pszNew);

    // A writable buffer of at least nMinBufLength characters plus a NUL;
    // ReleaseBuffer takes the length from the NUL (or nNewLength).
    LPSTR GetBuffer(int nMinBufLength);
    void ReleaseBuffer(int nNewLength = -1);

private:
    std::string m_str;
};

#endif
