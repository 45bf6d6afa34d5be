// The dialog layer on one thread: templates in dialog units, data exchange,
// dialog items, the rich edit pane, keys, the system menu's About box,
// message boxes, images and strings, and the application's start-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

#include "child.h"
#include "testdlg.h"

namespace {

RECT ClientRectOf(CWnd* pDlg, int nID)
{
    RECT rc = {-1, -1, -1, -1};
    CWnd* pItem = pDlg->GetDlgItem(nID);
    if (pItem == nullptr)
        return rc;
    pItem->GetWindowRect(&rc);
    pDlg->ScreenToClient(&rc);
    return rc;
}

std::string TextOf(CWnd* pWnd)
{
    std::string text;
    if (pWnd != nullptr)
        pWnd->GetWindowText(text);
    return text;
}

} // namespace

// The template font ("MS Shell Dlg" 8 pt, here DejaVu Sans at 11 px) has
// the base units 7 x 13 (average width of a-zA-Z, character height), and a
// dialog unit is a quarter of the one and an eighth of the other, rounded.
TEST(MfcDialog, DialogUnitsBecomePixelsWithTheFontMetrics)
{
    CTestDlg dlg;
    RECT rcUnits = {0, 0, 4, 8};
    dlg.MapDialogRect(&rcUnits);
    EXPECT_EQ(rcUnits.right, 7);
    EXPECT_EQ(rcUnits.bottom, 13);

    struct Case
    {
        int nID;
        RECT rcPixels;
    };
    const Case cases[] = {
        {IDC_NAME, {23, 41, 285, 60}},   // 13,25 150x12: 22.75 -> 23, 40.625 -> 41, 285.25, 60.125
        {IDC_OUTPUT, {23, 73, 320, 171}}, // 13,45 170x60: 73.125, 183*7/4 = 320.25, 105*13/8 = 170.625
        {IDOK, {35, 195, 123, 221}},      // 20,120 50x16: 35, 195, 70*7/4 = 122.5 -> 123, 136*13/8 = 221
        {IDC_COUNTER, {4, 8, 33, 28}},    // 2,5 17x12: 3.5 -> 4, 8.125, 19*7/4 = 33.25, 17*13/8 = 27.625
    };
    RunModal(dlg, [&]() {
        RECT rcClient;
        dlg.GetClientRect(&rcClient);
        EXPECT_EQ(rcClient.right, 350);  // 200 * 7 / 4
        EXPECT_EQ(rcClient.bottom, 244); // 150 * 13 / 8 = 243.75
        for (const Case& c : cases) {
            RECT rc = ClientRectOf(&dlg, c.nID);
            EXPECT_EQ(rc.left, c.rcPixels.left) << c.nID;
            EXPECT_EQ(rc.top, c.rcPixels.top) << c.nID;
            EXPECT_EQ(rc.right, c.rcPixels.right) << c.nID;
            EXPECT_EQ(rc.bottom, c.rcPixels.bottom) << c.nID;
        }
    });
}

TEST(MfcDialog, DataExchangeRoundTrip)
{
    CTestDlg dlg;
    dlg.m_strName = "C:\\Projects\\My App ~ $x @y \"q\" \xc3\xa9";
    dlg.m_strCounter = "7";
    const std::string strShown = dlg.m_strName;
    RunModal(dlg, [&]() {
        // OnInitDialog showed the members.
        EXPECT_EQ(TextOf(dlg.GetDlgItem(IDC_NAME)), strShown);
        EXPECT_EQ(TextOf(dlg.GetDlgItem(IDC_COUNTER)), "7");
        dlg.m_strName.clear();
        EXPECT_TRUE(dlg.UpdateData(TRUE));
        EXPECT_EQ(dlg.m_strName, strShown);
        // The edit got the focus as the first tab stop, which selects its
        // text, as on Windows: what is typed replaces it.
        AfxTestType(dlg.GetDlgItem(IDC_NAME), "\\!");
        dlg.SetDlgItemText(IDC_COUNTER, "8");
        EXPECT_TRUE(dlg.UpdateData(TRUE));
        EXPECT_EQ(dlg.m_strName, "\\!");
        EXPECT_EQ(std::string(dlg.m_strCounter), "8");
        dlg.m_strName.clear();
        dlg.UpdateData(FALSE);
        EXPECT_EQ(TextOf(dlg.GetDlgItem(IDC_NAME)), "");
    });
}

