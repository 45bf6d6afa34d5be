// The string table on Windows: a STRINGTABLE of the program's resources.
#include "afxstr.h"

BOOL CString::LoadString(UINT nID)
{
    const char* p = nullptr;
    // With a zero-length buffer the call gives the string in place (its
    // UTF-16 form); the 8-bit form needs a copy of its own.
    const int cchWide = LoadStringW(GetModuleHandleA(nullptr), nID, reinterpret_cast<LPWSTR>(&p), 0);
    if (cchWide <= 0)
        return FALSE;
    const LPCWSTR pWide = reinterpret_cast<LPCWSTR>(p);
    const int cb = WideCharToMultiByte(CP_ACP, 0, pWide, cchWide, nullptr, 0, nullptr, nullptr);
    std::string str(static_cast<size_t>(cb), '\0');
    WideCharToMultiByte(CP_ACP, 0, pWide, cchWide, str.data(), cb, nullptr, nullptr);
    m_str = str;
    return TRUE;
}
