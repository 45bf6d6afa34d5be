/* nimbo_abi.h: the types and constants that a host and its scripts share.
 *
 * What crosses between the host's code and a script module (ProcessMessage's
 * arguments, the natives table, DllMain's) must mean the same on both sides,
 * so it is defined here once and nowhere else: the host's windows.h includes
 * this file from the SDK's include directory, the scripts' windows.h from the
 * kit's (the build puts a copy there; a script never reads host headers).
 * C and C++ alike, for Linux x86_64: UINT and DWORD are 32-bit, WPARAM and
 * LPARAM pointer-sized (the natives table travels in wParam), the calling
 * conventions empty (x86_64 has one; g++ would warn about an ignored
 * attribute, and a warning fails a script's compilation). */
#ifndef NIMBO_ABI_H
#define NIMBO_ABI_H

#include <stddef.h>
#include <stdint.h>

typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned short WORD;
typedef uint32_t DWORD;
typedef unsigned int UINT;
typedef int INT;
typedef int32_t LONG;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef size_t SIZE_T;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef DWORD* LPDWORD;
typedef BYTE* LPBYTE;

typedef void* HANDLE;
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef struct HWND__* HWND;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#ifndef __stdcall
#define __stdcall
#endif
#define WINAPI
#define CALLBACK
#define APIENTRY

#define MAX_PATH 260
#define INFINITE 0xFFFFFFFFu

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

#endif
