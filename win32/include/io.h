// io.h: the C run-time's low-level file names, mapped onto POSIX. Text mode
// equals binary mode here (_O_BINARY and _O_TEXT are 0).
#ifndef NIMBO_WIN32_IO_H
#define NIMBO_WIN32_IO_H

#include <fcntl.h>
#include <sys/types.h>

#define _O_RDONLY O_RDONLY
#define _O_WRONLY O_WRONLY
#define _O_RDWR O_RDWR
#define _O_APPEND O_APPEND
#define _O_CREAT O_CREAT
#define _O_TRUNC O_TRUNC
#define _O_EXCL O_EXCL
#define _O_BINARY 0
#define _O_TEXT 0
#define _S_IREAD 0400
#define _S_IWRITE 0200

// Sharing modes of _sopen_s (share.h on Windows).
#define _SH_DENYRW 0x10
#define _SH_DENYWR 0x20
#define _SH_DENYRD 0x30
#define _SH_DENYNO 0x40

#ifndef NIMBO_ERRNO_T_DEFINED
#define NIMBO_ERRNO_T_DEFINED
typedef int errno_t;
#endif

// Returns 0 when the path exists and allows the access asked for
// (0 exists, 2 write, 4 read, 6 both), else -1.
int _access(const char* path, int mode);
int _unlink(const char* path);
// Descriptors from _open are close-on-exec, so no script tool inherits them.
int _open(const char* path, int oflag, int pmode = 0);
// As _open, with the descriptor in *pfh (-1 on failure) and 0 or the errno
// value as the result. Linux has no sharing modes: a file that this call
// creates with _SH_DENYRW is open to its owner alone (mode 0600, so no
// other user can open it while it is written); with any other mode it is
// created as _open creates it. Combined with _O_CREAT | _O_EXCL, the open
// fails (EEXIST) rather than follow a link at the path.
errno_t _sopen_s(int* pfh, const char* path, int oflag, int shflag, int pmode);
int _close(int fd);
int _read(int fd, void* buffer, unsigned int count);
int _write(int fd, const void* buffer, unsigned int count);
long _lseek(int fd, long offset, int origin);
long _tell(int fd);
// Flushes what was written to fd to the disk (fsync); 0 on success, -1 on
// failure, as in the C run-time.
int _commit(int fd);
// Four random bytes from the system's cryptographic source, which nobody can
// predict (stdlib.h's rand_s, with _CRT_RAND_S, on Windows). 0, or the
// errno value with *pRandom untouched.
errno_t rand_s(unsigned int* pRandom);
// A second descriptor for the file of fd (close-on-exec), or -1.
int _dup(int fd);
// Makes fd2 refer to the file of fd1, closing what fd2 held; 0 on success,
// -1 on failure, as in the C run-time.
int _dup2(int fd1, int fd2);

#endif
