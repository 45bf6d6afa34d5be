// The kit's dllwrap: links script objects into a module (a shared object)
// that exports exactly the names of the .def file's EXPORTS.
//
//   dllwrap --output-lib=X.a --dllname=X.nmb --driver-name=g++ --def=nimbo.def X.o
//
// Exports: a version script makes every name listed global and everything
// else local; an "alias = symbol" line adds --defsym=alias=symbol. A script's
// DllMain is exported beside them when the objects define it. Without a .def
// file every global symbol is exported.
//
// Start-up and release code: each script object is copied with its
// constructor arrays (.init_array, .init_array.NNNNN, .ctors, .ctors.NNNNN)
// renamed to "nimbo_init_array[.NNNNN]" and its destructor arrays
// (.fini_array..., .dtors...) to "nimbo_fini_array[.NNNNN]", so that the
// system loader never runs them; a linker script gathers each, priorities
// first, between two hidden symbols, and a note ".note.nimbo" holds their
// place, the module's __dso_handle and its hook pointer as offsets relative
// to the note's fields (win32/src/kitmodule.h). LoadLibraryA of the
// platform layer finds the note and runs the start-up array after dlopen
// has returned, and FreeLibrary the release before dlclose
// (win32/src/module.cpp), each under the caller's guard.
//
// The kit's run-time part (lib/nimbo_module.o, from runtime.c) is linked
// into every module, and the module's own calls to exit, _exit, _Exit,
// quick_exit, abort, __assert_fail, __cxa_thread_atexit and __cxa_throw
// (and the others of g_apszWrapped) are linked to it (--wrap), so that the
// layer can contain them.
//
// The module is linked aside and renamed into place, so a module that a
// process has loaded is never rewritten. The import library is an empty
// archive. Nothing is printed on success; the linker's diagnostics reach
// standard error unchanged and its exit code becomes dllwrap's.
//
// dllwrap works in a run of the kit (kit.h): its own files and the
// temporary files of the programs it runs lie in the run's work directory,
// and what it writes aside goes, too, however the run ends short of a kill
// that cannot be caught (the next compile then removes it).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "kit.h"

// The ELF link of the Linux kit; the Windows kit links a PE module (below).
#ifndef _WIN32
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#ifndef NIMBO_OBJCOPY
#error "NIMBO_OBJCOPY: the objcopy of the tool chain, set by the build"
#endif
#endif

namespace fs = std::filesystem;

