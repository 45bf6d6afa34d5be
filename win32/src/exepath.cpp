// GetModuleFileNameA for the executable: the resolved path behind
// /proc/self/exe, so that files beside the program are found whatever the
// current directory or the name it was started under.
#include <climits>
#include <cstring>
#include <unistd.h>

#include "windows.h"

// hModule null: copies the executable's path and returns its length. A path
// that does not fit is never shortened into another file's name silently:
// the result is then nSize with ERROR_INSUFFICIENT_BUFFER, and the buffer
// holds the first nSize - 1 characters and a NUL (as Windows does).
DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize)
{
    if (hModule != nullptr) {
        // Script modules are never asked for their path; only the program's.
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    char szPath[PATH_MAX + 1];
    ssize_t n = readlink("/proc/self/exe", szPath, PATH_MAX);
    if (n <= 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    const DWORD dwLen = static_cast<DWORD>(n);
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
