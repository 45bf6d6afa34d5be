// windows.h: the subset of the Win32 kernel interface that Nimbo's own code
// calls, with the Windows names, types and meanings, realised over POSIX.
//
// This is the host side of the platform layer. Scripts never see it: they get
// the script tool chain's own windows.h (mingw/include). Nothing here is
// copied from the real platform; every promise below is what Nimbo relies on.
#ifndef NIMBO_WIN32_WINDOWS_H
#define NIMBO_WIN32_WINDOWS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

// ---------------------------------------------------------------------------
// Types. The ones that a host and its scripts share are in nimbo_abi.h; the
// rest are the host's alone.
// ---------------------------------------------------------------------------
#include "nimbo_abi.h"

typedef HANDLE* LPHANDLE;
typedef struct HRSRC__* HRSRC;
typedef void* HGLOBAL;
typedef intptr_t (*FARPROC)();

// ---------------------------------------------------------------------------
// Errors (GetLastError is per thread, as on Windows).
// ---------------------------------------------------------------------------
#define ERROR_SUCCESS 0
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_TOO_MANY_OPEN_FILES 4
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_BAD_FORMAT 11
#define ERROR_INVALID_PARAMETER 87
#define ERROR_BROKEN_PIPE 109
#define ERROR_DISK_FULL 112
#define ERROR_INSUFFICIENT_BUFFER 122
#define ERROR_MOD_NOT_FOUND 126
#define ERROR_PROC_NOT_FOUND 127
#define ERROR_DIRECTORY 267
#define ERROR_NO_MORE_FILES 18
#define ERROR_LOCK_VIOLATION 33
#define ERROR_FILE_EXISTS 80
#define ERROR_NOT_LOCKED 158
#define ERROR_BUSY 170
#define ERROR_ALREADY_EXISTS 183
#define ERROR_OPERATION_ABORTED 995
#define ERROR_IO_INCOMPLETE 996
#define ERROR_IO_PENDING 997
#define ERROR_NOT_FOUND 1168
#define ERROR_TIMEOUT 1460
#define ERROR_BAD_EXE_FORMAT 193
#define ERROR_DLL_INIT_FAILED 1114
#define ERROR_IO_DEVICE 1117
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814

DWORD WINAPI GetLastError();
void WINAPI SetLastError(DWORD dwErrCode);

// Exception codes, as a thread that ended by one reports them.
#define EXCEPTION_ACCESS_VIOLATION 0xC0000005u
#define EXCEPTION_DATATYPE_MISALIGNMENT 0x80000002u
#define EXCEPTION_BREAKPOINT 0x80000003u
#define EXCEPTION_IN_PAGE_ERROR 0xC0000006u
#define EXCEPTION_ILLEGAL_INSTRUCTION 0xC000001Du
#define EXCEPTION_PRIV_INSTRUCTION 0xC0000096u
#define EXCEPTION_ARRAY_BOUNDS_EXCEEDED 0xC000008Cu
#define EXCEPTION_FLT_DENORMAL_OPERAND 0xC000008Du
#define EXCEPTION_FLT_DIVIDE_BY_ZERO 0xC000008Eu
#define EXCEPTION_FLT_INEXACT_RESULT 0xC000008Fu
#define EXCEPTION_FLT_INVALID_OPERATION 0xC0000090u
#define EXCEPTION_FLT_OVERFLOW 0xC0000091u
#define EXCEPTION_FLT_UNDERFLOW 0xC0000093u
#define EXCEPTION_INT_DIVIDE_BY_ZERO 0xC0000094u
#define EXCEPTION_INT_OVERFLOW 0xC0000095u
#define EXCEPTION_STACK_OVERFLOW 0xC00000FDu
// Nimbo's own: a C++ exception, with the code Microsoft's compiler gives
// one; a script module's exit, _exit, _Exit, quick_exit, abort or failed
// assert: 0xE0 and "nmb".
#define NIMBO_STATUS_CPP_EXCEPTION 0xE06D7363u
#define NIMBO_STATUS_SCRIPT_EXIT 0xE06E6D62u
// A call into a script module that did not return within its bound, ended
// there (the module's code is abandoned, the host goes on); and one that
// had to be ended inside a library the script had called, or under a
// library that had called the script back, which may stay locked or half
// changed: the fault could not be contained, and the host should end soon.
#define NIMBO_STATUS_SCRIPT_TIMEOUT 0xE06E6D74u
#define NIMBO_STATUS_NOT_CONTAINED 0xE06E6D6Eu

