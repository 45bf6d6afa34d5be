// cmdline.h: the Windows command-line rules (internal).
#ifndef NIMBO_WIN32_CMDLINE_H
#define NIMBO_WIN32_CMDLINE_H

#include <string>
#include <vector>

namespace nimbo {

// Splits a command line the way a Windows program's run-time splits its own:
// blanks and tabs separate arguments; double quotes group and are removed;
// inside quotes a doubled quote is one literal quote; 2n backslashes before a
// quote give n backslashes and the quote groups, 2n+1 give n and a literal
// quote; other backslashes are literal. The first argument, the program, is
// read as Windows reads a program name: quotes group, backslashes are
// literal. An unterminated quote runs to the end of the line.
std::vector<std::string> SplitCommandLine(const char* pszCommandLine);

}  // namespace nimbo

#endif
