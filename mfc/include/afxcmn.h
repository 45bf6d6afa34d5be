// afxcmn.h: the rich edit control of MFC (a "RichEdit20A" control of a
// dialog); the common-controls start-up is afxwinuser.h's.
#ifndef NIMBO_MFC_AFXCMN_H
#define NIMBO_MFC_AFXCMN_H

#include "afxwin.h"

// A rich edit pane holding plain 8-bit (UTF-8) text. Character positions
// count characters of the text as the pane holds it, where a line end
// ("\n", "\r\n" or "\r" in what was put in) is one character.
//
// From another thread: SetSel with the end (-1, or a position at or beyond
// the text length) followed by ReplaceSel appends at the end; these appends
// are queued in order and joined while they wait. A pane keeps at most its
// text limit (LimitText) of the newest text: what goes beyond drops the
// oldest lines, also of what waits to be shown, so a thread that prints
// without end costs bounded memory.
class CRichEditCtrl : public CWnd
{
public:
    // The range [nStartChar, nEndChar); nEndChar -1 is the end of the
    // text, nStartChar -1 the caret at nEndChar. Scrolls the caret into view.
    void SetSel(long nStartChar, long nEndChar);
    void GetSel(long& nStartChar, long& nEndChar) const;
    // Replaces the selection by the text and puts the caret after it.
    void ReplaceSel(LPCSTR lpszNewText, BOOL bCanUndo = FALSE);
    long GetTextLength() const;
    // The text limit in characters; 0 gives the default, 1 << 20.
    void LimitText(long nChars = 0);
    long GetLimitText() const;
    // Scrolls by lines and by character widths.
    BOOL LineScroll(int nLines, int nChars = 0);
    int GetLineCount() const;
    int GetFirstVisibleLine() const;
};

#endif