// ---------------------------------------------------------------------------
// Handles, pipes and files.
// ---------------------------------------------------------------------------
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

#define DUPLICATE_CLOSE_SOURCE 0x00000001
#define DUPLICATE_SAME_ACCESS 0x00000002

// Closes any handle of this layer: pipe end, file, event, thread, process.
BOOL WINAPI CloseHandle(HANDLE hObject);

// Anonymous pipe. The ends are inheritable when lpPipeAttributes asks for it
// (no close-on-exec); nSize 0 means the system's default buffer.
BOOL WINAPI CreatePipe(LPHANDLE hReadPipe, LPHANDLE hWritePipe,
                       LPSECURITY_ATTRIBUTES lpPipeAttributes, DWORD nSize);

// The pseudo handle of the calling process.
HANDLE WINAPI GetCurrentProcess();

// Duplicates a pipe end within this process; a non-inheritable duplicate is
// close-on-exec and is never seen by a child.
BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle,
                            HANDLE hTargetProcessHandle, LPHANDLE lpTargetHandle,
                            DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions);

// Synchronous read. On a pipe whose writers are all closed it fails with
// ERROR_BROKEN_PIPE, as on Windows (POSIX would report a 0-byte read).
BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                     LPDWORD lpNumberOfBytesRead, LPVOID lpOverlapped);
BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPVOID lpOverlapped);

// How many bytes a pipe holds, without reading them and without blocking:
// *lpTotalBytesAvail (and *lpBytesLeftThisMessage, 0) when given. Only the
// count: lpBuffer must be null and nBufferSize 0 (ERROR_INVALID_PARAMETER
// otherwise). An empty pipe whose writers are all closed fails with
// ERROR_BROKEN_PIPE; one that still holds bytes gives their count.
BOOL WINAPI PeekNamedPipe(HANDLE hNamedPipe, LPVOID lpBuffer, DWORD nBufferSize,
                          LPDWORD lpBytesRead, LPDWORD lpTotalBytesAvail,
                          LPDWORD lpBytesLeftThisMessage);

// ---------------------------------------------------------------------------
// Files and their locks, and finding files by name.
// ---------------------------------------------------------------------------
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_DEVICE 0x00000040u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define LOCKFILE_FAIL_IMMEDIATELY 0x00000001u
#define LOCKFILE_EXCLUSIVE_LOCK 0x00000002u
#define MAXDWORD 0xFFFFFFFFu

typedef struct _OVERLAPPED {
    uintptr_t Internal;
    uintptr_t InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME;

typedef struct _WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    char cFileName[MAX_PATH];
    char cAlternateFileName[14];
} WIN32_FIND_DATAA, *LPWIN32_FIND_DATAA;

// Opens or creates a file (the dispositions CREATE_NEW ... TRUNCATE_EXISTING)
// for reading and/or writing; INVALID_HANDLE_VALUE and the error otherwise.
// The handle is never inherited by a child. POSIX has no share modes:
// dwShareMode is taken as allowing everything. Such a handle serves the
// locks below; ReadFile and WriteFile take pipe ends only.
HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                          DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                          HANDLE hTemplateFile);