TEST(MfcDialog, ItemsByIdEnableTextAndIntegers)
{
    CTestDlg dlg;
    RunModal(dlg, [&]() {
        ASSERT_NE(dlg.GetDlgItem(IDC_RUN), nullptr);
        EXPECT_EQ(dlg.GetDlgItem(4242), nullptr);
        EXPECT_EQ(dlg.GetDlgItem(IDC_RUN)->GetDlgCtrlID(), IDC_RUN);
        EXPECT_EQ(TextOf(dlg.GetDlgItem(IDC_RUN)), "Run");

        CWnd* pRun = dlg.GetDlgItem(IDC_RUN);
        EXPECT_FALSE(pRun->EnableWindow(FALSE)); // was enabled
        EXPECT_FALSE(pRun->IsWindowEnabled());
        EXPECT_TRUE(pRun->GetStyle() & WS_DISABLED);
        EXPECT_FALSE(AfxTestClick(pRun));
        EXPECT_EQ(dlg.m_nRuns, 0);
        EXPECT_TRUE(pRun->EnableWindow(TRUE));
        EXPECT_TRUE(AfxTestClick(pRun));
        EXPECT_EQ(dlg.m_nRuns, 1);
        EXPECT_EQ(dlg.m_nEngineEvents, 1);

        struct Case
        {
            UINT nValue;
            BOOL bSigned;
            const char* pszText;
        };
        for (const Case& c : {Case{static_cast<UINT>(-1), TRUE, "-1"}, Case{static_cast<UINT>(-1), FALSE, "4294967295"},
                              Case{0, TRUE, "0"}, Case{2147483647u, TRUE, "2147483647"}}) {
            dlg.SetDlgItemInt(IDC_COUNTER, c.nValue, c.bSigned);
            EXPECT_EQ(TextOf(dlg.GetDlgItem(IDC_COUNTER)), c.pszText);
            BOOL bTrans = FALSE;
            EXPECT_EQ(dlg.GetDlgItemInt(IDC_COUNTER, &bTrans, c.bSigned), c.nValue);
            EXPECT_TRUE(bTrans);
        }
        for (const char* pszBad : {"", "abc", "12x", "-", "99999999999"}) {
            dlg.SetDlgItemText(IDC_COUNTER, pszBad);
            BOOL bTrans = TRUE;
            EXPECT_EQ(dlg.GetDlgItemInt(IDC_COUNTER, &bTrans, TRUE), 0u) << pszBad;
            EXPECT_FALSE(bTrans) << pszBad;
        }
        dlg.SetDlgItemText(IDC_COUNTER, " 42 ");
        EXPECT_EQ(dlg.GetDlgItemInt(IDC_COUNTER, nullptr, TRUE), 42u);
        dlg.SetWindowText("Renamed");
        EXPECT_EQ(TextOf(&dlg), "Renamed");
    });
    // The window is gone: no items, no text, nothing done.
    EXPECT_EQ(dlg.GetSafeHwnd(), nullptr);
    EXPECT_EQ(dlg.GetDlgItem(IDC_RUN), nullptr);
    dlg.SetDlgItemInt(IDC_COUNTER, 5);
    EXPECT_EQ(dlg.m_ctrlOutput.GetWindowTextLength(), 0);
}

