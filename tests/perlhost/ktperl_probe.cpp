#include "ktperl_probe.h"

namespace {

int SeeBox(HWND /*hWnd*/, LPCSTR lpText, LPCSTR lpCaption, UINT uType)
{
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
