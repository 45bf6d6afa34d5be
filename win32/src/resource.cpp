// Resources of the executable: the table that nimbo_add_resources links into
// a program (numeric type and id to the bytes of a file), searched the way
// FindResourceA searches a module's resource section.
//
// There is one resource section, the executable's own. Every hModule, null or
// the value of GetModuleHandleA(NULL), therefore names it.
#include "nimbo_resources.h"
#include "windows.h"

// Weak: a program built without resources links, and the address is null.
extern "C" const NIMBO_RESOURCE g_nimboResources[] __attribute__((weak));

namespace {

const NIMBO_RESOURCE* FirstResource()
{
    return g_nimboResources;
}

} // namespace

// Finds the entry of numeric type lpType and numeric id lpName. Names and
// types given as strings are never found: the table holds numbers only.
// A miss sets ERROR_RESOURCE_TYPE_NOT_FOUND when no entry has the type,
// ERROR_RESOURCE_NAME_NOT_FOUND when the type exists without that id.
HRSRC WINAPI FindResourceA(HMODULE /*hModule*/, LPCSTR lpName, LPCSTR lpType)
{
    const NIMBO_RESOURCE* pRes = FirstResource();
    if (!IS_INTRESOURCE(lpType) || pRes == nullptr) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    const WORD wType = static_cast<WORD>(reinterpret_cast<uintptr_t>(lpType));
    bool bTypeSeen = false;
    for (; pRes->pBegin != nullptr; ++pRes) {
        if (pRes->wType != wType)
            continue;
        bTypeSeen = true;
        if (IS_INTRESOURCE(lpName) && pRes->wId == static_cast<WORD>(reinterpret_cast<uintptr_t>(lpName)))
            return reinterpret_cast<HRSRC>(const_cast<NIMBO_RESOURCE*>(pRes));
    }
    SetLastError(bTypeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
}

// The size in bytes of the resource's file (without the NUL that the table
// puts behind it); 0 for a null handle.
DWORD WINAPI SizeofResource(HMODULE /*hModule*/, HRSRC hResInfo)
{
    if (hResInfo == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    const auto* pRes = reinterpret_cast<const NIMBO_RESOURCE*>(hResInfo);
    return static_cast<DWORD>(pRes->pEnd - pRes->pBegin);
}

// The bytes live in the program's read-only data for its whole life, so
// "loading" hands out their address; nothing is ever freed.
HGLOBAL WINAPI LoadResource(HMODULE /*hModule*/, HRSRC hResInfo)
{
    if (hResInfo == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    const auto* pRes = reinterpret_cast<const NIMBO_RESOURCE*>(hResInfo);
    return const_cast<unsigned char*>(pRes->pBegin);
}

// The first byte of the resource; a NUL byte follows its last one.
LPVOID WINAPI LockResource(HGLOBAL hResData)
{
    return hResData;
}