TEST(MfcDialog, RichEditAppendsAtTheEndReadOnlyAndScrolled)
{
    CTestDlg dlg;
    RunModal(dlg, [&]() {
        CRichEditCtrl& out = dlg.m_ctrlOutput;
        ASSERT_NE(out.GetSafeHwnd(), nullptr);
        EXPECT_EQ(dlg.GetDlgItem(IDC_OUTPUT)->GetSafeHwnd(), out.GetSafeHwnd());
        EXPECT_TRUE(out.GetStyle() & ES_READONLY);
        std::string expected;
        for (int i = 0; i < 200; ++i) {
            // Both ways of reaching the end: (-1, -1), and the length.
            if (i % 2 == 0) {
                out.SetSel(-1, -1);
            } else {
                long n = out.GetTextLength();
                out.SetSel(n, n);
            }
            std::string line = "line " + std::to_string(i);
            out.ReplaceSel(line.c_str());
            out.ReplaceSel(i == 100 ? "\r\n" : "\n"); // a Windows line end is one line end
            out.RedrawWindow(nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
            expected += line + "\n";
        }
        EXPECT_EQ(TextOf(&out), expected);
        EXPECT_EQ(out.GetTextLength(), static_cast<long>(expected.size()));
        long nStart = -1, nEnd = -1;
        out.GetSel(nStart, nEnd);
        EXPECT_EQ(nStart, static_cast<long>(expected.size()));
        EXPECT_EQ(nEnd, nStart);
        EXPECT_GT(out.GetScrollLimit(SB_VERT), 0);
        EXPECT_EQ(out.GetScrollPos(SB_VERT), out.GetScrollLimit(SB_VERT));

        // A person cannot type into it.
        out.SetFocus();
        EXPECT_EQ(CWnd::GetFocus(), dlg.GetDlgItem(IDC_OUTPUT));
        AfxTestType(&out, "typed");
        EXPECT_EQ(TextOf(&out), expected);

        const int nFirst = out.GetFirstVisibleLine();
        out.LineScroll(-5);
        EXPECT_EQ(out.GetFirstVisibleLine(), nFirst - 5);

        // A selection in the middle is replaced there.
        out.SetSel(0, 4);
        out.ReplaceSel("LINE");
        EXPECT_EQ(TextOf(&out).substr(0, 8), "LINE 0\nl");
        out.SetWindowText("fresh");
        EXPECT_EQ(TextOf(&out), "fresh");
    });
}

// A pane that scrolls both ways and does not wrap its lines, given a new
// text and then the caret at its end (as NimboSetup shows a generation):
// it shows its last line at the bottom, also when a line is wider than the
// pane and the horizontal scroll bar comes with it.
// 8-bit text that is not UTF-8 shows as Windows-1252 shows it (a Latin-1
// path, typographic quotes); valid UTF-8 stays UTF-8, also beside such
// bytes. A field gives back exactly the bytes it was given while the user
// has not changed it.
TEST(MfcDialog, EightBitTextShowsAsWindows1252)
{
    struct Case
    {
        const char* pszName;
        std::string strBytes;
        std::string strShown; // UTF-8
        long nChars;
    } cases[] = {
        {"Latin-1", "caf\xe9 na\xefve", "caf\xc3\xa9 na\xc3\xafve", 10},
        {"the 0x80 row", "\x80 \x93quoted\x94 \x85", "\xe2\x82\xac \xe2\x80\x9cquoted\xe2\x80\x9d \xe2\x80\xa6", 12},
        {"undefined bytes", "\x81\x8d", "\xc2\x81\xc2\x8d", 2},
        {"UTF-8", "caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80", 7},
        {"both", "\xc3\xa9\xe9\r\n", "\xc3\xa9\xc3\xa9\n", 3},
        {"a cut sequence", "ab\xe2\x82", "ab\xc3\xa2\xe2\x80\x9a", 4},
    };
    CTestDlg dlg;
    RunModal(dlg, [&]() {
        CWnd* pName = dlg.GetDlgItem(IDC_NAME);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.pszName);
            dlg.m_ctrlOutput.SetWindowText("");
            dlg.m_ctrlOutput.SetSel(-1, -1);
            dlg.m_ctrlOutput.ReplaceSel(c.strBytes.c_str());
            EXPECT_EQ(TextOf(&dlg.m_ctrlOutput), c.strShown);
            EXPECT_EQ(dlg.m_ctrlOutput.GetTextLength(), c.nChars);
            pName->SetWindowText(c.strBytes.c_str());
            EXPECT_EQ(TextOf(pName), c.strBytes);
            dlg.GetDlgItem(IDC_COUNTER)->SetWindowText(c.strBytes.c_str());
            EXPECT_EQ(TextOf(dlg.GetDlgItem(IDC_COUNTER)), c.strShown.substr(0, c.strShown.find('\r')));
        }
        // An edited field gives its text in the form it was given in.
        pName->SetWindowText("C:\\Caf\xe9");
        AfxTestType(pName, "\xe2\x82\xac");
        EXPECT_EQ(TextOf(pName), "C:\\Caf\xe9\x80");
        AfxTestType(pName, "\xc5\x91"); // no Windows-1252 byte for it
        EXPECT_EQ(TextOf(pName), "C:\\Caf\xc3\xa9\xe2\x82\xac\xc5\x91");
        pName->SetWindowText("plain");
        AfxTestType(pName, "\xc3\xa9");
        EXPECT_EQ(TextOf(pName), "plain\xc3\xa9");
    });
}

