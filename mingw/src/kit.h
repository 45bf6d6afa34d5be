// kit.h: what the kit's two drivers share: a run that leaves nothing
// behind, and the programs it runs.
#ifndef NIMBO_MINGW_KIT_H
#define NIMBO_MINGW_KIT_H

#include <cstdint>
#include <string>
#include <vector>

// The resolved directory of the running driver: the kit's bin directory.
// The include directory is its sibling. Written with '/' on every platform.
std::string KitBinDir();

// What the platform appends to a program's name: "" or ".exe".
extern const char KIT_PROGRAM_SUFFIX[];
// A program the kit's build names: an absolute path as it stands, a
// relative one below the kit's root (the Windows kit carries its tool
// chain with it).
std::string KitToolPath(const std::string& kitRoot, const std::string& built);
// Whether path names a program that could be run.
bool KitCanRun(const std::string& path);
// Renames from over to (replacing it in one step where the system can);
// false with the system's reason in *pError.
bool KitReplaceFile(const std::string& from, const std::string& to, std::string* pError);

// The precompiled header's cache (pch.cpp) and what it may trust.
// A directory of the user's own, made when missing: a directory (not a
// link), owned by this user, that nobody else may write to. Whatever the
// kit reads back from it goes into the compiler as it stands.
bool KitPrivateDir(const std::string& dir);
// A regular file (not a link) owned by this user.
bool KitOwnedFile(const std::string& path);
// Where the user's caches go ($XDG_CACHE_HOME, ~/.cache; on Windows the
// local application data), made when missing; "" when there is none.
std::string KitUserCacheBase();
// The kit's directory in the user's cache (<base>/nimbo), a directory of the
// user's own; "" when none can be had. Never the kit's own folder, even when
// it may be written: a kit is installed software (a package's, or one that a
// host ships beside itself), and a kit that a compile writes into fills with
// files its owner never installed and another user cannot read or copy.
inline std::string KitCacheDir()
{
    const std::string base = KitUserCacheBase();
    return !base.empty() && KitPrivateDir(base + "/nimbo") ? base + "/nimbo" : "";
}
// 64-bit FNV-1a over texts, each closed by a separator: the names of the
// cache's entries.
const uint64_t KIT_DIGEST_START = 14695981039346656037ull;
inline void KitMix(uint64_t& h, const std::string& text)
{
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    h ^= 0xff;
    h *= 1099511628211ull;
}
// What tells one build of a program from another: its file's identity,
// size and time; "" when it cannot be read.
std::string KitFileStamp(const std::string& path);
// Takes the lock file at path without waiting: a token for KitUnlock, or
// -1 when another process holds it or it cannot be had.
intptr_t KitTryLock(const std::string& path);
void KitUnlock(intptr_t lock);

// Starts the driver's run:
//   - the driver ends when the process that started it ends, and ends the
//     programs it runs with it (a host that dies leaves no tool running);
//   - what earlier runs of the kit that were killed outright (SIGKILL) left
//     in the temporary directory ($TMPDIR, else /tmp) goes;
//   - the run gets a work directory of its own there, and the programs it
//     runs get it as their TMPDIR, so that their temporary files go inside;
//   - from here on a catchable signal that ends a process (SIGTERM, SIGINT,
//     SIGHUP, SIGQUIT, SIGPIPE) ends the programs the driver runs, removes
//     the work directory and the files given to RemoveAtEnd, and ends the
//     driver.
// False, with a line on standard error, when the work directory cannot be
// made.
bool StartKitRun(const char* pszTool);
// The run's work directory.
const std::string& KitWorkDir();
// A file that goes when the run ends, whatever the end: one written aside
// before it is renamed into place (after the rename, nothing is there).
void RemoveAtEnd(const std::string& path);
// Removes the work directory and the files given to RemoveAtEnd, then exits
// with nExitCode (or, when a signal came meanwhile, ends by it).
[[noreturn]] void EndKitRun(int nExitCode);

// Runs a program with the driver's own standard handles (bQuiet: with its
// input and output on /dev/null) and waits for it. The result is its exit
// code, 128 + the signal that ended it, or 127 (with a line on standard
// error, unless bQuiet) when it could not be started. A program name
// without '/' is looked up in PATH.
int RunProgram(const std::vector<std::string>& args, bool bQuiet = false);

// Prints "<tool>: <text>" and a line end on standard error.
void Complain(const char* pszTool, const std::string& text);

#endif
