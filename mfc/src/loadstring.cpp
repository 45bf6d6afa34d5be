// The string table: CString::LoadString from the layer's resource table.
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
