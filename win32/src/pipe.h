// pipe.h: a pipe end of the layer (internal), shared with process creation,
// which puts pipe ends on a child's standard descriptors.
#ifndef NIMBO_WIN32_PIPE_H
#define NIMBO_WIN32_PIPE_H

#include "handle.h"

namespace nimbo {

// One end of an anonymous pipe: owns its descriptor. A read end can be
// waited on: poll() finds its descriptor readable while the pipe holds bytes
// or has no writer left, which is the signalled state the layer gives it. A
// write end cannot be waited on.
class CPipeEnd : public CKernelObject
{
public:
    CPipeEnd(int fd, bool bRead) : CKernelObject(KIND::PIPE), m_fd(fd), m_bRead(bRead) {}
    ~CPipeEnd() override;
    int Fd() const { return m_fd; }
    bool IsReadEnd() const { return m_bRead; }
    int WaitFd() const override { return m_bRead ? m_fd : -1; }

private:
    const int m_fd;
    const bool m_bRead;
};

}  // namespace nimbo

#endif
