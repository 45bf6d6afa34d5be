// The layer's 8-bit text and Qt's: UTF-8 where the bytes are UTF-8, and
// Windows-1252 for every byte that is not part of a valid UTF-8 sequence,
// so that text from a Windows program or file (Latin-1 paths, say) shows as
// it shows there rather than as replacement characters.
#include "afximpl.h"

namespace {

// Windows-1252 for 0x80 to 0x9F; the five bytes it leaves undefined stand
// for the control characters of their value, as Windows converts them.
const char16_t kHighCharacters[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The code point of the valid UTF-8 sequence at p (no overlong form, no
// surrogate, nothing beyond U+10FFFF) and its length in *pn, or -1 with *pn
// 1 when no valid sequence starts there.
long Decode(const unsigned char* p, size_t nLeft, size_t* pn)
{
    *pn = 1;
    const unsigned char c = p[0];
    if (c < 0x80)
        return c;
    size_t n;
    long cp, nMin;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2, cp = c & 0x1F, nMin = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, cp = c & 0x0F, nMin = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, cp = c & 0x07, nMin = 0x10000;
    } else {
        return -1;
    }
    if (nLeft < n)
        return -1;
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return -1;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < nMin || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return -1;
    *pn = n;
    return cp;
}

char16_t Windows1252(unsigned char c)
{
    return (c >= 0x80 && c < 0xA0) ? kHighCharacters[c - 0x80] : c;
}

// The text in Windows-1252, or false when a character has no byte there.
bool ToWindows1252(const QString& str, std::string* pOut)
{
    pOut->clear();
    for (QChar ch : str) {
        const char16_t u = ch.unicode();
        if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) {
            *pOut += static_cast<char>(u);
            continue;
        }
        size_t i = 0;
        while (i < 32 && kHighCharacters[i] != u)
            ++i;
        if (i == 32)
            return false;
        *pOut += static_cast<char>(0x80 + i);
    }
    return true;
}

bool IsUtf8(const std::string& str)
{
    const auto* p = reinterpret_cast<const unsigned char*>(str.data());
    for (size_t i = 0, n; i < str.size(); i += n) {
        if (Decode(p + i, str.size() - i, &n) < 0)
            return false;
    }
    return true;
}

} // namespace

QString AfxToQt(const std::string& str)
{
    QString out;
    out.reserve(static_cast<qsizetype>(str.size()));
    const auto* p = reinterpret_cast<const unsigned char*>(str.data());
    for (size_t i = 0, n; i < str.size(); i += n) {
        const long cp = Decode(p + i, str.size() - i, &n);
        if (cp < 0)
            out += QChar(Windows1252(p[i]));
        else if (cp > 0xFFFF) {
            const char32_t u = static_cast<char32_t>(cp);
            out += QString::fromUcs4(&u, 1);
        }
        else
            out += QChar(static_cast<char16_t>(cp));
    }
    return out;
}

std::string AfxFromQt(const QString& str)
{
    QByteArray bytes = str.toUtf8();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

std::string AfxFromQtAsSet(const QString& str, const std::string& strSetBytes, const QString& strSetText)
{
    if (str == strSetText)
        return strSetBytes;
    std::string out;
    if (!IsUtf8(strSetBytes) && ToWindows1252(str, &out))
        return out;
    return AfxFromQt(str);
}

// UTF-16 units, as the pane counts them; a line end is one.
long AfxPaneChars(const std::string& str)
{
    long nChars = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(str.data());
    for (size_t i = 0, n; i < str.size(); i += n) {
        const long cp = Decode(p + i, str.size() - i, &n);
        if (p[i] == '\r' && i + 1 < str.size() && p[i + 1] == '\n')
            continue;
        nChars += cp > 0xFFFF ? 2 : 1;
    }
    return nChars;
}
