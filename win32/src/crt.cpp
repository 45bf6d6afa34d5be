// The C run-time's low-level file functions on POSIX descriptors. Text mode
// is binary mode: nothing translates line ends.
#include <cerrno>
#include <climits>

#include "edge.h"
#include "io.h"

using namespace nimbo;

// 0 when the path exists and allows the access asked for: 0 existence,
// 2 write, 4 read, 6 both. Any other mode is refused (EINVAL), as the C
// run-time refuses it.
int _access(const char* path, int mode)
{
    if ((mode & ~6) != 0) {
        errno = EINVAL;
        return -1;
    }
    int amode = F_OK;
    if (mode & 2)
        amode |= W_OK;
    if (mode & 4)
        amode |= R_OK;
    return os::access(path, amode) == 0 ? 0 : -1;
}

int _unlink(const char* path)
{
    return os::unlink(path);
}

// The Windows permission argument only says whether a new file is writable:
// with _S_IWRITE it gets the usual 0666 less the umask, without it 0444.
// The descriptor is close-on-exec, so no child process inherits it.
int _open(const char* path, int oflag, int pmode)
{
    const mode_t mode = (pmode & _S_IWRITE) ? 0666 : 0444;
    return SysOpenCloexec(path, oflag, mode);
}

int _close(int fd)
{
    return os::close(fd);
}

// Up to count bytes; 0 at the end of the file, -1 on an error.
int _read(int fd, void* buffer, unsigned int count)
{
    if (count > INT_MAX)
        count = INT_MAX;
    return static_cast<int>(SysRead(fd, buffer, count));
}

// Writes all count bytes or fails (-1), like the C run-time's _write on a
// file: a short write of the system is continued, not reported.
int _write(int fd, const void* buffer, unsigned int count)
{
    if (count > INT_MAX)
        count = INT_MAX;
    const char* p = static_cast<const char*>(buffer);
    unsigned int done = 0;
    while (done < count) {
        ssize_t n = SysWrite(fd, p + done, count - done);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<unsigned int>(n);
    }
    return static_cast<int>(done);
}

// origin is SEEK_SET, SEEK_CUR or SEEK_END, as in the C run-time.
long _lseek(int fd, long offset, int origin)
{
    return static_cast<long>(os::lseek(fd, offset, origin));
}

long _tell(int fd)
{
    return static_cast<long>(os::lseek(fd, 0, SEEK_CUR));
}

int _commit(int fd)
{
    return SysFsync(fd);
}
