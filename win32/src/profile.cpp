// Private-profile (INI) files with the Windows meanings: "[Section]" lines,
// "entry=value" lines, names compared without regard to case, blanks around
// names and values ignored, ';' lines are comments. A write changes only the
// lines it must; every other byte of the file stays as it was, and the file
// is replaced atomically (written aside, synced, renamed into place), so a
// reader never sees half a file and a crash never leaves one.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "edge.h"
#include "handle.h"
#include "lock.h"
#include "windows.h"

using nimbo::ErrorFromErrno;
namespace os = nimbo::os;

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// ASCII only: the result must not depend on the process's locale.
bool SameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

enum class LineKind { Blank, Comment, Section, Entry };

// One line of the file; text excludes the line end, whole includes it.
struct ProfileLine
{
    LineKind kind;
    std::string_view whole;
    std::string_view name;  // section or entry name, trimmed
    std::string_view value; // entry value, trimmed, quotes not yet removed
};

std::vector<ProfileLine> ParseLines(std::string_view text)
{
    std::vector<ProfileLine> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = (nl == std::string_view::npos) ? text.size() : nl + 1;
        ProfileLine line{LineKind::Blank, text.substr(pos, end - pos), {}, {}};
        std::string_view body = Trim(text.substr(pos, (nl == std::string_view::npos ? text.size() : nl) - pos));
        if (body.empty()) {
            line.kind = LineKind::Blank;
        } else if (body.front() == ';') {
            line.kind = LineKind::Comment;
        } else if (body.front() == '[') {
            line.kind = LineKind::Section;
            size_t close = body.find(']');
            line.name = Trim(body.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
        } else {
            // A line without '=' is an entry with an empty value.
            line.kind = LineKind::Entry;
            size_t eq = body.find('=');
            line.name = Trim(body.substr(0, eq));
            if (eq != std::string_view::npos)
                line.value = Trim(body.substr(eq + 1));
        }
        lines.push_back(line);
        pos = end;
    }
    return lines;
}

// Index of the first "[section]" line of that name, or lines.size().
size_t FindSection(const std::vector<ProfileLine>& lines, std::string_view section, size_t from = 0)
{
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].kind == LineKind::Section && SameName(lines[i].name, section))
            return i;
    return lines.size();
}

// One past the last line of the section whose header is at index head.
size_t SectionEnd(const std::vector<ProfileLine>& lines, size_t head)
{
    size_t i = head + 1;
    while (i < lines.size() && lines[i].kind != LineKind::Section)
        ++i;
    return i;
}

size_t FindEntry(const std::vector<ProfileLine>& lines, size_t head, std::string_view entry)
{
    size_t end = SectionEnd(lines, head);
    for (size_t i = head + 1; i < end; ++i)
        if (lines[i].kind == LineKind::Entry && SameName(lines[i].name, entry))
            return i;
    return lines.size();
}