namespace {

const char* const g_pszTool = "dllwrap";

struct Export
{
    std::string name;    // as the module exports it
    std::string symbol;  // what it stands for; empty: itself
};

struct Options
{
    std::string outputLib, dllName, driverName = "g++", defFile;
    std::vector<std::string> objects, driverArgs;
};

#ifndef _WIN32
// The note (kitmodule.h): an object of one SHT_NOTE section ".note.nimbo",
// name "Nimbo", type 1, whose six fields are link-time constants, each the
// distance from the field to a hidden symbol (an R_X86_64_PC32 relocation
// without addend: what "as" makes of ".long sym - ."). dllwrap writes the
// object itself: an assembler run per link cost more than the link.
const char* const g_apszNoteSymbols[] = {
    "__nimbo_init_start", "__nimbo_init_end", "__nimbo_fini_start", "__nimbo_fini_end", "__dso_handle",
    "__nimbo_hooks",
};
const size_t NOTE_FIELDS = sizeof g_apszNoteSymbols / sizeof g_apszNoteSymbols[0];
const char g_szLinkerScript[] =
    "SECTIONS\n"
    "{\n"
    "  nimbo_init_array :\n"
    "  {\n"
    "    HIDDEN (__nimbo_init_start = .);\n"
    "    KEEP (*(SORT_BY_NAME(nimbo_init_array.*)))\n"
    "    KEEP (*(nimbo_init_array))\n"
    "    HIDDEN (__nimbo_init_end = .);\n"
    "  }\n"
    "  nimbo_fini_array :\n"
    "  {\n"
    "    HIDDEN (__nimbo_fini_start = .);\n"
    "    KEEP (*(SORT_BY_NAME(nimbo_fini_array.*)))\n"
    "    KEEP (*(nimbo_fini_array))\n"
    "    HIDDEN (__nimbo_fini_end = .);\n"
    "  }\n"
    "}\n"
    "INSERT AFTER .init_array;\n";

// The functions of the module whose calls go to the kit's run-time part.
const char* const g_apszWrapped[] = {
    "exit", "_exit", "_Exit", "quick_exit", "abort", "__assert_fail", "__cxa_thread_atexit", "__cxa_throw",
    "signal", "sigset", "sigaction", "sigprocmask", "pthread_sigmask", "sigaltstack", "syscall",
    "flockfile", "ftrylockfile", "funlockfile",
    "dlsym", "dlvsym",
    // Pointers into the module that the C and C++ libraries keep.
    "setvbuf", "setbuf", "setbuffer", "putenv", "on_exit", "timer_create", "pthread_key_create",
    "_ZSt15set_new_handlerPFvvE", "_ZSt13set_terminatePFvvE",
};

#endif

bool StartsWith(const std::string& s, const char* pszPrefix)
{
    return s.compare(0, std::strlen(pszPrefix), pszPrefix) == 0;
}

bool TakeValue(const std::string& arg, const char* pszOption, std::string* pValue)
{
    std::string prefix = std::string(pszOption) + "=";
    if (!StartsWith(arg, prefix.c_str()))
        return false;
    *pValue = arg.substr(prefix.size());
    return true;
}

// dllwrap's own options; any other option goes to the link driver.
bool ParseArguments(int argc, char** argv, Options* pOpt)
{
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        const char* apszSeparate[] = {"--output-lib", "--dllname", "--driver-name", "--def"};
        std::string* apValues[] = {&pOpt->outputLib, &pOpt->dllName, &pOpt->driverName, &pOpt->defFile};
        bool bTaken = false;
        for (int k = 0; k < 4 && !bTaken; k++) {
            if (TakeValue(arg, apszSeparate[k], apValues[k])) {
                bTaken = true;
            } else if (arg == apszSeparate[k]) {
                if (i + 1 >= argc) {
                    Complain(g_pszTool, "option " + arg + " requires a value");
                    return false;
                }
                *apValues[k] = argv[++i];
                bTaken = true;
            }
        }
        if (bTaken)
            continue;
        if (arg.size() > 1 && arg[0] == '-')
            pOpt->driverArgs.push_back(arg);
        else
            pOpt->objects.push_back(arg);
    }
    if (pOpt->dllName.empty()) {
        Complain(g_pszTool, "no --dllname given");
        return false;
    }
    if (pOpt->objects.empty()) {
        Complain(g_pszTool, "no input files");
        return false;
    }
    return true;
}

bool IsDefKeyword(const std::string& word)
{
    static const char* const apsz[] = {"LIBRARY", "NAME", "DESCRIPTION", "STACKSIZE", "HEAPSIZE",
                                       "CODE", "DATA", "SECTIONS", "IMPORTS", "VERSION", "EXPORTS"};
    for (const char* psz : apsz)
        if (word == psz)
            return true;
    return false;
}

// The EXPORTS of a .def file: "name", "name = symbol" (blanks optional),
// either followed by "@ordinal", NONAME, DATA, PRIVATE, which change
// nothing here. ';' starts a comment.
bool ReadDef(const std::string& path, std::vector<Export>* pExports)
{
    std::ifstream in(path);
    if (!in) {
        Complain(g_pszTool, "cannot open " + path + ": " + std::strerror(errno));
        return false;
    }
    bool bInExports = false;
    std::string line;
    int nLine = 0;
    while (std::getline(in, line)) {
        nLine++;
        line = line.substr(0, line.find(';'));
        for (char& c : line)
            if (c == '\r' || c == '\t')
                c = ' ';
        // "a=b" reads as "a = b".
        std::string spaced;
        for (char c : line) {
            if (c == '=')
                spaced += " = ";
            else
                spaced += c;
        }
        std::istringstream words(spaced);
        std::vector<std::string> w;
        std::string word;
        while (words >> word)
            w.push_back(word);
        size_t i = 0;
        if (!w.empty() && IsDefKeyword(w[0])) {
            bInExports = w[0] == "EXPORTS";
            if (!bInExports)
                continue;
            i = 1;
        }
        if (!bInExports || i >= w.size())
            continue;
        Export e;
        e.name = w[i++];
        if (i < w.size() && w[i] == "=") {
            if (i + 1 >= w.size()) {
                Complain(g_pszTool, path + ":" + std::to_string(nLine) + ": '=' without a symbol");
                return false;
            }
            e.symbol = w[i + 1];
            i += 2;
        }
        for (; i < w.size(); i++) {
            if (w[i][0] != '@' && w[i] != "NONAME" && w[i] != "DATA" && w[i] != "PRIVATE" &&
                w[i] != "CONSTANT") {
                Complain(g_pszTool, path + ":" + std::to_string(nLine) + ": unexpected '" + w[i] + "'");
                return false;
            }
        }
        pExports->push_back(e);
    }
    return true;
}