TEST(MfcDialog, WidePaneGoesToItsVeryEnd)
{
    struct Case
    {
        const char* pszName;
        bool bWide;
        bool bLineEnd;
    };
    for (const Case& c : {Case{"narrow lines", false, true}, Case{"a wide line", true, true},
                          Case{"a wide line, no line end at the end", true, false}}) {
        CTestDlg dlg(IDD_WIDEPANE);
        int nPos = -1, nLimit = -1, nPosLater = -1, nLimitLater = -1;
        long nStart = -1, nEnd = -1, nLength = -2;
        RunModal(dlg, [&]() {
            std::string text;
            for (int i = 0; i < 40; ++i) {
                text += "line " + std::to_string(i);
                if (c.bWide && i == 36)
                    text += std::string(300, '=');
                if (c.bLineEnd || i < 39)
                    text += "\n";
            }
            CRichEditCtrl& out = dlg.m_ctrlOutput;
            out.SetWindowText(text.c_str());
            out.SetFocus();
            nLength = out.GetTextLength();
            out.SetSel(nLength, nLength);
            nPos = out.GetScrollPos(SB_VERT);
            nLimit = out.GetScrollLimit(SB_VERT);
            AfxTestProcessEvents(50);
            AfxTestProcessEvents(50);
            nPosLater = out.GetScrollPos(SB_VERT);
            nLimitLater = out.GetScrollLimit(SB_VERT);
            out.GetSel(nStart, nEnd);
        });
        SCOPED_TRACE(c.pszName);
        EXPECT_GT(nLimit, 0);
        EXPECT_EQ(nPos, nLimit);
        EXPECT_EQ(nPosLater, nLimitLater);
        EXPECT_EQ(nStart, nLength);
        EXPECT_EQ(nEnd, nLength);
    }
}

