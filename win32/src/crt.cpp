// The C run-time's low-level file functions on POSIX descriptors. Text mode
// is binary mode: nothing translates line ends.
#include <cerrno>
#include <climits>
#include <unistd.h>

#include "io.h"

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
    return access(path, amode) == 0 ? 0 : -1;
}

int _unlink(const char* path)
{
    return unlink(path);
}

// The Windows permission argument only says whether a new file is writable:
// with _S_IWRITE it gets the usual 0666 less the umask, without it 0444.
// The descriptor is close-on-exec, so no child process inherits it.
int _open(const char* path, int oflag, int pmode)
{
    const mode_t mode = (pmode & _S_IWRITE) ? 0666 : 0444;
    int fd;
    do
        fd = open(path, oflag | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int _close(int fd)
{
    return close(fd);
}

// Up to count bytes; 0 at the end of the file, -1 on an error.
int _read(int fd, void* buffer, unsigned int count)
{
    if (count > INT_MAX)
        count = INT_MAX;
    ssize_t n;
    do
        n = read(fd, buffer, count);
    while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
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
        ssize_t n = write(fd, p + done, count - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        done += static_cast<unsigned int>(n);
    }
    return static_cast<int>(done);
}

// origin is SEEK_SET, SEEK_CUR or SEEK_END, as in the C run-time.
long _lseek(int fd, long offset, int origin)
{
    return static_cast<long>(lseek(fd, offset, origin));
}

long _tell(int fd)
{
    return static_cast<long>(lseek(fd, 0, SEEK_CUR));
}

int _commit(int fd)
{
    int rc;
    do
        rc = fsync(fd);
    while (rc < 0 && errno == EINTR);
    return rc;
}