#ifndef _WIN32
// The renames that move an object's constructor arrays out of the system
// loader's sight. Empty for a file that is not an ELF relocatable object
// (it is linked as it is).
std::vector<std::string> StartupRenames(const std::string& path)
{
    std::vector<std::string> renames;
    std::ifstream in(path, std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Elf64_Ehdr eh;
    if (image.size() < sizeof eh)
        return renames;
    std::memcpy(&eh, image.data(), sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_type != ET_REL || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shoff == 0)
        return renames;
    auto section = [&](size_t i, Elf64_Shdr* psh) {
        size_t off = eh.e_shoff + i * sizeof(Elf64_Shdr);
        if (off + sizeof(Elf64_Shdr) > image.size())
            return false;
        std::memcpy(psh, image.data() + off, sizeof *psh);
        return true;
    };
    Elf64_Shdr sh0;
    if (!section(0, &sh0))
        return renames;
    size_t nSections = eh.e_shnum != 0 ? eh.e_shnum : sh0.sh_size;
    size_t iNames = eh.e_shstrndx != SHN_XINDEX ? eh.e_shstrndx : sh0.sh_link;
    Elf64_Shdr shNames;
    if (!section(iNames, &shNames) || shNames.sh_offset + shNames.sh_size > image.size())
        return renames;
    for (size_t i = 1; i < nSections; i++) {
        Elf64_Shdr sh;
        if (!section(i, &sh) || sh.sh_name >= shNames.sh_size)
            continue;
        if (sh.sh_type == SHT_RELA || sh.sh_type == SHT_REL)
            continue;  // objcopy renames them with their sections
        std::string name = image.c_str() + shNames.sh_offset + sh.sh_name;
        std::string to;
        // .ctors.N and .dtors.N run at priority 65535 - N, in the order of
        // .init_array.N and .fini_array.N.
        const struct
        {
            const char* pszArray;
            const char* pszOld;
            const char* pszTo;
        } aKinds[] = {{".init_array", ".ctors", "nimbo_init_array"}, {".fini_array", ".dtors", "nimbo_fini_array"}};
        for (const auto& kind : aKinds) {
            const std::string array = kind.pszArray, old = kind.pszOld;
            if (name == array || name == old) {
                to = kind.pszTo;
            } else if (StartsWith(name, (array + ".").c_str())) {
                to = kind.pszTo + name.substr(array.size());
            } else if (StartsWith(name, (old + ".").c_str())) {
                char sz[48];
                std::snprintf(sz, sizeof sz, "%s.%05lu", kind.pszTo,
                              65535ul - std::strtoul(name.c_str() + old.size() + 1, nullptr, 10) % 65536ul);
                to = sz;
            }
        }
        if (!to.empty()) {
            renames.push_back("--rename-section");
            renames.push_back(name + "=" + to);
        }
    }
    return renames;
}

// The note's object file, as bytes: the ELF header, the sections' contents,
// then their headers. Sections: 1 .note.nimbo, 2 its relocations, 3 the
// symbols, 4 their names, 5 .note.GNU-stack (a stack that is not
// executable), 6 the section names, 7 and 8 empty start-up and release
// arrays.
std::string NoteObject()
{
    std::string body;  // everything after the ELF header, up to the section headers
    auto place = [&body](const void* pv, size_t cb, size_t nAlign) {
        while ((sizeof(Elf64_Ehdr) + body.size()) % nAlign != 0)
            body += '\0';
        const size_t off = sizeof(Elf64_Ehdr) + body.size();
        body.append(static_cast<const char*>(pv), cb);
        return off;
    };

    // The note: namesz, descsz, type, "Nimbo" padded to 8, the fields.
    uint32_t note[3 + 2 + NOTE_FIELDS] = {6, uint32_t(4 * NOTE_FIELDS), 1};
    std::memcpy(&note[3], "Nimbo\0\0", 8);
    const size_t FIELDS_AT = 5 * 4;
    std::string symNames(1, '\0');
    std::vector<Elf64_Sym> syms(1 + NOTE_FIELDS);
    std::vector<Elf64_Rela> relas(NOTE_FIELDS);
    std::memset(syms.data(), 0, syms.size() * sizeof(Elf64_Sym));
    for (size_t i = 0; i < NOTE_FIELDS; i++) {
        Elf64_Sym& sym = syms[1 + i];
        sym.st_name = uint32_t(symNames.size());
        symNames += g_apszNoteSymbols[i];
        symNames += '\0';
        sym.st_info = ELF64_ST_INFO(STB_GLOBAL, STT_NOTYPE);
        sym.st_other = STV_HIDDEN;
        sym.st_shndx = SHN_UNDEF;
        relas[i].r_offset = FIELDS_AT + 4 * i;
        relas[i].r_info = ELF64_R_INFO(1 + i, R_X86_64_PC32);
        relas[i].r_addend = 0;
    }
    const char szSectionNames[] = "\0.note.nimbo\0.rela.note.nimbo\0.symtab\0.strtab\0.note.GNU-stack\0.shstrtab"
                                  "\0nimbo_init_array\0nimbo_fini_array";
    const uint32_t NAME_NOTE = 1, NAME_RELA = 13, NAME_SYMTAB = 30, NAME_STRTAB = 38, NAME_STACK = 46,
                   NAME_SHSTRTAB = 62, NAME_INIT = 72, NAME_FINI = 89;

    Elf64_Shdr sh[9];
    std::memset(sh, 0, sizeof sh);
    sh[1] = {NAME_NOTE, SHT_NOTE, SHF_ALLOC, 0, place(note, sizeof note, 4), sizeof note, 0, 0, 4, 0};
    sh[2] = {NAME_RELA, SHT_RELA, SHF_INFO_LINK, 0, place(relas.data(), relas.size() * sizeof(Elf64_Rela), 8),
             relas.size() * sizeof(Elf64_Rela), 3, 1, 8, sizeof(Elf64_Rela)};
    sh[3] = {NAME_SYMTAB, SHT_SYMTAB, 0, 0, place(syms.data(), syms.size() * sizeof(Elf64_Sym), 8),
             syms.size() * sizeof(Elf64_Sym), 4, 1, 8, sizeof(Elf64_Sym)};
    sh[4] = {NAME_STRTAB, SHT_STRTAB, 0, 0, place(symNames.data(), symNames.size(), 1), symNames.size(), 0, 0, 1, 0};
    sh[5] = {NAME_STACK, SHT_PROGBITS, 0, 0, place("", 0, 1), 0, 0, 0, 1, 0};
    sh[6] = {NAME_SHSTRTAB, SHT_STRTAB, 0, 0, place(szSectionNames, sizeof szSectionNames, 1),
             sizeof szSectionNames, 0, 0, 1, 0};
    // Empty arrays of the start-up and release code, so that the gathered
    // ones are arrays (read-only after relocation, beside .init_array) even
    // when no object has any: ld.lld keeps those sections in one piece.
    sh[7] = {NAME_INIT, SHT_INIT_ARRAY, SHF_ALLOC | SHF_WRITE, 0, place("", 0, 8), 0, 0, 0, 8, 8};
    sh[8] = {NAME_FINI, SHT_FINI_ARRAY, SHF_ALLOC | SHF_WRITE, 0, place("", 0, 8), 0, 0, 0, 8, 8};
    const size_t shoff = place(sh, sizeof sh, 8);

    Elf64_Ehdr eh;
    std::memset(&eh, 0, sizeof eh);
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_ident[EI_OSABI] = ELFOSABI_NONE;
    eh.e_type = ET_REL;
    eh.e_machine = EM_X86_64;
    eh.e_version = EV_CURRENT;
    eh.e_shoff = shoff;
    eh.e_ehsize = sizeof(Elf64_Ehdr);
    eh.e_shentsize = sizeof(Elf64_Shdr);
    eh.e_shnum = 9;
    eh.e_shstrndx = 6;
    return std::string(reinterpret_cast<const char*>(&eh), sizeof eh) + body;
}

bool WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        Complain(g_pszTool, "cannot write " + path);
        return false;
    }
    return true;
}

