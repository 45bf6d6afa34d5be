// nimbo_start.h: why a program could not be started, for the line that
// follows "Unable to start ...".
#ifndef NIMBO_WIN32_START_H
#define NIMBO_WIN32_START_H

#include "windows.h"

#include <cstddef>

// Writes "<program as the system resolved it>: <the system's reason>\n" for
// a CreateProcessA of lpszCmdLine that failed with dwError, and returns
// true; false (and nothing written) where the platform has nothing to add
// to the start-failure text. On Windows the place is the program's full
// path (".exe" added as CreateProcessA adds it), or its name when PATH was
// searched in vain. On POSIX the layer's start failure text stands alone.
bool DescribeStartFailure(LPCSTR lpszCmdLine, DWORD dwError, char* pszText, size_t cchText);

#endif
