// afxwin.h: the part of MFC 7.0 and of the Win32 user interface that Nimbo's
// two dialog programs use, over Qt 6 Widgets (on Windows over the real user
// interface, mfc/win32): an application object whose
// start-up runs one modal dialog, dialogs built from templates, data
// exchange, dialog items by id, the string table, icons and the system menu.
//
// Threads. A dialog and its controls belong to the thread that runs the
// program's user interface (the one that called AfxWinInit, normally the
// main thread). Calls on that thread act at once. What another thread asks of
// a window (text, integers, enabling, focus, repainting, rich-edit appends)
// is queued for the dialog's thread, in order, and the caller never waits:
// a later text or integer for the same control replaces one still waiting,
// and appends that wait are joined into one. Nothing queued is carried out
// once the window is gone. Questions to a window (its text, its state) are
// answered on the dialog's thread only; from another thread they fail
// (0 or empty, GetLastError() == ERROR_INVALID_THREAD_ID), except a rich
// edit's text length, which counts what waits to be shown (so that the
// length read on any thread, given back to SetSel, is the end).
#ifndef NIMBO_MFC_AFXWIN_H
#define NIMBO_MFC_AFXWIN_H

#include <memory>
#include <string>

#include "afxres.h"
#include "afxstr.h"
#include <afxwinuser.h>

#define afx_msg

class CCmdTarget;
class CWnd;
class CDialog;
struct CWndLink;
struct CDialogImpl;
class AfxInternal;

// ---------------------------------------------------------------------------
// Message maps: BEGIN_MESSAGE_MAP(theClass, baseClass) ... END_MESSAGE_MAP()
// with ON_BN_CLICKED(id, memberFxn), ON_COMMAND(id, memberFxn) and
// ON_WM_SYSCOMMAND(). memberFxn is the bare member name, as MFC 7.0 writes it.
// ---------------------------------------------------------------------------
typedef void (CCmdTarget::*AFX_PMSG)();
typedef void (CWnd::*AFX_PMSGW_UL)(UINT, LPARAM);
enum AfxSig : UINT { AfxSig_end = 0, AfxSig_vv, AfxSig_vwl };

struct AFX_MSGMAP_ENTRY
{
    UINT nMessage;
    UINT nCode;
    UINT nID;
    UINT nLastID;
    UINT nSig;
    AFX_PMSG pfn;              // AfxSig_vv
    AFX_PMSGW_UL pfnUL = nullptr; // AfxSig_vwl
};

struct AFX_MSGMAP
{
    const AFX_MSGMAP* (*pfnGetBaseMap)();
    const AFX_MSGMAP_ENTRY* lpEntries;
};

#define DECLARE_MESSAGE_MAP()                      \
protected:                                         \
    static const AFX_MSGMAP* GetThisMessageMap();  \
    const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                        \
    const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
    const AFX_MSGMAP* theClass::GetThisMessageMap()                                   \
    {                                                                                 \
        typedef theClass ThisClass;                                                   \
        typedef baseClass TheBaseClass;                                               \
        static_cast<void>(sizeof(ThisClass));                                         \
        static const AFX_MSGMAP_ENTRY _messageEntries[] = {

#define END_MESSAGE_MAP()                                                             \
    {0, 0, 0, 0, AfxSig_end, (AFX_PMSG)0}};                                           \
        static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap,      \
                                              &_messageEntries[0]};                   \
        return &messageMap;                                                           \
    }

#define ON_COMMAND(id, memberFxn)                                            \
    {WM_COMMAND, 0, (WORD)(id), (WORD)(id), AfxSig_vv,                       \
     static_cast<AFX_PMSG>(static_cast<void (ThisClass::*)()>(&ThisClass::memberFxn))},
#define ON_BN_CLICKED(id, memberFxn)                                         \
    {WM_COMMAND, BN_CLICKED, (WORD)(id), (WORD)(id), AfxSig_vv,              \
     static_cast<AFX_PMSG>(static_cast<void (ThisClass::*)()>(&ThisClass::memberFxn))},
#define ON_WM_SYSCOMMAND()                                                   \
    {WM_SYSCOMMAND, 0, 0, 0, AfxSig_vwl, nullptr,                            \
     static_cast<AFX_PMSGW_UL>(&ThisClass::OnSysCommand)},

class CCmdTarget
{
public:
    CCmdTarget() = default;
    CCmdTarget(const CCmdTarget&) = delete;
    CCmdTarget& operator=(const CCmdTarget&) = delete;
    virtual ~CCmdTarget() = default;