// The version script: the exports, DllMain, nothing else.
std::string VersionScript(const std::vector<Export>& exports)
{
    std::string s = "{\n  global:\n";
    for (const Export& e : exports)
        s += "    \"" + e.name + "\";\n";
    s += "    \"DllMain\";\n  local:\n    *;\n};\n";
    return s;
}

#endif

// A name beside the target in its directory, for a file to be renamed into
// place.
std::string AsideName(const std::string& target)
{
    return target + ".nimbo-" + std::to_string(getpid()) + ".tmp";
}

// Writes the file aside and renames it over the target.
bool ReplaceFile(const std::string& aside, const std::string& target)
{
    std::string error;
    if (!KitReplaceFile(aside, target, &error)) {
        Complain(g_pszTool, "cannot rename " + aside + " to " + target + ": " + error);
        std::remove(aside.c_str());
        return false;
    }
    return true;
}

// The program that links: a bare name is looked for beside dllwrap first
// (the kit's own g++), then in PATH.
std::string LinkDriver(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return name;
    std::string beside = KitBinDir() + "/" + name + KIT_PROGRAM_SUFFIX;
    if (KitCanRun(beside))
        return beside;
    return name;
}

#ifdef _WIN32
// A PE module: the linker reads the .def file itself and exports exactly
// its EXPORTS (aliases included); the system loader runs the module's
// start-up and release code around DllMain. The import library is the
// linker's own.
int Link(const Options& opt, const std::vector<Export>&, const fs::path&)
{
    std::string aside = AsideName(opt.dllName);
    RemoveAtEnd(aside);
    // The C and C++ run times are linked in (-static), so a module loads
    // without the tool chain's DLLs on the PATH.
    std::vector<std::string> args = {LinkDriver(opt.driverName), "-shared", "-static", "-o", aside};
    // Without a .def file every global symbol is exported, as dllwrap does.
    if (!opt.defFile.empty())
        args.push_back(opt.defFile);
    args.insert(args.end(), opt.objects.begin(), opt.objects.end());
    std::string libAside;
    if (!opt.outputLib.empty()) {
        libAside = AsideName(opt.outputLib);
        RemoveAtEnd(libAside);
        args.push_back("-Wl,--out-implib," + libAside);
    }
    args.insert(args.end(), opt.driverArgs.begin(), opt.driverArgs.end());
    int rc = RunProgram(args);
    if (rc != 0) {
        std::remove(aside.c_str());
        std::remove(libAside.c_str());
        return rc;
    }
    if (!ReplaceFile(aside, opt.dllName))
        return 1;
    if (!libAside.empty() && !ReplaceFile(libAside, opt.outputLib))
        return 1;
    return 0;
}
#else
// A program in PATH, or "".
std::string FindInPath(const char* pszName)
{
    const char* pszPath = std::getenv("PATH");
    std::istringstream dirs(pszPath ? pszPath : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string path = (dir.empty() ? "." : dir) + "/" + pszName;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return "";
}

// The words of a command line as the driver's -### prints it: separated by
// blanks, those with special characters in double quotes, with '\' before
// a quote or a backslash inside.
std::vector<std::string> CommandWords(const std::string& line)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ') {
            i++;
            continue;
        }
        std::string word;
        if (line[i] == '"') {
            for (i++; i < line.size() && line[i] != '"'; i++) {
                if (line[i] == '\\' && i + 1 < line.size())
                    i++;
                word += line[i];
            }
            i++;
        } else {
            for (; i < line.size() && line[i] != ' '; i++)
                word += line[i];
        }
        words.push_back(word);
    }
    return words;
}

