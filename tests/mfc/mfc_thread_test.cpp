// Other threads and a dialog's controls: what they send is carried out on
// the dialog's thread, in order, complete, without making them wait, and
// never once the window is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "testdlg.h"

namespace {

// What a native of a host does from a script's worker thread: the output
// pane gets the focus, the caret goes to the end, the text replaces the
// empty selection, and the pane is repainted.
void AppendOutput(CRichEditCtrl& out, const char* pszText)
{
    out.SetFocus();
    out.SetSel(-1, -1);
    out.ReplaceSel(pszText);
    out.RedrawWindow(nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
}

// The same as the demonstration host writes it, at the length the pane
// reports (which counts what waits).
void AppendAtLength(CRichEditCtrl& out, const char* pszText)
{
    out.SetFocus();
    long n = out.GetTextLength();
    out.SetSel(n, n);
    out.ReplaceSel(pszText, FALSE);
    out.RedrawWindow(nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
}

// Runs fn on a thread of its own, to its end.
void OnWorker(const std::function<void()>& fn)
{
    std::thread(fn).join();
}

// Handles what waits for the dialog's thread until done() or 60 s.
template <class F>
bool PumpUntil(F done)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        AfxTestProcessEvents(20);
    }
    return true;
}

std::string PaneText(CWnd& wnd)
{
    std::string text;
    wnd.GetWindowText(text);
    return text;
}

} // namespace

TEST(MfcThreads, FourThreadsAppendInOrderCompleteAndNeverWait)
{
    const int nThreads = 4, nLines = 10000;
    CTestDlg dlg(IDD_NODEFAULT);
    size_t cbExpected = 0;
    for (int t = 0; t < nThreads; ++t)
        for (int i = 0; i < nLines; ++i)
            cbExpected += ("T" + std::to_string(t) + " " + std::to_string(i) + "\n").size();

    RunModal(dlg, [&]() {
        std::vector<std::future<void>> workers;
        for (int t = 0; t < nThreads; ++t) {
            workers.push_back(std::async(std::launch::async, [&dlg, t]() {
                char sz[32];
                for (int i = 0; i < nLines; ++i) {
                    std::snprintf(sz, sizeof sz, "T%d %d\n", t, i);
                    AppendOutput(dlg.m_ctrlOutput, sz);
                    dlg.SetDlgItemInt(IDC_COUNTER, static_cast<UINT>(i), TRUE);
                }
            }));
        }
        // The dialog's thread handles nothing while the threads write: they
        // finish all the same, since none of them waits for it.
        for (auto& worker : workers)
            ASSERT_EQ(worker.wait_for(std::chrono::seconds(120)), std::future_status::ready);
        EXPECT_EQ(PaneText(dlg.m_ctrlOutput), ""); // nothing shown yet
        EXPECT_EQ(dlg.m_ctrlOutput.GetTextLength(), static_cast<long>(cbExpected));

        ASSERT_TRUE(PumpUntil([&]() { return PaneText(dlg.m_ctrlOutput).size() >= cbExpected; }));
        std::string text = PaneText(dlg.m_ctrlOutput);
        EXPECT_EQ(text.size(), cbExpected);
        std::vector<int> next(nThreads, 0);
        std::istringstream lines(text);
        std::string line;
        bool bInOrder = true;
        while (std::getline(lines, line)) {
            int t = -1, i = -1;
            if (std::sscanf(line.c_str(), "T%d %d", &t, &i) != 2 || t < 0 || t >= nThreads || i != next[t]) {
                bInOrder = false;
                break;
            }
            ++next[t];
        }
        EXPECT_TRUE(bInOrder) << "at line \"" << line << "\"";
        for (int t = 0; t < nThreads; ++t)
            EXPECT_EQ(next[t], nLines) << t;
        // The latest value won; the pane has the focus and shows its end.
        EXPECT_EQ(dlg.GetDlgItemInt(IDC_COUNTER), static_cast<UINT>(nLines - 1));
        EXPECT_EQ(CWnd::GetFocus(), dlg.GetDlgItem(IDC_OUTPUT));
        EXPECT_EQ(dlg.m_ctrlOutput.GetScrollPos(SB_VERT), dlg.m_ctrlOutput.GetScrollLimit(SB_VERT));
    });
}

