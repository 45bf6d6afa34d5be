// The host's standard handles across the interpreter's start and end.
//
// Perl's STDOUT and STDERR are the process's descriptors 1 and 2, and the
// core script closes both before it opens its in-memory handles; the END
// block closes them again at teardown. Left alone, everything the host
// prints afterwards would be lost, and the next file the host opened would
// become its "standard output". A CHostStdio keeps copies of descriptors 0 to
// 2 while the interpreter starts or ends and puts them back after it.
//
// Interpreters of other KTPerl objects may start or end on other threads:
// one at a time in the process, or one would save a descriptor that another
// has just closed and never put it back.
#include <mutex>

#include "KTPerlPriv.h"

namespace {
std::mutex g_stdioMutex;
}

CHostStdio::CHostStdio() : m_lock(g_stdioMutex)
{
    // A descriptor the host did not have open gives -1 and is left alone.
    for (int fd = 0; fd < 3; ++fd)
        m_fdSaved[fd] = _dup(fd);
}

CHostStdio::~CHostStdio()
{
    for (int fd = 0; fd < 3; ++fd) {
        if (m_fdSaved[fd] < 0)
            continue;
        _dup2(m_fdSaved[fd], fd);
        _close(m_fdSaved[fd]);
    }
}
