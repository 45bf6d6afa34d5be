// The inputs of a module's build besides its source, and their digests (see
// KeyInputs.h).
#include "KeyInputs.h"

#include <windows.h>

#include <cstdio>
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

// What the tool wrote on its standard output; false when it did not start
// or end with 0.
bool AskTool(const std::string& cmdline, std::string& out)
{
    std::string buffer = cmdline;
    // STILL_ACTIVE is not 0, so a run that never stores an exit code cannot pass for a success.
    DWORD dwExitCode = STILL_ACTIVE;
    out.clear();
    // Only standard output is collected; what the tool writes on standard error would otherwise
    // end up in the answer and so in the digest.
    const TOOLRUN run = RunTool(
        buffer.data(), NULL, ASK_LIMIT, [] {},
        [&out](LPCSTR lpszChunk, bool bStdErr) {
            if (!bStdErr)
                out += lpszChunk;
        },
        &dwExitCode);
    return run == TOOL_ENDED && dwExitCode == 0;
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

struct IDENTITY
{
    // Both programs are watched because the driver and the compiler it starts are separate files,
    // and either can be replaced alone.
    FILESTAMP driver, compiler;
    std::string strCompiler;  // the compiler proper, as the driver names it
    // Empty means not yet known, or that the last attempt to ask failed.
    std::string strDigest;
};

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

// The digest covers what the compiler says of itself, its version and target, and not its bytes.
// The file stamps only decide whether a remembered answer still holds, so a reinstalled but
// identical compiler keeps its identity.
std::string CompilerIdentity(const char* pszMinGWDir)
{
    const std::string driver = Join(pszMinGWDir, (std::string("g++") + NIMBO_PROGRAM_SUFFIX).c_str());
    const std::string quoted = "\"" + driver + "\"";
    // Held while the tools run, so a second thread waits and then finds the answer instead of
    // starting the compiler again. The wait can span three runs, each with its own ASK_LIMIT.
    std::lock_guard<std::mutex> lock(g_identityMutex);
    IDENTITY& id = Identities()[pszMinGWDir];
    // Stamped before asking: if the driver is replaced meanwhile, the older stamp is stored and
    // the next call asks again.
    const FILESTAMP driverNow = StampOf(driver);
    if (!id.strDigest.empty() && id.driver == driverNow && id.compiler == StampOf(id.strCompiler))
        return id.strDigest;
    std::string version, target, compiler;
    if (!driverNow.bThere || !AskTool(quoted + " --version", version) ||
        !AskTool(quoted + " -dumpmachine", target) ||
        !AskTool(quoted + " -print-prog-name=cc1plus", compiler)) {
        // A failure is not remembered; the emptied entry makes the next call try anew.
        id = IDENTITY();
        return "";
    }
    id.driver = driverNow;
    id.strCompiler = FirstLine(compiler);
    id.compiler = StampOf(id.strCompiler);
    id.strDigest = TextDigest(FirstLine(version) + "\n" + FirstLine(target) + "\n");
    return id.strDigest;
}

// True means that a target was found; headers may still be empty, when the source includes
// nothing.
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

    // Words separated by blanks and escaped line ends; "\ " is a blank of a
    // name, "\#" a '#', "$$" a '$'. The first word is the target ("X.o:"),
    // the second the source.
    std::vector<std::string> words;
    std::string word;
    bool bInWord = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '\n' || text[i + 1] == '\r')) {
            // An escaped line end is skipped, "\r\n" as one, and then ends the current word below
            // just as a blank does.
            ++i;
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else if (c == '\\' && i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '#')) {
            word += text[++i];
            bInWord = true;
            continue;
        } else if (c == '$' && i + 1 < text.size() && text[i + 1] == '$') {
            word += text[++i];
            bInWord = true;
            continue;
        } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            // A backslash before anything else is an ordinary character, so C:\inc\a.h keeps its
            // separators.
            word += c;
            bInWord = true;
            continue;
        }
        // In a run of blanks only the first finds a word open, so no empty words are stored.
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
    // For "X.o: m.cpp a.h b.h" nFirst is 0, the source is word 1, and a.h and b.h are taken.
    for (size_t i = nFirst + 2; i < words.size(); ++i)
        headers.push_back(words[i]);
    return nFirst < words.size();
}

bool ComputeInputs(const char* pszMinGWDir, const char* pszScriptDir,
                   const std::vector<std::string>& headers, INPUTS& inputs)
{
    inputs.clear();
    const std::string identity = CompilerIdentity(pszMinGWDir);
    // The compiler must answer; the other files may be missing and are then recorded as "none".
    if (identity.empty())
        return false;
    inputs.emplace_back("Compiler", identity);
    inputs.emplace_back("Flags", FileDigest(Join(pszMinGWDir, "g++.flags").c_str()));
    const std::string nimboH = Join(pszScriptDir, "nimbo.h");
    inputs.emplace_back("nimbo.h", FileDigest(nimboH.c_str()));
    inputs.emplace_back("nimbo.def", FileDigest(Join(pszScriptDir, "nimbo.def").c_str()));
    std::vector<std::string> own;
    // nimbo.h has its own entry above, so it is left out here; the comparison is by spelling.
    for (const std::string& header : headers)
        if (header != nimboH)
            own.push_back(header);
    inputs.emplace_back("Headers", std::to_string(own.size()));
    // The digest comes first because a path may hold blanks: the first blank is then certain to be
    // the separator.
    for (size_t i = 0; i < own.size(); ++i)
        inputs.emplace_back("Header" + std::to_string(i + 1), FileDigest(own[i].c_str()) + " " + own[i]);
    return true;
}

// Headers are matched by path, not number, so a changed order does not matter. A header that only
// one side lists is no disagreement; one listed by both must have the same digest.
bool InputsAgree(const INPUTS& before, const INPUTS& after)
{
    std::map<std::string, std::string> known;  // what before says of each input
    for (const auto& entry : before) {
        if (entry.first.compare(0, 6, "Header") == 0) {
            const size_t nSpace = entry.second.find(' ');
            // The "/" keeps paths apart from the fixed names: a header recorded as "Flags" becomes
            // "/Flags".
            if (nSpace != std::string::npos && entry.first != "Headers")
                known["/" + entry.second.substr(nSpace + 1)] = entry.second.substr(0, nSpace);
        } else {
            known[entry.first] = entry.second;
        }
    }
    for (const auto& entry : after) {
        if (entry.first == "Headers")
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