// Runs a program with its standard error in the file path; -1 when the file
// cannot be made.
int RunWithErrorsTo(const std::vector<std::string>& args, const std::string& path)
{
    const int fdFile = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fdFile < 0)
        return -1;
    std::fflush(stderr);
    const int fdErr = dup(2);
    dup2(fdFile, 2);
    close(fdFile);
    const int rc = RunProgram(args);
    dup2(fdErr, 2);
    close(fdErr);
    return rc;
}

// An ELF file's section headers and their names, read whole; false for
// anything else.
struct ElfImage
{
    std::string image;
    std::vector<Elf64_Shdr> sections;
    std::vector<std::string> names;
};

bool ReadElf(const std::string& path, ElfImage* pElf)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamoff cb = in.tellg();
    if (!in || cb <= 0)
        return false;
    pElf->image.resize(size_t(cb));
    in.seekg(0);
    if (!in.read(pElf->image.data(), cb))
        return false;
    const std::string& image = pElf->image;
    Elf64_Ehdr eh;
    if (image.size() < sizeof eh)
        return false;
    std::memcpy(&eh, image.data(), sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shoff == 0 || eh.e_shstrndx >= eh.e_shnum ||
        eh.e_shoff + size_t(eh.e_shnum) * sizeof(Elf64_Shdr) > image.size())
        return false;
    pElf->sections.resize(eh.e_shnum);
    std::memcpy(pElf->sections.data(), image.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
    const Elf64_Shdr& names = pElf->sections[eh.e_shstrndx];
    if (names.sh_offset + names.sh_size > image.size())
        return false;
    for (const Elf64_Shdr& sh : pElf->sections)
        pElf->names.push_back(sh.sh_name < names.sh_size
                                  ? std::string(image.c_str() + names.sh_offset + sh.sh_name)
                                  : std::string());
    return true;
}

