// Diagnostics.h: the compiler's diagnostics as data (internal).
//
// g++ writes its diagnostics as plain text, one header line each:
//
//   FILE:LINE:COLUMN: SEVERITY: MESSAGE     (the usual form)
//   FILE:LINE: SEVERITY: MESSAGE            (-fno-show-column)
//   PROGRAM: SEVERITY: MESSAGE              (g++, cc1plus, collect2 about no file)
//
// Around a header come lines that belong to it. Context lines come first and
// open the next diagnostic: "In file included from", "FILE: In function
// ...:", "FILE: At global scope:", "FILE:L:C:   required from here", the
// linker's "ld: X.o: in function ...:". Continuation lines come after and
// close it: the quoted source line, the caret and its labels, fix-it hints,
// "compilation terminated.". The linker's "LOCATION: undefined reference to"
// and "multiple definition of" lines are errors of their own.
//
// CDiagnosticParser takes the text chunk by chunk, as the tool's standard
// error delivers it, cut anywhere, and hands each diagnostic over complete,
// once the line after its last continuation line has come or the text ends.
// Its calls may come from different threads (the standard-error reader, the
// thread that reports the tool's end); they take turns.
#ifndef NIMBO_DIAGNOSTICS_H
#define NIMBO_DIAGNOSTICS_H

#include <functional>
#include <mutex>
#include <string>

#include "Nimbo.h"

class CDiagnosticParser
{
public:
    typedef std::function<void(const NIMBO_DIAGNOSTIC&)> SINK;

    // Forgets everything: a new tool's output begins.
    void Reset();
    // Takes a chunk; every diagnostic it completes goes to sink.
    void Feed(const char* pszChunk, const SINK& sink);
    // The text has ended: a last line without a line end, and the last
    // diagnostic, go to sink. Context lines that no diagnostic followed are
    // not a diagnostic and are dropped.
    void Finish(const SINK& sink);

private:
    void TakeLine(std::string line, const SINK& sink);
    void Deliver(const SINK& sink);

    std::mutex m_mutex;
    std::string m_strPartial;  // the text after the last line end
    std::string m_strContext;  // context lines waiting for their diagnostic
    bool m_bOpen = false;      // a diagnostic has begun and takes continuation lines
    std::string m_strFile, m_strSeverity, m_strMessage, m_strText;
    DWORD m_dwLine = 0, m_dwColumn = 0;
};

#endif
