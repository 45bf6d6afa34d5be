// The configuration file: its path, its entries, and writing it so that it
// is either the old file or the whole new one, never a part.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "NimboSetupConf.h"
#include "io.h"
#include "shlwapi.h"

char g_szConfigPath[MAX_PATH];

namespace {

const char g_szConfigName[] = "NimboSetup.conf";

// Delimiters tried, in order, for a value that holds "~". Brackets are left
// out (Perl pairs them, so an unbalanced one in a value would end its quotes)
// and so are "#", "=" and "@", which Perl reads specially after q in some
// places.
const char g_szOtherDelimiters[] = "!|^%&*+/:;?`'\",.-";

// The value as a double-quoted Perl string in which nothing but letters and
// digits stands for itself: no delimiter, interpolation or backslash rule
// can then act on it. Every escape is below 256, so the string stays one of
// bytes and reads back byte for byte.
std::string EscapedValue(const char* value)
{
    std::string quoted = "\"";
    for (const char* p = value; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            quoted += static_cast<char>(c);
        } else {
            char szEscape[8];
            std::snprintf(szEscape, sizeof szEscape, "\\x{%02x}", c);
            quoted += szEscape;
        }
    }
    return quoted + "\"";
}

} // namespace

bool BuildConfigPath(char* szPath)
{
    szPath[0] = '\0';
    char szModule[MAX_PATH];
    const DWORD dwLen = GetModuleFileNameA(NULL, szModule, MAX_PATH);
    if (dwLen == 0 || dwLen >= MAX_PATH)
        return false;
    PathRemoveFileSpecA(szModule);
    if (!PathAppendA(szModule, g_szConfigName))
        return false;
    std::strcpy(szPath, szModule);
    return true;
}

void AppendConfigEntry(std::string& text, const char* name, const char* value, const char* comment,
                       char delimiter)
{
    // Inside q quotes Perl turns "\\" back into one backslash and ends the
    // text at the delimiter; with every backslash doubled, only the
    // delimiter itself could cut a value short (and let the rest run as
    // Perl at the next start), so a value that holds it gets another one.
    std::string quoted;
    if (std::strchr(value, delimiter) != nullptr) {
        delimiter = '\0';
        for (const char* p = g_szOtherDelimiters; *p != '\0' && delimiter == '\0'; ++p)
            if (std::strchr(value, *p) == nullptr)
                delimiter = *p;
    }
    if (delimiter != '\0') {
        quoted = "q";
        quoted += delimiter;
        quoted += value;
        quoted += delimiter;
        std::string doubled;
        for (char c : quoted) {
            doubled += c;
            if (c == '\\')
                doubled += '\\';
        }
        quoted = doubled;
    } else {
        quoted = EscapedValue(value);
    }

    text += "\n# Variable: ";
    text += name;
    text += " | Type: String\n# Comment: ";
    text += comment;
    text += "\n\n$";
    text += name;
    text += " = ";
    text += quoted;
    text += ";\n";
}

bool SaveText(std::string& text, const char* path, bool bClear)
{
    bool bResult = true;
    if (path != nullptr)
        bResult = WriteTextFile(path, text);
    if (bClear)
        text.clear();
    return bResult;
}

CONFFILE ProbeConfigFile(const char* path, std::string& strReason)
{
    const int fd = _open(path, _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        if (errno == ENOENT)
            return CONF_ABSENT;
        strReason = std::strerror(errno);
        return CONF_UNREADABLE;
    }
    // The interpreter takes a text up to its first NUL: what follows one
    // would be lost at the next Exit.
    char buffer[4096];
    long nTotal = 0;
    int nRead;
    bool bNul = false;
    while ((nRead = _read(fd, buffer, sizeof buffer)) > 0) {
        nTotal += nRead;
        bNul = bNul || std::memchr(buffer, '\0', static_cast<size_t>(nRead)) != nullptr;
    }
    const int nError = errno;
    _close(fd);
    if (nRead < 0) {
        strReason = std::strerror(nError);
        return CONF_UNREADABLE;
    }
    if (bNul) {
        strReason = "it holds a NUL byte";
        return CONF_UNREADABLE;
    }
    return nTotal == 0 ? CONF_ABSENT : CONF_PRESENT;
}

namespace {

// The n-th side file beside the configuration path; false when its path
// would not fit.
bool AsideFilePath(const char* path, int n, char* szPath)
{
    char szName[32];
    std::snprintf(szName, sizeof szName, "NimboSetup-%d.conf", n);
    std::strcpy(szPath, path);
    PathRemoveFileSpecA(szPath);
    return PathAppendA(szPath, szName);
}

} // namespace

bool FindNewestAsideFile(const char* path, char* szAside)
{
    szAside[0] = '\0';
    for (int n = 1; n < 1000; ++n) {
        char szPath[MAX_PATH];
        if (AsideFilePath(path, n, szPath) && _access(szPath, 0) == 0)
            std::strcpy(szAside, szPath);
    }
    return szAside[0] != '\0';
}

bool ReserveAsideFile(const char* path, char* szAside, std::string& strReason)
{
    szAside[0] = '\0';
    for (int n = 1; n < 1000; ++n) {
        char szPath[MAX_PATH];
        if (!AsideFilePath(path, n, szPath)) {
            strReason = std::strerror(ENAMETOOLONG);
            return false;
        }
        int fd = -1;
        const errno_t err = _sopen_s(&fd, szPath, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _SH_DENYRW,
                                     _S_IREAD | _S_IWRITE);
        if (err == EEXIST)
            continue;
        if (err != 0) {
            strReason = std::strerror(err);
            return false;
        }
        _close(fd);
        std::strcpy(szAside, szPath);
        return true;
    }
    strReason = std::strerror(EEXIST);
    return false;
}

bool WriteTextFile(const char* path, const std::string& text)
{
    // The text goes to a new file beside the old one and replaces it only
    // once all of it is on the disk: a crash or a full disk on the way
    // leaves the old file as it was. Anyone who may write in the directory
    // could have put a link where the tool writes; an exclusive creation
    // under a name of 64 random bits cannot be led anywhere.
    char szTemp[MAX_PATH];
    int fd = -1;
    for (int nTry = 0; nTry < 8 && fd < 0; ++nTry) {
        unsigned int uHigh, uLow;
        if (rand_s(&uHigh) != 0 || rand_s(&uLow) != 0) {
            errno = EIO;
            return false;
        }
        const int nLen = std::snprintf(szTemp, sizeof szTemp, "%s.%08x%08x.tmp", path, uHigh, uLow);
        if (nLen < 0 || nLen >= MAX_PATH) {
            errno = ENAMETOOLONG;
            return false;
        }
        const errno_t err = _sopen_s(&fd, szTemp, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _SH_DENYRW,
                                     _S_IREAD | _S_IWRITE);
        if (err != 0 && err != EEXIST) {
            errno = err;
            return false;
        }
    }
    if (fd < 0) {
        errno = EEXIST;
        return false;
    }
    const int nWritten = _write(fd, text.data(), static_cast<unsigned int>(text.size()));
    bool bOk = nWritten >= 0 && static_cast<size_t>(nWritten) == text.size();
    bOk = bOk && _commit(fd) == 0;
    bOk = _close(fd) == 0 && bOk;
    if (!bOk || std::rename(szTemp, path) != 0) {
        // The caller may tell the reason: the clean-up keeps errno.
        const int nError = errno;
        _unlink(szTemp);
        errno = nError;
        return false;
    }
    return true;
}
