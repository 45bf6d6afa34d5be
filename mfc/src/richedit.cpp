// CRichEditCtrl: a read-only output pane that other threads append to.
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include "afximpl.h"

namespace {

QPlainTextEdit* Pane(const CWndLink& link)
{
    if (link.pWidget == nullptr || (link.kind != AfxKind::RichEdit && link.kind != AfxKind::MultiEdit))
        return nullptr;
    return static_cast<QPlainTextEdit*>(link.pWidget);
}

long Length(QPlainTextEdit* pEdit)
{
    return pEdit->document()->characterCount() - 1;
}

// Keeps the newest nLimit characters, cut at a line start, so that a
// pane's memory stays bounded however much is written into it.
void Trim(QPlainTextEdit* pEdit, long nLimit)
{
    QTextDocument* pDoc = pEdit->document();
    const long nExcess = Length(pEdit) - nLimit;
    if (nExcess <= 0)
        return;
    QTextBlock block = pDoc->findBlock(static_cast<int>(nExcess));
    int nCut = static_cast<int>(nExcess);
    if (block.isValid() && block.position() < nCut && block.next().isValid())
        nCut = block.next().position();
    QTextCursor cursor(pDoc);
    cursor.setPosition(nCut, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
}

// The same for text that waits: only its last nLimit bytes can still be
// shown, cut at a line start when there is one (else at a character start).
void TrimPending(std::string& str, long nLimit)
{
    if (static_cast<long>(str.size()) <= nLimit)
        return;
    size_t nCut = str.size() - static_cast<size_t>(nLimit);
    size_t nLine = str.find('\n', nCut);
    if (nLine != std::string::npos && nLine + 1 < str.size()) {
        nCut = nLine + 1;
    } else {
        while (nCut < str.size() && (static_cast<unsigned char>(str[nCut]) & 0xC0) == 0x80)
            ++nCut;
    }
    str.erase(0, nCut);
}

// With the caret at the end, the pane shows its last line at the bottom.
void ShowCaret(QPlainTextEdit* pEdit)
{
    pEdit->ensureCursorVisible();
    if (pEdit->textCursor().atEnd()) {
        QScrollBar* pBar = pEdit->verticalScrollBar();
        pBar->setValue(pBar->maximum());
    }
}

// After text went in at the cursor: the caret stands behind it, a rich edit
// keeps to its limit, and an auto-scrolling pane shows the caret.
void AfterInsert(QPlainTextEdit* pEdit, const CWndLink& link, const QTextCursor& cursor)
{
    pEdit->setTextCursor(cursor);
    if (link.kind == AfxKind::RichEdit)
        Trim(pEdit, link.nLimit);
    if (link.dwStyle.load() & (ES_AUTOVSCROLL | ES_AUTOHSCROLL))
        ShowCaret(pEdit);
}

} // namespace

void AfxInternal::PaneLengthChanged(CWndLink& link)
{
    QPlainTextEdit* pEdit = Pane(link);
    if (pEdit == nullptr)
        return;
    const long n = Length(pEdit);
    std::lock_guard<std::mutex> lock(link.mutex);
    link.cchShown = n;
}

void AfxInternal::PaneOpNow(CWndLink& link, const AfxPaneOp& op)
{
    QPlainTextEdit* pEdit = Pane(link);
    if (pEdit == nullptr)
        return;
    QTextCursor cursor = pEdit->textCursor();
    switch (op.type) {
    case AfxPaneOp::Append:
        cursor.movePosition(QTextCursor::End);
        if (link.kind == AfxKind::RichEdit && static_cast<long>(op.strText.size()) > link.nLimit) {
            // What would be trimmed at once is not put in first.
            std::string strTail = op.strText;
            TrimPending(strTail, link.nLimit);
            cursor.insertText(AfxToQt(strTail));
        } else {
            cursor.insertText(AfxToQt(op.strText));
        }
        AfterInsert(pEdit, link, cursor);
        break;
    case AfxPaneOp::Replace:
        cursor.insertText(AfxToQt(op.strText));
        AfterInsert(pEdit, link, cursor);
        break;
    case AfxPaneOp::Select: {
        const long n = Length(pEdit);
        long b = (op.b < 0 || op.b > n) ? n : op.b;
        long a = (op.a < 0) ? b : std::min(op.a, n);
        cursor.setPosition(static_cast<int>(a));
        cursor.setPosition(static_cast<int>(b), QTextCursor::KeepAnchor);
        pEdit->setTextCursor(cursor);
        ShowCaret(pEdit);
        break;
    }
    case AfxPaneOp::Scroll: {
        QScrollBar* pV = pEdit->verticalScrollBar();
        pV->setValue(pV->value() + static_cast<int>(op.a));
        QScrollBar* pH = pEdit->horizontalScrollBar();
        pH->setValue(pH->value() + static_cast<int>(op.b) * pEdit->fontMetrics().averageCharWidth());
        break;
    }
    }
}

namespace {

// One step asked of the pane: on the dialog's thread at once, after what
// other threads queued before it; else queued, joined with the step before
// it where the result is the same.
void Do(const CWnd* pWnd, AfxPaneOp op)
{
    const std::shared_ptr<CWndLink>& p = AfxInternal::Link(pWnd);
    if (p == nullptr)
        return;
    if (AfxInternal::IsUiThread()) {
        AfxInternal::CatchUp(p);
        AfxInternal::PaneOpNow(*p, op);
        AfxInternal::PaneLengthChanged(*p);
        return;
    }
    AfxInternal::Queue(p, [&](CWndLink& link) {
        std::vector<AfxPaneOp>& ops = link.pendingOps;
        const long nTotal = std::min(link.cchShown + link.cchInFlight + link.cchPending, link.nLimit);
        AfxPaneOp* pLast = ops.empty() ? nullptr : &ops.back();
        if (op.type == AfxPaneOp::Select && op.a == op.b && (op.b < 0 || op.b >= nTotal)) {
            // The caret to the end: nothing to do right after an append.
            if (pLast && pLast->type == AfxPaneOp::Append)
                return;
            op.a = op.b = -1;
        } else if (op.type == AfxPaneOp::Replace && pLast) {
            if (pLast->type == AfxPaneOp::Select && pLast->a == -1 && pLast->b == -1) {
                pLast->type = AfxPaneOp::Append;
                pLast->strText.clear();
                pLast->a = pLast->b = 0;
            }
            if (pLast->type == AfxPaneOp::Append) {
                pLast->strText += op.strText;
                link.cchPending += AfxPaneChars(op.strText);
                // Trimmed when twice the limit waits: each byte is moved
                // about once, however long the printer goes on.
                if (link.kind == AfxKind::RichEdit && static_cast<long>(pLast->strText.size()) > 2 * link.nLimit)
                    TrimPending(pLast->strText, link.nLimit);
                return;
            }
        }
        if (op.type == AfxPaneOp::Replace) {
            const long nSelected = (pLast && pLast->type == AfxPaneOp::Select && pLast->b >= pLast->a)
                                       ? pLast->b - pLast->a
                                       : 0;
            link.cchPending += AfxPaneChars(op.strText) - nSelected;
        }
        ops.push_back(std::move(op));
    });
}

} // namespace

void CRichEditCtrl::SetSel(long nStartChar, long nEndChar)
{
    Do(this, AfxPaneOp{AfxPaneOp::Select, {}, nStartChar, nEndChar});
}

void CRichEditCtrl::GetSel(long& nStartChar, long& nEndChar) const
{
    nStartChar = nEndChar = 0;
    QPlainTextEdit* pEdit = AfxInternal::IsUiThread() && AfxInternal::Link(this)
                                ? Pane(*AfxInternal::Link(this))
                                : nullptr;
    if (pEdit == nullptr)
        return;
    QTextCursor cursor = pEdit->textCursor();
    nStartChar = cursor.selectionStart();
    nEndChar = cursor.selectionEnd();
}

void CRichEditCtrl::ReplaceSel(LPCSTR lpszNewText, BOOL /*bCanUndo*/)
{
    Do(this, AfxPaneOp{AfxPaneOp::Replace, lpszNewText ? lpszNewText : "", 0, 0});
}

long AfxInternal::PaneTextLength(CWndLink& link)
{
    if (!link.bAlive.load())
        return 0;
    std::lock_guard<std::mutex> lock(link.mutex);
    const long n = link.cchShown + link.cchInFlight + link.cchPending;
    return std::min(n, link.nLimit);
}

long CRichEditCtrl::GetTextLength() const
{
    const std::shared_ptr<CWndLink>& p = AfxInternal::Link(this);
    return p ? AfxInternal::PaneTextLength(*p) : 0;
}

void CRichEditCtrl::LimitText(long nChars)
{
    const std::shared_ptr<CWndLink>& p = AfxInternal::Link(this);
    if (p == nullptr)
        return;
    std::lock_guard<std::mutex> lock(p->mutex);
    p->nLimit = nChars > 0 ? nChars : (1L << 20);
}

long CRichEditCtrl::GetLimitText() const
{
    const std::shared_ptr<CWndLink>& p = AfxInternal::Link(this);
    if (p == nullptr)
        return 0;
    std::lock_guard<std::mutex> lock(p->mutex);
    return p->nLimit;
}

BOOL CRichEditCtrl::LineScroll(int nLines, int nChars)
{
    Do(this, AfxPaneOp{AfxPaneOp::Scroll, {}, nLines, nChars});
    return TRUE;
}

int CRichEditCtrl::GetLineCount() const
{
    QPlainTextEdit* pEdit = AfxInternal::IsUiThread() && AfxInternal::Link(this)
                                ? Pane(*AfxInternal::Link(this))
                                : nullptr;
    return pEdit ? pEdit->document()->blockCount() : 0;
}

int CRichEditCtrl::GetFirstVisibleLine() const
{
    QPlainTextEdit* pEdit = AfxInternal::IsUiThread() && AfxInternal::Link(this)
                                ? Pane(*AfxInternal::Link(this))
                                : nullptr;
    return pEdit ? pEdit->verticalScrollBar()->value() : 0;
}
