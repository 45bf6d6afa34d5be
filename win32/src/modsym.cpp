// The names of a module's functions, read from its ELF file with pread.
#include "modsym.h"

#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <vector>

#include <elf.h>
#include "edge.h"

namespace nimbo {

namespace {

// True only when all cb bytes arrive: pread may return fewer, so the loop asks for the rest, and
// end of file counts as failure just like an error. The descriptor's own file position is neither
// used nor moved.
bool ReadAt(int fd, void* pv, size_t cb, uint64_t off)
{
    char* p = static_cast<char*>(pv);
    while (cb > 0) {
        ssize_t n = RetryOnSignal([&] { return os::pread(fd, p, cb, off_t(off)); });
        if (n <= 0)
            return false;
        p += n;
        cb -= size_t(n);
        off += uint64_t(n);
    }
    return true;
}

// "OnRun(unsigned long, long)" -> "OnRun"; a name that is not mangled, or
// does not demangle, stays as it is.
std::string SourceName(const char* pszSymbol)
{
    int nStatus = 0;
    // With a null buffer the demangler allocates the result with malloc, so each path out of here
    // must free it; free of null does nothing.
    char* pszDemangled = abi::__cxa_demangle(pszSymbol, nullptr, nullptr, &nStatus);
    if (pszDemangled == nullptr || nStatus != 0) {
        std::free(pszDemangled);
        return pszSymbol;
    }
    std::string name = pszDemangled;
    std::free(pszDemangled);
    // Cut the parameter list: the last parenthesised group at top level,
    // with what follows it (" const").
    size_t end = name.rfind(')');
    if (end != std::string::npos) {
        int nDepth = 0;
        // Walks back from the last ')' so that parentheses inside the parameters stay balanced: in
        // "Run(void (*)(int))" the depth goes 1, 2, 1, 2, 1, 0 and reaches 0 at index 3, leaving
        // "Run".
        for (size_t i = end + 1; i-- > 0;) {
            if (name[i] == ')')
                nDepth++;
            else if (name[i] == '(' && --nDepth == 0) {
                // A group that opens the name is kept, as cutting there would leave nothing.
                if (i > 0)
                    name.resize(i);
                break;
            }
        }
    }
    return name;
}

}  // namespace

bool FunctionAt(int fd, uintptr_t offset, std::string* pName, uintptr_t* pStart)
{
    Elf64_Ehdr eh;
    // The section table is read straight into an array of Elf64_Shdr, so its entry size must match
    // exactly; the cap on the count bounds the allocation.
    if (!ReadAt(fd, &eh, sizeof eh, 0) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 ||
        eh.e_shnum > 4096)
        return false;
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    if (!ReadAt(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), eh.e_shoff))
        return false;
    // The type is the outer loop, so the full table goes first wherever its section lies; the
    // dynamic one is tried only if that gave no match.
    for (Elf64_Word type : {Elf64_Word(SHT_SYMTAB), Elf64_Word(SHT_DYNSYM)}) {
        for (const Elf64_Shdr& sh : sections) {
            // sh_link is the index of the table's string section, hence checked before it is used
            // below.
            if (sh.sh_type != type || sh.sh_entsize != sizeof(Elf64_Sym) || sh.sh_link >= sections.size() ||
                sh.sh_size > (64u << 20))
                continue;
            const Elf64_Shdr& strings = sections[sh.sh_link];
            if (strings.sh_size > (64u << 20))
                continue;
            std::vector<Elf64_Sym> symbols(sh.sh_size / sizeof(Elf64_Sym));
            // The extra zero byte ends the last name even if the file's table does not.
            std::vector<char> names(strings.sh_size + 1, '\0');
            if (!ReadAt(fd, symbols.data(), symbols.size() * sizeof(Elf64_Sym), sh.sh_offset) ||
                !ReadAt(fd, names.data(), strings.sh_size, strings.sh_offset))
                continue;
            // The function that holds the offset; one without a size counts
            // up to the next function.
            const Elf64_Sym* pBest = nullptr;
            for (const Elf64_Sym& sym : symbols) {
                const int nType = ELF64_ST_TYPE(sym.st_info);
                if ((nType != STT_FUNC && nType != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF ||
                    sym.st_value > offset || sym.st_name >= strings.sh_size)
                    continue;
                // The end is exclusive: a function at 0x100 of size 0x20 holds 0x11f but not
                // 0x120.
                if (sym.st_size != 0 && offset >= sym.st_value + sym.st_size)
                    continue;
                // The nearest start at or below the offset wins; among symbols at one address, an
                // entry with a size is not displaced.
                if (pBest == nullptr || sym.st_value > pBest->st_value ||
                    (sym.st_value == pBest->st_value && pBest->st_size == 0))
                    pBest = &sym;
            }
            if (pBest != nullptr) {
                *pName = SourceName(names.data() + pBest->st_name);
                *pStart = pBest->st_value;
                return true;
            }
        }
    }
    return false;
}

}  // namespace nimbo
