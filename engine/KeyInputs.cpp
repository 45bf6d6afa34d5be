// The inputs of a module's build besides its source, and their digests (see
// KeyInputs.h).
#include "KeyInputs.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <nimbo_path.h>

#include "MD5.h"
#include "ToolRun.h"

namespace {

const DWORD ASK_LIMIT = 60000;  // ms the compiler may take to say who it is

// dir joined with a name, as the platform joins them.
std::string Join(const std::string& dir, const char* pszName)
{
    return dir + NIMBO_PATH_SEPARATOR + pszName;
}
const char g_szNone[] = "none";

// Gives two upper-case digits a byte, high half first: 0x3F becomes "3F", and a 16-byte digest 32
// characters. The text never holds a blank, which the "digest path" entries below depend on.
std::string Hex(const unsigned char* pby, size_t cb)
{
    static const char szDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (size_t i = 0; i < cb; ++i) {
        hex += szDigits[pby[i] >> 4];
        hex += szDigits[pby[i] & 0x0F];
    }
    return hex;
}

// AddData takes an int length, so the cast limits text to what an int holds; the caller passes two
// short lines.
std::string TextDigest(const std::string& text)
{
    CMD5 md5;
    md5.AddData(text.data(), static_cast<int>(text.size()));
    unsigned char byDigest[16];
    md5.FinalDigest(byDigest);
    return Hex(byDigest, sizeof byDigest);
}

// What the tool wrote on its standard output (bStdErr: on its standard
// error); false when it did not start or end with 0.
bool AskTool(const std::string& cmdline, std::string& out, bool bStdErr = false)
{
    std::string buffer = cmdline;
    DWORD dwExitCode = STILL_ACTIVE;
    out.clear();
    const TOOLRUN run = RunTool(
        buffer.data(), NULL, ASK_LIMIT, [] {},
        [&out, bStdErr](LPCSTR lpszChunk, bool bErr) {
            if (bErr == bStdErr)
                out += lpszChunk;
        },
        &dwExitCode);
    return run == TOOL_ENDED && dwExitCode == 0;
}

// A program as the system finds it: a name with a directory as it is, a
// bare name in the directories of PATH. "" when it is not found.
std::string FindProgram(const std::string& name)
{
    for (char c : name)
        if (IsPathSeparator(c))
            return name;
    const char* pszPath = std::getenv("PATH");
    std::string list = pszPath ? pszPath : "";
    size_t nStart = 0;
    while (nStart <= list.size()) {
        size_t nEnd = list.find(NIMBO_PATH_LIST_SEPARATOR, nStart);
        if (nEnd == std::string::npos)
            nEnd = list.size();
        const std::string dir = list.substr(nStart, nEnd - nStart);
        if (!dir.empty()) {
            for (const std::string& candidate : {Join(dir, name.c_str()), Join(dir, (name + NIMBO_PROGRAM_SUFFIX).c_str())}) {
                WIN32_FILE_ATTRIBUTE_DATA data;
                if (GetFileAttributesExA(candidate.c_str(), GetFileExInfoStandard, &data) &&
                    (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
                    return candidate;
            }
        }
        nStart = nEnd + 1;
    }
    return "";
}

std::string FirstLine(const std::string& text)
{
    // Without a line end find gives npos and substr takes the whole text; "x\r\ny" gives "x".
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// A file as it is on disk, to tell a replaced one: its size and last write.
struct FILESTAMP
{
    bool bThere = false;
    DWORD dwSizeLow = 0, dwSizeHigh = 0;
    FILETIME ftWrite = {0, 0};
    // Two stamps of absent files are equal, since both keep their zero defaults.
    bool operator==(const FILESTAMP& o) const
    {
        return bThere == o.bThere && dwSizeLow == o.dwSizeLow && dwSizeHigh == o.dwSizeHigh &&
               ftWrite.dwLowDateTime == o.ftWrite.dwLowDateTime &&
               ftWrite.dwHighDateTime == o.ftWrite.dwHighDateTime;
    }
};

FILESTAMP StampOf(const std::string& path)
{
    FILESTAMP stamp;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) {
        stamp.bThere = true;
        stamp.dwSizeLow = data.nFileSizeLow;
        stamp.dwSizeHigh = data.nFileSizeHigh;
        stamp.ftWrite = data.ftLastWriteTime;
    }
    return stamp;
}

// The programs of a build: the kit's drivers, the compiler's own driver,
// the compiler proper, the assembler and the linker, and their stamps.
struct IDENTITY
{
    FILESTAMP driver;
    std::vector<std::pair<std::string, FILESTAMP>> tools;
    std::string strDigest;
    bool ToolsAsTheyWere() const
    {
        for (const auto& tool : tools)
            if (!(StampOf(tool.first) == tool.second))
                return false;
        return true;
    }
};

std::string StampText(const FILESTAMP& stamp)
{
    if (!stamp.bThere)
        return "none";
    char sz[96];
    std::snprintf(sz, sizeof sz, "%lu:%lu:%lu:%lu", static_cast<unsigned long>(stamp.dwSizeHigh),
                  static_cast<unsigned long>(stamp.dwSizeLow),
                  static_cast<unsigned long>(stamp.ftWrite.dwHighDateTime),
                  static_cast<unsigned long>(stamp.ftWrite.dwLowDateTime));
    return sz;
}

// The value of "NAME=value" in a line of g++ -v's text.
std::string ValueIn(const std::string& text, const char* pszName)
{
    const std::string key = std::string("\n") + pszName + "=";
    const size_t nAt = ("\n" + text).find(key);
    if (nAt == std::string::npos)
        return "";
    return FirstLine(text.substr(nAt + key.size() - 1));
}

std::mutex g_identityMutex;
// The map is created on first use and never destroyed, so it outlasts the static objects at exit.
// Callers hold g_identityMutex for as long as they use an entry.
std::map<std::string, IDENTITY>& Identities()
{
    static std::map<std::string, IDENTITY>* pIdentities = new std::map<std::string, IDENTITY>;
    return *pIdentities;
}

}  // namespace

// Each failure gives "none", which no hex digest can equal, so a file that appears or vanishes
// between two builds counts as changed.
std::string FileDigest(const char* pszPath)
{
    // Only a regular file is read: a FIFO (a header that a test or a tool
    // feeds) would hold the reader until someone writes.
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(pszPath, GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0)
        return g_szNone;
    FILE* pFile = std::fopen(pszPath, "rb");
    if (pFile == nullptr)
        return g_szNone;
    CMD5 md5;
    md5.AddData(pszPath, 0);  // an empty file has a digest too
    unsigned char byBuffer[16384];
    size_t nRead;
    while ((nRead = std::fread(byBuffer, 1, sizeof byBuffer, pFile)) != 0)
        md5.AddData(byBuffer, static_cast<int>(nRead));
    // fread returns 0 at the end and on an error alike; without this test a partly read file would
    // get a plausible digest. It must come before fclose, which ends the stream.
    const bool bError = std::ferror(pFile) != 0;
    std::fclose(pFile);
    if (bError)
        return g_szNone;
    unsigned char byDigest[16];
    md5.FinalDigest(byDigest);
    return Hex(byDigest, sizeof byDigest);
}

std::string CompilerIdentity(const char* pszMinGWDir)
{
    const std::string driver = Join(pszMinGWDir, (std::string("g++") + NIMBO_PROGRAM_SUFFIX).c_str());
    const std::string quoted = "\"" + driver + "\"";
    std::lock_guard<std::mutex> lock(g_identityMutex);
    IDENTITY& id = Identities()[pszMinGWDir];
    const FILESTAMP driverNow = StampOf(driver);
    if (!id.strDigest.empty() && id.driver == driverNow && id.ToolsAsTheyWere())
        return id.strDigest;
    // The programs behind the driver, as the compiler finds them; each is
    // known by its size and last write, as ccache knows a compiler, so
    // that a program replaced by another with the same version line is
    // another compiler all the same.
    std::string version, target, verbose;
    std::vector<std::string> programs = {driver, Join(pszMinGWDir, (std::string("dllwrap") + NIMBO_PROGRAM_SUFFIX).c_str())};
    bool bAsked = driverNow.bThere && AskTool(quoted + " --version", version) &&
                  AskTool(quoted + " -dumpmachine", target) && AskTool(quoted + " -v", verbose, true);
    programs.push_back(FindProgram(ValueIn(verbose, "COLLECT_GCC")));
    for (const char* pszProgram : {"cc1plus", "collect2", "as", "ld"}) {
        std::string name;
        bAsked = bAsked && AskTool(quoted + " -print-prog-name=" + pszProgram, name);
        programs.push_back(FindProgram(FirstLine(name)));
    }
    if (!bAsked) {
        id = IDENTITY();
        return "";
    }
    id.driver = driverNow;
    id.tools.clear();
    std::string text = FirstLine(version) + "\n" + FirstLine(target) + "\n";
    for (const std::string& program : programs) {
        id.tools.emplace_back(program, StampOf(program));
        text += StampText(id.tools.back().second) + "\n";  // where the kit lies does not count
    }
    id.strDigest = TextDigest(text);
    return id.strDigest;
}

bool ReadDependencyFile(const char* pszPath, std::vector<std::string>& headers)
{
    headers.clear();
    FILE* pFile = std::fopen(pszPath, "rb");
    if (pFile == nullptr)
        return false;
    std::string text;
    char buffer[16384];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pFile)) != 0)
        text.append(buffer, n);
    std::fclose(pFile);

    // Words separated by blanks and escaped line ends, quoted as GNU make
    // reads them and g++ writes them: a blank (space or tab) after 2N+1
    // backslashes is N backslashes and the blank, one of the name; after 2N
    // backslashes it is N backslashes that end the name; "\\#" is a '#' and
    // "$$" a '$'; other backslashes are themselves.
    std::vector<std::string> words;
    std::string word;
    bool bInWord = false;
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '\n' || text[i + 1] == '\r')) {
            ++i;
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else if (c == '\\') {
            size_t n = 0;
            while (i + n < text.size() && text[i + n] == '\\')
                ++n;
            const char after = i + n < text.size() ? text[i + n] : '\0';
            if (blank(after)) {
                word.append(n / 2, '\\');
                bInWord = true;
                i += n - 1;
                if (n % 2 == 1) {
                    word += after;
                    ++i;
                    continue;
                }
                continue;  // the blank ends the word on the next turn
            }
            if (after == '#' && n % 2 == 1) {
                word.append(n / 2, '\\');
                word += '#';
                i += n;
                bInWord = true;
                continue;
            }
            if (after == '\n' || after == '\r') {
                word.append(n - 1, '\\');
                bInWord = bInWord || n > 1;
                i += n - 2;
                continue;  // the last backslash escapes the line end
            }
            word.append(n, '\\');
            i += n - 1;
            bInWord = true;
            continue;
        } else if (c == '$' && i + 1 < text.size() && text[i + 1] == '$') {
            word += text[++i];
            bInWord = true;
            continue;
        } else if (!blank(c) && c != '\n' && c != '\r') {
            word += c;
            bInWord = true;
            continue;
        }
        if (bInWord)
            words.push_back(word);
        word.clear();
        bInWord = false;
    }
    if (bInWord)
        words.push_back(word);
    // A target line "X.o: source h1 h2"; the target may stand alone as "X.o:"
    // or be glued to its colon.
    size_t nFirst = 0;
    while (nFirst < words.size() && (words[nFirst].empty() || words[nFirst].back() != ':'))
        ++nFirst;
    for (size_t i = nFirst + 2; i < words.size(); ++i)
        headers.push_back(words[i]);
    return nFirst < words.size();
}

