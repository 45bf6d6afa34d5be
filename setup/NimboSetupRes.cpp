// The setup tool's resource script: the About box and the main dialog.
// (The bitmap, the icon and the string table come from the resource table
// that the build links in; see CMakeLists.txt.)
#include "afxres.h"
#include "resource.h"

DIALOG_RESOURCE(IDD_ABOUTBOX, 0, 0, 235, 55, DS_SHELLFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU, 0,
                "About NimboSetup", 8, "MS Shell Dlg",
                ICON(IDR_MAINFRAME, IDC_STATIC, 11, 17, 20, 20),
                LTEXT("NimboSetup Version 1.0", IDC_STATIC, 40, 10, 119, 8, SS_NOPREFIX),
                DEFPUSHBUTTON("OK", IDOK, 178, 7, 50, 16, WS_GROUP));

// The two panes take Enter (so that Enter in a pane does not start a
// generation) and never wrap: a generated path stays on its line.
#define PANE_STYLE                                                                                          \
    (ES_MULTILINE | ES_AUTOVSCROLL | ES_AUTOHSCROLL | ES_READONLY | ES_WANTRETURN | WS_BORDER | WS_VSCROLL | \
     WS_HSCROLL | WS_TABSTOP)

DIALOG_RESOURCE(
    IDD_NIMBOSETUP_DIALOG, 0, 0, 487, 302,
    DS_SHELLFONT | DS_MODALFRAME | WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU, WS_EX_APPWINDOW,
    "Nimbo Setup", 8, "MS Shell Dlg",
    GROUPBOX("Generation Output", IDC_STATIC, 7, 131, 317, 108),
    GROUPBOX("Errors", IDC_STATIC, 331, 131, 149, 108),
    EDITTEXT(IDC_PROJECTPATH, 13, 25, 459, 12, ES_AUTOHSCROLL),
    LTEXT("Project path, containing nimbo.natives.h (sample: \"C:\\Projects\\MySuperApp\"):", IDC_STATIC, 13,
          15, 258, 8),
    EDITTEXT(IDC_MINGWDIR, 13, 87, 459, 12, ES_AUTOHSCROLL),
    LTEXT("MinGW BINARIES directory, relative to the output path (sample: \"MinGW\\bin\"). Put a fake "
          "directory if you don't want to embed MinGW. Put an absolute path for testing only:",
          IDC_STATIC, 99, 70, 370, 16, 0, WS_EX_TRANSPARENT),
    EDITTEXT(IDC_NIMBODIR, 13, 112, 459, 12, ES_AUTOHSCROLL),
    LTEXT("Nimbo directory where scripts and NMB files will be located, relative to the output path (sample: "
          "\"MyNimboDir\"):",
          IDC_STATIC, 13, 102, 355, 8),
    DEFPUSHBUTTON("Go!", IDOK, 389, 252, 50, 16),
    PUSHBUTTON("Exit", IDCANCEL, 389, 271, 50, 16),
    CONTROL(MAKEINTRESOURCE(IDB_LOGO), IDC_LOGO, "Static", SS_BITMAP | SS_CENTERIMAGE | SS_SUNKEN, 11, 246, 130,
            47),
    CTEXT("This setup tool will help you integrate Nimbo in your project (generating code for initialization "
          "and native functions registration).\r\n\r\nFill in all the fields and click Go!",
          IDC_STATIC, 167, 248, 154, 41),
    GROUPBOX("", IDC_STATIC, 7, 238, 473, 58),
    EDITTEXT(IDC_OUTPUTPATH, 13, 49, 459, 12, ES_AUTOHSCROLL),
    LTEXT("Project output path, where executable(s) are located (sample: \"C:\\Projects\\MySuperApp\\Output\"):",
          IDC_STATIC, 13, 39, 327, 8),
    GROUPBOX("Embedding Info", IDC_STATIC, 7, 68, 473, 62),
    GROUPBOX("Local Project Info", IDC_STATIC, 7, 7, 473, 60),
    CONTROL("", IDC_OUTPUT, "RichEdit20A", PANE_STYLE, 13, 143, 306, 91),
    CONTROL("", IDC_ERRORS, "RichEdit20A", PANE_STYLE, 335, 143, 141, 91));