// Locks are advisory and of the whole file, whatever range is given: one
// handle's lock keeps out every other handle's (in this process or another)
// that asks for a lock the first one excludes (LOCKFILE_EXCLUSIVE_LOCK
// excludes all, a shared lock only exclusive ones); the system gives a lock
// back when its handle is closed or its process ends. lpOverlapped is
// required. LOCKFILE_FAIL_IMMEDIATELY: FALSE with ERROR_LOCK_VIOLATION when
// the lock is taken. Otherwise a handle opened without FILE_FLAG_OVERLAPPED
// waits for the lock; one opened with it returns TRUE when the lock was free
// and else FALSE with ERROR_IO_PENDING: the request then waits in the
// system, lpOverlapped->hEvent (a manual-reset event, when given) is set
// once it is granted or cancelled, and GetOverlappedResult tells which.
// Waiting requests are granted as the holders let go, longest waiting first
// as far as the system keeps that order.
BOOL WINAPI LockFileEx(HANDLE hFile, DWORD dwFlags, DWORD dwReserved,
                       DWORD nNumberOfBytesToLockLow, DWORD nNumberOfBytesToLockHigh,
                       LPOVERLAPPED lpOverlapped);
// Gives back one lock of the handle; FALSE with ERROR_NOT_LOCKED when it
// holds none.
BOOL WINAPI UnlockFileEx(HANDLE hFile, DWORD dwReserved, DWORD nNumberOfBytesToUnlockLow,
                         DWORD nNumberOfBytesToUnlockHigh, LPOVERLAPPED lpOverlapped);
// Cancels the waiting lock request of lpOverlapped (null: every waiting
// request of the handle): it ends at once with ERROR_OPERATION_ABORTED, and
// its event is set. A lock granted before the cancel stays granted. FALSE
// with ERROR_NOT_FOUND when no such request waits.
BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);
// The outcome of the lock request of lpOverlapped: TRUE once granted (and
// *lpNumberOfBytesTransferred 0), FALSE with ERROR_OPERATION_ABORTED once
// cancelled, with ERROR_IO_INCOMPLETE while it waits and bWait is FALSE;
// with bWait TRUE the call waits for the outcome.
BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                LPDWORD lpNumberOfBytesTransferred, BOOL bWait);

// The entries of one directory whose names match the last part of
// lpFileName, in which '*' stands for any run of characters and '?' for any
// one; other characters match themselves, case counting as Linux names do,
// and "." and ".." are never listed. INVALID_HANDLE_VALUE with
// ERROR_FILE_NOT_FOUND when nothing matches; FindNextFileA gives FALSE with
// ERROR_NO_MORE_FILES after the last. The directory is read once, by
// FindFirstFileA. Names, attributes, sizes and the time of the last write
// are filled in.
HANDLE WINAPI FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData);
BOOL WINAPI FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData);
BOOL WINAPI FindClose(HANDLE hFindFile);

typedef enum _GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard } GET_FILEEX_INFO_LEVELS;
typedef struct _WIN32_FILE_ATTRIBUTE_DATA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;  // the time of the last change of the file's inode
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
} WIN32_FILE_ATTRIBUTE_DATA, *LPWIN32_FILE_ATTRIBUTE_DATA;

// A file's attributes (FILE_ATTRIBUTE_DIRECTORY, _NORMAL for a regular file,
// _DEVICE for anything else: a FIFO, a device, a socket, which a reader may
// wait on for ever), times and size, by its path; a symbolic link is
// followed. FALSE with ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND for a
// path that names nothing.
BOOL WINAPI GetFileAttributesExA(LPCSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId,
                                 LPVOID lpFileInformation);

// ---------------------------------------------------------------------------
// Processes.
// ---------------------------------------------------------------------------
#define STILL_ACTIVE 259

#define STARTF_USESHOWWINDOW 0x00000001
#define STARTF_USESTDHANDLES 0x00000100
#define CREATE_NEW_CONSOLE 0x00000010
#define CREATE_NO_WINDOW 0x08000000

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOW 5

