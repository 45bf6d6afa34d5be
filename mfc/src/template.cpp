// Dialog templates: the program's table of them and the statements of a
// resource script, the same for every back end of the layer.
#include <map>
#include <memory>
#include <mutex>

#include "afxres.h"

namespace {

// Filled by static constructors before main(); read afterwards.
std::map<UINT, std::unique_ptr<DLGRESOURCE>>& Registry()
{
    // Built on the first call, so a static constructor in another source file can register its
    // dialog whatever order those constructors run in.
    static std::map<UINT, std::unique_ptr<DLGRESOURCE>> registry;
    return registry;
}

DLGITEM Item(LPCSTR lpszText, int nID, LPCSTR lpszClass, DWORD dwStyle, int x, int y, int cx, int cy,
             DWORD dwExStyle)
{
    DLGITEM item;
    // A value that fits in 16 bits is a resource number, not an address, and must be caught before
    // the assignment below would read it as a string. ICON with nIconID 5 ends here with wImage 5
    // and strText untouched; null, as from EDITTEXT, sets neither.
    if (lpszText != nullptr && IS_INTRESOURCE(lpszText))
        item.wImage = static_cast<WORD>(reinterpret_cast<uintptr_t>(lpszText));
    else if (lpszText != nullptr)
        item.strText = lpszText;
    item.nID = nID;
    item.strClass = lpszClass;
    // The caller's bits are only added: a dwStyle of 0 still gives a visible child, and no
    // argument can take WS_VISIBLE away.
    item.dwStyle = WS_CHILD | WS_VISIBLE | dwStyle;
    item.dwExStyle = dwExStyle;
    // Positions and sizes are kept in 16 bits, so arguments must lie within -32768 to 32767 to
    // survive the casts.
    item.x = static_cast<short>(x);
    item.y = static_cast<short>(y);
    item.cx = static_cast<short>(cx);
    item.cy = static_cast<short>(cy);
    return item;
}

} // namespace

void AfxAddDialogResource(const DLGRESOURCE& res)
{
    // The table keeps its own copy, so res may be a temporary. A second template with the same nID
    // replaces and destroys the first, which leaves any pointer already handed out for it
    // dangling.
    Registry()[res.nID] = std::make_unique<DLGRESOURCE>(res);
}

const DLGRESOURCE* AfxFindDialogResource(UINT nID)
{
    auto it = Registry().find(nID);
    // The table keeps ownership: callers must not delete the result, and an unknown nID gives
    // null.
    return it == Registry().end() ? nullptr : it->second.get();
}

DLGITEM CONTROL(LPCSTR lpszText, int nID, LPCSTR lpszClass, DWORD dwStyle, int x, int y, int cx, int cy,
                DWORD dwExStyle)
{
    return Item(lpszText, nID, lpszClass, dwStyle, x, y, cx, cy, dwExStyle);
}

DLGITEM LTEXT(LPCSTR lpszText, int nID, int x, int y, int cx, int cy, DWORD dwStyle, DWORD dwExStyle)
{
    return Item(lpszText, nID, "Static", SS_LEFT | WS_GROUP | dwStyle, x, y, cx, cy, dwExStyle);
}

DLGITEM CTEXT(LPCSTR lpszText, int nID, int x, int y, int cx, int cy, DWORD dwStyle, DWORD dwExStyle)
{
    return Item(lpszText, nID, "Static", SS_CENTER | WS_GROUP | dwStyle, x, y, cx, cy, dwExStyle);
}

DLGITEM PUSHBUTTON(LPCSTR lpszText, int nID, int x, int y, int cx, int cy, DWORD dwStyle)
{
    return Item(lpszText, nID, "Button", BS_PUSHBUTTON | WS_TABSTOP | dwStyle, x, y, cx, cy, 0);
}

DLGITEM DEFPUSHBUTTON(LPCSTR lpszText, int nID, int x, int y, int cx, int cy, DWORD dwStyle)
{
    return Item(lpszText, nID, "Button", BS_DEFPUSHBUTTON | WS_TABSTOP | dwStyle, x, y, cx, cy, 0);
}

DLGITEM GROUPBOX(LPCSTR lpszText, int nID, int x, int y, int cx, int cy, DWORD dwStyle)
{
    return Item(lpszText, nID, "Button", BS_GROUPBOX | dwStyle, x, y, cx, cy, 0);
}

DLGITEM EDITTEXT(int nID, int x, int y, int cx, int cy, DWORD dwStyle, DWORD dwExStyle)
{
    return Item(nullptr, nID, "Edit", ES_LEFT | WS_BORDER | WS_TABSTOP | dwStyle, x, y, cx, cy, dwExStyle);
}

DLGITEM ICON(int nIconID, int nID, int x, int y, int cx, int cy, DWORD dwStyle)
{
    return Item(MAKEINTRESOURCEA(nIconID), nID, "Static", SS_ICON | dwStyle, x, y, cx, cy, 0);
}
