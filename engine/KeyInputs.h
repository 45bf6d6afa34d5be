// KeyInputs.h: the inputs of a module's build besides its source (internal).
//
// The key file records, in its section "Inputs", a digest of each of them,
// beside the source key of section "Nimbo" (which keeps its meaning):
//
//   [Inputs]
//   Compiler=<digest of the compiler's version line and target>
//   Flags=<digest of the kit's g++.flags>
//   nimbo.h=<digest of the script directory's nimbo.h>
//   nimbo.def=<digest of the script directory's nimbo.def>
//   Names=<digest of the header names beside the source and its headers>
//   Headers=<n>
//   Header1=<digest> <path>        every header of the script's own that
//   ...                            the compile read (system and kit headers
//   Header<n>=<digest> <path>      are not among them)
//   Module=<digest of the module the key file describes>
//
// The key file of a debug build has one entry more, Debug=-O0 -g (the
// flags it adds), so that no other build's key ever passes for it.
//
// "Compiler" covers the version and target lines of the compiler and the
// size and last write of every program of a build (the kit's drivers, the
// compiler's driver, cc1plus, collect2, as, ld), "Kit" the names and bytes
// of the kit's include/ and lib/, "Environment" the variables that steer
// the compiler (CPATH and its kin, GCC_EXEC_PREFIX, COMPILER_PATH,
// SOURCE_DATE_EPOCH, ...).
//
// A digest is the MD5 of the file's bytes in 32 upper-case hex digits, or
// "none" for a file that cannot be read or is no regular file (a FIFO). A module is up to date only when
// every recorded digest is that of the file as it is now; a key file without
// the section (an older one) never is.
#ifndef NIMBO_KEYINPUTS_H
#define NIMBO_KEYINPUTS_H

#include <string>
#include <utility>
#include <vector>

typedef std::vector<std::pair<std::string, std::string>> INPUTS;  // entry name, value

// The digest of a file's bytes; "none" when it cannot be read or is no
// regular file.
std::string FileDigest(const char* pszPath);

// The digest of the identity of the compiler behind the kit in pszMinGWDir:
// the first line of "g++ --version" and "g++ -dumpmachine". Asked once per
// process and kit, and again when the driver or the compiler proper
// (cc1plus) has changed on disk. "" when the compiler cannot be asked.
std::string CompilerIdentity(const char* pszMinGWDir);

// The headers of a dependency file (make's form, as g++ -MMD writes it),
// without the target and the source (its first prerequisite). False when the
// file cannot be read.
bool ReadDependencyFile(const char* pszPath, std::vector<std::string>& headers);

// The flags that a debug build adds to the compile, after the kit's.
extern const char g_szDebugFlags[];

// The entries of the section for a build with these headers (a debug build
// with bDebug), as the files are now. False when the compiler cannot be
// asked.
bool ComputeInputs(const char* pszMinGWDir, const char* pszScriptDir,
                   const std::vector<std::string>& headers, INPUTS& inputs, bool bDebug = false);

// Whether the inputs taken before a compile and after it agree: the same
// compiler, settings, kit, environment, nimbo.h and nimbo.def, and the same
// digest for every header that both name.
bool InputsAgree(const INPUTS& before, const INPUTS& after);

// Whether a build of these files (the source and its own headers) can be
// described by a key at all: "" when it can; otherwise what one of them
// does that no dependency file names ("<file> pulls in data with .incbin")
// or that turns on files that are absent ("<file> asks __has_include").
std::string UnseenInputOf(const std::vector<std::string>& files);

// The section as a key file holds it; false when it has none.
bool ReadInputs(const char* pszKeyFile, INPUTS& inputs);
// The recorded headers of a section.
std::vector<std::string> HeadersOf(const INPUTS& inputs);
// Writes the section in one write of the file.
bool WriteInputs(const char* pszKeyFile, const INPUTS& inputs);

#endif
