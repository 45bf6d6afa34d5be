// Why a program could not be started on Windows: the system's reason and
// where the program was looked for (nimbo_start.h).
#include "nimbo_start.h"

#include <cstdio>
#include <string>

namespace {

// The program of a command line, as CreateProcessA takes it: the quoted
// first token, else everything up to the first blank.
std::string ProgramOf(LPCSTR lpszCmdLine)
{
    std::string line = lpszCmdLine;
    if (!line.empty() && line[0] == '"') {
        const size_t end = line.find('"', 1);
        return line.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    }
    return line.substr(0, line.find_first_of(" \t"));
}

}  // namespace

bool DescribeStartFailure(LPCSTR lpszCmdLine, DWORD dwError, char* pszText, size_t cchText)
{
    std::string program = ProgramOf(lpszCmdLine);
    const size_t nameAt = program.find_last_of("\\/:");
    const std::string name = nameAt == std::string::npos ? program : program.substr(nameAt + 1);
    if (name.find('.') == std::string::npos)
        program += ".exe";
    char szPlace[MAX_PATH] = "";
    if (nameAt != std::string::npos) {
        if (GetFullPathNameA(program.c_str(), sizeof szPlace, szPlace, NULL) == 0)
            std::snprintf(szPlace, sizeof szPlace, "%s", program.c_str());
    } else if (SearchPathA(NULL, program.c_str(), NULL, sizeof szPlace, szPlace, NULL) == 0) {
        std::snprintf(szPlace, sizeof szPlace, "%s (not in the program's directory, the system's or PATH)",
                      program.c_str());
    }
    char szReason[512] = "";
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, dwError, 0,
                             szReason, sizeof szReason, NULL);
    while (n > 0 && (szReason[n - 1] == '\n' || szReason[n - 1] == '\r' || szReason[n - 1] == ' '))
        szReason[--n] = '\0';
    if (n == 0)
        std::snprintf(szReason, sizeof szReason, "error %lu", static_cast<unsigned long>(dwError));
    std::snprintf(pszText, cchText, "%s: %s\n", szPlace, szReason);
    return true;
}
