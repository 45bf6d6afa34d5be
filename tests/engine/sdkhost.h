// A host of a few lines built as a new user builds one: outside the build
// tree, with the system's g++ and pkg-config against <build>/sdk alone.
#ifndef NIMBO_TESTS_ENGINE_SDKHOST_H
#define NIMBO_TESTS_ENGINE_SDKHOST_H

#include <gtest/gtest.h>

#include "child.h"

// Writes pszHostProgram as dir/host.cpp and builds dir/host from it (its
// MINGW_DIR the staged kit); writes pszScriptText as dir/scripts/pszScript
// beside the glue's nimbo.h and nimbo.def. A failure carries the build's
// output.
::testing::AssertionResult BuildSdkHost(const TempDir& dir, const char* pszScript, const char* pszScriptText,
                                        const char* pszHostProgram);

#endif