namespace {

// The environment that steers the compiler: its search paths, where it
// finds its own programs, and the time it writes into what it builds.
const char* const g_apszSteering[] = {
    "CPATH", "C_INCLUDE_PATH", "CPLUS_INCLUDE_PATH", "OBJC_INCLUDE_PATH", "GCC_EXEC_PREFIX",
    "COMPILER_PATH", "LIBRARY_PATH", "SOURCE_DATE_EPOCH", "GCC_COMPARE_DEBUG", "DEPENDENCIES_OUTPUT",
    "SUNPRO_DEPENDENCIES",
};

std::string EnvironmentDigest()
{
    std::string text;
    for (const char* pszName : g_apszSteering) {
        const char* pszValue = std::getenv(pszName);
        if (pszValue != nullptr)
            text += std::string(pszName) + "=" + pszValue + '\n';
    }
    return TextDigest(text);
}

// The names and bytes of every file below dir, in name order, into text.
void AddTree(const std::string& dir, const std::string& shown, std::string& text)
{
    std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
    WIN32_FIND_DATAA fd;
    HANDLE hFind = FindFirstFileA(Join(dir, "*").c_str(), &fd);
    if (hFind == INVALID_HANDLE_VALUE)
        return;
    do {
        if (std::strcmp(fd.cFileName, ".") != 0 && std::strcmp(fd.cFileName, "..") != 0)
            entries.emplace_back(fd.cFileName, (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
    } while (FindNextFileA(hFind, &fd));
    FindClose(hFind);
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
        const std::string path = Join(dir, entry.first.c_str());
        const std::string name = shown + "/" + entry.first;
        if (entry.second)
            AddTree(path, name, text);
        else
            text += name + " " + FileDigest(path.c_str()) + "\n";
    }
}

std::string KitDigest(const char* pszMinGWDir)
{
    // The kit's root holds bin/ (the drivers, stamped with the compiler),
    // include/ (its headers, windows.h among them) and lib/ (its run-time
    // part, linked into every module).
    std::string root = pszMinGWDir;
    size_t nEnd = root.size();
    while (nEnd > 0 && IsPathSeparator(root[nEnd - 1]))
        --nEnd;
    size_t nSep = nEnd;
    while (nSep > 0 && !IsPathSeparator(root[nSep - 1]))
        --nSep;
    root = nSep > 0 ? root.substr(0, nSep - 1) : std::string(".");
    std::string text;
    AddTree(Join(root, "include"), "include", text);
    AddTree(Join(root, "lib"), "lib", text);
    return TextDigest(text);
}

// Whether a file name could be a header that a quoted #include finds: no
// extension, or one that headers have.
bool IsHeaderName(const char* pszName)
{
    const char* pDot = std::strrchr(pszName, '.');
    if (pDot == nullptr)
        return true;
    static const char* const apszExt[] = {".h", ".hh", ".hpp", ".hxx", ".h++", ".inc", ".inl", ".ipp", ".tcc", ".tpp"};
    for (const char* pszExt : apszExt)
        if (std::strcmp(pDot, pszExt) == 0)
            return true;
    return false;
}

// The names of the header files in the directories where a quoted #include
// of the source or of its own headers looks first: a header that comes to
// stand there shadows the one the build found later in the search (the
// kit's windows.h, a system header).
std::string NamesDigest(const std::string& scriptDir, const std::vector<std::string>& own)
{
    std::vector<std::string> dirs = {scriptDir};
    for (const std::string& header : own) {
        size_t nSep = header.size();
        while (nSep > 0 && !IsPathSeparator(header[nSep - 1]))
            --nSep;
        if (nSep > 1)
            dirs.push_back(header.substr(0, nSep - 1));
    }
    std::sort(dirs.begin(), dirs.end());
    dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
    std::string text;
    for (const std::string& dir : dirs) {
        std::vector<std::string> names;
        WIN32_FIND_DATAA fd;
        HANDLE hFind = FindFirstFileA(Join(dir, "*").c_str(), &fd);
        if (hFind != INVALID_HANDLE_VALUE) {
            do {
                if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && IsHeaderName(fd.cFileName))
                    names.push_back(fd.cFileName);
            } while (FindNextFileA(hFind, &fd));
            FindClose(hFind);
        }
        std::sort(names.begin(), names.end());
        text += dir + ":\n";
        for (const std::string& name : names)
            text += name + "\n";
    }
    return TextDigest(text);
}

}  // namespace

