// The C run-time's open with a sharing mode, on POSIX descriptors.
#include <cerrno>

#include "edge.h"
#include "io.h"

using namespace nimbo;

// Other users are kept out of a file created to be denied to others; a
// sharing mode has no other meaning here.
errno_t _sopen_s(int* pfh, const char* path, int oflag, int shflag, int pmode)
{
    if (pfh == nullptr || path == nullptr)
        return EINVAL;
    *pfh = -1;
    if (shflag != _SH_DENYRW) {
        const int fd = _open(path, oflag, pmode);
        if (fd < 0)
            return errno;
        *pfh = fd;
        return 0;
    }
    const mode_t mode = (pmode & _S_IWRITE) ? 0600 : 0400;
    const int fd = SysOpenCloexec(path, oflag, mode);
    if (fd < 0)
        return errno;
    *pfh = fd;
    return 0;
}
