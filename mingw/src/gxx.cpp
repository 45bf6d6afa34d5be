// The kit's g++: the system's GNU C++ compiler, set up for script modules.
//
// Adds, in front of the caller's arguments: position-independent code (a
// module is a shared object; the compiler's default -fPIE code cannot go
// into one), -pipe, -fno-gnu-unique (a module holding a "unique" symbol is
// never unloaded, so a recompiled module of the same name would not be
// loaded afresh), -fnon-call-exceptions (an instruction that faults is a
// place that throws: a fault that the engine contains unwinds the script's
// frames and runs their destructors), the flags of the settings file
// g++.flags beside the driver, and the kit's include directory with the
// scripts' windows.h, as a system directory (its headers are the kit's, not
// the script's). A compile of one source into an object ("-c ... -o X.o")
// also writes the dependency file X.d beside the object: every header of
// the script's own that the compile read (system and kit headers are left
// out), which the engine records with the module's key. A compile whose source allows it gets the kit's
// precompiled header of the standard headers in front (pch.h), which the
// driver builds first when it is not there yet. Everything else, the
// compiler's output and its exit code pass through untouched.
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
#include "pch.h"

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

// The dependency file of a compile into an object: "X.d" for "-c -o X.o",
// when the caller asks for no dependency output of its own; "" otherwise.
std::string DependencyFile(int argc, char** argv)
{
    bool bCompile = false;
    std::string object;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "-c")
            bCompile = true;
        else if (arg == "-o" && i + 1 < argc)
            object = argv[++i];
        else if (arg.compare(0, 2, "-M") == 0 || arg == "-E" || arg == "-S")
            return "";
    }
    if (!bCompile || object.size() < 3 || object.compare(object.size() - 2, 2, ".o") != 0)
        return "";
    return object.substr(0, object.size() - 2) + ".d";
}

}  // namespace

int main(int argc, char** argv)
{
    if (!StartKitRun("g++"))
        return 1;
    const std::string bin = KitBinDir();
    const std::string kit = bin.substr(0, bin.rfind('/'));

    // -pipe: the assembler reads the compiler's output as it comes instead of
    // a file written whole first (a counter's recompile at -O0 -g took a
    // fifth less).
    std::vector<std::string> args = {KitToolPath(kit, NIMBO_REAL_CXX), "-fPIC", "-fno-gnu-unique",
                                     "-fnon-call-exceptions", "-pipe"};
    AddSettings(bin + "/g++.flags", args);
    args.push_back("-isystem");
    args.push_back(kit + "/include");
    AddPrecompiledHeader(kit, args, argc, argv);
    const std::string deps = DependencyFile(argc, argv);
    if (!deps.empty()) {
        args.push_back("-MMD");
        args.push_back("-MF");
        args.push_back(deps);
    }
    for (int i = 1; i < argc; i++)
        args.push_back(argv[i]);

    EndKitRun(RunProgram(args));
}
