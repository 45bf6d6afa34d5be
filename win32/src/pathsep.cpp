// How the layer writes paths and program names on POSIX.
#include "nimbo_path.h"

const char NIMBO_PATH_SEPARATOR = '/';
const char NIMBO_PATH_LIST_SEPARATOR = ':';
const char NIMBO_PROGRAM_SUFFIX[] = "";

bool IsPathSeparator(char ch)
{
    return ch == '/';
}
