// The C run-time's descriptor duplication on POSIX descriptors.
#include "edge.h"
#include "io.h"

using namespace nimbo;

// The copy is close-on-exec, like every descriptor of _open: a saved copy of
// a standard handle is never inherited by a child process.
int _dup(int fd)
{
    return SysDup(fd, false);
}

// dup2 keeps fd2 inheritable, as a standard handle must stay. The C
// run-time reports success as 0, not as the descriptor.
int _dup2(int fd1, int fd2)
{
    const int rc = RetryOnSignal([&] { return os::dup2(fd1, fd2); });
    return rc < 0 ? -1 : 0;
}
