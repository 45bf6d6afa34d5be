// The configuration file: its path, its entries, and writing it so that it
// is either the old file or the whole new one, never a part.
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

bool WriteTextFile(const char* path, const std::string& text)
{
    // The text goes to a file of this process beside the old one and
    // replaces it only once all of it is on the disk: a crash or a full disk
    // on the way leaves the old file as it was.
    char szTemp[MAX_PATH];
    const int nLen = std::snprintf(szTemp, sizeof szTemp, "%s.%lu.tmp", path,
                                   static_cast<unsigned long>(GetCurrentProcessId()));
    if (nLen < 0 || nLen >= MAX_PATH)
        return false;
    const int fd = _open(szTemp, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0)
        return false;
    const int nWritten = _write(fd, text.data(), static_cast<unsigned int>(text.size()));
    bool bOk = nWritten >= 0 && static_cast<size_t>(nWritten) == text.size();
    bOk = bOk && _commit(fd) == 0;
    bOk = _close(fd) == 0 && bOk;
    if (!bOk || std::rename(szTemp, path) != 0) {
        _unlink(szTemp);
        return false;
    }
    return true;
}