typedef struct _STARTUPINFOA {
    DWORD cb;
    LPSTR lpReserved;
    LPSTR lpDesktop;
    LPSTR lpTitle;
    DWORD dwX, dwY, dwXSize, dwYSize;
    DWORD dwXCountChars, dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOA, *LPSTARTUPINFOA;

typedef struct _PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION, *LPPROCESS_INFORMATION;

// Starts a program. The command line is split the way Windows programs split
// theirs (double quotes group; 2n backslashes before a quote give n and the
// quote delimits, 2n+1 give n and a literal quote). lpApplicationName, when
// given, is the program; otherwise the first argument is. With
// STARTF_USESTDHANDLES the three handles become descriptors 0, 1 and 2; the
// child inherits no other descriptor. There is no console: the show flag
// and the console flags change nothing. hThread of the result is a handle
// that may only be closed or waited on. A program name with a '/' is a path
// (relative to the caller's current directory); a bare name is looked up
// along PATH. lpCurrentDirectory, when given, is the child's directory
// (ERROR_DIRECTORY when it is none). A program that cannot be started makes
// the call fail (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED,
// ERROR_BAD_EXE_FORMAT), never a child that ends at once. The child leads a
// process group of its own, which the processes it starts belong to unless
// they leave it; TerminateProcess ends the whole group. (So a child is not
// in a terminal's foreground group: one that reads a terminal it inherited
// is stopped by the system.)
BOOL WINAPI CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine,
                           LPSECURITY_ATTRIBUTES lpProcessAttributes,
                           LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles,
                           DWORD dwCreationFlags, LPVOID lpEnvironment,
                           LPCSTR lpCurrentDirectory, LPSTARTUPINFOA lpStartupInfo,
                           LPPROCESS_INFORMATION lpProcessInformation);

// STILL_ACTIVE until the child has ended; then its exit status (a child
// ended by a signal gives 128 + the signal number), or the code that
// TerminateProcess recorded.
BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
// Ends the child and every process of its group at once; FALSE once the
// child has ended and been seen to end.
BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode);
DWORD WINAPI GetCurrentProcessId();

// ---------------------------------------------------------------------------
// Threads.
// ---------------------------------------------------------------------------
typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);

#define CREATE_SUSPENDED 0x00000004

#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15

// A waitable thread whose exit code is the procedure's result. Closing the
// handle leaves the thread running. CREATE_SUSPENDED is refused.
HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                           DWORD dwCreationFlags, LPDWORD lpThreadId);
// Best effort; a priority the system refuses still returns TRUE.
BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority);
// Ends the thread wherever it is, without running any clean-up in the code it
// was running (no destructors, no unwinding), and records dwExitCode. The
// process goes on. Unlike Windows, the thread never ends while it holds a
// lock of the layer, or inside a library (the C and C++ libraries, the
// loader, any shared object but a script module), whose locks it may hold:
// the end waits until it has let go of the layer's lock, or is back in a
// script module's code or the program's own, at most 4 seconds (a call that
// blocks inside a library comes back at once); past that it ends where it
// is. Returns once the thread has ended, so that the caller may release the
// code it ran. FALSE when the thread has already ended, or (ERROR_TIMEOUT)
// when it did not take the termination within 5 seconds because it blocks
// signals; it then runs on. A thread may end itself.
BOOL WINAPI TerminateThread(HANDLE hThread, DWORD dwExitCode);
BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
DWORD WINAPI GetCurrentThreadId();

// ---------------------------------------------------------------------------
// Events and waiting.
// ---------------------------------------------------------------------------
// INFINITE is in nimbo_abi.h.
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64

// Unnamed events only (lpName must be null).
HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                           BOOL bInitialState, LPCSTR lpName);
BOOL WINAPI SetEvent(HANDLE hEvent);
BOOL WINAPI ResetEvent(HANDLE hEvent);

