// Message maps, the command routing of a window and the system menu's
// items: the same for every back end of the layer.
#include "afxwin.h"

// Messages enter at WindowProc, which hands commands, system commands and closing to their
// handlers. A command goes on through OnCmdMsg to FindMessageEntry, which searches the object's
// own message map and then those of its bases, so the entry nearest the object's class wins. The
// entry's member function is then called on this object.
BOOL CWnd::OnCommand(WPARAM wParam, LPARAM /*lParam*/)
{
    return OnCmdMsg(LOWORD(wParam), HIWORD(wParam));
}

void CWnd::OnSysCommand(UINT nID, LPARAM /*lParam*/)
{
    // The low four bits are not part of the command: 0xF063 counts as SC_CLOSE, 0xF060.
    if ((nID & 0xFFF0u) == SC_CLOSE)
        WindowProc(WM_CLOSE, 0, 0);
}

void CWnd::OnClose()
{
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_COMMAND:
        return OnCommand(wParam, lParam);
    case WM_SYSCOMMAND:
        // A map entry takes the place of OnSysCommand, so closing from the system menu then
        // depends on that handler.
        if (const AFX_MSGMAP_ENTRY* pEntry = FindMessageEntry(WM_SYSCOMMAND, 0, 0)) {
            (this->*pEntry->pfnUL)(static_cast<UINT>(wParam), lParam);
        } else {
            OnSysCommand(static_cast<UINT>(wParam), lParam);
        }
        return 0;
    case WM_CLOSE:
        OnClose();
        return 0;
    }
    return 0;
}

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap()
{
    // The root of the chain: no entries and no base map, which ends both loops of
    // FindMessageEntry.
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, AfxSig_end, nullptr}};
    static const AFX_MSGMAP messageMap = {nullptr, &entries[0]};
    return &messageMap;
}

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const
{
    return GetThisMessageMap();
}

const AFX_MSGMAP_ENTRY* CCmdTarget::FindMessageEntry(UINT nMessage, UINT nCode, UINT nID) const
{
    for (const AFX_MSGMAP* pMap = GetMessageMap(); pMap != nullptr;
         pMap = pMap->pfnGetBaseMap ? pMap->pfnGetBaseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY* p = pMap->lpEntries; p->nSig != AfxSig_end; ++p) {
            if (p->nMessage != nMessage)
                continue;
            // Code and id count for WM_COMMAND alone, with both ends of the id range included;
            // other messages match by number, whatever the caller passes for the two.
            if (nMessage != WM_COMMAND || (p->nCode == nCode && nID >= p->nID && nID <= p->nLastID))
                return p;
        }
    }
    return nullptr;
}

BOOL CCmdTarget::OnCmdMsg(UINT nID, int nCode)
{
    const AFX_MSGMAP_ENTRY* pEntry = FindMessageEntry(WM_COMMAND, static_cast<UINT>(nCode), nID);
    if (pEntry == nullptr)
        return FALSE;
    (this->*pEntry->pfn)();
    // TRUE means that a handler was found; the handler itself returns nothing.
    return TRUE;
}

BEGIN_MESSAGE_MAP(CWnd, CCmdTarget)
END_MESSAGE_MAP()

BOOL CMenu::AppendMenu(UINT nFlags, UINT_PTR nIDNewItem, LPCSTR lpszNewItem)
{
    if (nFlags & MF_SEPARATOR)
        m_items.push_back(ITEM{MF_SEPARATOR, 0, std::string()});
    else
        m_items.push_back(ITEM{nFlags, static_cast<UINT>(nIDNewItem), lpszNewItem ? lpszNewItem : ""});
    return TRUE;
}

UINT CMenu::GetMenuItemID(int nPos) const
{
    // A bad position gives 0xFFFFFFFF, a separator 0.
    if (nPos < 0 || static_cast<size_t>(nPos) >= m_items.size())
        return static_cast<UINT>(-1);
    return m_items[static_cast<size_t>(nPos)].nID;
}
