// Whether a script's module may be reused: it exists, and the key stored
// beside it is the key of the source as it is now.
#include "Nimbo.h"

#include <io.h>

#include <cstring>

#include "SourceKey.h"

// False while the engine has no tool chain directory: it has not been
// given its directories, and nothing it built could be trusted.
bool CNimbo::ModuleExists(const char* name)
{
    if (m_szMinGWDir[0] == '\0')
        return false;
    ResolveScriptDir();
    char szModule[MAX_PATH];
    if (!BuildScriptPath(szModule, name, ".nmb"))
        return false;
    return _access(szModule, 4) == 0;
}

// Only the source's bytes count, not file times. Every failure answers
// "not up to date", which makes the host compile again: a missing key file
// or entry reads as an empty key, and an unreadable source computes as an
// empty key, and an empty key never matches. Case counts.
bool CNimbo::IsUpToDate(const char* name)
{
    if (!ModuleExists(name))
        return false;
    char szKeyFile[MAX_PATH], szSource[MAX_PATH];
    if (!BuildScriptPath(szKeyFile, name, ".ini") || !BuildScriptPath(szSource, name, ".cpp"))
        return false;
    char szStored[256];
    GetPrivateProfileStringA("Nimbo", "Key", "", szStored, sizeof szStored, szKeyFile);
    if (szStored[0] == '\0')
        return false;
    char szKey[256];
    szKey[0] = '\0';
    ComputeSourceKey(szSource, szKey);
    return std::strcmp(szKey, szStored) == 0;
}
