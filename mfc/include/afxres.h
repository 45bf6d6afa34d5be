// afxres.h: what a program's resource script needs: window and control
// styles with their Windows values, and dialog templates written in C++ the
// way a resource script writes them.
//
//   DIALOG_RESOURCE(IDD_ABOUTBOX, 0, 0, 235, 55,
//       DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU, 0,
//       "About NimboTest", 8, "MS Shell Dlg",
//       ICON(IDR_MAINFRAME, IDC_STATIC, 11, 17, 20, 20),
//       LTEXT("NimboTest Version 1.0", IDC_STATIC, 40, 10, 119, 8, SS_NOPREFIX),
//       DEFPUSHBUTTON("OK", IDOK, 178, 7, 50, 16, WS_GROUP));
//
// Positions and sizes are dialog units; CDialog converts them with the
// metrics of the template's font, as Windows does.
#ifndef NIMBO_MFC_AFXRES_H
#define NIMBO_MFC_AFXRES_H

#include <string>
#include <vector>

#include "windows.h"

#define IDC_STATIC (-1)

// Window styles.
#define WS_OVERLAPPED 0x00000000L
#define WS_POPUP 0x80000000L
#define WS_CHILD 0x40000000L
#define WS_VISIBLE 0x10000000L
#define WS_DISABLED 0x08000000L
#define WS_CAPTION 0x00C00000L
#define WS_BORDER 0x00800000L
#define WS_VSCROLL 0x00200000L
#define WS_HSCROLL 0x00100000L
#define WS_SYSMENU 0x00080000L
#define WS_GROUP 0x00020000L
#define WS_TABSTOP 0x00010000L

#define WS_EX_TRANSPARENT 0x00000020L
#define WS_EX_CLIENTEDGE 0x00000200L
#define WS_EX_STATICEDGE 0x00020000L
#define WS_EX_APPWINDOW 0x00040000L

// Dialog styles.
#define DS_SETFONT 0x40L
#define DS_MODALFRAME 0x80L
#define DS_FIXEDSYS 0x0008L
#define DS_CENTER 0x0800L
#define DS_SHELLFONT (DS_SETFONT | DS_FIXEDSYS)

// Edit and rich edit styles.
#define ES_LEFT 0x0000L
#define ES_CENTER 0x0001L
#define ES_RIGHT 0x0002L
#define ES_MULTILINE 0x0004L
#define ES_AUTOVSCROLL 0x0040L
#define ES_AUTOHSCROLL 0x0080L
#define ES_NOHIDESEL 0x0100L
#define ES_READONLY 0x0800L
#define ES_WANTRETURN 0x1000L

// Button styles.
#define BS_PUSHBUTTON 0x00000000L
#define BS_DEFPUSHBUTTON 0x00000001L
#define BS_GROUPBOX 0x00000007L
#define BS_TYPEMASK 0x0000000FL

// Static styles.
#define SS_LEFT 0x00000000L
#define SS_CENTER 0x00000001L
#define SS_RIGHT 0x00000002L
#define SS_ICON 0x00000003L
#define SS_BITMAP 0x0000000EL
#define SS_TYPEMASK 0x0000001FL
#define SS_REALSIZECONTROL 0x00000040L
#define SS_NOPREFIX 0x00000080L
#define SS_CENTERIMAGE 0x00000200L
#define SS_REALSIZEIMAGE 0x00000800L
#define SS_SUNKEN 0x00001000L

// One control of a dialog template: its text, or for a static image
// (SS_BITMAP, SS_ICON) the resource id of its bitmap or icon, which a
// resource script gives as an ordinal (MAKEINTRESOURCE) in the text.
struct DLGITEM
{
    std::string strText;  // the text, when the item has one
    WORD wImage = 0;      // the resource id of a static image, else 0
    int nID = IDC_STATIC;
    std::string strClass; // "Static", "Edit", "Button", "RichEdit20A"
    DWORD dwStyle = 0;
    DWORD dwExStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
};

// A dialog template: what DIALOGEX says in a resource script. The items
// are in template order, which is also the tab order and the creation order
// (a later control lies over an earlier one).
struct DLGRESOURCE
{
    UINT nID = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    DWORD dwStyle = 0;
    DWORD dwExStyle = 0;
    std::string strCaption;
    WORD wPointSize = 8;
    std::string strFont;
    std::vector<DLGITEM> items;
};

// Adds a template to the program's dialog resources (a later one with the
// same id replaces it); CDialog finds it by id.
void AfxAddDialogResource(const DLGRESOURCE& res);
// The template of id nID, or null.
const DLGRESOURCE* AfxFindDialogResource(UINT nID);

struct AfxDialogResourceRegistrar
{
    explicit AfxDialogResourceRegistrar(const DLGRESOURCE& res) { AfxAddDialogResource(res); }
};

#define AFX_RES_CONCAT2(a, b) a##b
#define AFX_RES_CONCAT(a, b) AFX_RES_CONCAT2(a, b)
#define DIALOG_RESOURCE(id, x, y, cx, cy, style, exstyle, caption, pt, font, ...)            \
    static const AfxDialogResourceRegistrar AFX_RES_CONCAT(g_afxDialogResource_, __LINE__)( \
        DLGRESOURCE{(id), (x), (y), (cx), (cy), (DWORD)(style), (DWORD)(exstyle), (caption), \
                    (pt), (font), {__VA_ARGS__}})

// The control statements of a resource script, with the styles that the
// resource compiler adds to each (every control is a visible child).
DLGITEM CONTROL(LPCSTR lpszText, int nID, LPCSTR lpszClass, DWORD dwStyle, int x, int y, int cx,
                int cy, DWORD dwExStyle = 0);
DLGITEM LTEXT(LPCSTR lpszText, int nID, int x, int y, int cx, int cy, DWORD dwStyle = 0,
              DWORD dwExStyle = 0);
DLGITEM CTEXT(LPCSTR lpszText, int nID, int x, int y, int cx, int cy, DWORD dwStyle = 0,
              DWORD dwExStyle = 0);
DLGITEM PUSHBUTTON(LPCSTR lpszText, int nID, int x, int y, int cx, int cy, DWORD dwStyle = 0);
DLGITEM DEFPUSHBUTTON(LPCSTR lpszText, int nID, int x, int y, int cx, int cy, DWORD dwStyle = 0);
DLGITEM GROUPBOX(LPCSTR lpszText, int nID, int x, int y, int cx, int cy, DWORD dwStyle = 0);
DLGITEM EDITTEXT(int nID, int x, int y, int cx, int cy, DWORD dwStyle = 0, DWORD dwExStyle = 0);
DLGITEM ICON(int nIconID, int nID, int x, int y, int cx = 0, int cy = 0, DWORD dwStyle = 0);

#endif
