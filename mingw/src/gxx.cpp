// The kit's g++: the system's GNU C++ compiler, set up for script modules.
//
// Adds, in front of the caller's arguments: position-independent code (a
// module is a shared object; the compiler's default -fPIE code cannot go
// into one), -fno-gnu-unique (a module holding a "unique" symbol is never
// unloaded, so a recompiled module of the same name would not be loaded
// afresh), the flags of the settings file g++.flags beside the driver, and
// the kit's include directory with the scripts' windows.h. Everything else,
// the compiler's output and its exit code pass through untouched.
//
// The compiler runs as the driver's child, in a run of the kit (kit.h): its
// temporary files go into the run's work directory, which goes when the
// run ends, and a host that dies, or a signal that ends the driver, ends
// the compiler and everything it started too.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kit.h"

#ifndef NIMBO_REAL_CXX
#error "NIMBO_REAL_CXX: the compiler that the kit drives, set by the build"
#endif

namespace {

// The settings file: flags separated by blanks, '#' to the line end is a
// comment. A missing file adds nothing.
void AddSettings(const std::string& path, std::vector<std::string>& args)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string flag;
        while (words >> flag)
            args.push_back(flag);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (!StartKitRun("g++"))
        return 1;
    const std::string bin = KitBinDir();
    const std::string kit = bin.substr(0, bin.rfind('/'));

    std::vector<std::string> args = {NIMBO_REAL_CXX, "-fPIC", "-fno-gnu-unique"};
    AddSettings(bin + "/g++.flags", args);
    args.push_back("-I" + kit + "/include");
    for (int i = 1; i < argc; i++)
        args.push_back(argv[i]);

    EndKitRun(RunProgram(args));
}
