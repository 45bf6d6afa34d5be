/*
 * Backs the test fixture: from SetUp to TearDown, message boxes are recorded in one process-wide
 * list, and a separate helper reads resident memory from Linux's /proc.
 */
#include "ktperl_probe.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

int SeeBox(HWND /*hWnd*/, LPCSTR lpText, LPCSTR lpCaption, UINT uType)
{
    // std::string cannot be built from a null pointer, so null becomes empty.
    SeenBoxes().push_back({lpText ? lpText : "", lpCaption ? lpCaption : "", uType});
    return IDOK;
}

} // namespace

std::vector<SeenBox>& SeenBoxes()
{
    static std::vector<SeenBox> boxes;
    return boxes;
}

void KTPerlTest::SetUp()
{
    SeenBoxes().clear();
    SetMessageBoxHook(SeeBox);
}

void KTPerlTest::TearDown()
{
    SetMessageBoxHook(nullptr);
}

long RssKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}
