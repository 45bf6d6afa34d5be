// NimboTest's dialog templates, written the way its resource script does.
// The images, the icon and the string table are linked by the build
// (nimbo_add_host_resources in CMakeLists.txt).
#include "afxres.h"

#include "resource.h"

DIALOG_RESOURCE(IDD_ABOUTBOX, 0, 0, 235, 55, DS_SETFONT | DS_MODALFRAME | DS_FIXEDSYS | WS_POPUP | WS_CAPTION | WS_SYSMENU,
                0, "About NimboTest", 8, "MS Shell Dlg",
                ICON(IDR_MAINFRAME, IDC_STATIC, 11, 17, 20, 20),
                LTEXT("NimboTest Version 1.0", IDC_STATIC, 40, 10, 119, 8, SS_NOPREFIX),
                DEFPUSHBUTTON("OK", IDOK, 178, 7, 50, 16, WS_GROUP));

// No button is the default one: Enter, which then means IDOK, ends the
// dialog like Escape.
DIALOG_RESOURCE(IDD_NIMBOTEST_DIALOG, 0, 0, 346, 278,
                DS_SHELLFONT | DS_MODALFRAME | WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU, WS_EX_APPWINDOW,
                "Nimbo Test", 8, "MS Shell Dlg",
                PUSHBUTTON("Exit", IDCANCEL, 247, 77, 50, 16),
                CONTROL(MAKEINTRESOURCE(IDB_LOGO), IDC_LOGO, "Static", SS_BITMAP | SS_SUNKEN, 202, 18, 137, 53),
                CONTROL("", IDC_OUTPUT, "RichEdit20A",
                        ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY | WS_BORDER | WS_VSCROLL | WS_TABSTOP, 13, 164,
                        319, 100),
                GROUPBOX("Output", IDC_STATIC, 7, 152, 332, 119),
                PUSHBUTTON("Stop", IDC_STOP, 247, 46, 50, 16, WS_DISABLED),
                PUSHBUTTON("Run", IDC_RUN, 247, 25, 50, 16),
                GROUPBOX("", IDC_PICTURE, 7, 7, 189, 139),
                CONTROL(MAKEINTRESOURCE(IDB_GAME), IDC_GAME, "Static", SS_BITMAP | SS_SUNKEN, 15, 17, 173, 121),
                CTEXT("This is quite a scilly application of Nimbo. But possibilities are actually infinite, "
                      "and in a game Nimbo would really unleash its power!",
                      IDC_STATIC, 211, 103, 117, 37),
                CTEXT("100", IDC_COUNTER, 19, 121, 17, 12, WS_BORDER));
