// NimboGen: the integration code generator from the command line, for a
// host's own build. It runs the setup tool's generator (resource 2223) in the
// same persistent interpreter, with the four inputs as options, in the setup
// tool's working directory, and passes on what the generator printed.
#include <cstdio>
#include <cstring>
#include <string>

#include <shlwapi.h>
#include <windows.h>

#include "KTPerl.h"

namespace {

// CompileResource looks this id up among the executable's resources of type 69, so the generator
// script must be linked into NimboGen under the same number.
const WORD IDR_GENERATOR = 2223;

const char g_szUsage[] =
    "Usage: NimboGen --project DIR --output DIR --nimbo-dir DIR --mingw-dir DIR\n"
    "                [--work-dir DIR] [--target NAME] [--copy-libraries] [--quiet]\n"
    "\n"
    "Integrates Nimbo into a host project, as the setup tool's Go! does: reads\n"
    "DIR/nimbo.natives.h of the project and writes the host glue MyNimbo.h and\n"
    "MyNimbo.cpp into the project, nimbo.h, nimbo.def and template.cpp into the\n"
    "script directory below the output directory, and copies Nimbo.h and\n"
    "Redirect.h (with --copy-libraries NimboLib.lib and NimboLib-d.lib too)\n"
    "into the project. Either every one of these files is written, or, when\n"
    "the run stops, none is changed.\n"
    "\n"
    "  --project DIR    the project directory; holds nimbo.natives.h\n"
    "  --output DIR     the project's output directory, where its programs are\n"
    "  --nimbo-dir DIR  the script directory, relative to the output directory;\n"
    "                   it must exist\n"
    "  --mingw-dir DIR  the script tool chain's directory (g++, dllwrap), as the\n"
    "                   host is to use it\n"
    "  --work-dir DIR   the directory the generator runs in, which holds\n"
    "                   messages.h, template.cpp, NimboLib.lib, NimboLib-d.lib,\n"
    "                   Nimbo.h and Redirect.h; by default NimboGen's own\n"
    "                   directory (the SDK). A host with messages of its own\n"
    "                   gives a directory with its messages.h and the SDK's\n"
    "                   other five files.\n"
    "  --target NAME    the machine the host and its scripts are built for:\n"
    "                   x86_64-linux-gnu (this one, the default) or\n"
    "                   x86_64-w64-mingw32 (64-bit Windows); it names the\n"
    "                   script export in nimbo.def\n"
    "  --copy-libraries copy NimboLib.lib and NimboLib-d.lib into the project, as\n"
    "                   the setup tool does (a build that links the library\n"
    "                   where it is needs no copy)\n"
    "  --quiet          print nothing but errors (for builds)\n"
    "  --help           this text\n"
    "  --version        NimboGen's version\n"
    "\n"
    "Relative --project, --output and --work-dir are taken from the directory\n"
    "NimboGen is started in; --nimbo-dir and --mingw-dir are written into the\n"
    "generated Nimbo_Init as given. Each option takes its value as the next\n"
    "argument or after '='. --project, --output, --nimbo-dir and --mingw-dir\n"
    "are required and may not be empty.\n"
    "\n"
    "The generator's progress goes to standard output, and its errors to\n"
    "standard error: \"file: reason\" for a file that cannot be read or\n"
    "written, \"nimbo.natives.h:line: error: ...\" for a fault of the header.\n"
    "Exit status: 0 when the generator finished, 1 when it stopped with an\n"
    "error (no file changed), 2 when it could not be run (bad or missing\n"
    "arguments, no interpreter, no generator, no working directory).\n";

// The generator's inputs, and where it runs.
struct GENINPUTS
{
    std::string strProjectPath;
    std::string strOutputPath;
    std::string strNimboDir;
    std::string strMinGWDir;
    std::string strWorkDir;
    std::string strTarget;
    bool bWorkDirGiven = false;
    bool bCopyLibraries = false;
    bool bQuiet = false;
    bool bHelp = false;
    bool bVersion = false;
};

// Reads the options; false, with a message, on anything it does not know.
bool ParseArguments(int argc, char** argv, GENINPUTS& inputs)
{
    struct
    {
        const char* pszName;
        std::string GENINPUTS::*pValue;
    } const options[] = {
        {"--project", &GENINPUTS::strProjectPath}, {"--output", &GENINPUTS::strOutputPath},
        {"--nimbo-dir", &GENINPUTS::strNimboDir},  {"--mingw-dir", &GENINPUTS::strMinGWDir},
        {"--work-dir", &GENINPUTS::strWorkDir},   {"--target", &GENINPUTS::strTarget},
    };
    for (int i = 1; i < argc; i++)
    {
        const char* pszArg = argv[i];
        if (std::strcmp(pszArg, "--help") == 0 || std::strcmp(pszArg, "-h") == 0)
        {
            inputs.bHelp = true;
            continue;
        }
        if (std::strcmp(pszArg, "--version") == 0)
        {
            inputs.bVersion = true;
            continue;
        }
        if (std::strcmp(pszArg, "--copy-libraries") == 0)
        {
            inputs.bCopyLibraries = true;
            continue;
        }
        if (std::strcmp(pszArg, "--quiet") == 0)
        {
            inputs.bQuiet = true;
            continue;
        }
        bool bKnown = false;
        for (const auto& option : options)
        {
            size_t nLen = std::strlen(option.pszName);
            if (std::strncmp(pszArg, option.pszName, nLen) != 0)
                continue;
            if (pszArg[nLen] == '=')
                inputs.*option.pValue = pszArg + nLen + 1;
            else if (pszArg[nLen] == '\0' && i + 1 < argc)
                inputs.*option.pValue = argv[++i];
            else if (pszArg[nLen] == '\0')
            {
                std::fprintf(stderr, "NimboGen: %s needs a value\n", pszArg);
                return false;
            }
            else
                continue;
            if (option.pValue == &GENINPUTS::strWorkDir)
                inputs.bWorkDirGiven = true;
            bKnown = true;
            break;
        }
        if (!bKnown)
        {
            std::fprintf(stderr, "NimboGen: unknown argument '%s' (see --help)\n", pszArg);
            return false;
        }
    }
    // Without any of the four the generated glue could not work: an empty
    // Nimbo_Init directory is no choice a build makes on purpose.
    struct
    {
        const char* pszName;
        const std::string* pValue;
    } const required[] = {{"--project", &inputs.strProjectPath},
                          {"--output", &inputs.strOutputPath},
                          {"--nimbo-dir", &inputs.strNimboDir},
                          {"--mingw-dir", &inputs.strMinGWDir}};
    if (inputs.bHelp || inputs.bVersion)
        return true;
    bool bComplete = true;
    for (const auto& option : required)
    {
        if (option.pValue->empty())
        {
            std::fprintf(stderr, "NimboGen: %s is required\n", option.pszName);
            bComplete = false;
        }
    }
    if (!bComplete)
        std::fprintf(stderr, "\n%s", g_szUsage);
    return bComplete;
}

// Makes a relative, non-empty path absolute against szBase; false when the
// result would not fit in MAX_PATH.
bool MakeAbsolute(std::string& strPath, const char* szBase)
{
    // An empty path stays empty instead of turning into szBase, so a missing option reaches the
    // generator as an empty string.
    if (strPath.empty() || !PathIsRelativeA(strPath.c_str()))
        return true;
    char szPath[MAX_PATH];
    // The copy relies on szBase being shorter than MAX_PATH, which main has checked for the
    // current directory before it calls this.
    std::strcpy(szPath, szBase);
    if (!PathAppendA(szPath, strPath.c_str()))
        return false;
    strPath = szPath;
    return true;
}

// Writes a captured text unchanged.
void PassOn(const std::string& strText, FILE* pFile)
{
    // Written by length and not through a format, so a '%' in the generator's output comes out as
    // it is.
    std::fwrite(strText.data(), 1, strText.size(), pFile);
    std::fflush(pFile);
}

} // namespace

