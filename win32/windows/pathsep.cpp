// How Nimbo writes paths and program names on Windows.
#include "nimbo_path.h"

const char NIMBO_PATH_SEPARATOR = '\\';
const char NIMBO_PATH_LIST_SEPARATOR = ';';
const char NIMBO_PROGRAM_SUFFIX[] = ".exe";

bool IsPathSeparator(char ch)
{
    return ch == '\\' || ch == '/';
}
