// The kit's precompiled header: built once per compiler, settings and set of
// the standard headers that a source includes, into a cache of the user's
// own, put in front of a compile whose source allows it (g++ -H shows which
// one a compile took), never where text before the standard headers could
// change what they mean; a cache others may write to is never used; a
// compiler that cannot build it compiles without it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "child.h"
#include "kit_tool.h"
#include "windows.h"

namespace fs = std::filesystem;

namespace {

// A copy of the staged kit (with settings of its own), and a cache
// directory of the user's for it ($XDG_CACHE_HOME while the copy lives).
class KitCopy
{
public:
    explicit KitCopy(const std::string& flags = "-O2\n")
    {
        fs::create_directories(m_dir.path() / "bin");
        fs::copy(NIMBO_KIT_DIR "/include", m_dir.path() / "include", fs::copy_options::recursive);
        for (const char* psz : {"g++", "dllwrap"})
            fs::copy_file(KitBin() + "/" + psz, m_dir.path() / "bin" / psz);
        WriteText(m_dir.file("bin/g++.flags"), flags);
        setenv("XDG_CACHE_HOME", m_cache.str().c_str(), 1);
    }
    ~KitCopy() { unsetenv("XDG_CACHE_HOME"); }
    std::string Bin() const { return m_dir.file("bin"); }
    std::string Root() const { return m_dir.str(); }
    std::string Cache() const { return m_cache.file("nimbo"); }

private:
    TempDir m_dir, m_cache;
};

// Every path below a directory, with its size and time.
std::vector<std::string> TreeOf(const std::string& root)
{
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string line = entry.path().string();
        if (entry.is_regular_file())
            line += " " + std::to_string(entry.file_size()) + " " +
                    std::to_string(entry.last_write_time().time_since_epoch().count());
        files.push_back(line);
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The caches' headers below a cache directory.
size_t HeadersIn(const std::string& cache)
{
    size_t nHeaders = 0;
    for (const auto& entry : fs::directory_iterator(cache))
        nHeaders += fs::exists(entry.path() / "nimbo-pch.h.gch");
    return nHeaders;
}

// Compiles the source as the engine does, with -H: the header the compile
// took from a precompiled one ("! path.gch"), or "" when it took none.
std::string PrecompiledHeaderOf(const KitCopy& kit, const TempDir& dir, const std::string& name,
                                const std::string& extra = "")
{
    const std::string base = dir.file(name);
    ToolResult r = RunTool("\"" + kit.Bin() + "/g++\" -c -DBUILD_DLL -H " + extra + "-o \"" + base + ".o\" \"" +
                           base + ".cpp\"");
    EXPECT_EQ(r.nExit, 0) << r.err;
    std::string line;
    for (size_t at = 0; (at = r.err.find("! ", at)) != std::string::npos; at += 2)
        if (at == 0 || r.err[at - 1] == '\n')
            return r.err.substr(at + 2, r.err.find('\n', at) - at - 2);
    return "";
}

void Copy(const TempDir& dir, const char* pszName)
{
    fs::copy_file(fs::path(NIMBO_KIT_SCRIPT_FILES) / pszName, dir.path() / pszName);
}

struct Source
{
    const char* pszName;
    std::string strSource;
    const char* pszHeaders;  // the precompiled header's standard headers; nullptr: none is used
};

// The standard headers that a precompiled header of the cache includes, in
// its order, separated by blanks.
std::string IncludesOf(const std::string& gch)
{
    std::ifstream in(gch.substr(0, gch.size() - 4));
    std::string line, names;
    while (std::getline(in, line))
        if (line.compare(0, 10, "#include <") == 0)
            names += (names.empty() ? "" : " ") + line.substr(10, line.size() - 11);
    return names;
}

const char kHead[] = "#include \"nimbo.h\"\n";
const char kTail[] = "DECLARE_NATIVE_FUNCTIONS\nBEGIN_MESSAGE_MAP\nEND_MESSAGE_MAP\n";

// Whether the header is put in front, source by source; the kit copy's cache
// builds it at the first compile that may use it.
TEST(KitPch, UsedWhereTheSourceAllowsIt)
{
    KitCopy kit;
    TempDir dir;
    Copy(dir, "nimbo.h");
    WriteText(dir.file("reserved.h"), "#define __NIMBO_TEST_RESERVED 1\n");
    WriteText(dir.file("packed.h"), "#pragma pack(1)\n");
    WriteText(dir.file("plain.h"), "#pragma once\n#define PLAIN_NAME 1\n#undef PLAIN_NAME\n");
    const char* const pszNimboH = "stdio.h stdlib.h math.h";
    const std::vector<Source> sources = {
        {"StandardHeaders", std::string(kHead) + "#include <vector>\n#include <string>\n#include <map>\n" + kTail,
         "stdio.h stdlib.h math.h string vector map"},
        {"NimboHOnly", std::string(kHead) + kTail, pszNimboH},
        {"NoHeaderOfTheSet", "int x;\n", nullptr},
        {"ReservedMacroFirst", "#define _GLIBCXX_ASSERTIONS 1\n" + std::string(kHead) + kTail, nullptr},
        {"ReservedMacroAfter", std::string(kHead) + "#include <map>\n#define _NIMBO_LATE 1\n" + kTail,
         "stdio.h stdlib.h math.h map"},
        {"PragmaFirst", "#pragma pack(1)\n" + std::string(kHead) + "#include <map>\n" + kTail, nullptr},
        {"PragmaAfter", std::string(kHead) + "#include <map>\n#pragma pack(1)\n" + kTail, "stdio.h stdlib.h math.h map"},
        {"OwnHeaderWithAReservedName", "#include \"reserved.h\"\n" + std::string(kHead) + kTail, nullptr},
        {"OwnHeaderWithAPragma", "#include \"packed.h\"\n#include <vector>\n" + std::string(kHead) + kTail, nullptr},
        {"OwnHeaderHarmless", "#include \"plain.h\"\n" + std::string(kHead) + kTail, pszNimboH},
        {"ComputedInclude", "#define WHERE <vector>\n#include WHERE\n" + std::string(kHead) + kTail, nullptr},
        {"LookalikesInCommentsAndStrings",
         "// #pragma pack(1)\n/* #define _X 1\n#pragma pack(1) */\nconst char* s = \"#pragma pack(1)\";\n"
         "const char* r = R\"x(\n#define _Y 1\n)x\";\n" + std::string(kHead) + kTail,
         pszNimboH},
    };
    for (const Source& s : sources) {
        WriteText(dir.file(std::string(s.pszName) + ".cpp"), s.strSource);
        const std::string header = PrecompiledHeaderOf(kit, dir, s.pszName);
        if (s.pszHeaders != nullptr) {
            EXPECT_EQ(header.find(kit.Cache() + "/pch-"), 0u) << s.pszName << ": " << header;
            EXPECT_EQ(header.substr(header.size() - 16), "/nimbo-pch.h.gch") << s.pszName;
            EXPECT_EQ(IncludesOf(header), s.pszHeaders) << s.pszName;
        } else {
            EXPECT_EQ(header, "") << s.pszName;
        }
    }
    // A compile that asks for anything more than the engine's plain one.
    EXPECT_EQ(PrecompiledHeaderOf(kit, dir, "StandardHeaders", "-fno-exceptions "), "");
    // The engine's debug build: a header of its own, built with its flags.
    const std::string debugHeader = PrecompiledHeaderOf(kit, dir, "StandardHeaders", "-O0 -g ");
    EXPECT_EQ(debugHeader.find(kit.Cache() + "/pch-"), 0u) << debugHeader;
    EXPECT_NE(debugHeader, PrecompiledHeaderOf(kit, dir, "StandardHeaders"));

    // The cache: the user's, private; one header for these settings per set
    // of standard headers (nimbo.h's, with <map>, with <string>, <vector>
    // and <map>), and the debug build's.
    struct stat st;
    ASSERT_EQ(stat(kit.Cache().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(HeadersIn(kit.Cache()), 4u);
}

// A module built with the header in front runs like one built without it
// (the module answers what the script computes with the standard headers).
TEST(KitPch, ModuleBuiltWithItWorks)
{
    TempDir dir;
    const char szSource[] =
        "#include \"nimbo.h\"\n#include <string>\n#include <vector>\n#include <map>\n"
        "DECLARE_NATIVE_FUNCTIONS\n"
        "static int Count() { std::map<std::string, std::vector<int>> m; m[\"a\"].push_back(1);\n"
        "    m[\"b\"].push_back(2); m[\"a\"].push_back(3); return (int)(m.size() * 10 + m[\"a\"].size()); }\n"
        "BEGIN_MESSAGE_MAP\nON_MESSAGE_INLINE(100)\n    return Count();\nEND_MESSAGE_MAP\n";
    BuildResult b = BuildScript(dir.str(), "stl", szSource);
    ASSERT_TRUE(b.Clean()) << b.compile.err << b.link.err;
    HMODULE h = LoadLibraryA(dir.file("stl.nmb").c_str());
    ASSERT_NE(h, nullptr);
    typedef int(__stdcall * PM)(UINT, WPARAM, LPARAM);
    PM pm = reinterpret_cast<PM>(reinterpret_cast<void (*)()>(GetProcAddress(h, "ProcessMessage")));
    ASSERT_NE(pm, nullptr);
    EXPECT_EQ(pm(100, 0, 0), 22);
    FreeLibrary(h);
}

// The kit's folder is installed software: a compile never writes into it,
// even when the user may (a "cache" folder of its own there is passed
// over). Another copy of the kit elsewhere, with the same settings, uses
// the same header in the user's cache; a cache directory that others may
// write to is not the user's own, and no header is used then.
TEST(KitPch, OnlyInTheUsersCacheDirectory)
{
    KitCopy kit;
    TempDir dir;
    Copy(dir, "nimbo.h");
    WriteText(dir.file("s.cpp"), std::string(kHead) + kTail);
    fs::create_directory(kit.Root() + "/cache");
    chmod((kit.Root() + "/cache").c_str(), 0700);
    const std::vector<std::string> kitFiles = TreeOf(kit.Root());
    const std::string header = PrecompiledHeaderOf(kit, dir, "s");
    EXPECT_EQ(header.find(kit.Cache() + "/pch-"), 0u) << header;
    EXPECT_EQ(TreeOf(kit.Root()), kitFiles);

    KitCopy other;
    setenv("XDG_CACHE_HOME", fs::path(kit.Cache()).parent_path().c_str(), 1);
    EXPECT_EQ(PrecompiledHeaderOf(other, dir, "s"), header);
    EXPECT_EQ(HeadersIn(kit.Cache()), 1u);

    chmod(kit.Cache().c_str(), 0777);
    EXPECT_EQ(PrecompiledHeaderOf(other, dir, "s"), "");
    chmod(kit.Cache().c_str(), 0700);
}

// Settings under which the header cannot be built (C++98 has no
// <unordered_map>, which the source includes only in C++11 and later, but
// the header takes it): the compile goes on without it, and says nothing.
TEST(KitPch, CompilerThatCannotBuildItCompilesWithout)
{
    KitCopy kit("-O2 -std=c++98\n");
    TempDir dir;
    WriteText(dir.file("old.cpp"), "#include <string>\n#if __cplusplus >= 201103L\n#include <unordered_map>\n#endif\n"
                                   "std::string g_s(\"C++98\");\n");
    for (int i = 0; i < 2; ++i) {
        const std::string base = dir.file("old");
        ToolResult r = RunTool("\"" + kit.Bin() + "/g++\" -c -DBUILD_DLL -o \"" + base + ".o\" \"" + base + ".cpp\"");
        EXPECT_EQ(r.nExit, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(PrecompiledHeaderOf(kit, dir, "old"), "");
}

}  // namespace