int main(int argc, char** argv)
{
    GENINPUTS inputs;
    if (!ParseArguments(argc, argv, inputs))
        return 2;
    if (inputs.bHelp)
    {
        std::fputs(g_szUsage, stdout);
        return 0;
    }
    if (inputs.bVersion)
    {
        std::printf("NimboGen (Nimbo) %s\n", NIMBO_VERSION);
        return 0;
    }

    // Relative paths mean the caller's directory, not the working one.
    char szCurrentDir[MAX_PATH];
    DWORD dwLen = GetCurrentDirectoryA(MAX_PATH, szCurrentDir);
    if (dwLen == 0 || dwLen >= MAX_PATH)
    {
        std::fprintf(stderr, "NimboGen: the current directory is not available or too long\n");
        return 2;
    }
    if (!inputs.bWorkDirGiven)
    {
        char szOwnDir[MAX_PATH];
        DWORD dwOwn = GetModuleFileNameA(NULL, szOwnDir, MAX_PATH);
        if (dwOwn == 0 || dwOwn >= MAX_PATH || !PathRemoveFileSpecA(szOwnDir))
        {
            std::fprintf(stderr, "NimboGen: cannot find its own directory\n");
            return 2;
        }
        inputs.strWorkDir = szOwnDir;
    }
    struct
    {
        std::string* pPath;
        const char* pszOption;
    } const paths[] = {{&inputs.strProjectPath, "--project"},
                       {&inputs.strOutputPath, "--output"},
                       {&inputs.strWorkDir, "--work-dir"}};
    for (const auto& path : paths)
    {
        if (!MakeAbsolute(*path.pPath, szCurrentDir))
        {
            std::fprintf(stderr, "NimboGen: the path of %s is longer than %d characters\n",
                         path.pszOption, MAX_PATH - 1);
            return 2;
        }
    }

    KTPerl perlHost;
    if (!perlHost.Load())
    {
        std::fprintf(stderr, "Unable to load Perl.\n");
        return 2;
    }
    ScriptHandle setupScript = perlHost.CompileResource("SetupScript", IDR_GENERATOR);
    if (setupScript == -1)
    {
        std::string strErrors;
        if (perlHost.GetStderr(strErrors))
            PassOn(strErrors, stderr);
        std::fprintf(stderr, "Script invalid.\n");
        return 2;
    }
    if (inputs.strWorkDir.empty() || !SetCurrentDirectoryA(inputs.strWorkDir.c_str()))
    {
        std::fprintf(stderr, "NimboGen: cannot enter the working directory '%s'\n",
                     inputs.strWorkDir.c_str());
        return 2;
    }

    // The setup dialog's order.
    if (!perlHost.SetVariable(setupScript, "output_path", inputs.strOutputPath.c_str()) ||
        !perlHost.SetVariable(setupScript, "project_path", inputs.strProjectPath.c_str()) ||
        !perlHost.SetVariable(setupScript, "nimbo_dir", inputs.strNimboDir.c_str()) ||
        !perlHost.SetVariable(setupScript, "MinGW_dir", inputs.strMinGWDir.c_str()) ||
        !perlHost.SetVariable(setupScript, "target", inputs.strTarget.c_str()) ||
        !perlHost.SetVariable(setupScript, "copy_libraries", inputs.bCopyLibraries ? "1" : "0"))
    {
        std::fprintf(stderr, "NimboGen: cannot set the generator's inputs\n");
        return 2;
    }
    bool bDone = perlHost.Execute(setupScript);

    std::string strOutput, strErrors;
    if (!inputs.bQuiet && perlHost.GetStdout(strOutput))
        PassOn(strOutput, stdout);
    if (perlHost.GetStderr(strErrors))
        PassOn(strErrors, stderr);
    return bDone ? 0 : 1;
}
