// The C run-time's descriptor duplication on POSIX descriptors.
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "io.h"

// The copy is close-on-exec, like every descriptor of _open: a saved copy of
// a standard handle is never inherited by a child process.
int _dup(int fd)
{
    return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

// dup2 keeps fd2 inheritable, as a standard handle must stay. The C
// run-time reports success as 0, not as the descriptor.
int _dup2(int fd1, int fd2)
{
    int rc;
    do
        rc = dup2(fd1, fd2);
    while (rc < 0 && errno == EINTR);
    return rc < 0 ? -1 : 0;
}
