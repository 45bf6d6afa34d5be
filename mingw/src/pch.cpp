// The kit's precompiled header (see pch.h): whether a compile may use it,
// where it is kept, and building it once.
#include "pch.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kit.h"

namespace {

// The set: the C headers that nimbo.h includes, and the C++ headers that
// scripts use most. None of them defines an object of its own in the file
// that includes it (as <iostream> does), so having them in front adds no
// code to a script.
const char* const g_apszHeaders[] = {
    "stdio.h", "stdlib.h", "math.h", "string.h", "cstdio", "cstdlib", "cmath", "cstring",
    "cstdint", "climits", "string", "vector", "map", "set", "unordered_map", "unordered_set",
    "algorithm", "memory", "functional", "utility", "array", "deque", "list",
};

// The header's name in the cache; its .gch beside it.
const char g_szHeaderName[] = "nimbo-pch.h";

// Changes when the header's making changes, so that older caches are left.
const char g_szPchVersion[] = "nimbo-pch 1";

// The header of the headers of the set that a source includes, in the set's
// order: sources that include the same ones share it, whatever their order.
std::string HeaderText(const std::set<std::string>& included)
{
    std::string text = "// The kit's precompiled header: standard headers in front of a script.\n";
    for (const char* psz : g_apszHeaders)
        if (included.count(psz))
            text += std::string("#include <") + psz + ">\n";
    return text;
}

bool InSet(const std::string& name)
{
    for (const char* psz : g_apszHeaders)
        if (name == psz)
            return true;
    return false;
}

bool ReadText(const std::string& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    return true;
}

bool IsFile(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string DirOf(const std::string& path)
{
    size_t n = path.rfind('/');
    return n == std::string::npos ? "." : n == 0 ? "/" : path.substr(0, n);
}

// An identifier reserved to the implementation: it begins with an
// underscore and an upper-case letter, or holds two underscores.
bool IsReserved(const std::string& name)
{
    return (name.size() >= 2 && name[0] == '_' && (std::isupper(static_cast<unsigned char>(name[1])) ||
                                                   name[1] == '_')) ||
           name.find("__") != std::string::npos;
}

bool IsIdentChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The preprocessing directives of a text, in order, each as the text after
// its '#' with line splices joined and comments made blanks. String and
// character literals and comments in the code between them are skipped, so
// that a '#' inside them is not taken for a directive.
std::vector<std::string> Directives(const std::string& text)
{
    std::vector<std::string> directives;
    const size_t n = text.size();
    bool bLineStart = true;
    size_t i = 0;
    auto skipSplice = [&](size_t& j) {
        while (j + 1 < n && text[j] == '\\' && text[j + 1] == '\n')
            j += 2;
    };
    while (i < n) {
        skipSplice(i);
        if (i >= n)
            break;
        const char c = text[i];
        if (c == '\n') {
            bLineStart = true;
            ++i;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
            ++i;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            size_t e = text.find("*/", i + 2);
            e = e == std::string::npos ? n : e + 2;
            for (size_t k = i; k < e; ++k)
                if (text[k] == '\n')
                    bLineStart = true;
            i = e;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '/') {
            while (i < n && text[i] != '\n') {
                if (text[i] == '\\' && i + 1 < n && text[i + 1] == '\n')
                    ++i;
                ++i;
            }
        } else if (c == '#' && bLineStart) {
            // The directive, to the end of its (spliced) line.
            std::string directive;
            ++i;
            while (i < n && text[i] != '\n') {
                if (text[i] == '\\' && i + 1 < n && text[i + 1] == '\n') {
                    i += 2;
                } else if (text[i] == '/' && i + 1 < n && text[i + 1] == '*') {
                    size_t e = text.find("*/", i + 2);
                    i = e == std::string::npos ? n : e + 2;
                    directive += ' ';
                } else if (text[i] == '/' && i + 1 < n && text[i + 1] == '/') {
                    while (i < n && text[i] != '\n')
                        ++i;
                } else {
                    directive += text[i++];
                }
            }
            directives.push_back(directive);
            bLineStart = true;
        } else if (c == '"' || (c == '\'' && !(i > 0 && IsIdentChar(text[i - 1])))) {
            // A raw string R"delim( ... )delim".
            if (c == '"' && i > 0 && text[i - 1] == 'R') {
                size_t open = text.find('(', i);
                if (open != std::string::npos) {
                    const std::string close = ")" + text.substr(i + 1, open - i - 1) + "\"";
                    size_t e = text.find(close, open);
                    e = e == std::string::npos ? n : e + close.size();
                    for (size_t k = i; k < e; ++k)
                        if (text[k] == '\n')
                            bLineStart = true;
                    i = e;
                    bLineStart = false;
                    continue;
                }
            }
            ++i;
            while (i < n && text[i] != c && text[i] != '\n') {
                if (text[i] == '\\' && i + 1 < n)
                    ++i;
                ++i;
            }
            if (i < n && text[i] == c)
                ++i;
            bLineStart = false;
        } else {
            bLineStart = false;
            ++i;
        }
    }
    return directives;
}

// Walks a source and the headers of its own that it includes, in the order
// the preprocessor reads them, counting events: the last include of a
// header of the set, and the first directive that is not harmless.
class CScan
{
public:
    explicit CScan(const std::vector<std::string>& includeDirs) : m_includeDirs(includeDirs) {}

    bool Allowed(const std::string& source)
    {
        if (!Scan(source, 0))
            return false;
        return m_nLastSetHeader >= 0 && (m_nFirstHarm < 0 || m_nFirstHarm > m_nLastSetHeader);
    }

    // The headers of the set that the source and its own headers include
    // (also inside a conditional: the scan does not evaluate them).
    const std::set<std::string>& SetHeaders() const { return m_setHeaders; }

private:
    void Harm()
    {
        if (m_nFirstHarm < 0)
            m_nFirstHarm = m_nEvents;
        ++m_nEvents;
    }

    // The header's path when it is a file of the script's own (found beside
    // the including file or in an -I directory); "" for a system or kit
    // header.
    std::string Find(const std::string& name, bool bQuoted, const std::string& includer)
    {
        if (!name.empty() && name[0] == '/')
            return IsFile(name) ? name : "";
        if (bQuoted && IsFile(DirOf(includer) + "/" + name))
            return DirOf(includer) + "/" + name;
        for (const std::string& dir : m_includeDirs)
            if (IsFile(dir + "/" + name))
                return dir + "/" + name;
        return "";
    }

    // False when a file cannot be read (the compile will say why).
    bool Scan(const std::string& path, int nDepth)
    {
        if (nDepth > 32)
            return false;
        std::string text;
        if (!ReadText(path, text))
            return false;
        m_visited.insert(path);
        for (const std::string& d : Directives(text)) {
            size_t p = d.find_first_not_of(" \t\r\f\v");
            if (p == std::string::npos)
                continue;  // the null directive
            size_t e = p;
            while (e < d.size() && IsIdentChar(d[e]))
                ++e;
            const std::string name = d.substr(p, e - p);
            size_t a = d.find_first_not_of(" \t\r\f\v", e);
            const std::string rest = a == std::string::npos ? "" : d.substr(a);
            if (name == "include") {
                if (rest.size() < 2 || (rest[0] != '"' && rest[0] != '<')) {
                    Harm();  // a computed include: not known here
                    continue;
                }
                const char close = rest[0] == '"' ? '"' : '>';
                size_t end = rest.find(close, 1);
                if (end == std::string::npos) {
                    Harm();
                    continue;
                }
                const std::string header = rest.substr(1, end - 1);
                if (rest[0] == '<' && InSet(header)) {
                    m_setHeaders.insert(header);
                    m_nLastSetHeader = m_nEvents++;
                    continue;
                }
                const std::string found = Find(header, rest[0] == '"', path);
                if (!found.empty() && !m_visited.count(found) && !Scan(found, nDepth + 1))
                    return false;
            } else if (name == "define" || name == "undef") {
                size_t m = 0;
                while (m < rest.size() && IsIdentChar(rest[m]))
                    ++m;
                if (IsReserved(rest.substr(0, m)))
                    Harm();
            } else if (name == "pragma") {
                if (rest.compare(0, 4, "once") != 0 || (rest.size() > 4 && IsIdentChar(rest[4])))
                    Harm();
            } else if (name != "if" && name != "ifdef" && name != "ifndef" && name != "elif" &&
                       name != "elifdef" && name != "elifndef" && name != "else" && name != "endif" &&
                       name != "error" && name != "warning" && name != "line" && name != "ident" &&
                       !(name.size() > 0 && std::isdigit(static_cast<unsigned char>(name[0])))) {
                Harm();  // include_next, import, assert, and the like
            }
        }
        return true;
    }

    const std::vector<std::string>& m_includeDirs;
    std::set<std::string> m_visited, m_setHeaders;
    long m_nEvents = 0, m_nLastSetHeader = -1, m_nFirstHarm = -1;
};

bool EndsWith(const std::string& s, const char* pszSuffix)
{
    const size_t n = std::strlen(pszSuffix);
    return s.size() > n && s.compare(s.size() - n, n, pszSuffix) == 0;
}

// The source of the engine's plain compile ("-c", "-o X", -D, -U, -H, the
// -O and -g flags of its debug build, and one source); "" for any other use
// of the compiler. *pFlags gets the -O and -g flags.
std::string PlainCompileSource(int argc, char** argv, std::vector<std::string>* pFlags)
{
    bool bCompile = false;
    std::string source;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "-c" || arg == "-H") {
            bCompile = bCompile || arg == "-c";
        } else if (arg.compare(0, 2, "-O") == 0 || arg.compare(0, 2, "-g") == 0) {
            pFlags->push_back(arg);
        } else if ((arg == "-o" || arg == "-D" || arg == "-U") && i + 1 < argc) {
            ++i;
        } else if (arg.compare(0, 2, "-D") == 0 || arg.compare(0, 2, "-U") == 0) {
        } else if (!arg.empty() && arg[0] != '-' && source.empty() &&
                   (EndsWith(arg, ".cpp") || EndsWith(arg, ".cc") || EndsWith(arg, ".cxx") ||
                    EndsWith(arg, ".C") || EndsWith(arg, ".c++"))) {
            source = arg;
        } else {
            return "";
        }
    }
    return bCompile ? source : "";
}

