// afximpl.h: the layer's inner parts, shared by its sources only.
//
// Every window of a dialog (the dialog itself and each control) has one
// CWndLink, shared by the CWnd objects that stand for it and by the flushes
// queued for it. The link knows the Qt widget while the window exists; the
// dialog's thread sets and clears it under the link's mutex, so another
// thread that queues work for the window sees either a live widget or none.
#ifndef NIMBO_MFC_AFXIMPL_H
#define NIMBO_MFC_AFXIMPL_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QFont>
#include <QPointer>
#include <QDialog>
#include <QString>

#include "afxcmn.h"
#include "afxwin.h"

class QWidget;

enum class AfxKind { Dialog, Text, Image, GroupBox, Button, Edit, MultiEdit, RichEdit };

// One step that another thread asked of a rich edit pane.
struct AfxPaneOp
{
    enum Type { Append, Select, Replace, Scroll } type;
    std::string strText; // Append, Replace
    long a = 0, b = 0;   // Select: the range; Scroll: lines, characters
};

struct CWndLink
{
    // Fixed when the dialog object is built.
    AfxKind kind = AfxKind::Dialog;
    int nID = IDC_STATIC;
    DWORD dwExStyle = 0;
    CDialog* pDialog = nullptr; // the dialog the window belongs to
    CWnd* pItem = nullptr;      // the dialog's own object for the window

    std::atomic<DWORD> dwStyle{0};
    std::atomic<bool> bAlive{false}; // the window exists

    std::mutex mutex;
    // Guarded by mutex; written on the dialog's thread only.
    QWidget* pWidget = nullptr;
    // Waiting for the dialog's thread, guarded by mutex. bFlushQueued: a
    // flush is posted and has not run yet (it carries out all that waits).
    bool bFlushQueued = false;
    std::optional<std::string> pendingText;
    std::vector<AfxPaneOp> pendingOps;
    std::optional<bool> pendingEnable;
    bool bPendingFocus = false;
    bool bPendingRedraw = false;
    std::optional<int> pendingEnd; // EndDialog
    // A pane's length as shown, plus what its queued steps will add.
    long cchShown = 0;
    long cchInFlight = 0;
    long cchPending = 0;
    long nLimit = 1L << 20;

    HICON hIcon[2] = {nullptr, nullptr};

    // The dialog's thread only. Since when the window is disabled (-1 while
    // it is enabled), and the latest spans in which it was, on the layer's
    // clock (AfxInternal::Now): input made in them is dropped, however late
    // it is handled.
    int64_t tmDisabledSince = -1;
    std::vector<std::pair<int64_t, int64_t>> disabledSpans;
    // The bytes of the text set last (Edit) and the text they were shown
    // as: read back unchanged, they give those bytes again.
    std::string strSetBytes;
    QString strSetText;
};

// The dialog's window and the state of one modal run.
struct CDialogImpl
{
    const DLGRESOURCE* pRes = nullptr;
    std::vector<std::shared_ptr<CWndLink>> links;   // template order
    std::vector<std::unique_ptr<CWnd>> items;       // one per control id
    std::map<int, CWnd*> byId;
    QPointer<QDialog> pWindow;
    QFont font;
    int cxBase = 0, cyBase = 0; // dialog base units in pixels
    int nResult = -1;
    bool bEnded = false;
    std::unique_ptr<CMenu> pSysMenu;
};

class AfxInternal
{
public:
    // The thread of the user interface (AfxWinInit's).
    static bool IsUiThread();

    static const std::shared_ptr<CWndLink>& Link(const CWnd* pWnd) { return pWnd->m_pLink; }
    static void SetLink(CWnd* pWnd, std::shared_ptr<CWndLink> pLink) { pWnd->m_pLink = std::move(pLink); }
    static CDialogImpl* Impl(CDialog* pDlg) { return pDlg->m_pImpl.get(); }
    static LRESULT Dispatch(CWnd* pWnd, UINT message, WPARAM wParam, LPARAM lParam)
    {
        return pWnd->WindowProc(message, wParam, lParam);
    }

    // The widget while the window exists, on the dialog's thread only.
    static QWidget* Widget(const CWnd* pWnd);
    // Queues work for the window, for the dialog's thread: change() edits
    // the pending state under the link's mutex, and at most one flush waits.
    // Nothing happens once the window is gone.
    template <class F>
    static void Queue(const std::shared_ptr<CWndLink>& pLink, F&& change)
    {
        std::lock_guard<std::mutex> lock(pLink->mutex);
        if (pLink->pWidget == nullptr)
            return;
        change(*pLink);
        if (!pLink->bFlushQueued) {
            pLink->bFlushQueued = true;
            PostFlush(pLink);
        }
    }
    static void PostFlush(const std::shared_ptr<CWndLink>& pLink);
    // The posted flush: carries out what waits, and the next work queued
    // posts a flush anew.
    static void Flush(const std::shared_ptr<CWndLink>& pLink);
    // Before the dialog's thread acts on a window itself: what other
    // threads queued for it before comes first, so that the window keeps
    // one order. A flush still posted finds the rest.
    static void CatchUp(const std::shared_ptr<CWndLink>& pLink);

