// winchild.h: a child process of the Windows tests, run to its end.
#ifndef NIMBO_TESTS_WINDOWS_WINCHILD_H
#define NIMBO_TESTS_WINDOWS_WINCHILD_H

#include <windows.h>

#include <string>

// Runs the command line (no handles inherited) and waits up to dwTimeout ms,
// then ends it; its exit code, or 0xDEAD when it did not start or end.
DWORD RunChild(const std::string& strCmdLine, DWORD dwTimeout);

// A path of the build machine as this process names it: under Wine, the
// drive and path that Wine maps it to, asked of Wine at run time; on
// Windows itself, as it stands.
std::string HostPath(const std::string& strBuildPath);

#endif