// The names an object uses without defining them.
std::vector<std::string> UndefinedSymbols(const ElfImage& elf)
{
    std::vector<std::string> undefined;
    for (const Elf64_Shdr& sh : elf.sections) {
        if (sh.sh_type != SHT_SYMTAB || sh.sh_link >= elf.sections.size())
            continue;
        const Elf64_Shdr& strings = elf.sections[sh.sh_link];
        if (sh.sh_offset + sh.sh_size > elf.image.size() || strings.sh_offset + strings.sh_size > elf.image.size())
            continue;
        for (size_t off = 0; off + sizeof(Elf64_Sym) <= sh.sh_size; off += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            std::memcpy(&sym, elf.image.data() + sh.sh_offset + off, sizeof sym);
            if (sym.st_shndx == SHN_UNDEF && sym.st_name != 0 && sym.st_name < strings.sh_size)
                undefined.push_back(elf.image.c_str() + strings.sh_offset + sym.st_name);
        }
    }
    return undefined;
}

// The functions of the C library that the system's linker warns about
// (".gnu.warning.gets": "the `gets' function is dangerous"), which ld.lld
// passes over in silence: the C library that dllwrap itself runs with is
// the one a module links to.
std::vector<std::string> WarnedSymbols()
{
    std::vector<std::string> warned;
    std::ifstream maps("/proc/self/maps");
    std::string line, libc;
    while (std::getline(maps, line) && libc.empty()) {
        const size_t n = line.find('/');
        if (n != std::string::npos && line.find("/libc.so") != std::string::npos)
            libc = line.substr(n);
    }
    ElfImage elf;
    if (libc.empty() || !ReadElf(libc, &elf))
        return warned;
    for (const std::string& name : elf.names)
        if (StartsWith(name, ".gnu.warning.") && name.size() > 13)
            warned.push_back(name.substr(13));
    return warned;
}

// The driver's own linker line (the words after collect2, the options of
// GCC's linker plugin left out) for its arguments args, in which the paths
// that differ from one link to the next (the module aside, the objects, the
// files in the work directory) are stand-ins: the line for one link is then
// the line for the next, and the driver is asked for it (-###: it runs
// nothing) only once per driver, installation and arguments. The line is
// kept in the kit's directory of the user's cache, with the files it names
// and the real driver (COLLECT_GCC) as they were: one of them changed, and
// the driver is asked again. Empty when it cannot be had.
const char g_szLinkLineVersion[] = "nimbo-link-line 1";

std::string LinkLineEntry(const std::vector<std::string>& args)
{
    const std::string cache = KitCacheDir();
    if (cache.empty())
        return "";
    uint64_t h = KIT_DIGEST_START;
    KitMix(h, g_szLinkLineVersion);
    KitMix(h, KitFileStamp(args[0]));
    KitMix(h, KitFileStamp(KitBinDir() + "/g++.flags"));
    for (const std::string& arg : args)
        KitMix(h, arg);
    for (const char* pszName : {"GCC_EXEC_PREFIX", "COMPILER_PATH", "LIBRARY_PATH"}) {
        const char* pszValue = std::getenv(pszName);
        KitMix(h, pszValue ? std::string(pszName) + "=" + pszValue : std::string(pszName));
    }
    char sz[48];
    std::snprintf(sz, sizeof sz, "/link-%016llx", static_cast<unsigned long long>(h));
    return cache + sz;
}

// The entry's words, when every file it names is as it was.
bool ReadLinkLine(const std::string& entry, std::vector<std::string>* pWords)
{
    if (!KitOwnedFile(entry))
        return false;
    std::ifstream in(entry);
    std::string line;
    if (!std::getline(in, line) || line != g_szLinkLineVersion)
        return false;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t', 5);
        if (StartsWith(line, "file\t") && tab != std::string::npos) {
            if (KitFileStamp(line.substr(5, tab - 5)) != line.substr(tab + 1))
                return false;
        } else if (StartsWith(line, "word\t")) {
            pWords->push_back(line.substr(5));
        } else {
            return false;
        }
    }
    return !pWords->empty();
}