const char g_szDebugFlags[] = "-O0 -g";

bool ComputeInputs(const char* pszMinGWDir, const char* pszScriptDir,
                   const std::vector<std::string>& headers, INPUTS& inputs, bool bDebug)
{
    inputs.clear();
    const std::string identity = CompilerIdentity(pszMinGWDir);
    if (identity.empty())
        return false;
    inputs.emplace_back("Compiler", identity);
    inputs.emplace_back("Flags", FileDigest(Join(pszMinGWDir, "g++.flags").c_str()));
    if (bDebug)
        inputs.emplace_back("Debug", g_szDebugFlags);
    inputs.emplace_back("Kit", KitDigest(pszMinGWDir));
    inputs.emplace_back("Environment", EnvironmentDigest());
    const std::string nimboH = Join(pszScriptDir, "nimbo.h");
    inputs.emplace_back("nimbo.h", FileDigest(nimboH.c_str()));
    inputs.emplace_back("nimbo.def", FileDigest(Join(pszScriptDir, "nimbo.def").c_str()));
    std::vector<std::string> own;
    for (const std::string& header : headers)
        if (header != nimboH)
            own.push_back(header);
    inputs.emplace_back("Names", NamesDigest(pszScriptDir, own));
    inputs.emplace_back("Headers", std::to_string(own.size()));
    for (size_t i = 0; i < own.size(); ++i)
        inputs.emplace_back("Header" + std::to_string(i + 1), FileDigest(own[i].c_str()) + " " + own[i]);
    return true;
}

