// kit_tool.h: building script modules with the staged kit, the way the
// engine does, and running tools with their output captured.
#ifndef NIMBO_TESTS_KIT_TOOL_H
#define NIMBO_TESTS_KIT_TOOL_H

#include <string>

struct ToolResult
{
    int nExit = -1;  // STILL_ACTIVE-free exit code; -1 when it never started
    std::string out, err;
};

// Runs a command line (Windows rules) through CreateProcessA and waits for
// it, at most two minutes.
ToolResult RunTool(const std::string& cmdline);

// The staged kit's bin directory.
std::string KitBin();

struct BuildResult
{
    ToolResult compile, link;
    bool Clean() const
    {
        return compile.nExit == 0 && compile.err.empty() && link.nExit == 0 && link.err.empty();
    }
};

// Writes <dir>/<name>.cpp beside the nimbo.h and nimbo.def that NimboGen
// generated for the test scripts, and runs the engine's two steps on them;
// the second step only when the first one succeeded.
BuildResult BuildScript(const std::string& dir, const std::string& name, const std::string& source,
                        const std::string& kitBin = KitBin());

void WriteText(const std::string& path, const std::string& text);
std::string ReadText(const std::string& path);

// A C++ string literal of the given text.
std::string Literal(const std::string& text);

// True while a file of that path is mapped into this process.
bool IsMapped(const std::string& path);

#endif
