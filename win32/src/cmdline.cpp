// The Windows command-line splitting rules.
#include "cmdline.h"

namespace nimbo {

namespace {
// Walks the command line with one forward-moving pointer, building each argument in its own
// string. A simpler loop takes the program name first; the outer loop then takes one argument per
// turn until the NUL. In both, a blank ends the argument only while bQuoted is false.
bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}
}  // namespace

std::vector<std::string> SplitCommandLine(const char* pszCommandLine)
{
    std::vector<std::string> args;
    const char* p = pszCommandLine;
    while (IsBlank(*p))
        ++p;
    // An empty or all-blank line returns an empty vector, without even a program name.
    if (!*p)
        return args;

    // The program name: quotes toggle grouping, nothing is escaped.
    std::string program;
    bool bQuoted = false;
    for (; *p && (bQuoted || !IsBlank(*p)); ++p) {
        if (*p == '"')
            bQuoted = !bQuoted;
        else
            program += *p;
    }
    args.push_back(std::move(program));

    for (;;) {
        while (IsBlank(*p))
            ++p;
        if (!*p)
            break;
        std::string arg;
        bQuoted = false;
        while (*p && (bQuoted || !IsBlank(*p))) {
            if (*p == '\\') {
                size_t nBackslashes = 0;
                while (*p == '\\') {
                    ++nBackslashes;
                    ++p;
                }
                if (*p == '"') {
                    // Three backslashes before a quote append 3 / 2 = 1, and the odd one makes the
                    // quote literal.
                    arg.append(nBackslashes / 2, '\\');
                    if (nBackslashes % 2) {
                        arg += '"';
                        ++p;
                    }
                    // an even count leaves the quote to the grouping below
                } else {
                    arg.append(nBackslashes, '\\');
                }
                continue;
            }
            if (*p == '"') {
                // Grouping stays on after the pair, so "a""b" gives a"b.
                if (bQuoted && p[1] == '"') {
                    arg += '"';  // a doubled quote inside quotes
                    p += 2;
                    continue;
                }
                bQuoted = !bQuoted;
                ++p;
                continue;
            }
            arg += *p++;
        }
        // Pushed even when empty, so "" still counts as an argument.
        args.push_back(std::move(arg));
    }
    return args;
}

}  // namespace nimbo