// Windows drops one pair of matching quotes around a value on reading.
std::string_view Unquote(std::string_view value)
{
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

// The whole file; false when it cannot be read (missing counts as empty for
// writers, as "use the default" for readers).
bool ReadWholeFile(const char* pszFile, std::string& text, int& err)
{
    text.clear();
    int fd = nimbo::SysOpenCloexec(pszFile, O_RDONLY);
    if (fd < 0) {
        err = errno;
        return false;
    }
    char buf[16384];
    for (;;) {
        ssize_t n = nimbo::SysRead(fd, buf, sizeof buf);
        if (n < 0) {
            err = errno;
            nimbo::SysClose(fd);
            return false;
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    nimbo::SysClose(fd);
    return true;
}

bool WriteAll(int fd, std::string_view data)
{
    return nimbo::SysWriteAll(fd, data.data(), data.size());
}

// Writes text into a new file beside pszFile, syncs it and renames it over
// pszFile. A symbolic link is followed, so the file it names is replaced,
// not the link. The new file keeps the old one's permissions.
bool ReplaceFile(const char* pszFile, std::string_view text)
{
    std::string target = pszFile;
    struct stat st;
    bool bExists = false;
    if (os::lstat(pszFile, &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            char szReal[PATH_MAX];
            if (os::realpath(pszFile, szReal) != nullptr)
                target = szReal;
        }
        bExists = os::stat(target.c_str(), &st) == 0;
    }
    static unsigned s_nCounter = 0;
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        char szSuffix[64];
        std::snprintf(szSuffix, sizeof szSuffix, ".%u.%u.tmp", static_cast<unsigned>(os::getpid()), ++s_nCounter);
        temp = target + szSuffix;
        fd = nimbo::SysOpenCloexec(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    bool bOk = true;
    if (bExists)
        bOk = os::fchmod(fd, st.st_mode & 07777) == 0;
    bOk = bOk && WriteAll(fd, text) && nimbo::SysFsync(fd) == 0;
    int err = errno;
    if (os::close(fd) != 0 && bOk) {
        bOk = false;
        err = errno;
    }
    if (bOk && os::rename(temp.c_str(), target.c_str()) != 0) {
        bOk = false;
        err = errno;
    }
    if (!bOk) {
        os::unlink(temp.c_str());
        SetLastError(ErrorFromErrno(err));
        return false;
    }
    // The rename itself survives a crash only once the directory is synced.
    std::string dir = target.substr(0, target.find_last_of('/') == std::string::npos ? 0 : target.find_last_of('/') + 1);
    int dfd = nimbo::SysOpenCloexec(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        nimbo::SysFsync(dfd);
        nimbo::SysClose(dfd);
    }
    return true;
}

// Copies a list of NUL-terminated names, ended by one more NUL, with the
// Windows truncation: the last name that does not fit is cut and followed by
// two NULs, and the result is then nSize - 2.
DWORD CopyList(const std::string& list, LPSTR lpReturnedString, DWORD nSize)
{
    if (list.size() + 1 <= nSize) {
        std::memcpy(lpReturnedString, list.data(), list.size());
        lpReturnedString[list.size()] = '\0';
        return static_cast<DWORD>(list.size());
    }
    if (nSize < 2) {
        lpReturnedString[0] = '\0';
        return 0;
    }
    std::memcpy(lpReturnedString, list.data(), nSize - 2);
    lpReturnedString[nSize - 2] = '\0';
    lpReturnedString[nSize - 1] = '\0';
    return nSize - 2;
}

// Copies a value; a value that does not fit is cut to nSize - 1 characters.
DWORD CopyValue(std::string_view value, LPSTR lpReturnedString, DWORD nSize)
{
    size_t n = value.size() < nSize - 1 ? value.size() : nSize - 1;
    std::memcpy(lpReturnedString, value.data(), n);
    lpReturnedString[n] = '\0';
    return static_cast<DWORD>(n);
}

// Writers in this process take turns, so that two threads updating one file
// do not lose each other's change. A writer that TerminateThread ends goes
// on to the end of its write and lets go first (lock.h).
nimbo::CLayerMutex g_profileWriteMutex;

// A name or value with a line end would write lines of its own into the
// file, a section name with ']' or an entry name with '=' would read back as
// something else: such a write is refused rather than corrupting the file.
bool IsWritable(LPCSTR psz, const char* pszForbidden)
{
    return psz == nullptr || std::strpbrk(psz, pszForbidden) == nullptr;
}

// An entry line whose name, blanks removed, begins with '[' reads back as a
// section, one beginning with ';' as a comment: the value would be lost.
bool IsWritableEntry(LPCSTR psz)
{
    if (psz == nullptr)
        return true;
    std::string_view name = Trim(psz);
    return IsWritable(psz, "\r\n=") && (name.empty() || (name.front() != '[' && name.front() != ';'));
}

} // namespace

// The value of entry lpKeyName in section lpAppName (quotes removed), or
// lpDefault (trailing blanks removed) when the file, the section or the entry
// is missing; the result is the number of characters copied, and a value
// that does not fit is cut to nSize - 1. lpAppName null lists the section
// names, lpKeyName null the entry names of the section, each ended by a NUL
// and the list by one more.
DWORD WINAPI GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault,
                                      LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName)
{
    if (lpReturnedString == nullptr || nSize == 0 || lpFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Holds a descriptor and the heap for a moment: not to be ended inside.
    nimbo::CDeferTermination defer;
    std::string text;
    int err = 0;
    bool bRead = ReadWholeFile(lpFileName, text, err);
    std::vector<ProfileLine> lines = ParseLines(text);

    if (lpAppName == nullptr) {
        std::string list;
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].kind == LineKind::Section && FindSection(lines, lines[i].name) == i) {
                list.append(lines[i].name);
                list += '\0';
            }
        if (!bRead)
            SetLastError(ErrorFromErrno(err));
        return CopyList(list, lpReturnedString, nSize);
    }

    std::string_view section = Trim(lpAppName);
    size_t head = FindSection(lines, section);
    if (lpKeyName == nullptr) {
        std::string list;
        if (head < lines.size()) {
            size_t end = SectionEnd(lines, head);
            for (size_t i = head + 1; i < end; ++i)
                if (lines[i].kind == LineKind::Entry && FindEntry(lines, head, lines[i].name) == i) {
                    list.append(lines[i].name);
                    list += '\0';
                }
        }
        if (!bRead)
            SetLastError(ErrorFromErrno(err));
        return CopyList(list, lpReturnedString, nSize);
    }

    if (head < lines.size()) {
        size_t entry = FindEntry(lines, head, Trim(lpKeyName));
        if (entry < lines.size())
            return CopyValue(Unquote(lines[entry].value), lpReturnedString, nSize);
    }
    std::string_view def = lpDefault ? lpDefault : "";
    while (!def.empty() && IsBlank(def.back()))
        def.remove_suffix(1);
    SetLastError(bRead ? ERROR_SUCCESS : ErrorFromErrno(err));
    return CopyValue(def, lpReturnedString, nSize);
}

// Sets entry lpKeyName of section lpAppName to lpString, adding the section
// (at the end of the file) or the entry (after the section's last line) when
// missing and creating the file when it does not exist. lpString null
// deletes the entry, lpKeyName null the whole section. Lines this call does
// not change are kept byte for byte; lines it writes end in LF. What the
// file could not give back is refused with ERROR_INVALID_PARAMETER and
// changes nothing: a line end anywhere, ']' in a section name, and an entry
// name that holds '=' or begins (blanks aside) with '[' or ';'.
BOOL WINAPI WritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString,
                                       LPCSTR lpFileName)
{
    if (lpFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (lpAppName == nullptr) {
        // All null only asks Windows to flush its cache; there is none here.
        if (lpKeyName == nullptr && lpString == nullptr)
            return TRUE;
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!IsWritable(lpAppName, "\r\n]") || !IsWritableEntry(lpKeyName) || !IsWritable(lpString, "\r\n")) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    nimbo::CLayerLock lock(g_profileWriteMutex);
    std::string text;
    int err = 0;
    const bool bExisted = ReadWholeFile(lpFileName, text, err);
    if (!bExisted) {
        if (err != ENOENT) {
            SetLastError(ErrorFromErrno(err));
            return FALSE;
        }
        if (lpKeyName == nullptr || lpString == nullptr)
            return TRUE; // nothing to delete in a file that does not exist
    }
    std::vector<ProfileLine> lines = ParseLines(text);
    std::string_view section = Trim(lpAppName);
    size_t head = FindSection(lines, section);

    // keep[i] false drops line i; replace[i] takes its place when non-empty.
    std::vector<bool> keep(lines.size(), true);
    std::vector<std::string> replace(lines.size());
    std::string tail; // added at the end of the file
    size_t insertAfter = lines.size(); // a new entry goes behind this line
    std::string inserted;

    if (lpKeyName == nullptr) {
        // Every section of the name goes, so that none shows through.
        for (size_t h = head; h < lines.size(); h = FindSection(lines, section, SectionEnd(lines, h)))
            for (size_t i = h; i < SectionEnd(lines, h); ++i)
                keep[i] = false;
    } else {
        std::string_view entry = Trim(lpKeyName);
        if (lpString == nullptr) {
            if (head < lines.size())
                for (size_t i = head + 1; i < SectionEnd(lines, head); ++i)
                    if (lines[i].kind == LineKind::Entry && SameName(lines[i].name, entry))
                        keep[i] = false;
        } else if (head == lines.size()) {
            if (!text.empty() && text.back() != '\n')
                tail += '\n';
            if (!lines.empty() && lines.back().kind != LineKind::Blank)
                tail += '\n';
            tail.append("[").append(section).append("]\n");
            tail.append(entry).append("=").append(lpString).append("\n");
        } else {
            size_t found = FindEntry(lines, head, entry);
            if (found < lines.size()) {
                // The entry keeps the name as the file spells it, and its
                // line end.
                std::string_view whole = lines[found].whole;
                std::string_view ending = whole.ends_with("\r\n") ? "\r\n" : whole.ends_with("\n") ? "\n" : "";
                replace[found].append(lines[found].name).append("=").append(lpString).append(ending);
            } else {
                size_t last = head;
                for (size_t i = head + 1; i < SectionEnd(lines, head); ++i)
                    if (lines[i].kind != LineKind::Blank)
                        last = i;
                insertAfter = last;
                if (!lines[last].whole.ends_with("\n"))
                    inserted += '\n';
                inserted.append(entry).append("=").append(lpString).append("\n");
            }
        }
    }

    std::string out;
    out.reserve(text.size() + tail.size() + inserted.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        if (keep[i])
            out.append(replace[i].empty() ? std::string(lines[i].whole) : replace[i]);
        if (i == insertAfter)
            out.append(inserted);
    }
    out.append(tail);
    if (bExisted && out == text)
        return TRUE;
    return ReplaceFile(lpFileName, out) ? TRUE : FALSE;
}

// Every entry line of the first section of that name, as "name=value" (the
// name and value trimmed, quotes kept), each ended by a NUL and the list by
// one more; a list that does not fit is cut as GetPrivateProfileStringA cuts
// one (the result is then nSize - 2).
DWORD WINAPI GetPrivateProfileSectionA(LPCSTR lpAppName, LPSTR lpReturnedString, DWORD nSize,
                                       LPCSTR lpFileName)
{
    if (lpAppName == nullptr || lpReturnedString == nullptr || nSize == 0 || lpFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string text;
    int err = 0;
    const bool bRead = ReadWholeFile(lpFileName, text, err);
    std::vector<ProfileLine> lines = ParseLines(text);
    std::string list;
    size_t head = FindSection(lines, Trim(lpAppName));
    if (head < lines.size()) {
        for (size_t i = head + 1; i < SectionEnd(lines, head); ++i) {
            if (lines[i].kind != LineKind::Entry)
                continue;
            list.append(lines[i].name).append("=").append(lines[i].value);
            list += '\0';
        }
    }
    SetLastError(bRead ? ERROR_SUCCESS : ErrorFromErrno(err));
    return CopyList(list, lpReturnedString, nSize);
}

// Replaces the entries of section lpAppName with the list lpString
// ("name=value" strings, each ended by a NUL, the list by one more), in one
// write of the file: the section's other lines go, later sections of the
// same name too, and a missing section is added at the end. An item without
// '=', or with a name or value that the file could not give back, is
// refused and nothing changes.
BOOL WINAPI WritePrivateProfileSectionA(LPCSTR lpAppName, LPCSTR lpString, LPCSTR lpFileName)
{
    if (lpAppName == nullptr || lpString == nullptr || lpFileName == nullptr ||
        !IsWritable(lpAppName, "\r\n]")) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string body;
    for (LPCSTR p = lpString; *p != '\0'; p += std::strlen(p) + 1) {
        const char* pEq = std::strchr(p, '=');
        if (pEq == nullptr || !IsWritable(p, "\r\n")) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::string name(p, pEq);
        if (!IsWritableEntry(name.c_str()) || Trim(name).empty()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        body.append(Trim(name)).append("=").append(Trim(pEq + 1)).append("\n");
    }

    nimbo::CLayerLock lock(g_profileWriteMutex);
    std::string text;
    int err = 0;
    const bool bExisted = ReadWholeFile(lpFileName, text, err);
    if (!bExisted && err != ENOENT) {
        SetLastError(ErrorFromErrno(err));
        return FALSE;
    }
    std::vector<ProfileLine> lines = ParseLines(text);
    std::string_view section = Trim(lpAppName);
    size_t head = FindSection(lines, section);
    std::string out;
    if (head == lines.size()) {
        out = text;
        if (!out.empty() && out.back() != '\n')
            out += '\n';
        if (!lines.empty() && lines.back().kind != LineKind::Blank)
            out += '\n';
        out.append("[").append(section).append("]\n").append(body);
    } else {
        // The first section of the name keeps its header line and takes the
        // new entries; every other section of the name goes.
        std::vector<bool> keep(lines.size(), true);
        for (size_t h = head; h < lines.size(); h = FindSection(lines, section, SectionEnd(lines, h)))
            for (size_t i = h; i < SectionEnd(lines, h); ++i)
                keep[i] = false;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i == head) {
                out.append(lines[i].whole);
                if (!lines[i].whole.ends_with("\n"))
                    out += '\n';
                out.append(body);
            } else if (keep[i]) {
                out.append(lines[i].whole);
            }
        }
    }
    if (bExisted && out == text)
        return TRUE;
    return ReplaceFile(lpFileName, out) ? TRUE : FALSE;
}