// Enter and Escape as a Windows dialog maps them.
TEST(MfcDialog, EnterAndEscape)
{
    struct Case
    {
        const char* pszName;
        UINT nTemplate;
        int nFocus;         // the control that has the focus
        bool bDisableOK;    // the default button disabled
        UINT nKey;          // 0: the close box
        INT_PTR nExpected;  // the DoModal result (-2: still open)
        int nOK, nCancel, nRuns;
    };
    const Case cases[] = {
        {"enter in an edit: the default button", IDD_TEST, IDC_NAME, false, VK_RETURN, IDOK, 1, 0, 0},
        {"enter on a push button: that button", IDD_TEST, IDC_RUN, false, VK_RETURN, -2, 0, 0, 1},
        {"enter with the default button disabled: nothing", IDD_TEST, IDC_NAME, true, VK_RETURN, -2, 0, 0, 0},
        {"escape: IDCANCEL", IDD_TEST, IDC_NAME, false, VK_ESCAPE, IDCANCEL, 0, 1, 0},
        {"enter in the pane without a default button: IDOK", IDD_NODEFAULT, IDC_OUTPUT, false, VK_RETURN, IDOK, 1, 0, 0},
        {"escape in the pane: IDCANCEL", IDD_NODEFAULT, IDC_OUTPUT, false, VK_ESCAPE, IDCANCEL, 0, 1, 0},
        {"the close box: IDCANCEL", IDD_TEST, IDC_NAME, false, 0, IDCANCEL, 0, 1, 0},
    };
    for (const Case& c : cases) {
        CTestDlg dlg(c.nTemplate);
        INT_PTR nResult = RunModal(dlg, [&]() {
            if (c.bDisableOK)
                dlg.GetDlgItem(IDOK)->EnableWindow(FALSE);
            dlg.GetDlgItem(c.nFocus)->SetFocus();
            if (c.nKey != 0)
                AfxTestKey(&dlg, c.nKey);
            else
                AfxTestClose(&dlg);
        });
        EXPECT_EQ(nResult, c.nExpected) << c.pszName;
        EXPECT_EQ(dlg.m_nOK, c.nOK) << c.pszName;
        EXPECT_EQ(dlg.m_nCancel, c.nCancel) << c.pszName;
        EXPECT_EQ(dlg.m_nRuns, c.nRuns) << c.pszName;
    }
}

// Disabled means disabled: a click or a key made while its control was
// disabled does nothing, also when it is handled only after the handler
// that disabled the control has enabled it again and returned. Here the
// test itself is that handler: it holds the dialog's thread while another
// thread clicks and presses keys. Input made before and after is handled.
TEST(MfcDialog, InputMadeWhileDisabledIsDropped)
{
    CTestDlg dlg;
    INT_PTR nResult = RunModal(dlg, [&]() {
        CWnd* pRun = dlg.GetDlgItem(IDC_RUN);
        CWnd* pGo = dlg.GetDlgItem(IDOK);
        CWnd* pExit = dlg.GetDlgItem(IDCANCEL);
        // Input while nothing is disabled, handled as it comes.
        for (int i = 0; i < 3; ++i) {
            AfxTestQueueClick(pRun);
            AfxTestProcessEvents(50);
        }
        EXPECT_EQ(dlg.m_nRuns, 3);

        // A long handler: Run, Go! (the default button) and Exit greyed.
        dlg.GetDlgItem(IDC_NAME)->SetFocus();
        pRun->EnableWindow(FALSE);
        pGo->EnableWindow(FALSE);
        pExit->EnableWindow(FALSE);
        std::thread user([&]() {
            AfxTestQueueClick(pRun);
            AfxTestQueueClick(pExit);
            AfxTestQueueKey(&dlg, VK_RETURN);
            AfxTestQueueKey(&dlg, VK_ESCAPE);
        });
        user.join();
        Sleep(300);
        pRun->EnableWindow(TRUE);
        pGo->EnableWindow(TRUE);
        pExit->EnableWindow(TRUE);
        AfxTestProcessEvents(200); // the handler has returned
        EXPECT_EQ(dlg.m_nRuns, 3);
        EXPECT_EQ(dlg.m_nOK, 0);
        EXPECT_EQ(dlg.m_nCancel, 0);
        EXPECT_TRUE(dlg.IsWindowVisible());

        // Made once they are enabled again, clicks and keys work.
        AfxTestQueueClick(pRun);
        AfxTestProcessEvents(50);
        EXPECT_EQ(dlg.m_nRuns, 4);
        AfxTestQueueKey(&dlg, VK_ESCAPE);
        AfxTestProcessEvents(50);
    });
    EXPECT_EQ(nResult, IDCANCEL);
    EXPECT_EQ(dlg.m_nCancel, 1);
}

