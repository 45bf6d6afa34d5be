// The compiler's standard error, line by line, into diagnostics with their
// file, line, column, severity and message (see Diagnostics.h for the forms).
#include "Diagnostics.h"

#include <cstring>

namespace {

// The severities g++ and its tools write, longest first where one begins
// another.
const char* const g_apszSeverities[] = {
    "fatal error", "internal compiler error", "sorry, unimplemented", "error", "warning", "note",
};

// The linker's own errors, which carry no severity word.
const char* const g_apszLinkerErrors[] = {"undefined reference to ", "multiple definition of "};

bool StartsWith(const std::string& s, size_t nAt, const char* pszPrefix)
{
    return s.compare(nAt, std::strlen(pszPrefix), pszPrefix) == 0;
}

bool AllDigits(const std::string& s, size_t nFrom, size_t nTo)
{
    if (nFrom >= nTo)
        return false;
    for (size_t i = nFrom; i < nTo; ++i)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

DWORD Number(const std::string& s, size_t nFrom, size_t nTo)
{
    DWORD dw = 0;
    for (size_t i = nFrom; i < nTo && dw < 100000000u; ++i)
        dw = dw * 10 + DWORD(s[i] - '0');
    return dw;
}

// Colours and links of a terminal, should a setting ask g++ for them: CSI
// sequences (ESC [ ... final byte) and OSC sequences (ESC ] ... BEL or ESC \).
std::string WithoutEscapes(const std::string& line)
{
    std::string out;
    out.reserve(line.size());
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\x1b' || i + 1 >= line.size()) {
            out += line[i];
            continue;
        }
        if (line[i + 1] == '[') {
            i += 2;
            while (i < line.size() && !(line[i] >= 0x40 && line[i] <= 0x7e))
                ++i;
        } else if (line[i + 1] == ']') {
            i += 2;
            while (i < line.size() && line[i] != '\a' &&
                   !(line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '\\'))
                ++i;
            if (i < line.size() && line[i] == '\x1b')
                ++i;
        } else {
            ++i;
        }
    }
    return out;
}

struct HEADER
{
    std::string strFile, strSeverity, strMessage;
    DWORD dwLine = 0, dwColumn = 0;
};

// "FILE:LINE:COLUMN", "FILE:LINE" or "FILE", read from the right, since a
// file name may hold a colon; the linker's "FILE:(.text+0x1c)" is FILE.
void ParseLocation(const std::string& loc, HEADER& h)
{
    h.strFile = loc;
    size_t nParen = loc.rfind(":(");
    if (nParen != std::string::npos && !loc.empty() && loc.back() == ')') {
        h.strFile = loc.substr(0, nParen);
        return;
    }
    size_t nLast = loc.rfind(':');
    if (nLast == std::string::npos || !AllDigits(loc, nLast + 1, loc.size()))
        return;
    size_t nPrev = nLast > 0 ? loc.rfind(':', nLast - 1) : std::string::npos;
    if (nPrev != std::string::npos && AllDigits(loc, nPrev + 1, nLast)) {
        h.strFile = loc.substr(0, nPrev);
        h.dwLine = Number(loc, nPrev + 1, nLast);
        h.dwColumn = Number(loc, nLast + 1, loc.size());
    } else {
        h.strFile = loc.substr(0, nLast);
        h.dwLine = Number(loc, nLast + 1, loc.size());
    }
}

// A diagnostic's own line: the leftmost ": SEVERITY:" after a location that
// does not begin with a blank, or a linker error.
bool ParseHeader(const std::string& line, HEADER& h)
{
    if (line.empty() || line[0] == ' ' || line[0] == '\t')
        return false;
    for (size_t p = line.find(": "); p != std::string::npos; p = line.find(": ", p + 1)) {
        if (p == 0)
            continue;
        for (const char* pszSeverity : g_apszSeverities) {
            const size_t nLen = std::strlen(pszSeverity);
            if (!StartsWith(line, p + 2, pszSeverity) || line.size() <= p + 2 + nLen ||
                line[p + 2 + nLen] != ':')
                continue;
            ParseLocation(line.substr(0, p), h);
            h.strSeverity = pszSeverity;
            size_t nMsg = p + 2 + nLen + 1;
            while (nMsg < line.size() && line[nMsg] == ' ')
                ++nMsg;
            h.strMessage = line.substr(nMsg);
            return true;
        }
        for (const char* pszError : g_apszLinkerErrors) {
            if (!StartsWith(line, p + 2, pszError))
                continue;
            ParseLocation(line.substr(0, p), h);
            h.strSeverity = "error";
            h.strMessage = line.substr(p + 2);
            return true;
        }
    }
    return false;
}