// The -I and -iquote directories of the kit's flags, in their order; false
// when the flags bring text of their own in front of the source (-include,
// -imacros), which the header would go behind.
bool IncludeDirsOf(const std::vector<std::string>& args, std::vector<std::string>& dirs)
{
    for (size_t i = 1; i < args.size(); i++) {
        const std::string& arg = args[i];
        if (arg == "-include" || arg == "-imacros" || arg.compare(0, 8, "-include") == 0 ||
            arg.compare(0, 8, "-imacros") == 0 || arg == "-x" || arg.compare(0, 2, "-x") == 0)
            return false;
        if ((arg == "-I" || arg == "-iquote") && i + 1 < args.size())
            dirs.push_back(args[++i]);
        else if (arg.compare(0, 2, "-I") == 0)
            dirs.push_back(arg.substr(2));
        else if (arg.compare(0, 7, "-iquote") == 0)
            dirs.push_back(arg.substr(7));
    }
    return true;
}

// The kit's folder does not name the cache: every copy of a kit (each
// host's build stages one) with the same compiler, settings and header
// names shares one, so the user's cache holds one header per compiler and
// settings, not one per copy. The names of the kit's headers join the
// name, since a header there could stand for a standard one.
std::string CacheName(const std::vector<std::string>& buildArgs, const std::string& kitRoot, const std::string& text)
{
    uint64_t h = KIT_DIGEST_START;
    KitMix(h, g_szPchVersion);
    const std::string stamp = KitFileStamp(buildArgs[0]);
    if (!stamp.empty())
        KitMix(h, stamp);
    const std::string kitInclude = kitRoot + "/include";
    for (const std::string& arg : buildArgs)
        KitMix(h, arg == kitInclude ? std::string("<kit>/include") : arg);
    std::set<std::string> names;
    if (DIR* d = opendir(kitInclude.c_str())) {
        while (dirent* e = readdir(d))
            names.insert(e->d_name);
        closedir(d);
    }
    for (const std::string& name : names)
        KitMix(h, name);
    // The environment that steers the compiler names the header too: with
    // CPLUS_INCLUDE_PATH another <vector> may be the one a compile reads.
    for (const char* pszName : {"CPATH", "C_INCLUDE_PATH", "CPLUS_INCLUDE_PATH", "OBJC_INCLUDE_PATH",
                                "GCC_EXEC_PREFIX", "COMPILER_PATH", "SOURCE_DATE_EPOCH", "GCC_COMPARE_DEBUG"}) {
        const char* pszValue = std::getenv(pszName);
        KitMix(h, pszValue ? std::string(pszName) + "=" + pszValue : std::string(pszName));
    }
    KitMix(h, text);
    char sz[32];
    std::snprintf(sz, sizeof sz, "pch-%016llx", static_cast<unsigned long long>(h));
    return sz;
}