TEST(MfcDialog, ContextMenuAboutOpensTheAboutBox)
{
    CTestDlg dlg;
    UINT nAboutTemplate = 0;
    std::string strAboutOk;
    COLORREF crIcon = 0;
    BOOL bChosen = FALSE;
    INT_PTR nResult = RunModal(
        dlg,
        [&]() {
            CMenu* pSysMenu = dlg.GetSystemMenu(FALSE);
            ASSERT_NE(pSysMenu, nullptr);
            ASSERT_EQ(pSysMenu->GetMenuItemCount(), 3u); // Close, separator, About
            EXPECT_EQ(pSysMenu->Items()[2].strText, "&About Test...");
            EXPECT_EQ(pSysMenu->GetMenuItemID(2), static_cast<UINT>(IDM_ABOUTBOX));
            bChosen = AfxTestContextMenu(&dlg, IDM_ABOUTBOX);
            EXPECT_EQ(dlg.m_nAboutResult, IDOK);
            // The menu's Close is the cancel command.
            EXPECT_TRUE(AfxTestContextMenu(&dlg, SC_CLOSE));
        },
        [&](CDialog* pAbout) {
            nAboutTemplate = pAbout->m_nIDHelp;
            strAboutOk = TextOf(pAbout->GetDlgItem(IDOK));
            // The icon (a green image) in the top-left corner of the box.
            RECT rcUnits = {11, 17, 0, 0};
            pAbout->MapDialogRect(&rcUnits);
            crIcon = AfxTestGetPixel(pAbout, rcUnits.left + 16, rcUnits.top + 16);
            AfxTestKey(pAbout, VK_RETURN);
        });
    EXPECT_TRUE(bChosen);
    EXPECT_EQ(nAboutTemplate, static_cast<UINT>(IDD_ABOUTBOX));
    EXPECT_EQ(strAboutOk, "OK");
    EXPECT_EQ(crIcon, RGB(0, 200, 0));
    EXPECT_EQ(nResult, IDCANCEL);
    EXPECT_EQ(dlg.m_nCancel, 1);
}

TEST(MfcDialog, MessageBoxIsModalAndAnswers)
{
    struct Case
    {
        UINT uType;
        int nAnswer;
    };
    CTestDlg dlg;
    RunModal(dlg, [&]() {
        for (const Case& c : {Case{MB_OK | MB_ICONERROR, IDOK}, Case{MB_OKCANCEL, IDCANCEL}, Case{MB_YESNO, IDNO}}) {
            std::string strCaption, strText;
            AfxTestPost([&]() {
                AfxTestFindMessageBox(&strCaption, &strText);
                AfxTestEndMessageBox(c.nAnswer);
            });
            EXPECT_EQ(MessageBoxA(nullptr, "Something failed.\r\nDetails.", "Perl Persistent Interpreter Error", c.uType),
                      c.nAnswer);
            EXPECT_EQ(strCaption, "Perl Persistent Interpreter Error");
            EXPECT_EQ(strText, "Something failed.\nDetails.");
        }
    });
}

