// One offscreen Qt application (with its settings in a temporary folder) for all panel tests.
#include "guitest.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    guitest::app();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// The font library keeps caches for the life of the process, which a sanitizer build would
// report as leaks of every Qt program.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