    // Routes command nID with notification nCode through the message maps
    // of this class and its bases; TRUE when a handler ran.
    virtual BOOL OnCmdMsg(UINT nID, int nCode);

protected:
    static const AFX_MSGMAP* GetThisMessageMap();
    virtual const AFX_MSGMAP* GetMessageMap() const;
    // The first entry for nMessage (and, for commands, nCode and nID).
    const AFX_MSGMAP_ENTRY* FindMessageEntry(UINT nMessage, UINT nCode, UINT nID) const;
};

// The system menu of a window. Linux window managers have none a program
// can extend, so it is the window's context menu (right click), and an item
// chosen there reaches the window as WM_SYSCOMMAND with its id.
class CMenu
{
public:
    // MF_STRING with an id and a text ("&" marks the mnemonic), or
    // MF_SEPARATOR.
    BOOL AppendMenu(UINT nFlags, UINT_PTR nIDNewItem = 0, LPCSTR lpszNewItem = NULL);
    UINT GetMenuItemCount() const { return static_cast<UINT>(m_items.size()); }
    // The id of the item at nPos; 0 for a separator, (UINT)-1 out of range.
    UINT GetMenuItemID(int nPos) const;

    struct ITEM
    {
        UINT nFlags;
        UINT nID;
        std::string strText;
    };
    const std::vector<ITEM>& Items() const { return m_items; }

private:
    std::vector<ITEM> m_items;
};

// A window: a dialog or one of its controls. Several CWnd objects may stand
// for the same control (a dialog's own item and a member bound to it by
// DDX_Control); they act on the same window.
class CWnd : public CCmdTarget
{
public:
    CWnd();
    ~CWnd() override;

    // Non-null while the window exists.
    HWND GetSafeHwnd() const;
    int GetDlgCtrlID() const;
    // The window's styles as its template gives them, updated by
    // EnableWindow (WS_DISABLED).
    DWORD GetStyle() const;

    void SetWindowText(LPCSTR lpszString);
    int GetWindowText(LPSTR lpszStringBuf, int nMaxCount) const;
    void GetWindowText(CString& rString) const;
    void GetWindowText(std::string& rString) const;
    // The text's length in bytes; for a rich edit or multi-line edit its
    // length in characters (CRichEditCtrl::GetTextLength), on any thread.
    int GetWindowTextLength() const;

    // TRUE if the window was disabled before (from another thread: FALSE).
    BOOL EnableWindow(BOOL bEnable = TRUE);
    BOOL IsWindowEnabled() const;
    BOOL IsWindowVisible() const;
    // Gives the window the keyboard focus; the window that had it, or null.
    CWnd* SetFocus();
    // The dialog item that has the keyboard focus, or null.
    static CWnd* GetFocus();

    // Paints what is invalid now, also while a handler holds the thread.
    void UpdateWindow();
    void Invalidate(BOOL bErase = TRUE);
    BOOL RedrawWindow(LPCRECT lpRectUpdate = NULL, void* prgnUpdate = NULL,
                      UINT flags = RDW_INVALIDATE | RDW_UPDATENOW | RDW_ERASE);

    void GetWindowRect(LPRECT lpRect) const;
    void GetClientRect(LPRECT lpRect) const;
    void ScreenToClient(LPRECT lpRect) const;
    int GetScrollPos(int nBar) const;
    int GetScrollLimit(int nBar) const;

    // The caption icon; the previous one.
    HICON SetIcon(HICON hIcon, BOOL bBigIcon);
    HICON GetIcon(BOOL bBigIcon) const;
    // A dialog here is never drawn minimised by the program itself: the
    // window manager shows the caption icon.
    BOOL IsIconic() const;
    // The window's system menu (see CMenu), or null when its template has
    // no WS_SYSMENU. bRevert is ignored.
    CMenu* GetSystemMenu(BOOL bRevert);

