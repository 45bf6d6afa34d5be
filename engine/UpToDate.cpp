// Whether a script's module may be reused: it exists, the key stored beside
// it is the key of the source as it is now, and every other input of its
// build is as it was recorded.
#include "Nimbo.h"

#include <io.h>

#include <cstring>

#include <nimbo_path.h>

#include "KeyInputs.h"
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

// Only the bytes of the inputs count, not file times. Every failure answers
// "not up to date", which makes the host compile again: a missing key file
// or entry reads as an empty key, and an unreadable source computes as an
// empty key, and an empty key never matches. Case counts. A key file without
// the inputs (written by an older engine), a compiler that cannot be asked
// who it is, an input that changed or went, and a module that is not the
// one the key file describes (another module put in its place, one cut
// short or emptied) all make the module stale.
bool CNimbo::IsUpToDate(const char* name)
{
    if (!ModuleExists(name))
        return false;
    char szKeyFile[MAX_PATH], szSource[MAX_PATH], szModule[MAX_PATH];
    if (!BuildScriptPath(szKeyFile, name, ".ini") || !BuildScriptPath(szSource, name, ".cpp") ||
        !BuildScriptPath(szModule, name, ".nmb"))
        return false;
    char szStored[256];
    GetPrivateProfileStringA("Nimbo", "Key", "", szStored, sizeof szStored, szKeyFile);
    if (szStored[0] == '\0')
        return false;
    char szKey[256];
    szKey[0] = '\0';
    ComputeSourceKey(szSource, szKey);
    if (std::strcmp(szKey, szStored) != 0)
        return false;
    char szMinGW[MAX_PATH];
    GetToolChainDir(szMinGW);
    INPUTS recorded, now;
    if (!ReadInputs(szKeyFile, recorded) ||
        !ComputeInputs(szMinGW, m_szScriptDir, HeadersOf(recorded), now, m_bDebugBuild))
        return false;
    now.emplace_back("Module", FileDigest(szModule));
    return now == recorded;
}

bool CNimbo::GetScriptInputs(const char* name, std::vector<std::string>& files)
{
    files.clear();
    if (m_szMinGWDir[0] == '\0')
        return false;
    ResolveScriptDir();
    char szKeyFile[MAX_PATH], szSource[MAX_PATH];
    if (!BuildScriptPath(szKeyFile, name, ".ini") || !BuildScriptPath(szSource, name, ".cpp"))
        return false;
    char szMinGW[MAX_PATH];
    GetToolChainDir(szMinGW);
    const std::string dir = std::string(m_szScriptDir) + NIMBO_PATH_SEPARATOR;
    files = {szSource, dir + "nimbo.h", dir + "nimbo.def",
             std::string(szMinGW) + NIMBO_PATH_SEPARATOR + "g++.flags"};
    INPUTS recorded;
    ReadInputs(szKeyFile, recorded);
    for (const std::string& header : HeadersOf(recorded))
        files.push_back(header);
    return true;
}
