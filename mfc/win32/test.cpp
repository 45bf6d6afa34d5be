// Driving the dialogs without a person (afxtest.h) on Windows: the
// dialog's thread is driven through the system's own paths (button clicks,
// the dialog manager's keys, the system menu), and what a window shows is
// read back from the screen.
#include <algorithm>
#include <map>

#include "afxpng.h"
#include "afxtest.h"
#include "afxw32.h"

namespace {

std::map<UINT_PTR, std::function<void()>> g_timers;  // the dialog's thread only

void CALLBACK RunPosted(HWND, UINT, UINT_PTR idEvent, DWORD)
{
    KillTimer(nullptr, idEvent);
    auto it = g_timers.find(idEvent);
    if (it == g_timers.end())
        return;
    std::function<void()> fn = std::move(it->second);
    g_timers.erase(it);
    fn();
}

// The open message box: a system dialog of this process holding the
// message's static text (id 0xFFFF), and no dialog of the layer's own.
HWND FindMessageBox()
{
    struct Search
    {
        HWND hBox = nullptr;
    } search;
    EnumWindows(
        [](HWND hWnd, LPARAM lParam) -> BOOL {
            DWORD dwPid = 0;
            GetWindowThreadProcessId(hWnd, &dwPid);
            char szClass[16] = "";
            GetClassNameA(hWnd, szClass, sizeof szClass);
            if (dwPid != GetCurrentProcessId() || lstrcmpA(szClass, "#32770") != 0 || !IsWindowVisible(hWnd) ||
                AfxInternal::FromHwnd(hWnd) != nullptr || GetDlgItem(hWnd, 0xFFFF) == nullptr)
                return TRUE;
            reinterpret_cast<Search*>(lParam)->hBox = hWnd;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.hBox;
}

std::string TextOf(HWND hWnd)
{
    const int cch = GetWindowTextLengthA(hWnd);
    std::string str(static_cast<size_t>(cch) + 1, '\0');
    const int n = GetWindowTextA(hWnd, str.data(), cch + 1);
    str.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return str;
}

// What the screen shows of rc (screen coordinates), as 0x00BBGGRR.
std::vector<COLORREF> Grab(const RECT& rc)
{
    const int cx = rc.right - rc.left, cy = rc.bottom - rc.top;
    std::vector<COLORREF> pixels;
    if (cx <= 0 || cy <= 0)
        return pixels;
    HDC hScreen = GetDC(nullptr);
    HDC hMem = CreateCompatibleDC(hScreen);
    BITMAPINFO bmi{};
    bmi.bmiHeader.biSize = sizeof bmi.bmiHeader;
    bmi.bmiHeader.biWidth = cx;
    bmi.bmiHeader.biHeight = -cy;  // top-down
    bmi.bmiHeader.biPlanes = 1;
    bmi.bmiHeader.biBitCount = 32;
    bmi.bmiHeader.biCompression = BI_RGB;
    void* pBits = nullptr;
    HBITMAP hBitmap = CreateDIBSection(hScreen, &bmi, DIB_RGB_COLORS, &pBits, nullptr, 0);
    if (hBitmap != nullptr && pBits != nullptr) {
        HGDIOBJ hOld = SelectObject(hMem, hBitmap);
        BitBlt(hMem, 0, 0, cx, cy, hScreen, rc.left, rc.top, SRCCOPY);
        GdiFlush();
        const uint32_t* pBgrx = static_cast<const uint32_t*>(pBits);
        pixels.resize(static_cast<size_t>(cx) * cy);
        for (size_t i = 0; i < pixels.size(); ++i) {
            const uint32_t v = pBgrx[i];  // 0x00RRGGBB in memory order B, G, R
            pixels[i] = RGB((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
        }
        SelectObject(hMem, hOld);
    }
    if (hBitmap != nullptr)
        DeleteObject(hBitmap);
    DeleteDC(hMem);
    ReleaseDC(nullptr, hScreen);
    return pixels;
}

// Paints what is invalid in the window and its children, now.
void PaintNow(HWND hWnd)
{
    AfxInternal::CatchUp();
    RedrawWindow(hWnd, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_FRAME);
    GdiFlush();
}

bool SaveWindow(HWND hWnd, LPCSTR lpszPath)
{
    if (hWnd == nullptr || lpszPath == nullptr)
        return false;
    PaintNow(hWnd);
    RECT rc;
    GetWindowRect(hWnd, &rc);
    std::vector<COLORREF> pixels = Grab(rc);
    return !pixels.empty() && AfxWritePng(lpszPath, rc.right - rc.left, rc.bottom - rc.top, pixels);
}

void SendInputs(std::vector<INPUT> inputs)
{
    SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

}  // namespace

// A timer of the thread's own: it fires inside whatever loop runs then (a
// dialog's, a menu's, a message box's).
void AfxTestPost(std::function<void()> fn, int nDelayMs)
{
    const UINT_PTR idEvent = SetTimer(nullptr, 0, static_cast<UINT>(nDelayMs > 0 ? nDelayMs : USER_TIMER_MINIMUM),
                                      RunPosted);
    if (idEvent != 0)
        g_timers[idEvent] = std::move(fn);
}

void AfxTestProcessEvents(int nMaxMs)
{
    const DWORD dwStart = GetTickCount();
    MSG msg;
    do {
        AfxInternal::CatchUp();
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        if (GetTickCount() - dwStart >= static_cast<DWORD>(nMaxMs))
            break;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    } while (GetTickCount() - dwStart < static_cast<DWORD>(nMaxMs));
}

BOOL AfxTestClick(CWnd* pButton)
{
    AfxInternal::CatchUp();
    HWND hWnd = AfxInternal::Hwnd(pButton);
    if (hWnd == nullptr || !IsWindowEnabled(hWnd) || !IsWindowVisible(hWnd))
        return FALSE;
    SendMessageA(hWnd, BM_CLICK, 0, 0);
    return TRUE;
}

// A click of the pointer on the button's middle, through the system's input
// queue: the system hands it to the window under the pointer when it is
// made, and a disabled button gets none.
void AfxTestQueueClick(CWnd* pButton)
{
    HWND hWnd = AfxInternal::Hwnd(pButton);
    if (hWnd == nullptr)
        return;
    RECT rc;
    ::GetWindowRect(hWnd, &rc);
    const int cxScreen = GetSystemMetrics(SM_CXSCREEN), cyScreen = GetSystemMetrics(SM_CYSCREEN);
    INPUT in[3] = {};
    for (INPUT& i : in) {
        i.type = INPUT_MOUSE;
        i.mi.dx = ((rc.left + rc.right) / 2) * 65535 / (cxScreen > 1 ? cxScreen - 1 : 1);
        i.mi.dy = ((rc.top + rc.bottom) / 2) * 65535 / (cyScreen > 1 ? cyScreen - 1 : 1);
    }
    in[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    in[1].mi.dwFlags = MOUSEEVENTF_LEFTDOWN | MOUSEEVENTF_ABSOLUTE;
    in[2].mi.dwFlags = MOUSEEVENTF_LEFTUP | MOUSEEVENTF_ABSOLUTE;
    SendInputs({in[0], in[1], in[2]});
}

void AfxTestQueueKey(CWnd*, UINT nVirtKey)
{
    INPUT in[2] = {};
    in[0].type = in[1].type = INPUT_KEYBOARD;
    in[0].ki.wVk = in[1].ki.wVk = static_cast<WORD>(nVirtKey);
    in[1].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInputs({in[0], in[1]});
}

// The key as the dialog manager takes it from the focused control.
void AfxTestKey(CWnd* pDlg, UINT nVirtKey)
{
    AfxInternal::CatchUp();
    HWND hDlg = AfxInternal::Hwnd(pDlg);
    if (hDlg == nullptr)
        return;
    HWND hFocus = GetFocus();
    MSG msg{};
    msg.hwnd = hFocus && IsChild(hDlg, hFocus) ? hFocus : hDlg;
    msg.message = WM_KEYDOWN;
    msg.wParam = nVirtKey;
    msg.lParam = 1;
    msg.time = GetMessageTime();
    if (!IsDialogMessageA(hDlg, &msg)) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    // What the key made the controls post (a rich edit posts WM_CLOSE for
    // Escape) is handled before the call returns, as a key handled at once.
    MSG posted;
    while (IsWindow(hDlg) && PeekMessageA(&posted, nullptr, 0, 0, PM_REMOVE)) {
        if (!IsDialogMessageA(hDlg, &posted)) {
            TranslateMessage(&posted);
            DispatchMessageA(&posted);
        }
    }
}

void AfxTestClose(CWnd* pDlg)
{
    if (HWND hDlg = AfxInternal::Hwnd(pDlg))
        SendMessageA(hDlg, WM_CLOSE, 0, 0);
}

void AfxTestType(CWnd* pWnd, LPCSTR lpszText)
{
    HWND hWnd = AfxInternal::Hwnd(pWnd);
    for (const char* p = lpszText; hWnd != nullptr && p && *p; ++p)
        SendMessageA(hWnd, WM_CHAR, static_cast<unsigned char>(*p), 1);
}

// The system menu holds the program's items: choosing one is the system
// command with its id.
BOOL AfxTestContextMenu(CWnd* pDlg, UINT nID)
{
    HWND hDlg = AfxInternal::Hwnd(pDlg);
    HMENU hSysMenu = hDlg ? ::GetSystemMenu(hDlg, FALSE) : nullptr;
    if (hSysMenu == nullptr || GetMenuState(hSysMenu, nID, MF_BYCOMMAND) == static_cast<UINT>(-1))
        return FALSE;
    SendMessageA(hDlg, WM_SYSCOMMAND, nID, 0);
    return TRUE;
}

BOOL AfxTestFindMessageBox(std::string* pCaption, std::string* pText)
{
    HWND hBox = FindMessageBox();
    if (hBox == nullptr)
        return FALSE;
    if (pCaption != nullptr)
        *pCaption = TextOf(hBox);
    if (pText != nullptr)
        *pText = TextOf(GetDlgItem(hBox, 0xFFFF));
    return TRUE;
}

BOOL AfxTestGetMessageBox(AFXTESTBOX* pInfo)
{
    HWND hBox = FindMessageBox();
    if (hBox == nullptr || pInfo == nullptr)
        return FALSE;
    *pInfo = AFXTESTBOX{};
    pInfo->strCaption = TextOf(hBox);
    pInfo->strText = TextOf(GetDlgItem(hBox, 0xFFFF));
    std::vector<std::pair<LONG, std::string>> buttons;
    for (HWND h = GetWindow(hBox, GW_CHILD); h != nullptr; h = GetWindow(h, GW_HWNDNEXT)) {
        char szClass[16] = "";
        GetClassNameA(h, szClass, sizeof szClass);
        if (lstrcmpiA(szClass, "Button") != 0 || !IsWindowVisible(h))
            continue;
        RECT rc;
        ::GetWindowRect(h, &rc);
        buttons.emplace_back(rc.left, TextOf(h));
        if (GetWindowLongA(h, GWL_STYLE) & (BS_ICON | BS_BITMAP))
            pInfo->bButtonIcons = true;
    }
    std::sort(buttons.begin(), buttons.end());
    for (auto& b : buttons)
        pInfo->buttons.push_back(b.second);
    pInfo->bMinMaxButtons = (GetWindowLongA(hBox, GWL_STYLE) & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX)) != 0;
    NONCLIENTMETRICSA ncm{};
    ncm.cbSize = sizeof ncm;
    if (SystemParametersInfoA(SPI_GETNONCLIENTMETRICS, sizeof ncm, &ncm, 0)) {
        HDC hdc = GetDC(hBox);
        HFONT hFont = CreateFontIndirectA(&ncm.lfCaptionFont);
        HGDIOBJ hOld = SelectObject(hdc, hFont);
        SIZE size{};
        GetTextExtentPoint32A(hdc, pInfo->strCaption.c_str(), static_cast<int>(pInfo->strCaption.size()), &size);
        SelectObject(hdc, hOld);
        DeleteObject(hFont);
        ReleaseDC(hBox, hdc);
        pInfo->cxCaption = size.cx;
    }
    ::GetWindowRect(hBox, &pInfo->rcBox);
    if (HWND hOwner = GetWindow(hBox, GW_OWNER))
        ::GetWindowRect(hOwner, &pInfo->rcOwner);
    return TRUE;
}

BOOL AfxTestEndMessageBox(int nResult)
{
    HWND hBox = FindMessageBox();
    if (hBox == nullptr)
        return FALSE;
    PostMessageA(hBox, WM_COMMAND, MAKEWPARAM(nResult, BN_CLICKED), 0);
    return TRUE;
}

BOOL AfxTestSaveMessageBox(LPCSTR lpszPath)
{
    return SaveWindow(FindMessageBox(), lpszPath) ? TRUE : FALSE;
}

COLORREF AfxTestGetPixel(CWnd* pWnd, int x, int y)
{
    int cx = 0, cy = 0;
    std::vector<COLORREF> pixels = AfxTestGetPixels(pWnd, &cx, &cy);
    if (x < 0 || y < 0 || x >= cx || y >= cy)
        return static_cast<COLORREF>(-1);
    return pixels[static_cast<size_t>(y) * cx + x];
}

std::vector<COLORREF> AfxTestGetPixels(CWnd* pWnd, int* pcx, int* pcy)
{
    *pcx = *pcy = 0;
    HWND hWnd = AfxInternal::Hwnd(pWnd);
    if (hWnd == nullptr)
        return {};
    PaintNow(hWnd);
    RECT rc;
    ::GetClientRect(hWnd, &rc);
    MapWindowPoints(hWnd, nullptr, reinterpret_cast<LPPOINT>(&rc), 2);
    std::vector<COLORREF> pixels = Grab(rc);
    if (!pixels.empty()) {
        *pcx = rc.right - rc.left;
        *pcy = rc.bottom - rc.top;
    }
    return pixels;
}

// The whole window, with the frame and caption the system draws.
BOOL AfxSaveScreenshot(CWnd* pWnd, LPCSTR lpszPath)
{
    return SaveWindow(AfxInternal::Hwnd(pWnd), lpszPath) ? TRUE : FALSE;
}
