// sdk_probe.h: installing this build's SDK into a prefix of a test's own,
// and building and running the example host of examples/hello against it, as
// a host's developer does.
#ifndef NIMBO_TESTS_SDK_PROBE_H
#define NIMBO_TESTS_SDK_PROBE_H

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run.h"

// What the example host prints when it runs its script as it comes.
extern const char kExampleOutput[];

// `cmake --install` of this build with --prefix prefix.
::testing::AssertionResult InstallSdk(const std::filesystem::path& prefix);

// A copy of the example host's sources (examples/hello) in dir.
void CopyExample(const std::filesystem::path& dir);

// Configures the host project in src into bld with CMake, finding the SDK
// below prefix, then builds it. The compiler is this build's, with the
// sanitizer flags of this build, which the SDK's archives carry. Each
// command runs behind the words of "runner" (another user's, for one).
::testing::AssertionResult BuildWithCMake(const std::filesystem::path& src, const std::filesystem::path& bld,
                                          const std::filesystem::path& prefix,
                                          const std::vector<std::string>& options = {},
                                          const std::vector<std::string>& runner = {});

// Runs the example host bld/hello in its own directory (behind "runner").
RUNRESULT RunExample(const std::filesystem::path& bld, const std::vector<std::string>& runner = {});

// The words that run a program as the user nobody, with HOME (and so the
// user's cache directory) at home; empty, with the reason in *pWhyNot,
// when this process cannot (it is not root).
std::vector<std::string> AsOtherUser(const std::filesystem::path& home, std::string* pWhyNot);

// Every regular file below root whose bytes hold one of the texts, as
// "file: text". An ELF file or an archive is looked at without its debugging
// information (which names the sources a debugger shows).
std::vector<std::string> FilesHolding(const std::filesystem::path& root, const std::vector<std::string>& texts);

// Every file below root, relative to it, in name order.
std::vector<std::string> TreeOf(const std::filesystem::path& root);

std::string ReadText(const std::filesystem::path& path);
void WriteText(const std::filesystem::path& path, const std::string& text);
void AppendText(const std::filesystem::path& path, const std::string& text);

// The output of a run, for a failure message.
std::string Describe(const RUNRESULT& run);

#endif
