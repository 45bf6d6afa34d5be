// The Perl scripts carried in the executable as resources of type 69.
#include "KTPerlPriv.h"

// Gives the bytes of resource wId of type 69 of the executable's own module
// and, once the resource is found, their count in dwSize. Null when it is
// missing, empty or cannot be loaded.
const char* KTPerl::LoadScriptResource(WORD wId, DWORD& dwSize)
{
    HMODULE hModule = GetModuleHandleA(nullptr);
    HRSRC hRes = FindResourceA(hModule, MAKEINTRESOURCEA(wId), MAKEINTRESOURCEA(KTPERL_RESOURCE_TYPE));
    if (hRes == nullptr)
        return nullptr;
    dwSize = SizeofResource(hModule, hRes);
    if (dwSize == 0)
        return nullptr;
    HGLOBAL hData = LoadResource(hModule, hRes);
    if (hData == nullptr)
        return nullptr;
    return static_cast<const char*>(LockResource(hData));
}