bool InputsAgree(const INPUTS& before, const INPUTS& after)
{
    std::map<std::string, std::string> known;  // what before says of each input
    for (const auto& entry : before) {
        if (entry.first.compare(0, 6, "Header") == 0) {
            const size_t nSpace = entry.second.find(' ');
            if (nSpace != std::string::npos && entry.first != "Headers")
                known["/" + entry.second.substr(nSpace + 1)] = entry.second.substr(0, nSpace);
        } else {
            known[entry.first] = entry.second;
        }
    }
    for (const auto& entry : after) {
        // The header names follow the headers the build read, which may be
        // others than the last build's.
        if (entry.first == "Headers" || entry.first == "Names")
            continue;
        std::string name = entry.first, value = entry.second;
        if (entry.first.compare(0, 6, "Header") == 0) {
            const size_t nSpace = entry.second.find(' ');
            if (nSpace == std::string::npos)
                return false;
            name = "/" + entry.second.substr(nSpace + 1);
            value = entry.second.substr(0, nSpace);
        }
        auto it = known.find(name);
        if (it != known.end() && it->second != value)
            return false;
        if (it == known.end() && entry.first.compare(0, 6, "Header") != 0)
            return false;  // the compiler, settings, nimbo.h, nimbo.def: always known
    }
    return true;
}