// The cache's header with its .gch, built under the cache's lock when it is
// not there: true when the compile may use it now.
bool EnsureBuilt(const std::string& dir, const std::vector<std::string>& buildArgs, const std::string& text)
{
    const std::string header = dir + "/" + g_szHeaderName, gch = header + ".gch";
    if (KitOwnedFile(gch) && KitOwnedFile(header))
        return true;
    if (KitOwnedFile(dir + "/failed"))
        return false;  // this compiler cannot build it: never again with these settings
    // One builder at a time; a compile that finds another one building goes
    // on without the header rather than wait.
    const intptr_t lock = KitTryLock(dir + "/lock");
    if (lock == -1)
        return false;
    bool bBuilt = KitOwnedFile(gch) && KitOwnedFile(header);
    if (!bBuilt) {
        // What an interrupted build left goes first (only a builder holds the
        // lock, so no one else is writing it).
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d))
                if (EndsWith(e->d_name, ".tmp"))
                    unlink((dir + "/" + e->d_name).c_str());
            closedir(d);
        }
        const std::string pid = std::to_string(getpid());
        const std::string headerTmp = header + "." + pid + ".tmp", gchTmp = gch + "." + pid + ".tmp";
        // A signal that ends the run takes them with it.
        RemoveAtEnd(headerTmp);
        RemoveAtEnd(gchTmp);
        {
            std::ofstream out(headerTmp, std::ios::binary | std::ios::trunc);
            out << text;
        }
        std::vector<std::string> args = buildArgs;
        args.insert(args.end(), {"-x", "c++-header", header, "-o", gchTmp});
        // Its output is thrown away: a header that cannot be built only
        // means no precompiled header.
        std::string error;
        if (KitReplaceFile(headerTmp, header, &error) && RunProgram(args, true) == 0 &&
            KitReplaceFile(gchTmp, gch, &error)) {
            bBuilt = true;
        } else {
            unlink(gchTmp.c_str());
            std::ofstream(dir + "/failed") << "the compiler could not build " << g_szHeaderName << "\n";
        }
    }
    KitUnlock(lock);
    return bBuilt;
}

}  // namespace

