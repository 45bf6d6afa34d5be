// KTPerl.h: one persistent, embedded Perl interpreter.
//
// Loaded once, the interpreter runs the core script (resource 2222 of type 69
// of the executable), which turns it into a small host for named script
// packages: a script text is compiled once into a package of its own and can
// then be executed any number of times; its package variables can be set and
// read from C++, and whatever the scripts print on STDOUT and STDERR is
// captured in memory.
//
// No script ends the host: an exit in a script ends that script's call, a
// death raised by a variable's magic fails the call that ran it, and the
// interpreter serves the next call (README.md). A KTPerl takes no lock: it
// may be used from any thread, but calls on one object must not overlap. Every program that links KTPerl carries the core
// script as a resource (see perlhost/CMakeLists.txt, KTPERL_CORE_RESOURCE).
#ifndef NIMBO_KTPERL_H
#define NIMBO_KTPERL_H

#include <string>
#include <vector>

#include "windows.h"

typedef struct interpreter PerlInterpreter;

// The index of a compiled script's package in KTPerl's package table; -1 for
// no script.
typedef int ScriptHandle;

class KTPerl
{
public:
    // No interpreter yet: three empty package entries, handle counter 0.
    KTPerl();
    // Unload, then the package table goes.
    virtual ~KTPerl();

    // True when an interpreter is loaded on return (also when one already
    // was). A failure is shown in the error box and leaves the object
    // unloaded.
    bool Load();
    // Destroys the interpreter, if any; every handle issued is void after it
    // and numbering starts again at 0. Never throws.
    void Unload();

    // Compiles the text as the handler of the package named name (an ASCII
    // letter, then letters and digits). A new handle, or -1; a script that
    // does not compile (or exits while it compiles) gives -1 with the text
    // on GetStderr.
    ScriptHandle Compile(const char* name, const char* script);
    // As Compile, with the text of the resource wId of type 69.
    ScriptHandle CompileResource(const char* name, WORD wId);
    // As Compile, with the text of the file at path (an empty file gives -1).
    ScriptHandle CompileFile(const char* name, const char* path);

    // Runs the package's handler. True when it ran with no Perl failure and
    // nothing reached the captured standard error (a death, a warning, an
    // exit: "exit N called: the script ended there.\n").
    bool Execute(const ScriptHandle& handle);
    // Deletes the package; the handle is invalid afterwards.
    void Clean(const ScriptHandle& handle);
    // From now on every Compile and Execute is stopped once it has run for
    // nSeconds (0: no limit, as at the start): the call fails with "The
    // script ran longer than N seconds: it was stopped.\n" on GetStderr.
    // The limit is a process timer (SIGALRM), for one interpreter at a time.
    void SetTimeLimit(unsigned nSeconds);

    // What all scripts printed since the last reset (every Compile and
    // Execute resets both). True when the call worked and the text is not
    // empty; without an interpreter text is untouched.
    bool GetStdout(std::string& text);
    bool GetStderr(std::string& text);

    // The scalar variable name of the handle's package ("x", "A::x"), or of
    // the main package's tree when name begins with "::" ("::x",
    // "::Other::x"). SetVariable creates it; GetVariable is false, with value
    // untouched, when the variable does not exist. A qualified name longer
    // than 255 characters is refused. Both run the variable's magic (a tie's
    // FETCH or STORE); when that dies or exits, the call is false and the
    // text is on GetStderr.
    bool SetVariable(const ScriptHandle& handle, const char* name, const char* value);
    bool GetVariable(const ScriptHandle& handle, const char* name, std::string& value);

protected:
    // The modal error box captioned "Perl Persistent Interpreter Error".
    static void ShowPerlError(const char* text);
    // The bytes of resource wId of type 69 of the executable and their count
    // (written once the resource is found); null when missing, empty or not
    // loadable. A NUL byte follows the last one.
    static const char* LoadScriptResource(WORD wId, DWORD& dwSize);
    // Calls a core sub without arguments in scalar context and gives its
    // string value; false (and a box when the sub failed) otherwise.
    bool CallStringSub(const char* szSub, std::string& text);
    // The whole file, as bytes up to the first NUL; false when it cannot be
    // opened, is empty or cannot be read whole.
    static bool ReadWholeFile(const char* path, std::string& text);

    // Package name of each script, indexed by ScriptHandle; "" for none.
    std::vector<std::string> m_packages;
    // The handle that the next successful compile receives.
    int m_nextHandle;
    // Null while no interpreter exists.
    PerlInterpreter* m_perl;
    // While set, Compile and Execute reset the captured outputs first.
    bool m_emptyOutputs;

private:
    // Loaded, 0 <= handle < m_nextHandle, and the entry is not empty.
    bool IsValidHandle(const ScriptHandle& handle) const;
    // Builds the qualified variable name into szQualified (256 bytes).
    bool QualifyVariable(const ScriptHandle& handle, const char* name, char* szQualified) const;
    void ResetPackages();
};

#endif