// Waits on an event, a process, a thread or a change notification. A
// process or thread is signalled once it has ended; a wait that sees a
// thread's end (and the return of TerminateThread) comes after all that the
// thread did.
// Extension of this layer (a Windows pipe handle is not waitable so): the read
// end of an anonymous pipe may be waited on too. It is signalled while the
// pipe holds bytes or has no writer left, and a wait takes nothing from it;
// a write end is refused (WAIT_FAILED, ERROR_INVALID_HANDLE).
DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
// Wait for any (bWaitAll must be FALSE): WAIT_OBJECT_0 + the lowest index
// of a signalled object, or WAIT_TIMEOUT.
DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                    DWORD dwMilliseconds);

// ---------------------------------------------------------------------------
// Change notifications on a directory (waitable handles).
// ---------------------------------------------------------------------------
#define FILE_NOTIFY_CHANGE_FILE_NAME 0x00000001
#define FILE_NOTIFY_CHANGE_DIR_NAME 0x00000002
#define FILE_NOTIFY_CHANGE_ATTRIBUTES 0x00000004
#define FILE_NOTIFY_CHANGE_SIZE 0x00000008
#define FILE_NOTIFY_CHANGE_LAST_WRITE 0x00000010
#define FILE_NOTIFY_CHANGE_SECURITY 0x00000100

// A handle that a wait finds signalled once something the filter names has
// changed in the directory (not below it: bWatchSubtree must be FALSE), and
// once the directory itself is removed or moved (then nothing more comes).
// Names of files and of directories are not told apart: a filter with
// either sees both. Fails with INVALID_HANDLE_VALUE: ERROR_PATH_NOT_FOUND
// for a missing directory, ERROR_DIRECTORY for a path that is not one,
// ERROR_INVALID_PARAMETER for a filter of 0 or with other bits.
HANDLE WINAPI FindFirstChangeNotificationA(LPCSTR lpPathName, BOOL bWatchSubtree,
                                           DWORD dwNotifyFilter);
// Takes every change reported so far: the handle is signalled again only by
// a later change. A caller looks at the directory after this call, not
// before it, so that no change falls between the two. (Windows would signal
// at once for a change that came after the wait; here such a change is
// taken with the rest.)
BOOL WINAPI FindNextChangeNotification(HANDLE hChangeHandle);
// Closes the handle (CloseHandle does the same).
BOOL WINAPI FindCloseChangeNotification(HANDLE hChangeHandle);

// ---------------------------------------------------------------------------
// Console control: Ctrl-C.
// ---------------------------------------------------------------------------
#define CTRL_C_EVENT 0

typedef BOOL(WINAPI* PHANDLER_ROUTINE)(DWORD dwCtrlType);

// Adds (Add TRUE) or removes a handler for Ctrl-C (SIGINT). On Ctrl-C the
// handlers are called with CTRL_C_EVENT on a thread of the layer, the one
// added last first, until one returns TRUE; when none does, the process ends
// as the signal ends it. A null HandlerRoutine (ignoring Ctrl-C) is not
// offered, and removing a handler that was never added fails; both with
// ERROR_INVALID_PARAMETER.
BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add);

// ---------------------------------------------------------------------------
// Time and system.
// ---------------------------------------------------------------------------
void WINAPI Sleep(DWORD dwMilliseconds);
// Milliseconds of the monotonic clock, wrapping at 2^32.
DWORD WINAPI GetTickCount();
// Never a Windows 9x: the high bit is clear.
DWORD WINAPI GetVersion();

// ---------------------------------------------------------------------------
// Dynamic libraries (script modules). The DllMain reasons are in nimbo_abi.h.
// ---------------------------------------------------------------------------
// dlopen (RTLD_NOW | RTLD_LOCAL). A module built by the script tool chain has
// its start-up code (static constructors, then DllMain(DLL_PROCESS_ATTACH))
// run here, after the system loader has returned, so that a fault in it can be
// caught by GuardedCall of the caller. A library not yet in the process is
// mapped within 2 GiB of the code of the program that links this layer, at
// a distance drawn at random for each load, so that its calls into the
// program (natives) are near calls; where the address space does not allow
// that, it is mapped wherever the system puts it, as by dlopen.
HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName);
FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
// DllMain(DLL_PROCESS_DETACH), then the module's static destructors, then
// dlclose. A module released for the last time leaves the process.
BOOL WINAPI FreeLibrary(HMODULE hLibModule);
// hModule null: the resolved path of the running executable. The result is
// the length copied; a path that does not fit gives nSize, a truncated
// NUL-terminated text and ERROR_INSUFFICIENT_BUFFER.
DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
// Only null (the executable itself) is supported.
HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName);

