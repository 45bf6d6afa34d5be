// The start failure on POSIX: the layer's CreateProcessA has nothing that
// the start-failure text lacks (nimbo_start.h).
#include "nimbo_start.h"

bool DescribeStartFailure(LPCSTR, DWORD, char*, size_t)
{
    return false;
}