TEST(MfcThreads, AFastPrinterCostsBoundedMemory)
{
    CTestDlg dlg(IDD_NODEFAULT);
    const long nLimit = 100000;
    const int nLines = 300000;
    RunModal(dlg, [&]() {
        dlg.m_ctrlOutput.LimitText(nLimit);
        std::thread printer([&dlg]() {
            char sz[32];
            for (int i = 0; i < nLines; ++i) {
                std::snprintf(sz, sizeof sz, "line %d\n", i);
                // The end as the length the pane reports, which counts
                // what waits to be shown.
                CRichEditCtrl& out = dlg.m_ctrlOutput;
                long n = out.GetWindowTextLength();
                out.SetSel(n, n);
                out.ReplaceSel(sz);
            }
        });
        printer.join();
        const std::string last = "line " + std::to_string(nLines - 1) + "\n";
        ASSERT_TRUE(PumpUntil([&]() {
            std::string text = PaneText(dlg.m_ctrlOutput);
            return text.size() >= last.size() && text.compare(text.size() - last.size(), last.size(), last) == 0;
        }));
        std::string text = PaneText(dlg.m_ctrlOutput);
        EXPECT_LE(static_cast<long>(text.size()), nLimit);
        EXPECT_GT(static_cast<long>(text.size()), nLimit / 2);
        EXPECT_EQ(text.compare(0, 5, "line "), 0); // the oldest lines went, whole
        // Every line that is left came in order, none in the middle of another.
        std::istringstream lines(text);
        std::string line;
        int nPrev = -1;
        bool bInOrder = true;
        while (std::getline(lines, line)) {
            int i = -1;
            bInOrder = bInOrder && std::sscanf(line.c_str(), "line %d", &i) == 1 && (nPrev < 0 || i == nPrev + 1);
            nPrev = i;
        }
        EXPECT_TRUE(bInOrder);
    });
}

TEST(MfcThreads, NothingRunsOnceTheWindowIsGone)
{
    CTestDlg dlg(IDD_NODEFAULT);
    std::atomic<bool> bStop{false};
    std::atomic<long> nPosts{0};
    std::vector<std::thread> threads;
    INT_PTR nResult = RunModal(dlg, [&]() {
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&]() {
                while (!bStop.load()) {
                    AppendOutput(dlg.m_ctrlOutput, "more\n");
                    dlg.SetDlgItemInt(IDC_COUNTER, 1, TRUE);
                    dlg.GetDlgItem(IDC_COUNTER); // may be null once the window is gone
                    nPosts.fetch_add(1);
                }
            });
        }
        PumpUntil([&]() { return nPosts.load() > 1000 && !PaneText(dlg.m_ctrlOutput).empty(); });
        dlg.EndDialog(IDOK);
    });
    EXPECT_EQ(nResult, IDOK);
    // The threads go on after the window is gone; what they send is dropped.
    const long nAtEnd = nPosts.load();
    PumpUntil([&]() { return nPosts.load() > nAtEnd + 1000; });
    AfxTestProcessEvents(50);
    EXPECT_EQ(dlg.GetSafeHwnd(), nullptr);
    EXPECT_EQ(dlg.m_ctrlOutput.GetSafeHwnd(), nullptr);
    EXPECT_EQ(dlg.GetDlgItem(IDC_COUNTER), nullptr);
    EXPECT_EQ(dlg.m_ctrlOutput.GetTextLength(), 0);
    bStop = true;
    for (std::thread& thread : threads)
        thread.join();
}

// A box asked for on another thread is shown on the dialog's thread; the
// asking thread waits for the answer, as MessageBoxA waits.
TEST(MfcThreads, MessageBoxFromAnotherThread)
{
    CTestDlg dlg(IDD_NODEFAULT);
    RunModal(dlg, [&]() {
        std::string strCaption, strText;
        bool bWaited = false;
        auto answer = std::async(std::launch::async,
                                 []() { return MessageBoxA(nullptr, "From a worker.", "Worker", MB_OKCANCEL); });
        // The box runs its own loop on this thread; the answer is given
        // from inside it, once it is open.
        std::function<void()> answerBox = [&]() {
            if (!AfxTestFindMessageBox(&strCaption, &strText)) {
                AfxTestPost(answerBox, 10);
                return;
            }
            bWaited = answer.wait_for(std::chrono::milliseconds(0)) == std::future_status::timeout;
            AfxTestEndMessageBox(IDCANCEL);
        };
        AfxTestPost(answerBox, 10);
        ASSERT_TRUE(PumpUntil([&]() { return answer.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }));
        EXPECT_TRUE(bWaited);
        EXPECT_EQ(strCaption, "Worker");
        EXPECT_EQ(strText, "From a worker.");
        EXPECT_EQ(answer.get(), IDCANCEL);
    });
}

