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

// Waits at most dwMilliseconds until one of the nPipes read ends holds bytes
// or has no writer left, or one of the nObjects objects is signalled:
// WAIT_OBJECT_0 + its index (the pipes first, then the objects), else
// WAIT_TIMEOUT. Takes nothing from a pipe, so a read that follows a pipe's
// index returns at once. On POSIX all are waited on at once; on Windows the
// pipes are looked at, then the objects alone are waited on for a
// millisecond at a time.
DWORD WaitForPipesOrObjects(DWORD nPipes, const HANDLE* phPipes, DWORD nObjects, const HANDLE* phObjects,
                            DWORD dwMilliseconds);

#endif
