// kit.h: what the kit's two drivers share.
#ifndef NIMBO_MINGW_KIT_H
#define NIMBO_MINGW_KIT_H

#include <string>
#include <vector>

// The resolved directory of the running driver: the kit's bin directory.
// The include directory is its sibling.
std::string KitBinDir();

// Runs a program with the driver's own standard handles and waits for it.
// The result is its exit code, 128 + the signal that ended it, or 127 (with
// a line on standard error) when it could not be started. A program name
// without '/' is looked up in PATH.
int RunProgram(const std::vector<std::string>& args);

// Prints "<tool>: <text>" and a line end on standard error.
void Complain(const char* pszTool, const std::string& text);

#endif