// The box looks as a Windows box does: wide enough for its caption in the
// title bar (also for a short text), buttons with text alone, no minimise
// or maximise button, over the middle of its owner. A screenshot of the
// error box goes to the build's artifacts.
TEST(MfcDialog, MessageBoxLooksAsOnWindows)
{
    CTestDlg dlg;
    RunModal(dlg, [&]() {
        struct Case
        {
            const char* pszCaption;
            UINT uType;
            std::vector<std::string> buttons;
        };
        const Case cases[] = {
            {"Perl Persistent Interpreter Error", MB_ICONERROR, {"OK"}},
            {"Question", MB_YESNO | MB_ICONQUESTION, {"Yes", "No"}},
            {"E", MB_OKCANCEL, {"OK", "Cancel"}},
        };
        int cxLong = 0, cxShort = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.pszCaption);
            AFXTESTBOX box;
            BOOL bFound = FALSE;
            AfxTestPost([&]() {
                bFound = AfxTestGetMessageBox(&box);
                if (c.uType == MB_ICONERROR) {
                    const std::string shot = std::string(NIMBO_ARTIFACTS_DIR) + "/MessageBox.png";
                    std::filesystem::create_directories(NIMBO_ARTIFACTS_DIR);
                    EXPECT_TRUE(AfxTestSaveMessageBox(shot.c_str()));
                }
                AfxTestEndMessageBox(c.buttons.size() == 2 ? (c.uType & MB_YESNO ? IDNO : IDCANCEL) : IDOK);
            });
            MessageBoxA(dlg.GetSafeHwnd(), "x", c.pszCaption, c.uType);
            ASSERT_TRUE(bFound);
            EXPECT_EQ(box.strCaption, c.pszCaption);
            EXPECT_EQ(box.buttons, c.buttons);
            EXPECT_FALSE(box.bButtonIcons);
            EXPECT_FALSE(box.bMinMaxButtons);
            const int cx = box.rcBox.right - box.rcBox.left;
            EXPECT_GE(cx, box.cxCaption);
            if (c.uType == MB_ICONERROR)
                cxLong = cx;
            if (c.uType == MB_OKCANCEL)
                cxShort = cx;
            // Over the middle of its owner, the dialog.
            EXPECT_NEAR((box.rcBox.left + box.rcBox.right) / 2, (box.rcOwner.left + box.rcOwner.right) / 2, 1);
            EXPECT_NEAR((box.rcBox.top + box.rcBox.bottom) / 2, (box.rcOwner.top + box.rcOwner.bottom) / 2, 1);
        }
        // The caption, not the text "x", sets the width.
        EXPECT_GT(cxLong, cxShort);
    });
}

TEST(MfcDialog, BitmapFromTheResourceTableShows)
{
    CTestDlg dlg;
    RunModal(dlg, [&]() {
        // A static bitmap takes the bitmap's size (40 x 20) plus its edge.
        RECT rc = ClientRectOf(&dlg, IDC_LOGO);
        EXPECT_EQ(rc.right - rc.left, 42);
        EXPECT_EQ(rc.bottom - rc.top, 22);
        CWnd* pLogo = dlg.GetDlgItem(IDC_LOGO);
        EXPECT_EQ(AfxTestGetPixel(pLogo, 1 + 5, 1 + 10), RGB(255, 0, 0));
        EXPECT_EQ(AfxTestGetPixel(pLogo, 1 + 35, 1 + 10), RGB(0, 0, 255));
        // A missing image leaves the control empty, at its template size.
        RECT rcMissing = ClientRectOf(&dlg, IDC_MISSING);
        EXPECT_EQ(rcMissing.right - rcMissing.left, 35);
        TempDir dir;
        EXPECT_TRUE(AfxSaveScreenshot(&dlg, dir.file("dialog.png").c_str()));
        EXPECT_GT(std::filesystem::file_size(dir.file("dialog.png")), 1000u);
    });
}

