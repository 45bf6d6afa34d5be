// The main of every test binary: a child run when asked for one, the tests
// otherwise.
#include <gtest/gtest.h>

#include "child.h"

int main(int argc, char** argv)
{
    bool bWasChild = false;
    int rc = RunChildIfAsked(argc, argv, &bWasChild);
    if (bWasChild)
        return rc;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
