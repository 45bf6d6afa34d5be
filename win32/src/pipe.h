// pipe.h: a pipe end of the layer (internal), shared with process creation,
// which puts pipe ends on a child's standard descriptors.
#ifndef NIMBO_WIN32_PIPE_H
#define NIMBO_WIN32_PIPE_H

#include "handle.h"

namespace nimbo {

// One end of an anonymous pipe: owns its descriptor.
class CPipeEnd : public CKernelObject
{
public:
    explicit CPipeEnd(int fd) : CKernelObject(KIND::PIPE), m_fd(fd) {}
    ~CPipeEnd() override;
    int Fd() const { return m_fd; }

private:
    const int m_fd;
};

}  // namespace nimbo

#endif
