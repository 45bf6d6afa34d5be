// The font metrics that turn a template's dialog units into pixels.
#include <QFontDatabase>
#include <QFontMetrics>

#include "afximpl.h"

// Rounded as Windows rounds: half away from zero; -1 for a zero divisor.
int AfxInternal::MulDiv(int nNumber, int nNumerator, int nDenominator)
{
    if (nDenominator == 0)
        return -1;
    long long p = static_cast<long long>(nNumber) * nNumerator;
    long long d = nDenominator;
    bool bNegative = (p < 0) != (d < 0);
    if (p < 0)
        p = -p;
    if (d < 0)
        d = -d;
    long long q = (p + d / 2) / d;
    return static_cast<int>(bNegative ? -q : q);
}

// The faces of Windows dialog templates ("MS Shell Dlg" and the like) do
// not exist here; one face that Debian always has stands for them, so that
// a dialog has the same pixel layout on every machine. The base units are
// computed as Windows computes them: the average width of "a-zA-Z" rounded
// (total / 26 + 1) / 2, and the character height (ascent + descent).
void AfxInternal::DialogFont(const DLGRESOURCE& res, QFont* pFont, int* pcx, int* pcy)
{
    QString face = AfxToQt(res.strFont);
    if (face.isEmpty() || !QFontDatabase::hasFamily(face))
        face = QStringLiteral("DejaVu Sans");
    QFont font(face);
    font.setPixelSize(MulDiv(res.wPointSize ? res.wPointSize : 8, 96, 72));
    font.setStyleStrategy(QFont::PreferDefault);
    QFontMetrics fm(font);
    int cxTotal = fm.horizontalAdvance(QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"));
    *pFont = font;
    *pcx = (cxTotal / 26 + 1) / 2;
    *pcy = fm.height();
}
