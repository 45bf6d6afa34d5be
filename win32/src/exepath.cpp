// GetModuleFileNameA: for the executable the resolved path behind
// /proc/self/exe, so that files beside the program are found whatever the
// current directory or the name it was started under; for a loaded module
// the resolved path the system loader recorded for it.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "edge.h"
#include "windows.h"

using namespace nimbo;

namespace {

// The path of a module handle from LoadLibraryA, or "" for the executable
// (the handle of GetModuleHandleA(NULL)); false when it has none.
bool LoadedPathOf(HMODULE hModule, char* pszPath)
{
    struct link_map* pMap = nullptr;
    if (os::dlinfo(static_cast<void*>(hModule), RTLD_DI_LINKMAP, &pMap) != 0 || pMap == nullptr)
        return false;
    if (pMap->l_name == nullptr || pMap->l_name[0] == '\0') {
        pszPath[0] = '\0';
        return true;
    }
    return os::realpath(pMap->l_name, pszPath) != nullptr;
}

} // namespace

// hModule null (or the executable's own handle): copies the executable's
// path; a module handle from LoadLibraryA: that module's path. The result is
// the length copied. A path that does not fit is never shortened into
// another file's name silently: the result is then nSize with
// ERROR_INSUFFICIENT_BUFFER, and the buffer holds the first nSize - 1
// characters and a NUL (as Windows does).
DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize)
{
    char szPath[PATH_MAX + 1];
    szPath[0] = '\0';
    if (hModule != nullptr && !LoadedPathOf(hModule, szPath)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    if (szPath[0] == '\0') {
        ssize_t n = os::readlink("/proc/self/exe", szPath, PATH_MAX);
        if (n <= 0) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return 0;
        }
        szPath[n] = '\0';
    }
    const DWORD dwLen = static_cast<DWORD>(std::strlen(szPath));
    if (dwLen >= nSize) {
        if (nSize > 0) {
            std::memcpy(lpFilename, szPath, nSize - 1);
            lpFilename[nSize - 1] = '\0';
        }
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    std::memcpy(lpFilename, szPath, dwLen);
    lpFilename[dwLen] = '\0';
    return dwLen;
}
