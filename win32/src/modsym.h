// modsym.h: the names of a module's functions, from its file.
#ifndef NIMBO_WIN32_SRC_MODSYM_H
#define NIMBO_WIN32_SRC_MODSYM_H

#include <cstdint>
#include <string>

namespace nimbo {

// The function of an ELF shared object (the open file fd) that holds the
// address offset (relative to where the object is loaded): its name as the
// source spells it (demangled, without its parameters) and its own offset.
// From the full symbol table when the file has one, else from the dynamic
// one; false when neither names a function there.
bool FunctionAt(int fd, uintptr_t offset, std::string* pName, uintptr_t* pStart);

}  // namespace nimbo

#endif