// A group box as Windows draws one: the frame's top edge runs through the
// caption's line, the caption (with the dialog's background) interrupts it
// a few pixels in from the left, and a box without a caption has its top
// edge at the same height, so that boxes side by side line up.
TEST(MfcDialog, GroupBoxCaptionSitsOnTheFramesTopEdge)
{
    CDialog dlg(IDD_GROUPS);
    int cx = 0, cy = 0;
    std::vector<COLORREF> pixels;
    RECT rcBox = {}, rcEmpty = {};
    RunModal(dlg, [&]() {
        rcBox = ClientRectOf(&dlg, IDC_GROUP);
        rcEmpty = ClientRectOf(&dlg, IDC_GROUP_EMPTY);
        pixels = AfxTestGetPixels(&dlg, &cx, &cy);
    });
    ASSERT_GT(cx, rcBox.right);
    ASSERT_GT(cy, rcEmpty.bottom);
    ASSERT_EQ(pixels.size(), static_cast<size_t>(cx) * static_cast<size_t>(cy));
    auto at = [&](int x, int y) { return pixels[static_cast<size_t>(y) * static_cast<size_t>(cx) + static_cast<size_t>(x)]; };
    const COLORREF crBack = at(cx - 3, 3); // nothing is drawn there

    // The frame's top edge: the drawn rows of a column right of any caption.
    auto topEdge = [&](const RECT& rc, int* pFirst, int* pLast) {
        const int x = rc.right - 10;
        int y = rc.top;
        while (y < rc.bottom && at(x, y) == crBack)
            ++y;
        *pFirst = y;
        while (y < rc.bottom && at(x, y) != crBack)
            ++y;
        *pLast = y - 1;
    };
    int nFirst = 0, nLast = 0;
    topEdge(rcBox, &nFirst, &nLast);
    ASSERT_LT(nLast, rcBox.top + 20);

    // The caption: what is drawn inside the box's sides in its top rows,
    // off the edge's own rows.
    int x0 = cx, x1 = -1, y0 = cy, y1 = -1;
    for (int y = rcBox.top; y < rcBox.top + 24; ++y) {
        if (y >= nFirst && y <= nLast)
            continue;
        for (int x = rcBox.left + 3; x < rcBox.right - 3; ++x) {
            if (at(x, y) == crBack)
                continue;
            x0 = std::min(x0, x), x1 = std::max(x1, x);
            y0 = std::min(y0, y), y1 = std::max(y1, y);
        }
    }
    ASSERT_GE(x1, x0) << "no caption drawn";
    EXPECT_LT(y0, nFirst) << "the caption starts below the frame's top edge";
    EXPECT_GT(y1, nLast) << "the caption ends above the frame's top edge";
    EXPECT_GE(x0 - rcBox.left, 4);
    EXPECT_LE(x0 - rcBox.left, 12);
    EXPECT_LT(x1 - x0, 60) << "one short word";
    // The edge runs left and right of the caption, which hides it.
    EXPECT_NE(at(rcBox.left + 2, nFirst), crBack);
    EXPECT_EQ(at(x0 - 1, nFirst), crBack);
    EXPECT_EQ(at(x1 + 1, nFirst), crBack);
    EXPECT_NE(at(x1 + 6, nFirst), crBack);

    int nEmptyFirst = 0, nEmptyLast = 0;
    topEdge(rcEmpty, &nEmptyFirst, &nEmptyLast);
    EXPECT_EQ(nEmptyFirst - rcEmpty.top, nFirst - rcBox.top);
    EXPECT_EQ(nEmptyLast - nEmptyFirst, nLast - nFirst);
}

TEST(MfcDialog, StringTable)
{
    CString str;
    EXPECT_TRUE(str.LoadString(IDS_ABOUTBOX));
    EXPECT_EQ(std::string(str), "&About Test...");
    CString strKept("kept");
    EXPECT_FALSE(strKept.LoadString(999));
    EXPECT_EQ(std::string(strKept), "kept");
}

// ---------------------------------------------------------------------------
// The application object and the layer's start-up, in a child process.
// ---------------------------------------------------------------------------

namespace {

class CChildApp : public CWinApp
{
public:
    BOOL InitInstance() override
    {
        CWinApp::InitInstance();
        InitCommonControls();
        AfxEnableControlContainer();
        AfxInitRichEdit2();
        CTestDlg dlg;
        m_pMainWnd = &dlg;
        m_nResult = RunModal(dlg, [&]() { AfxTestKey(&dlg, VK_ESCAPE); });
        return FALSE;
    }
    int ExitInstance() override { return m_nResult == IDCANCEL ? 7 : 1; }
    INT_PTR m_nResult = 0;
};

} // namespace

NIMBO_CHILD(mfc_app)
{
    CChildApp app;
    return AfxWinMain(argc, argv);
}

TEST(MfcApp, StartUpRunsOneModalDialogAndEnds)
{
    std::string cmd = ChildCommandLine("mfc_app");
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    DWORD dwExit = 0;
    GetExitCodeProcess(pi.hProcess, &dwExit);
    EXPECT_EQ(dwExit, 7u);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}
