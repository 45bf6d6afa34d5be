// run.h: running a program of the system or of the build from a test, with
// its standard output and error captured and its time bounded.
#ifndef NIMBO_TESTS_RUN_H
#define NIMBO_TESTS_RUN_H

#include <filesystem>
#include <string>
#include <vector>

struct RUNRESULT
{
    int nExit = -1;          // exit status, or -1 when the program did not end normally
    std::string strOut;      // everything it wrote on standard output
    std::string strErr;      // ... and on standard error
};

// Runs argv[0] (a path) with the arguments in cwd, with its standard output
// and error captured and standard input empty; waits at most nTimeoutSec
// seconds, then kills it.
RUNRESULT RunProgram(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                     int nTimeoutSec = 120);

#endif