// A handler that holds the dialog's thread while other threads write into
// its pane (as a compile's reader threads do) shows their text before its
// own next line, not after it has returned: the dialog's thread carries out
// what waits for a window before it acts on the window itself.
TEST(MfcThreads, TheDialogsThreadWritesAfterWhatOtherThreadsSentBefore)
{
    CTestDlg dlg(IDD_NODEFAULT);
    RunModal(dlg, [&]() {
        CRichEditCtrl& out = dlg.m_ctrlOutput;
        AppendAtLength(out, "handler 1\n");
        OnWorker([&] {
            AppendAtLength(out, "worker 1,");
            AppendOutput(out, " still worker 1\n");
        });
        EXPECT_EQ(PaneText(out), "handler 1\n"); // shown once the thread gets to it
        AppendAtLength(out, "handler 2\n");
        EXPECT_EQ(PaneText(out), "handler 1\nworker 1, still worker 1\nhandler 2\n");
        OnWorker([&] { AppendOutput(out, "worker 2\n"); });
        out.SetSel(-1, -1);
        out.ReplaceSel("handler 3\n");
        OnWorker([&] { AppendAtLength(out, "worker 3\n"); });
        ASSERT_TRUE(PumpUntil([&] { return PaneText(out).find("worker 3") != std::string::npos; }));
        EXPECT_EQ(PaneText(out), "handler 1\nworker 1, still worker 1\nhandler 2\nworker 2\nhandler 3\nworker 3\n");
        EXPECT_EQ(out.GetTextLength(), static_cast<long>(PaneText(out).size()));
        EXPECT_EQ(out.GetScrollPos(SB_VERT), out.GetScrollLimit(SB_VERT));
    });
}

// What another thread set and the dialog's thread set after it: the later
// stays, also once the other thread's flush has come round.
TEST(MfcThreads, WhatTheDialogsThreadSetsLaterStays)
{
    struct Case
    {
        const char* pszName;
        std::function<void(CTestDlg&)> fnWorker, fnDialog;
        std::function<std::string(CTestDlg&)> fnShown;
        const char* pszExpected;
    };
    auto text = [](int nID) { return [nID](CTestDlg& dlg) { std::string s; dlg.GetDlgItem(nID)->GetWindowText(s); return s; }; };
    const Case cases[] = {
        {"an integer", [](CTestDlg& dlg) { dlg.SetDlgItemInt(IDC_COUNTER, 1, TRUE); },
         [](CTestDlg& dlg) { dlg.SetDlgItemInt(IDC_COUNTER, 2, TRUE); }, text(IDC_COUNTER), "2"},
        {"a field's text", [](CTestDlg& dlg) { dlg.SetDlgItemText(IDC_NAME, "worker"); },
         [](CTestDlg& dlg) { dlg.SetDlgItemText(IDC_NAME, "dialog"); }, text(IDC_NAME), "dialog"},
        {"a pane's text after an append", [](CTestDlg& dlg) { AppendOutput(dlg.m_ctrlOutput, "worker\n"); },
         [](CTestDlg& dlg) { dlg.m_ctrlOutput.SetWindowText("dialog"); }, text(IDC_OUTPUT), "dialog"},
        {"an append after a pane's text", [](CTestDlg& dlg) { dlg.m_ctrlOutput.SetWindowText("worker\n"); },
         [](CTestDlg& dlg) { AppendAtLength(dlg.m_ctrlOutput, "dialog\n"); }, text(IDC_OUTPUT), "worker\ndialog\n"},
        {"enabling", [](CTestDlg& dlg) { dlg.GetDlgItem(IDC_RUN)->EnableWindow(FALSE); },
         [](CTestDlg& dlg) { dlg.GetDlgItem(IDC_RUN)->EnableWindow(TRUE); },
         [](CTestDlg& dlg) { return std::string(dlg.GetDlgItem(IDC_RUN)->IsWindowEnabled() ? "on" : "off"); }, "on"},
    };
    for (const Case& c : cases) {
        CTestDlg dlg(IDD_TEST);
        std::string strAtOnce, strLater;
        RunModal(dlg, [&]() {
            OnWorker([&] { c.fnWorker(dlg); });
            c.fnDialog(dlg);
            strAtOnce = c.fnShown(dlg);
            AfxTestProcessEvents(50);
            AfxTestProcessEvents(50);
            strLater = c.fnShown(dlg);
        });
        EXPECT_EQ(strAtOnce, c.pszExpected) << c.pszName;
        EXPECT_EQ(strLater, c.pszExpected) << c.pszName;
    }
}
