// nimbo_pipe.h: the look at a pipe that the redirection's readers wait on.
#ifndef NIMBO_WIN32_PIPE_H
#define NIMBO_WIN32_PIPE_H

#include "windows.h"

// Waits at most dwMilliseconds until the read end hPipe of an anonymous pipe
// holds bytes or has no writer left (WAIT_OBJECT_0), or the process hProcess
// has ended (WAIT_OBJECT_0 + 1); WAIT_TIMEOUT otherwise. Takes nothing from
// the pipe. A null hProcess only looks at the pipe. On POSIX the layer waits
// on both at once; a Windows pipe handle cannot be waited on (Wine signals
// one always), so there the pipe is looked at first and then the process
// alone is waited on.
DWORD WaitForPipeOrProcess(HANDLE hPipe, HANDLE hProcess, DWORD dwMilliseconds);

#endif