bool SourceAllowsPrecompiledHeader(const std::string& source, const std::vector<std::string>& includeDirs,
                                   std::set<std::string>* pIncluded)
{
    CScan scan(includeDirs);
    if (!scan.Allowed(source))
        return false;
    if (pIncluded != nullptr)
        *pIncluded = scan.SetHeaders();
    return true;
}

void AddPrecompiledHeader(const std::string& kitRoot, std::vector<std::string>& args, int argc, char** argv)
{
    std::vector<std::string> flags;
    const std::string source = PlainCompileSource(argc, argv, &flags);
    std::vector<std::string> includeDirs;
    std::set<std::string> included;
    if (source.empty() || !IncludeDirsOf(args, includeDirs) ||
        !SourceAllowsPrecompiledHeader(source, includeDirs, &included))
        return;
    const std::string root = KitCacheDir();
    if (root.empty())
        return;
    // The caller's -O and -g come after the kit's settings and count as
    // theirs do: a header is only used by a compile with the optimisation
    // and debugging information it was built with.
    const std::string text = HeaderText(included);
    std::vector<std::string> buildArgs = args;
    buildArgs.insert(buildArgs.end(), flags.begin(), flags.end());
    const std::string dir = root + "/" + CacheName(buildArgs, kitRoot, text);
    if (!KitPrivateDir(dir) || !EnsureBuilt(dir, buildArgs, text))
        return;
    args.insert(args.end(), {"-isystem", dir, "-include", g_szHeaderName});
}
