// GetFileAttributesExA: a file's attributes, times and size, by its path.
#include "edge.h"
#include "handle.h"

#include <cerrno>

using namespace nimbo;

// A symbolic link is followed: the file it names is described.
BOOL WINAPI GetFileAttributesExA(LPCSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId,
                                 LPVOID lpFileInformation)
{
    // The level decides the layout of the caller's buffer, which is written below as
    // WIN32_FILE_ATTRIBUTE_DATA, so any other level is refused.
    if (lpFileName == nullptr || fInfoLevelId != GetFileExInfoStandard || lpFileInformation == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct stat st;
    if (os::stat(lpFileName, &st) != 0) {
        // ENOTDIR means that something before the last component is not a directory, as in
        // "a.txt/b" where a.txt is a plain file.
        SetLastError(errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno));
        return FALSE;
    }
    WIN32_FILE_ATTRIBUTE_DATA* pData = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(lpFileInformation);
    pData->dwFileAttributes = S_ISDIR(st.st_mode)   ? FILE_ATTRIBUTE_DIRECTORY
                              : S_ISREG(st.st_mode) ? FILE_ATTRIBUTE_NORMAL
                                                    : FILE_ATTRIBUTE_DEVICE;
    pData->ftCreationTime = ToFileTime(st.st_ctim);
    pData->ftLastAccessTime = ToFileTime(st.st_atim);
    pData->ftLastWriteTime = ToFileTime(st.st_mtim);
    // The 64-bit size is split into two halves: 5 GiB, 0x140000000, gives high 1 and low
    // 0x40000000.
    pData->nFileSizeHigh = DWORD(uint64_t(st.st_size) >> 32);
    pData->nFileSizeLow = DWORD(uint64_t(st.st_size));
    return TRUE;
}