    // The dialog's control nID, or null (no such control, or the window is
    // gone). The object stays valid for the life of the dialog object.
    CWnd* GetDlgItem(int nID) const;
    void SetDlgItemText(int nID, LPCSTR lpszString);
    int GetDlgItemText(int nID, LPSTR lpStr, int nMaxCount) const;
    int GetDlgItemText(int nID, CString& rString) const;
    // The value as a decimal number, signed or not.
    void SetDlgItemInt(int nID, UINT nValue, BOOL bSigned = TRUE);
    // The text read as a decimal number (blanks around it allowed); 0 and
    // *lpTrans FALSE when it is none or does not fit.
    UINT GetDlgItemInt(int nID, BOOL* lpTrans = NULL, BOOL bSigned = TRUE) const;

protected:
    // WM_COMMAND: routes the command through the message maps.
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
    // Default processing: SC_CLOSE closes the window (WM_CLOSE).
    afx_msg void OnSysCommand(UINT nID, LPARAM lParam);
    // WM_CLOSE: a dialog turns it into IDCANCEL.
    virtual void OnClose();
    // Dispatches WM_COMMAND, WM_SYSCOMMAND and WM_CLOSE.
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);

    static const AFX_MSGMAP* GetThisMessageMap();
    const AFX_MSGMAP* GetMessageMap() const override;

private:
    friend class AfxInternal;
    friend void DDX_Control(class CDataExchange*, int, CWnd&);
    std::shared_ptr<CWndLink> m_pLink;
};

class CStatic : public CWnd
{
};

class CDataExchange
{
public:
    CDataExchange(CWnd* pDlgWnd, BOOL bSaveAndValidate)
        : m_bSaveAndValidate(bSaveAndValidate), m_pDlgWnd(pDlgWnd)
    {
    }
    BOOL m_bSaveAndValidate; // TRUE: controls to members
    CWnd* m_pDlgWnd;
};

// The text of control nIDC to or from the member.
void DDX_Text(CDataExchange* pDX, int nIDC, CString& value);
void DDX_Text(CDataExchange* pDX, int nIDC, std::string& value);
// Binds the member to control nIDC (once; later calls change nothing).
void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl);

// A modal dialog built from template nIDTemplate.
class CDialog : public CWnd
{
public:
    explicit CDialog(UINT nIDTemplate, CWnd* pParentWnd = NULL);
    ~CDialog() override;

    // Creates the window and its controls, runs OnInitDialog, and runs the
    // dialog until EndDialog; then destroys the window. The EndDialog
    // result, or -1 when the template is missing.
    virtual INT_PTR DoModal();
    void EndDialog(int nResult);
    // Runs DoDataExchange: TRUE controls to members, FALSE members to
    // controls.
    BOOL UpdateData(BOOL bSaveAndValidate = TRUE);
    // Dialog units to pixels, with the template font's base units:
    // x * avgCharWidth / 4, y * charHeight / 8.
    void MapDialogRect(LPRECT lpRect) const;

    UINT m_nIDHelp; // the template id

protected:
    // Base: UpdateData(FALSE); TRUE gives the first tab stop the focus.
    virtual BOOL OnInitDialog();
    // Base: UpdateData(TRUE), then EndDialog(IDOK).
    virtual void OnOK();
    // Base: EndDialog(IDCANCEL).
    virtual void OnCancel();
    virtual void DoDataExchange(CDataExchange* pDX);
    void OnClose() override;

    DECLARE_MESSAGE_MAP()

    CWnd* m_pParentWnd;

private:
    friend class AfxInternal;
    std::unique_ptr<CDialogImpl> m_pImpl;
};

// The application. One global object of a class derived from it exists;
// the layer's main() runs it (AfxWinMain).
class CWinApp : public CCmdTarget
{
public:
    explicit CWinApp(LPCSTR lpszAppName = NULL);
    ~CWinApp() override;

    // Base: TRUE. A dialog program runs its dialog here and returns FALSE.
    virtual BOOL InitInstance();
    // The layer runs modal dialogs only: there is no loop of its own.
    virtual int Run();
    // The program's exit code; base 0.
    virtual int ExitInstance();

    // Icon resource nIDResource (RT_GROUP_ICON, an image file), or null.
    HICON LoadIcon(UINT nIDResource) const;

    CWnd* m_pMainWnd;
    LPCSTR m_pszAppName;
    HINSTANCE m_hInstance;
};

CWinApp* AfxGetApp();
CWnd* AfxGetMainWnd();

// Starts the user interface on the calling thread (which becomes the
// dialog's thread) and installs the MessageBoxA hook. Once per process;
// later calls return TRUE.
BOOL AfxWinInit(int argc, char** argv);
// Ends the user interface (removes the hook).
void AfxWinTerm();
// What the layer's main() does: AfxWinInit, InitInstance, then Run or
// ExitInstance, AfxWinTerm; the exit code.
int AfxWinMain(int argc, char** argv);

// The rich edit 2.0 class ("RichEdit20A") is always available.
BOOL AfxInitRichEdit2();
// There are no ActiveX controls to contain: nothing to enable.
void AfxEnableControlContainer();

#endif