// The process's current directory. GetCurrentDirectoryA returns the length
// copied, or the size needed (NUL included) when the buffer is too small.
DWORD WINAPI GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer);
BOOL WINAPI SetCurrentDirectoryA(LPCSTR lpPathName);

// ---------------------------------------------------------------------------
// Resources of the executable: a table linked in by the build from files
// (cmake: nimbo_add_resources). Ids and numeric types only.
// ---------------------------------------------------------------------------
#define MAKEINTRESOURCEA(i) ((LPSTR)(uintptr_t)((WORD)(i)))
#define MAKEINTRESOURCE MAKEINTRESOURCEA
#define IS_INTRESOURCE(r) ((((uintptr_t)(r)) >> 16) == 0)
#define RT_BITMAP MAKEINTRESOURCEA(2)
#define RT_ICON MAKEINTRESOURCEA(3)
#define RT_DIALOG MAKEINTRESOURCEA(5)
#define RT_STRING MAKEINTRESOURCEA(6)
#define RT_RCDATA MAKEINTRESOURCEA(10)
#define RT_GROUP_ICON MAKEINTRESOURCEA(14)

HRSRC WINAPI FindResourceA(HMODULE hModule, LPCSTR lpName, LPCSTR lpType);
DWORD WINAPI SizeofResource(HMODULE hModule, HRSRC hResInfo);
HGLOBAL WINAPI LoadResource(HMODULE hModule, HRSRC hResInfo);
LPVOID WINAPI LockResource(HGLOBAL hResData);

// ---------------------------------------------------------------------------
// Private-profile (INI) files: section and entry names case-insensitive,
// other sections and entries kept, the file created when missing and
// replaced atomically on every write. A write that the file could not give
// back is refused (FALSE, ERROR_INVALID_PARAMETER, nothing changed): a line
// end in any argument, ']' in a section name, an entry name holding '=' or
// beginning with '[' or ';'.
// ---------------------------------------------------------------------------
DWORD WINAPI GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault,
                                      LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName);
BOOL WINAPI WritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString,
                                       LPCSTR lpFileName);
// A whole section at once, as "name=value" strings each ended by a NUL and
// the list by one more: Get gives the section's entries (cut as a list of
// names is cut), Write replaces them in one write of the file (the section
// added when missing; an item without '=' is refused too).
DWORD WINAPI GetPrivateProfileSectionA(LPCSTR lpAppName, LPSTR lpReturnedString, DWORD nSize,
                                       LPCSTR lpFileName);
BOOL WINAPI WritePrivateProfileSectionA(LPCSTR lpAppName, LPCSTR lpString, LPCSTR lpFileName);

// ---------------------------------------------------------------------------
// User interface: only the message box.
// ---------------------------------------------------------------------------
#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_YESNO 0x00000004u
#define MB_ICONERROR 0x00000010u
#define MB_ICONHAND MB_ICONERROR
#define MB_ICONQUESTION 0x00000020u
#define MB_ICONWARNING 0x00000030u
#define MB_ICONINFORMATION 0x00000040u
#define IDOK 1
#define IDCANCEL 2
#define IDYES 6
#define IDNO 7

// Shows a modal box through the hook that the user-interface layer installs;
// without one (a program with no user interface) the caption and text go to
// standard error and the result is IDOK.
int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);

#define ZeroMemory(p, n) std::memset((p), 0, (n))
#define CopyMemory(d, s, n) std::memcpy((d), (s), (n))

#endif
