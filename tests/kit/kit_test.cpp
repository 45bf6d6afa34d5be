// The kit's drivers as the engine runs them: exports, diagnostics, exit
// codes, the module written aside, the settings file.
#include <gtest/gtest.h>

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>

#include "child.h"
#include "kit_tool.h"

namespace fs = std::filesystem;

namespace {

// The names a shared object defines in its dynamic symbol table.
std::set<std::string> DefinedDynamicSymbols(const std::string& path)
{
    std::string image = ReadText(path);
    std::set<std::string> names;
    Elf64_Ehdr eh;
    if (image.size() < sizeof eh)
        return names;
    std::memcpy(&eh, image.data(), sizeof eh);
    auto shdr = [&](size_t i) {
        Elf64_Shdr sh;
        std::memcpy(&sh, image.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
        return sh;
    };
    for (size_t i = 0; i < eh.e_shnum; i++) {
        Elf64_Shdr sh = shdr(i);
        if (sh.sh_type != SHT_DYNSYM)
            continue;
        Elf64_Shdr str = shdr(sh.sh_link);
        for (size_t k = 1; k < sh.sh_size / sizeof(Elf64_Sym); k++) {
            Elf64_Sym sym;
            std::memcpy(&sym, image.data() + sh.sh_offset + k * sizeof sym, sizeof sym);
            if (sym.st_shndx != SHN_UNDEF)
                names.insert(image.c_str() + str.sh_offset + sym.st_name);
        }
    }
    return names;
}

const char g_szPlainScript[] =
    "#include \"nimbo.h\"\n"
    "#include <string>\n"
    "DECLARE_NATIVE_FUNCTIONS\n"
    "int g_nVisible = 1;\n"
    "int Helper(int n) { return n + g_nVisible; }\n"
    "static std::string g_text = \"text\";\n"
    "BEGIN_MESSAGE_MAP\n"
    "ON_MESSAGE_INLINE(NM_RUN)\n"
    "    Note(g_text.c_str());\n"
    "    Sleep(1);\n"
    "    return Helper((int)(GetTickCount() & 0));\n"
    "END_MESSAGE_MAP\n";

const char g_szDllMainScript[] =
    "#include \"nimbo.h\"\n"
    "DECLARE_NATIVE_FUNCTIONS\n"
    "BEGIN_DLLMAIN\n"
    "ON_REASON_INLINE(DLL_PROCESS_ATTACH)\n"
    "    g_bAbort = false;\n"
    "END_DLLMAIN\n"
    "BEGIN_MESSAGE_MAP\n"
    "END_MESSAGE_MAP\n";

class KitTest : public ::testing::Test
{
protected:
    TempDir m_dir;
};

std::set<std::string> Listing(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

}  // namespace

// The generated header and a script that uses it build without a byte on
// standard output or error; the module exports exactly ProcessMessage and
// its decorated name, plus DllMain when the script has one.
TEST_F(KitTest, CleanScriptsBuildSilentlyAndExportOnlyTheirEntries)
{
    struct Case
    {
        const char* pszSource;
        std::set<std::string> exports;
    } aCases[] = {
        {g_szPlainScript, {"ProcessMessage", "_Z14ProcessMessagejml"}},
        {g_szDllMainScript, {"ProcessMessage", "_Z14ProcessMessagejml", "DllMain"}},
    };
    for (const Case& c : aCases) {
        BuildResult b = BuildScript(m_dir.str(), "test", c.pszSource);
        EXPECT_EQ(b.compile.nExit, 0);
        EXPECT_EQ(b.compile.err, "");
        EXPECT_EQ(b.compile.out, "");
        EXPECT_EQ(b.link.nExit, 0);
        EXPECT_EQ(b.link.err, "");
        EXPECT_EQ(b.link.out, "");
        EXPECT_EQ(DefinedDynamicSymbols(m_dir.file("test.nmb")), c.exports);
        EXPECT_EQ(ReadText(m_dir.file("test.a")), "!<arch>\n");
        EXPECT_EQ(Listing(m_dir.path()),
                  (std::set<std::string>{"nimbo.h", "nimbo.def", "test.cpp", "test.o", "test.d", "test.a",
                                         "test.nmb"}));
    }
}

// A .def file of other names: plain names and aliases, comments, ordinals.
TEST_F(KitTest, ExportsFollowTheDefFile)
{
    WriteText(m_dir.file("other.def"),
              "LIBRARY other\n; a comment\nEXPORTS\n  First=Inner @1 ; aliased\n  Second\n");
    WriteText(m_dir.file("other.cpp"),
              "extern \"C\" int Inner() { return 1; }\n"
              "extern \"C\" int Second() { return 2; }\n"
              "extern \"C\" int Third() { return 3; }\n");
    const std::string base = m_dir.file("other");
    ToolResult c = RunTool("\"" + KitBin() + "/g++\" -c -o \"" + base + ".o\" \"" + base + ".cpp\"");
    ASSERT_EQ(c.nExit, 0) << c.err;
    ToolResult l = RunTool("\"" + KitBin() + "/dllwrap\" --dllname=\"" + base + ".nmb\" --driver-name=g++ --def=\"" +
                           base + ".def\" \"" + base + ".o\"");
    ASSERT_EQ(l.nExit, 0) << l.err;
    EXPECT_EQ(l.err, "");
    EXPECT_EQ(DefinedDynamicSymbols(base + ".nmb"), (std::set<std::string>{"First", "Second"}));
}

// The kit's g++ is the compiler: a warning or an error reads exactly as
// the compiler's own, with its exit code.
TEST_F(KitTest, CompilerDiagnosticsAndExitCodePassThrough)
{
    struct Case
    {
        const char* pszSource;
        bool bFails;
    } aCases[] = {
        {"#include <windows.h>\n#warning \"look here\"\nint ProcessMessage(UINT, WPARAM, LPARAM) { return 0; }\n", false},
        {"#include <windows.h>\nint ProcessMessage(UINT, WPARAM, LPARAM) { return undeclared; }\n", true},
    };
    for (const Case& c : aCases) {
        BuildResult b = BuildScript(m_dir.str(), "diag", c.pszSource);
        const std::string base = m_dir.file("diag");
        ToolResult direct = RunTool(std::string("\"") + NIMBO_REAL_CXX +
                                    "\" -fPIC -fno-gnu-unique -O2 -isystem \"" NIMBO_KIT_DIR "/include\" -c -DBUILD_DLL -o \"" +
                                    base + ".direct.o\" \"" + base + ".cpp\"");
        EXPECT_NE(b.compile.err, "");
        EXPECT_EQ(b.compile.err, direct.err);
        EXPECT_EQ(b.compile.nExit, direct.nExit);
        EXPECT_EQ(b.compile.nExit != 0, c.bFails);
        EXPECT_EQ(b.link.nExit, -1) << "the link step must not have run";
    }
}

// A compile into an object writes the dependency file beside it: the
// source and every header of the script's own that it read, not the kit's
// or the system's. Other uses of the compiler write none.
TEST_F(KitTest, CompileWritesTheScriptsOwnHeadersBesideTheObject)
{
    fs::create_directories(m_dir.path() / "sub dir");
    WriteText(m_dir.file("own.h"), "#include \"sub dir/other.h\"\n");
    WriteText(m_dir.file("sub dir/other.h"), "#define OTHER 1\n");
    BuildResult b = BuildScript(m_dir.str(), "deps",
                                "#include \"nimbo.h\"\n#include <nimbo_state.h>\n#include <string>\n"
                                "#include \"own.h\"\nDECLARE_NATIVE_FUNCTIONS\nBEGIN_MESSAGE_MAP\nEND_MESSAGE_MAP\n");
    ASSERT_TRUE(b.Clean()) << b.compile.err << b.link.err;
    const std::string deps = ReadText(m_dir.file("deps.d"));
    const std::string dir = m_dir.str();
    EXPECT_EQ(deps.find(dir + "/deps.o: " + dir + "/deps.cpp"), 0u) << deps;
    for (const std::string& header : {dir + "/nimbo.h", dir + "/own.h", dir + "/sub\\ dir/other.h"})
        EXPECT_NE(deps.find(header), std::string::npos) << header << "\n" << deps;
    for (const char* psz : {"windows.h", "nimbo_state.h", "/string", "stdio.h"})
        EXPECT_EQ(deps.find(psz), std::string::npos) << psz << "\n" << deps;

    const std::string base = m_dir.file("pre");
    WriteText(base + ".cpp", "int x;\n");
    ToolResult e = RunTool("\"" + KitBin() + "/g++\" -E -o \"" + base + ".i\" \"" + base + ".cpp\"");
    EXPECT_EQ(e.nExit, 0) << e.err;
    ToolResult s = RunTool("\"" + KitBin() + "/g++\" -c -o \"" + base + ".obj\" \"" + base + ".cpp\"");
    EXPECT_EQ(s.nExit, 0) << s.err;
    EXPECT_FALSE(fs::exists(base + ".d"));
}

// An unresolved function fails the link step, as on Windows, instead of
// failing later at load; nothing is left where the module would be.
TEST_F(KitTest, LinkErrorFailsWithTheLinkersText)
{
    BuildResult b = BuildScript(m_dir.str(), "broken",
                                "#include <windows.h>\nvoid NotDefinedAnywhere();\n"
                                "int ProcessMessage(UINT, WPARAM, LPARAM) { NotDefinedAnywhere(); return 0; }\n");
    EXPECT_EQ(b.compile.nExit, 0);
    EXPECT_NE(b.link.nExit, 0);
    EXPECT_NE(b.link.err.find("NotDefinedAnywhere"), std::string::npos) << b.link.err;
    // In the words of the driver's link, which the engine's diagnostics read.
    EXPECT_NE(b.link.err.find("undefined reference to `NotDefinedAnywhere()'"), std::string::npos) << b.link.err;
    std::set<std::string> names = Listing(m_dir.path());
    EXPECT_EQ(names.count("broken.nmb"), 0u);
    EXPECT_TRUE(std::none_of(names.begin(), names.end(),
                             [](const std::string& n) { return n.find(".tmp") != std::string::npos; }));
}

// A second link writes a new file and renames it over the old one: a
// process that has the old module open keeps its bytes.
TEST_F(KitTest, ModuleIsWrittenAsideAndRenamed)
{
    ASSERT_TRUE(BuildScript(m_dir.str(), "test", g_szPlainScript).Clean());
    const std::string path = m_dir.file("test.nmb");
    const std::string before = ReadText(path);
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat stOld;
    fstat(fd, &stOld);

    ASSERT_TRUE(BuildScript(m_dir.str(), "test", g_szDllMainScript).Clean());
    struct stat stNew;
    ASSERT_EQ(stat(path.c_str(), &stNew), 0);
    EXPECT_NE(stNew.st_ino, stOld.st_ino);
    std::string kept(before.size(), '\0');
    EXPECT_EQ(pread(fd, kept.data(), kept.size(), 0), ssize_t(kept.size()));
    EXPECT_EQ(kept, before);
    EXPECT_NE(ReadText(path), before);
    close(fd);
}

// The settings file beside the driver is read from wherever the kit was
// copied to; its flags reach the compiler.
TEST_F(KitTest, SettingsFileFlagsReachTheCompiler)
{
    TempDir kit;
    fs::create_directories(kit.path() / "bin");
    fs::copy(NIMBO_KIT_DIR "/include", kit.path() / "include", fs::copy_options::recursive);
    fs::copy(NIMBO_KIT_DIR "/lib", kit.path() / "lib", fs::copy_options::recursive);
    for (const char* psz : {"g++", "dllwrap"})
        fs::copy_file(KitBin() + "/" + psz, kit.path() / "bin" / psz);
    WriteText(kit.file("bin/g++.flags"), "# test settings\n-DFROM_SETTINGS=7   -DSECOND # trailing\n");
    const char szSource[] =
        "#include <windows.h>\n"
        "#if FROM_SETTINGS != 7 || !defined(SECOND)\n#error settings not applied\n#endif\n"
        "int ProcessMessage(UINT, WPARAM, LPARAM) { return 0; }\n";
    BuildResult b = BuildScript(m_dir.str(), "settings", szSource, kit.file("bin"));
    EXPECT_TRUE(b.Clean()) << b.compile.err << b.link.err;

    // The default settings: optimised.
    std::string flags = ReadText(KitBin() + "/g++.flags");
    EXPECT_NE(flags.find("\n-O2\n"), std::string::npos);
    EXPECT_NE(flags.find("#-O0 -g"), std::string::npos);
}

// dllwrap links with ld.lld itself when it is there (the note written by
// dllwrap, no assembler, no driver, no collect2), also an object whose
// start-up arrays it moved; objects of link-time optimisation go through
// the driver, whose plugin alone reads them. (The modules of every other
// test load and run from this link.)
TEST_F(KitTest, ModulesAreLinkedByLldWhereItCan)
{
    if (access("/usr/bin/ld.lld", X_OK) != 0)
        GTEST_SKIP() << "no ld.lld";
    TempDir lto;
    fs::create_directories(lto.path() / "bin");
    fs::copy(NIMBO_KIT_DIR "/include", lto.path() / "include", fs::copy_options::recursive);
    fs::copy(NIMBO_KIT_DIR "/lib", lto.path() / "lib", fs::copy_options::recursive);
    for (const char* psz : {"g++", "dllwrap"})
        fs::copy_file(KitBin() + "/" + psz, lto.path() / "bin" / psz);
    WriteText(lto.file("bin/g++.flags"), "-O2 -flto\n");
    const char szStartUp[] =
        "#include <windows.h>\n"
        "static int Start() { return 7; }\nstatic int g_n = Start();\n"
        "int ProcessMessage(UINT, WPARAM, LPARAM) { return g_n; }\n";
    struct
    {
        const char* pszSource;
        std::string kitBin;
        bool bLld;
    } cases[] = {
        {g_szPlainScript, KitBin(), true},
        {szStartUp, KitBin(), true},
        {szStartUp, lto.file("bin"), false},
    };
    for (const auto& c : cases) {
        BuildResult b = BuildScript(m_dir.str(), "linked", c.pszSource, c.kitBin);
        ASSERT_TRUE(b.Clean()) << b.compile.err << b.link.err;
        const std::string module = ReadText(m_dir.file("linked.nmb"));
        EXPECT_EQ(module.find("Linker: Debian LLD") != std::string::npos, c.bLld) << c.kitBin;
        EXPECT_NE(module.find(".note.nimbo"), std::string::npos);
    }
}


// dllwrap asks the driver for its linker's line once per driver,
// installation and arguments, with stand-ins for the paths of one link,
// and keeps it in the user's cache: the next link takes it from there (a
// word added to the kept line reaches the linker), a line whose files have
// changed is asked for again, and a kept line that cannot link costs no
// link: the driver links, and the line goes.
TEST_F(KitTest, DriversLinkerLineIsAskedOnceAndKept)
{
    if (access("/usr/bin/ld.lld", X_OK) != 0)
        GTEST_SKIP() << "no ld.lld";
    TempDir cache;
    setenv("XDG_CACHE_HOME", cache.str().c_str(), 1);
    BuildResult first = BuildScript(m_dir.str(), "first", g_szPlainScript);
    ASSERT_TRUE(first.Clean()) << first.compile.err << first.link.err;
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(cache.path() / "nimbo"))
        if (e.path().filename().string().compare(0, 5, "link-") == 0)
            entries.push_back(e.path());
    ASSERT_EQ(entries.size(), 1u);
    const std::string kept = ReadText(entries[0].string());
    EXPECT_EQ(kept.find(m_dir.str()), std::string::npos) << kept;
    EXPECT_EQ(kept.find("nimbo-kit-"), std::string::npos) << kept;
    EXPECT_NE(kept.find("word\t/nimbo-link-"), std::string::npos) << kept;
    const size_t stamp = kept.find('\t', kept.find("\nfile\t") + 6);
    ASSERT_NE(stamp, std::string::npos) << kept;
    const std::string changedFile = kept.substr(0, stamp + 1) + "0:0:0:0" + kept.substr(kept.find('\n', stamp));

    const std::string soname = "word\t--soname=nimbo-kept-line\n";
    struct
    {
        const char* pszCase;
        std::string entry;
        bool bSoname;       // the module has the added word's name
        const char* pszAfter;  // what the entry holds after the link: the word, none, or no entry
    } cases[] = {
        {"kept", kept + soname, true, "word"},
        {"a file changed", changedFile + soname, false, "none"},
        {"cannot link", kept + "word\t/nimbo-no-such-dir/x.o\n", false, "no entry"},
    };
    for (const auto& c : cases) {
        WriteText(entries[0].string(), c.entry);
        BuildResult b = BuildScript(m_dir.str(), "next", g_szPlainScript);
        ASSERT_TRUE(b.Clean()) << c.pszCase << ": " << b.compile.err << b.link.err;
        EXPECT_EQ(ReadText(m_dir.file("next.nmb")).find("nimbo-kept-line") != std::string::npos, c.bSoname)
            << c.pszCase;
        const std::string after = fs::exists(entries[0]) ? ReadText(entries[0].string()) : "no entry";
        EXPECT_EQ(after == "no entry" ? "no entry" : after.find(soname) != std::string::npos ? "word" : "none",
                  std::string(c.pszAfter))
            << c.pszCase;
    }
    unsetenv("XDG_CACHE_HOME");
}
