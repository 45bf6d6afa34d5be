// FindFirstFileA and friends: the entries of one directory whose names
// match a pattern of '*' and '?', read once when the search starts.
#include "edge.h"
#include "handle.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace nimbo {

namespace {

// The entries are complete before the handle exists and do not change afterwards; only the cursor
// moves, so the mutex has nothing else to guard.
class CFind : public CKernelObject
{
public:
    CFind() : CKernelObject(KIND::FIND) {}
    std::vector<WIN32_FIND_DATAA> m_entries;
    size_t m_nNext = 0;  // guarded by m_mutex
    CLayerMutex m_mutex;
};

// '*' any run of characters, '?' any one; nothing else is special (a
// bracket or a backslash matches itself, unlike fnmatch).
bool Matches(const char* pszPattern, const char* pszName)
{
    // On a mismatch the last '*' takes one more character and matching resumes after it. "*ab"
    // against "aab": the run starts empty, 'b' fails on the second 'a', the run grows to "a", and
    // "ab" then matches.
    const char* pStar = nullptr;  // the last '*' seen, and where its run began
    const char* pRun = nullptr;
    while (*pszName) {
        // Tested before plain equality, since a file name may itself contain '*' and would
        // otherwise use up the wildcard as an ordinary character.
        if (*pszPattern == '*') {
            pStar = pszPattern++;
            pRun = pszName;
        } else if (*pszPattern == '?' || *pszPattern == *pszName) {
            ++pszPattern;
            ++pszName;
        } else if (pStar) {
            pszPattern = pStar + 1;
            pszName = ++pRun;
        } else {
            return false;
        }
    }
    // The name is used up, so what is left of the pattern must match nothing: "a*" accepts "a",
    // "a?" does not.
    while (*pszPattern == '*')
        ++pszPattern;
    return *pszPattern == '\0';
}

}  // namespace

}  // namespace nimbo

using namespace nimbo;

HANDLE WINAPI FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData)
{
    CDeferTermination defer;
    if (!lpFileName || !lpFindFileData || !*lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    try {
        const std::string path = lpFileName;
        const size_t slash = path.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        const std::string pattern = slash == std::string::npos ? path : path.substr(slash + 1);
        // Closed on every way out, an exception's too.
        std::unique_ptr<DIR, int (*)(DIR*)> d(os::opendir(dir.c_str()), os::closedir);
        if (!d) {
            SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno));
            return INVALID_HANDLE_VALUE;
        }
        auto pFind = std::make_shared<CFind>();
        for (;;) {
            // readdir returns null both at the end and on an error and leaves errno alone at the
            // end, so a value left by an earlier call must be cleared each time.
            errno = 0;
            dirent* e = os::readdir(d.get());
            if (!e) {
                if (errno != 0) {  // not the end: the listing would be short
                    SetLastError(ErrorFromErrno(errno));
                    return INVALID_HANDLE_VALUE;
                }
                break;
            }
            // The length test leaves room for the NUL when strcpy fills cFileName.
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0 ||
                std::strlen(e->d_name) >= MAX_PATH || !Matches(pattern.c_str(), e->d_name))
                continue;
            WIN32_FIND_DATAA data = {};
            std::strcpy(data.cFileName, e->d_name);
            struct stat st;
            // Looked up relative to the open directory, whatever the current directory is. A
            // symbolic link is described itself, so one that names a directory is not marked as a
            // directory.
            if (os::fstatat(os::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                data.dwFileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
                data.nFileSizeHigh = DWORD(uint64_t(st.st_size) >> 32);
                data.nFileSizeLow = DWORD(st.st_size);
                data.ftLastWriteTime = ToFileTime(st.st_mtim);
                data.ftLastAccessTime = ToFileTime(st.st_atim);
                data.ftCreationTime = ToFileTime(st.st_ctim);
            } else {
                // An entry that can't be examined, perhaps deleted since it was read, is still
                // listed, with zero size and times.
                data.dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
            }
            pFind->m_entries.push_back(data);
        }
        d.reset();
        if (pFind->m_entries.empty()) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        *lpFindFileData = pFind->m_entries[0];
        // Entry 0 is handed out by this call, so FindNextFileA goes on from 1.
        pFind->m_nNext = 1;
        HANDLE h = NewHandle(std::move(pFind));
        return h ? h : INVALID_HANDLE_VALUE;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
}

BOOL WINAPI FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData)
{
    CDeferTermination defer;
    std::shared_ptr<CFind> pFind = LookupHandleOf<CFind>(hFindFile, KIND::FIND);
    if (!pFind)
        return FALSE;
    if (!lpFindFileData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Held over both the test and the increment, so threads sharing a handle get different
    // entries. With three entries, two calls succeed and later ones fail, the cursor staying at 3.
    CLayerLock lock(pFind->m_mutex);
    if (pFind->m_nNext >= pFind->m_entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    *lpFindFileData = pFind->m_entries[pFind->m_nNext++];
    return TRUE;
}

BOOL WINAPI FindClose(HANDLE hFindFile)
{
    CDeferTermination defer;
    // The kind is checked first so that a handle to something else, such as an event, is not
    // closed through this call.
    if (!LookupHandleOf<CFind>(hFindFile, KIND::FIND))
        return FALSE;
    return CloseHandle(hFindFile);
}
