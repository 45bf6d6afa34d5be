// A stand-in for the tool chain's g++.exe and dllwrap.exe: a Windows program
// that the engine starts as it starts the real tools. It appends its command
// line, as the system gave it, to <its name>.cmdline beside it, writes the
// files the real tool writes (g++: -o FILE and, as the kit's g++, the
// dependency file beside it; dllwrap: --dllname=, a copy of module.nmb
// beside it, and --output-lib=), says what it did on standard
// output and exits 0. With a file "fail" beside it, it writes an error on
// standard error instead and exits 1.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string OwnDir(std::string* pName)
{
    char szPath[MAX_PATH];
    GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    std::string strPath = szPath;
    const size_t nSep = strPath.find_last_of("\\/");
    std::string strName = strPath.substr(nSep + 1);
    *pName = strName.substr(0, strName.rfind('.'));
    return strPath.substr(0, nSep);
}

void WriteText(const std::string& strPath, const char* pszText, bool bAppend)
{
    FILE* pFile = std::fopen(strPath.c_str(), bAppend ? "ab" : "wb");
    if (pFile != nullptr) {
        std::fputs(pszText, pFile);
        std::fclose(pFile);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    std::string strName;
    const std::string strDir = OwnDir(&strName);
    WriteText(strDir + "\\" + strName + ".cmdline", (std::string(GetCommandLineA()) + "\n").c_str(), true);
    if (GetFileAttributesA((strDir + "\\fail").c_str()) != INVALID_FILE_ATTRIBUTES) {
        std::fprintf(stderr, "%s: error: the stand-in was told to fail\n", strName.c_str());
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string strArg = argv[i];
        if (strArg == "-o" && i + 1 < argc) {
            // The object, and beside it the dependency file that the kit's
            // g++ writes (the source, no header of its own).
            const std::string strObject = argv[i + 1];
            WriteText(strObject, "object", false);
            if (strObject.size() > 2 && strObject.compare(strObject.size() - 2, 2, ".o") == 0)
                WriteText(strObject.substr(0, strObject.size() - 2) + ".d",
                          (strObject + ": " + argv[argc - 1] + "\n").c_str(), false);
        }
        else if (strArg.rfind("--output-lib=", 0) == 0)
            WriteText(strArg.substr(13), "!<arch>\n", false);
        else if (strArg.rfind("--dllname=", 0) == 0)
            CopyFileA((strDir + "\\module.nmb").c_str(), strArg.substr(10).c_str(), FALSE);
    }
    std::printf("%s done\n", strName.c_str());
    return 0;
}