std::string UnseenInputOf(const std::vector<std::string>& files)
{
    for (const std::string& file : files) {
        // Only a regular file is read (a FIFO would hold the reader); one
        // that is none has no digest, and so no key, anyway.
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!GetFileAttributesExA(file.c_str(), GetFileExInfoStandard, &data) ||
            (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0)
            continue;
        FILE* pFile = std::fopen(file.c_str(), "rb");
        if (pFile == nullptr)
            continue;
        std::string text;
        char buffer[16384];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pFile)) != 0)
            text.append(buffer, n);
        std::fclose(pFile);
        if (text.find(".incbin") != std::string::npos)
            return file + " pulls in data with .incbin";
        if (text.find("__has_include") != std::string::npos)
            return file + " asks __has_include";
        for (size_t nAt = text.find('#'); nAt != std::string::npos; nAt = text.find('#', nAt + 1)) {
            size_t i = nAt + 1;
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
                ++i;
            if (text.compare(i, 5, "embed") == 0)
                return file + " pulls in data with #embed";
        }
    }
    return "";
}

bool ReadInputs(const char* pszKeyFile, INPUTS& inputs)
{
    // The buffer grows fourfold, from 16 KB to 64 MB at most; a section still cut at that size is
    // refused rather than used in part.
    inputs.clear();
    std::vector<char> buffer(16384);
    DWORD n;
    // A section that fills the buffer comes back cut (n = size - 2): again
    // with more room.
    while ((n = GetPrivateProfileSectionA("Inputs", buffer.data(), DWORD(buffer.size()), pszKeyFile)) ==
               buffer.size() - 2 &&
           buffer.size() < (64u << 20))
        buffer.resize(buffer.size() * 4);
    if (n == buffer.size() - 2)
        return false;
    // The section is a row of NUL-ended strings closed by an empty one, so an empty section ends
    // the loop at once.
    for (const char* p = buffer.data(); *p != '\0'; p += std::strlen(p) + 1) {
        // The first '=' separates, so a path that holds one stays whole in the value.
        const char* pEq = std::strchr(p, '=');
        if (pEq != nullptr)
            inputs.emplace_back(std::string(p, pEq), std::string(pEq + 1));
    }
    return !inputs.empty();
}

std::vector<std::string> HeadersOf(const INPUTS& inputs)
{
    std::vector<std::string> headers;
    for (const auto& entry : inputs) {
        if (entry.first.compare(0, 6, "Header") != 0 || entry.first == "Headers")
            continue;
        const size_t nSpace = entry.second.find(' ');
        if (nSpace != std::string::npos)
            headers.push_back(entry.second.substr(nSpace + 1));
    }
    return headers;
}

bool WriteInputs(const char* pszKeyFile, const INPUTS& inputs)
{
    std::string list;
    for (const auto& entry : inputs) {
        list += entry.first + "=" + entry.second;
        // Added as a single character, since a string literal "\0" would append nothing.
        list += '\0';
    }
    // The second NUL in a row ends the list. The call replaces the whole section, so no header
    // entries of an earlier, longer list remain.
    list += '\0';
    return WritePrivateProfileSectionA("Inputs", list.data(), pszKeyFile) != FALSE;
}
