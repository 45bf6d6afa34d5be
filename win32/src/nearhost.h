// nearhost.h: libraries mapped within reach of the host's code.
#ifndef NIMBO_WIN32_SRC_NEARHOST_H
#define NIMBO_WIN32_SRC_NEARHOST_H

// dlopen(pszPath, nFlags), with a library that is not mapped yet steered to
// a place within 2 GiB of the code of the program that holds the layer (the
// host, whose natives a script calls), at a distance drawn at random for
// each call. When no such place can be arranged the library goes where the
// system puts it, as with dlopen itself; the result is dlopen's either way.
// A fault inside dlopen reaches the caller's guard and an exception passes
// through, as without this; no reservation of address space outlives the
// call. The caller holds the layer's loader lock.
void* OpenNearHost(const char* pszPath, int nFlags);

#endif
