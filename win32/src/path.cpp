// The shell path functions, with '/' as the separator. Paths live in buffers
// of MAX_PATH characters; a result that would not fit is refused, never cut
// into the name of some other file.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "shlwapi.h"

namespace {

// Resolves "." and ".." segments lexically, as PathCanonicalize does, and
// folds runs of '/' into one. A ".." at the root stays at the root. Leading
// ".." segments of a relative path are kept: dropping them, as Windows does,
// would name a different file. A trailing '/' after a name is kept.
std::string Canonicalize(std::string_view path)
{
    if (path.empty())
        return std::string();
    const bool bAbsolute = path.front() == '/';
    bool bTrailingSlash = false;
    std::vector<std::string_view> segments;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string_view::npos)
            next = path.size();
        std::string_view seg = path.substr(pos, next - pos);
        bTrailingSlash = seg.empty() && next == path.size() && pos > 0;
        if (seg.empty() || seg == ".") {
            // nothing: doubled separators and "." name the same place
        } else if (seg == "..") {
            if (!segments.empty() && segments.back() != "..")
                segments.pop_back();
            else if (!bAbsolute)
                segments.push_back(seg);
        } else {
            segments.push_back(seg);
        }
        pos = next + 1;
    }
    std::string out = bAbsolute ? "/" : "";
    for (size_t i = 0; i < segments.size(); ++i) {
        if (i > 0)
            out += '/';
        out += segments[i];
    }
    if (segments.empty())
        return bAbsolute ? out : std::string(".");
    // Only a name keeps its trailing separator: "a/b/.." is "a", not "a/".
    if (bTrailingSlash && path.size() >= 2 && path.substr(path.size() - 2) != "./")
        out += '/';
    return out;
}

} // namespace

// TRUE unless the path starts with '/'; a null or empty path is relative.
BOOL WINAPI PathIsRelativeA(LPCSTR pszPath)
{
    return (pszPath == nullptr || pszPath[0] != '/') ? TRUE : FALSE;
}

// pszPath + one '/' + pszMore, then "." and ".." resolved. An absolute
// pszMore stands alone. An empty pszPath gives pszMore itself. FALSE, with
// pszPath untouched, for null arguments and for a result of MAX_PATH
// characters or more.
BOOL WINAPI PathAppendA(LPSTR pszPath, LPCSTR pszMore)
{
    if (pszPath == nullptr || pszMore == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string joined;
    if (pszMore[0] == '/' || pszPath[0] == '\0') {
        joined = pszMore;
    } else {
        joined = pszPath;
        if (pszMore[0] != '\0') {
            while (joined.size() > 1 && joined.back() == '/')
                joined.pop_back();
            if (joined.back() != '/')
                joined += '/';
            joined += pszMore;
        }
    }
    std::string result = Canonicalize(joined);
    if (result.size() >= MAX_PATH) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(pszPath, result.c_str(), result.size() + 1);
    return TRUE;
}

// Removes the last segment and the separator before it: "a/b" is "a",
// "a/b/" is "a/b", "name" is "", "/x" is "/". TRUE when something was
// removed; "/" and "" stay as they are (FALSE).
BOOL WINAPI PathRemoveFileSpecA(LPSTR pszPath)
{
    if (pszPath == nullptr || pszPath[0] == '\0')
        return FALSE;
    char* pLast = std::strrchr(pszPath, '/');
    if (pLast == nullptr) {
        pszPath[0] = '\0';
        return TRUE;
    }
    // A run of separators goes as one, but the root stays.
    while (pLast > pszPath && pLast[-1] == '/')
        --pLast;
    if (pLast == pszPath) {
        if (pszPath[1] == '\0')
            return FALSE;
        pszPath[1] = '\0';
        return TRUE;
    }
    *pLast = '\0';
    return TRUE;
}
