// What other threads ask of the dialog's windows: queued in one order for
// the dialog's thread, which the layer wakes with a posted message. The
// caller never waits (a dialog thread that waits for a worker cannot
// deadlock with it), and nothing queued runs once its window is gone.
#include <deque>
#include <mutex>

#include "afxw32.h"

namespace {

struct QUEUED
{
    std::shared_ptr<CWndLink> pLink;
    std::function<void(HWND)> fn;
};

std::mutex g_queueMutex;
std::deque<QUEUED> g_queue;

}  // namespace

void AfxInternal::Queue(const std::shared_ptr<CWndLink>& pLink, std::function<void(HWND)> fn)
{
    if (!pLink || pLink->pDialog == nullptr)
        return;
    HWND hDlg = Hwnd(pLink->pDialog);
    if (hDlg == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lock(g_queueMutex);
        g_queue.push_back(QUEUED{pLink, std::move(fn)});
    }
    PostMessageA(hDlg, WM_AFX_FLUSH, 0, 0);
}

void AfxInternal::CatchUp()
{
    // Not again from inside a queued step (a pane's change notifies the
    // dialog, whose procedure catches up): the steps would overtake each
    // other. The outer call goes on with what waits.
    static thread_local bool t_bInside = false;
    if (t_bInside)
        return;
    t_bInside = true;
    struct CLeave
    {
        ~CLeave() { t_bInside = false; }
    } leave;
    for (;;) {
        QUEUED item;
        {
            std::lock_guard<std::mutex> lock(g_queueMutex);
            if (g_queue.empty())
                return;
            item = std::move(g_queue.front());
            g_queue.pop_front();
        }
        HWND hWnd = item.pLink->hWnd.load();
        if (hWnd != nullptr && IsWindow(hWnd))
            item.fn(hWnd);
    }
}