std::vector<std::string> DriverLinkLine(const std::vector<std::string>& args, const fs::path& work)
{
    const std::string entry = LinkLineEntry(args);
    std::vector<std::string> words;
    if (!entry.empty() && ReadLinkLine(entry, &words))
        return words;
    // The driver writes the line on its standard error.
    const std::string listing = (work / "link.txt").string();
    std::vector<std::string> ask = args;
    ask.insert(ask.begin() + 1, "-###");
    if (RunWithErrorsTo(ask, listing) != 0)
        return {};
    std::ifstream in(listing);
    std::string line, record = std::string(g_szLinkLineVersion) + "\n";
    words.clear();
    while (std::getline(in, line)) {
        if (StartsWith(line, "COLLECT_GCC=")) {
            record += "file\t" + line.substr(12) + "\t" + KitFileStamp(line.substr(12)) + "\n";
            continue;
        }
        const std::vector<std::string> all = CommandWords(line);
        if (all.empty() || fs::path(all[0]).filename() != "collect2")
            continue;
        for (size_t i = 0; i < all.size(); i++) {
            if (all[i] == "-plugin")
                i++;
            else if (!StartsWith(all[i], "-plugin-opt="))
                words.push_back(all[i]);
        }
        break;
    }
    if (words.empty())
        return {};
    for (const std::string& word : words) {
        struct stat st;
        if (!word.empty() && word[0] == '/' && stat(word.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            record += "file\t" + word + "\t" + KitFileStamp(word) + "\n";
    }
    for (const std::string& word : words)
        record += "word\t" + word + "\n";
    if (!entry.empty()) {
        const std::string aside = entry + "." + std::to_string(getpid()) + ".tmp";
        RemoveAtEnd(aside);
        std::string error;
        if (!WriteFile(aside, record) || !KitReplaceFile(aside, entry, &error))
            std::remove(aside.c_str());
    }
    return words;
}

// A stand-in for the i-th path of a link, with its suffix (the driver tells
// objects from sources and archives by it).
std::string StandIn(size_t i, const std::string& path)
{
    return "/nimbo-link-" + std::to_string(i) + "-/x" + fs::path(path).extension().string();
}

// text with every whole occurrence of from (the whole text, or after '=' or
// ',') replaced by to.
std::string Replaced(const std::string& text, const std::string& from, const std::string& to)
{
    if (text == from)
        return to;
    if (text.size() > from.size() && text.compare(text.size() - from.size(), from.size(), from) == 0) {
        const char c = text[text.size() - from.size() - 1];
        if (c == '=' || c == ',')
            return text.substr(0, text.size() - from.size()) + to;
    }
    return text;
}

// The link as the driver would run it, but with ld.lld run directly: the
// driver's own line for its linker (above), collect2 replaced by ld.lld: no
// assembler (the note is dllwrap's own object), no collect2, and a linker
// that needs a few milliseconds. Empty when there is no ld.lld, when an
// object holds GCC's link-time-optimisation code (only the plugin reads
// it), when an object calls a function the system's linker warns about, or
// when the driver's line cannot be had: the driver links then. paths are
// the arguments that differ from one link to the next.
std::vector<std::string> DirectLink(const std::vector<std::string>& driverArgs, const std::vector<std::string>& paths,
                                    const std::vector<std::string>& objects, const fs::path& work,
                                    std::string* pEntry)
{
    const std::string lld = FindInPath("ld.lld");
    if (lld.empty())
        return {};
    const std::vector<std::string> warned = WarnedSymbols();
    for (const std::string& object : objects) {
        ElfImage elf;
        if (!ReadElf(object, &elf))
            return {};
        for (const std::string& name : elf.names)
            if (StartsWith(name, ".gnu.lto_"))
                return {};
        for (const std::string& symbol : UndefinedSymbols(elf))
            if (std::find(warned.begin(), warned.end(), symbol) != warned.end())
                return {};
    }
    std::vector<std::string> args = driverArgs;
    for (std::string& arg : args)
        for (size_t i = 0; i < paths.size(); i++)
            arg = Replaced(arg, paths[i], StandIn(i, paths[i]));
    *pEntry = LinkLineEntry(args);
    const std::vector<std::string> words = DriverLinkLine(args, work);
    if (words.empty())
        return {};
    // One thread: for a module of a few kilobytes lld's threads only cost
    // their start, the more so on a busy machine.
    std::vector<std::string> link = {lld, "--threads=1"};
    for (size_t w = 1; w < words.size(); w++) {
        std::string word = words[w];
        for (size_t i = 0; i < paths.size(); i++) {
            const std::string standIn = StandIn(i, paths[i]);
            for (size_t at = 0; (at = word.find(standIn, at)) != std::string::npos; at += paths[i].size())
                word.replace(at, standIn.size(), paths[i]);
        }
        link.push_back(word);
    }
    return link;
}

// The kit's run-time part, beside the bin directory: lib/nimbo_module.o.
std::string RuntimeObject()
{
    const std::string bin = KitBinDir();
    return bin.substr(0, bin.rfind('/')) + "/lib/nimbo_module.o";
}

int Link(const Options& opt, const std::vector<Export>& exports, const fs::path& work)
{
    if (access(RuntimeObject().c_str(), R_OK) != 0) {
        Complain(g_pszTool, "cannot read the kit's " + RuntimeObject() + ": " + std::strerror(errno));
        return 1;
    }
    std::vector<std::string> objects;
    for (size_t i = 0; i < opt.objects.size(); i++) {
        const std::string& object = opt.objects[i];
        std::vector<std::string> renames = StartupRenames(object);
        if (renames.empty()) {
            objects.push_back(object);
            continue;
        }
        fs::path dir = work / std::to_string(i);
        std::error_code ec;
        fs::create_directory(dir, ec);
        std::string copy = (dir / fs::path(object).filename()).string();
        std::vector<std::string> args = {NIMBO_OBJCOPY};
        args.insert(args.end(), renames.begin(), renames.end());
        args.push_back(object);
        args.push_back(copy);
        int rc = RunProgram(args);
        if (rc != 0)
            return rc;
        objects.push_back(copy);
    }

    std::string note = (work / "nimbo_startup.o").string();
    std::string script = (work / "nimbo_startup.ld").string();
    std::string versions = (work / "exports.map").string();
    if (!WriteFile(note, NoteObject()) || !WriteFile(script, g_szLinkerScript) ||
        !WriteFile(versions, VersionScript(exports)))
        return 1;

    std::string aside = AsideName(opt.dllName);
    RemoveAtEnd(aside);
    std::vector<std::string> args = {LinkDriver(opt.driverName), "-shared", "-o", aside, "-Wl,--no-undefined",
                                     "-Wl,-T," + script};
    // Without a .def file every global symbol is exported, as dllwrap does.
    if (!opt.defFile.empty())
        args.push_back("-Wl,--version-script=" + versions);
    for (const Export& e : exports)
        if (!e.symbol.empty() && e.symbol != e.name)
            args.push_back("-Wl,--defsym=" + e.name + "=" + e.symbol);
    for (const char* pszWrapped : g_apszWrapped)
        args.push_back(std::string("-Wl,--wrap=") + pszWrapped);
    args.insert(args.end(), objects.begin(), objects.end());
    args.push_back(note);
    args.push_back(RuntimeObject());
    args.insert(args.end(), opt.driverArgs.begin(), opt.driverArgs.end());
    std::vector<std::string> paths = {aside, script, versions, note, RuntimeObject()};
    paths.insert(paths.end(), objects.begin(), objects.end());
    std::string entry;
    const std::vector<std::string> direct = DirectLink(args, paths, objects, work, &entry);
    // A direct link that fails is done again by the driver, whose
    // diagnostics are the ones the engine reads ("undefined reference to");
    // the driver is asked for its line again next time.
    int rc = direct.empty() ? 1 : RunWithErrorsTo(direct, (work / "lld.txt").string());
    if (rc != 0 && !direct.empty() && !entry.empty())
        std::remove(entry.c_str());
    if (rc != 0)
        rc = RunProgram(args);
    if (rc != 0) {
        std::remove(aside.c_str());
        return rc;
    }
    if (!ReplaceFile(aside, opt.dllName))
        return 1;

    if (!opt.outputLib.empty()) {
        std::string libAside = AsideName(opt.outputLib);
        RemoveAtEnd(libAside);
        if (!WriteFile(libAside, "!<arch>\n") || !ReplaceFile(libAside, opt.outputLib))
            return 1;
    }
    return 0;
}

#endif

}  // namespace

int main(int argc, char** argv)
{
    if (!StartKitRun(g_pszTool))
        return 1;
    Options opt;
    if (!ParseArguments(argc, argv, &opt))
        EndKitRun(1);
    std::vector<Export> exports;
    if (!opt.defFile.empty() && !ReadDef(opt.defFile, &exports))
        EndKitRun(1);
    EndKitRun(Link(opt, exports, KitWorkDir()));
}
