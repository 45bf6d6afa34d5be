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

#include <afxwinuser.h>

#define IDC_STATIC (-1)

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