// A line that opens the next diagnostic rather than continuing the last.
bool IsContext(const std::string& line)
{
    if (StartsWith(line, 0, "In file included from ") ||
        StartsWith(line, 0, "In module imported at "))
        return true;
    size_t nFirst = line.find_first_not_of(' ');
    if (nFirst != std::string::npos && nFirst > 0 && StartsWith(line, nFirst, "from "))
        return true;  // the further lines of "In file included from"
    if (line.empty() || line[0] == ' ' || line[0] == '\t')
        return false;
    // "FILE: In function 'f':", "FILE: At global scope:", and the linker's
    // "ld: X.o: in function `f':".
    if (line.back() == ':' && (line.find(": In ") != std::string::npos ||
                               line.find(": At ") != std::string::npos ||
                               line.find(": in function ") != std::string::npos))
        return true;
    // "FILE:LINE:COLUMN:   required from here", "...:   in 'constexpr'
    // expansion of", "...:   [ skipping N instantiation contexts ]".
    size_t nIndent = line.find(":   ");
    if (nIndent != std::string::npos && nIndent > 0) {
        size_t nLast = line.rfind(':', nIndent - 1);
        if (nLast != std::string::npos && AllDigits(line, nLast + 1, nIndent))
            return true;
    }
    return false;
}

}  // namespace

void CDiagnosticParser::Reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_strPartial.clear();
    m_strContext.clear();
    m_bOpen = false;
}

void CDiagnosticParser::Feed(const char* pszChunk, const SINK& sink)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_strPartial += pszChunk;
    size_t nStart = 0;
    for (size_t nEnd; (nEnd = m_strPartial.find('\n', nStart)) != std::string::npos; nStart = nEnd + 1)
        TakeLine(m_strPartial.substr(nStart, nEnd - nStart), sink);
    m_strPartial.erase(0, nStart);
}

void CDiagnosticParser::Finish(const SINK& sink)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_strPartial.empty())
        TakeLine(m_strPartial, sink);
    if (m_bOpen)
        Deliver(sink);
    m_strPartial.clear();
    m_strContext.clear();
}

void CDiagnosticParser::TakeLine(std::string line, const SINK& sink)
{
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    line = WithoutEscapes(line);
    HEADER h;
    if (ParseHeader(line, h)) {
        if (m_bOpen)
            Deliver(sink);
        m_bOpen = true;
        m_strFile = h.strFile;
        m_dwLine = h.dwLine;
        m_dwColumn = h.dwColumn;
        m_strSeverity = h.strSeverity;
        m_strMessage = h.strMessage;
        m_strText = m_strContext + line + "\n";
        m_strContext.clear();
    } else if (IsContext(line)) {
        if (m_bOpen)
            Deliver(sink);
        m_strContext += line + "\n";
    } else if (m_bOpen) {
        m_strText += line + "\n";
    } else {
        m_strContext += line + "\n";
    }
}

void CDiagnosticParser::Deliver(const SINK& sink)
{
    m_bOpen = false;
    NIMBO_DIAGNOSTIC diag;
    diag.lpszFile = m_strFile.c_str();
    diag.dwLine = m_dwLine;
    diag.dwColumn = m_dwColumn;
    diag.lpszSeverity = m_strSeverity.c_str();
    diag.lpszMessage = m_strMessage.c_str();
    diag.lpszText = m_strText.c_str();
    sink(diag);
}
