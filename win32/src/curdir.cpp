// The process's current directory, under the Windows names.
#include <cerrno>
#include <climits>
#include <cstring>

#include "edge.h"
#include "windows.h"

using namespace nimbo;

// Copies the current directory and returns its length. When it does not fit,
// nothing is copied and the result is the size needed, NUL included, as on
// Windows; 0 with the error when the directory cannot be found.
DWORD WINAPI GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer)
{
    char szPath[PATH_MAX + 1];
    if (os::getcwd(szPath, sizeof szPath) == nullptr) {
        SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
        return 0;
    }
    const DWORD dwLen = static_cast<DWORD>(std::strlen(szPath));
    if (dwLen >= nBufferLength)
        return dwLen + 1;
    std::memcpy(lpBuffer, szPath, dwLen + 1);
    return dwLen;
}

// Makes lpPathName the current directory of the process (all its threads).
BOOL WINAPI SetCurrentDirectoryA(LPCSTR lpPathName)
{
    if (lpPathName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (os::chdir(lpPathName) != 0) {
        SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}