    // What the calls do on the dialog's thread.
    static void SetTextNow(CWndLink& link, const std::string& strText);
    static std::string GetTextNow(const CWndLink& link);
    static void EnableNow(CWndLink& link, bool bEnable);
    static void FocusNow(CWndLink& link);
    static void RedrawNow(CWndLink& link);
    static void PaneOpNow(CWndLink& link, const AfxPaneOp& op);
    // A pane's length as shown plus what waits, capped at its limit.
    static long PaneTextLength(CWndLink& link);
    // Re-reads a pane's length after a change on the dialog's thread.
    static void PaneLengthChanged(CWndLink& link);

    // The layer's clock: milliseconds of the system's monotonic clock.
    static int64_t Now();
    // When an input event was made, on the layer's clock; -1 when it carries
    // no time (events that programs make themselves).
    static int64_t InputTime(const class QInputEvent* pEvent);
    // The window was disabled at tm (on the layer's clock).
    static bool WasDisabledAt(const CWndLink& link, int64_t tm);
    // Input for the control nID of the dialog that is to be dropped: made
    // while that control was disabled.
    static bool IsStaleInputFor(CDialog* pDlg, int nID, const class QInputEvent* pEvent);
    // Watches every input event of the application (AfxWinInit).
    static void InstallInputFilter();
    // Runs fn on the dialog's thread, from any thread, after what waits.
    static void Post(std::function<void()> fn);

    // Creates the dialog's window with its controls (DoModal).
    static QDialog* CreateDialogWindow(CDialog* pDlg, QWidget* pParent);
    // The kind of window a template item makes (by class and style).
    static AfxKind KindOf(const DLGITEM& item);
    // Creates one control's widget on the dialog's window.
    static QWidget* CreateControl(CDialogImpl& impl, const DLGITEM& item, CWndLink& link,
                                  QWidget* pParent);
    // Detaches every link of the dialog; queued work is dropped.
    static void DetachAll(CDialog* pDlg);

    // The template font (a face this system has, else "DejaVu Sans") at the
    // pixel height of its point size on a 96-dpi screen, and its base units.
    static void DialogFont(const DLGRESOURCE& res, QFont* pFont, int* pcx, int* pcy);
    static int MulDiv(int nNumber, int nNumerator, int nDenominator);

    // An image resource (RT_BITMAP, RT_GROUP_ICON) decoded, or a null image.
    static bool LoadImageResource(LPCSTR lpType, WORD wId, class QImage* pImage);

    // The link of the widget (or of the nearest parent that has one within
    // its window), or null; the dialog's own object standing for it.
    static CWndLink* LinkFromWidget(QWidget* pWidget);
    static CWnd* FromWidget(QWidget* pWidget);
    static void MarkWidget(QWidget* pWidget, CWndLink& link);
};

// The modal box of MessageBoxA (msgbox.cpp), as a Windows message box
// looks: the icon and the text on the window's background, the buttons in a
// band below it, right-aligned, text only; no minimise or maximise button;
// wide enough for its caption; centred on its owner.
class CMessageBoxWindow : public QDialog
{
public:
    CMessageBoxWindow(UINT uType, const QString& caption, const QString& text, QWidget* pOwner);
    // The answer: IDOK, IDCANCEL, IDYES or IDNO.
    int Run();
    // As a click on the button of nResult; false when the box has none.
    bool Answer(int nResult);
    std::string Text() const;
    std::vector<std::string> ButtonTexts() const;
    bool ButtonsHaveIcons() const;
    // The width the caption takes in a title bar, with the title bar's icon
    // and close button.
    int CaptionWidth() const;
    // The open box, or null.
    static CMessageBoxWindow* Open();

protected:
    void keyPressEvent(class QKeyEvent* pEvent) override;
    void closeEvent(class QCloseEvent* pEvent) override;
    void showEvent(class QShowEvent* pEvent) override;

private:
    std::vector<std::pair<class QPushButton*, int>> m_buttons;
    class QLabel* m_pText = nullptr;
    QWidget* m_pOwner;
    int m_nCancel; // the answer of Escape and the close box, 0 for none
    int m_nResult;
};

// Runs the test hook (afxtest.h) for a dialog that is now shown.
void AfxCallShowHook(CDialog* pDlg);

// Text conversions (text.cpp). The layer's 8-bit text is UTF-8; a byte
// that is no part of valid UTF-8 is the character Windows-1252 gives it, as
// a Windows program shows 8-bit text.
QString AfxToQt(const std::string& str);
std::string AfxFromQt(const QString& str);
// A text read back from a control whose text was set from strSetBytes,
// shown as strSetText: those bytes again while it is unchanged; after an
// edit, in Windows-1252 when the bytes set were and every character has a
// byte there, otherwise in UTF-8.
std::string AfxFromQtAsSet(const QString& str, const std::string& strSetBytes, const QString& strSetText);
// Characters a text will take in a pane ("\r\n" is one line end).
long AfxPaneChars(const std::string& str);

#endif
