// pch.h: the kit's precompiled header of the standard headers that scripts
// use most (nimbo.h's C headers, <string>, <vector>, <map> and their kin).
//
// The kit's g++ builds it once per compiler, settings and the headers of the
// set that a source includes (a header of them all would cost every compile
// its loading: the counter sample, which needs only nimbo.h's C headers,
// compiled slower with it than without), into the user's cache directory
// (never into the kit), and puts it in front of a compile whose source
// allows it: the standard headers are then read from the cache instead of
// being parsed again, and a script's recompile takes a fraction of the time.
//
// Putting the standard headers in front keeps what a well-formed script
// means: a standard header means the same wherever it is included, unless
// text before it defines or undefines a reserved name (_X..., __...) or
// changes the compiler's settings with a #pragma, and a standard header may
// include any other. So a source is allowed when, up to its last include
// of a header of the set, neither it nor a header of its own that it reads
// there does either; it includes at least one header of the set; and the
// compile is the engine's plain one (-c, -o, -D, -U, -H and the source),
// or its debug build's (-O0 -g besides, with which the header is built).
#ifndef NIMBO_MINGW_PCH_H
#define NIMBO_MINGW_PCH_H

#include <set>
#include <string>
#include <vector>

// The driver's arguments of the compile so far (the compiler and the kit's
// flags) and the caller's; adds what makes the compile use the precompiled
// header, building it first when it is not there yet. Adds nothing when the
// source does not allow it, when no cache of the user's own can be had, or
// when another compile builds the header right now.
void AddPrecompiledHeader(const std::string& kitRoot, std::vector<std::string>& args, int argc,
                          char** argv);

// What the decision rests on: whether this source (with the directories -I
// names) allows the precompiled header, and the headers of the set that it
// includes, which are the header's.
bool SourceAllowsPrecompiledHeader(const std::string& source, const std::vector<std::string>& includeDirs,
                                   std::set<std::string>* pIncluded = nullptr);

#endif
