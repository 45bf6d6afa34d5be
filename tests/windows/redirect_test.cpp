// CRedirect as a Windows program: a Windows child (this program, run again)
// with piped standard handles; everything it writes arrives, in order, on
// the right call-back, and its end and exit code come after it.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <mutex>
#include <string>

#include "Redirect.h"
#include "child.h"

namespace {

const size_t kMiB = 1 << 20;

// The letters repeat every 26 bytes, and i / 4096 moves them on by one in each new block, so that
// a lost or repeated run of 26 bytes shows near the next block border. Index 0 gives 'a', 1 gives
// 'h', and 4096 gives 'v' where i * 7 alone would give 'u'. No byte is NUL, which would cut short
// a chunk passed as a C string.
char PatternAt(size_t i)
{
    return static_cast<char>('a' + (i * 7 + i / 4096) % 26);
}

// Records the call-backs for the tests to check. m_mutex guards the texts, the exit code and the
// end flag, because WaitEnded polls from the test's own thread.
class CCollector : public CRedirect
{
public:
    // Closed here, while the overrides and the members they write still exist; by the time the
    // base destructor runs, both are gone.
    ~CCollector() override { Close(); }
    void OnChildStarted(LPCSTR) override { m_nStarted++; }
    void OnChildStdOutWrite(LPCSTR lpszOutput) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_strOut += lpszOutput;
        m_nChunks++;
        if (std::strlen(lpszOutput) > 16384)
            m_bChunkTooLong = true;
        // Output that comes after the reported end breaks the order under test; the text alone
        // would not show it.
        if (m_bEnded)
            m_bLate = true;
    }
    void OnChildStdErrWrite(LPCSTR lpszOutput) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_strErr += lpszOutput;
    }
    void OnChildTerminate(DWORD dwExitCode) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_dwExit = dwExitCode;
        m_bEnded = true;
    }
    bool WaitEnded(DWORD dwTimeout)
    {
        const DWORD dwStart = GetTickCount();
        for (;;) {
            {
                // The lock is dropped before the sleep, so that OnChildTerminate can get in and
                // set the flag.
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_bEnded)
                    return true;
            }
            // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to
            // 0x10 is 32 ms.
            if (GetTickCount() - dwStart > dwTimeout)
                return false;
            Sleep(5);
        }
    }
    std::mutex m_mutex;
    std::string m_strOut, m_strErr;
    int m_nStarted = 0, m_nChunks = 0;
    bool m_bEnded = false, m_bLate = false, m_bChunkTooLong = false;
    DWORD m_dwExit = 0;
};

}  // namespace

// Writes 1 MiB of a pattern on standard output in pieces, a line on
// standard error, and exits 3.
NIMBO_CHILD(redirect_mebibyte)
{
    HANDLE hOut = GetStdHandle(STD_OUTPUT_HANDLE);
    std::string strAll(kMiB, '\0');
    for (size_t i = 0; i < kMiB; ++i)
        strAll[i] = PatternAt(i);
    for (size_t pos = 0; pos < kMiB; pos += 10000) {
        DWORD dwWritten = 0;
        // 1048576 bytes make 104 pieces of 10000 and a last one of 8576.
        const DWORD dwPiece = static_cast<DWORD>(kMiB - pos < 10000 ? kMiB - pos : 10000);
        if (!WriteFile(hOut, strAll.data() + pos, dwPiece, &dwWritten, nullptr) || dwWritten != dwPiece)
            return 9;
    }
    DWORD dwWritten = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), "to stderr\n", 10, &dwWritten, nullptr);
    return 3;
}

NIMBO_CHILD(redirect_silent)
{
    return 3;
}

TEST(WindowsRedirect, AMebibyteArrivesWholeBeforeTheEnd)
{
    CCollector redirect;
    std::string strLine = ChildCommandLine("redirect_mebibyte");
    ASSERT_TRUE(redirect.StartChildProcess(strLine.data(), false));
    ASSERT_TRUE(redirect.WaitEnded(60000));
    // Called before the lock is taken: a call-back still running during Close needs the same
    // mutex.
    redirect.Close();
    std::lock_guard<std::mutex> lock(redirect.m_mutex);
    EXPECT_EQ(redirect.m_nStarted, 1);
    EXPECT_EQ(redirect.m_dwExit, 3u);
    // Asserted, since the loop below indexes kMiB characters; it counts mismatches to give one
    // failure, not up to a million.
    ASSERT_EQ(redirect.m_strOut.size(), kMiB);
    size_t nWrong = 0;
    for (size_t i = 0; i < kMiB; ++i)
        nWrong += redirect.m_strOut[i] != PatternAt(i);
    EXPECT_EQ(nWrong, 0u);
    EXPECT_FALSE(redirect.m_bChunkTooLong);
    EXPECT_FALSE(redirect.m_bLate);
    EXPECT_EQ(redirect.m_strErr, "to stderr\n");
}

TEST(WindowsRedirect, ASilentChildReportsOnlyItsEnd)
{
    CCollector redirect;
    std::string strLine = ChildCommandLine("redirect_silent");
    ASSERT_TRUE(redirect.StartChildProcess(strLine.data(), false));
    ASSERT_TRUE(redirect.WaitEnded(60000));
    redirect.Close();
    EXPECT_EQ(redirect.m_dwExit, 3u);
    EXPECT_EQ(redirect.m_nChunks, 0);
    EXPECT_EQ(redirect.m_strErr, "");
}

TEST(WindowsRedirect, AProgramThatCannotBeStartedIsSaidSo)
{
    CCollector redirect;
    std::string strLine = "\"C:\\no\\such\\tool.exe\" -c";
    EXPECT_FALSE(redirect.StartChildProcess(strLine.data(), false));
    // The designed line, then the place and the system's reason.
    EXPECT_EQ(redirect.m_strOut.rfind("Unable to start \"C:\\no\\such\\tool.exe\" -c\nC:\\no\\such\\tool.exe: ", 0), 0u)
        << redirect.m_strOut;
    EXPECT_EQ(redirect.m_nStarted, 0);
    redirect.Close();
    EXPECT_FALSE(redirect.m_bEnded);
}
