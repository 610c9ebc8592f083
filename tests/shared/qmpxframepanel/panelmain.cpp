// One offscreen Qt application (with its settings in a temporary folder) for all panel tests.
#include "guitest.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    guitest::app();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
