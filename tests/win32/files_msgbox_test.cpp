// MessageBoxA goes to the installed hook, or to standard error without one.
#include <gtest/gtest.h>

#include <string>

#include "nimbo_msgbox.h"

namespace {
// RecordingHook joins its arguments into g_strSeen, so the test can check both what MessageBoxA
// passed on and that the hook's answer becomes its result. The earlier hook is then put back
// before standard error is captured.
std::string g_strSeen;
int RecordingHook(HWND, LPCSTR lpText, LPCSTR lpCaption, UINT uType)
{
    g_strSeen = std::string(lpCaption) + "|" + lpText + "|" + std::to_string(uType);
    return IDNO;
}
} // namespace

TEST(FilesMessageBox, HookAnswersAndStandardErrorWithout)
{
    MESSAGEBOXHOOK pfnOld = SetMessageBoxHook(RecordingHook);
    EXPECT_EQ(MessageBoxA(nullptr, "text", "Caption", MB_YESNO), IDNO);
    EXPECT_EQ(g_strSeen, "Caption|text|4");
    EXPECT_EQ(SetMessageBoxHook(pfnOld), &RecordingHook);

    testing::internal::CaptureStderr();
    int nResult = MessageBoxA(nullptr, "something failed", "Perl Persistent Interpreter Error", MB_ICONERROR);
    std::string err = testing::internal::GetCapturedStderr();
    // The message is expected on standard error only if no hook was installed before this test.
    if (pfnOld == nullptr) {
        EXPECT_EQ(nResult, IDOK);
        EXPECT_NE(err.find("Perl Persistent Interpreter Error"), std::string::npos) << err;
        EXPECT_NE(err.find("something failed"), std::string::npos) << err;
    }
}
