// The main of a plug-in test program whose core starts in a GoogleTest environment.
#pragma once

#include <QApplication>
#include <QThreadPool>

#include <clocale>

#include <gtest/gtest.h>

#include "createthread.h"
#include "zvcore.h"

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace corehost {

// Offscreen unless the caller names a platform; makeDir (when given) makes the test folder
// before the application, so that its settings land there; addToRun adds the environment and
// listeners after GoogleTest has read its options; removeDir (when given) runs after the
// application has ended, also after a mere listing of the tests. 1 when makeDir fails.
inline int testMain(int argc, char** argv, const std::function<bool()>& makeDir,
                    const std::function<void()>& addToRun, const std::function<void()>& removeDir)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (makeDir && !makeDir())
        return 1;
    int result = 0;
    {
        QApplication app(argc, argv);
        // As the program does after its QApplication took the user's locale: the plug-ins' own
        // texts keep the C locale's numbers.
        std::setlocale(LC_NUMERIC, "C");
        ::testing::InitGoogleTest(&argc, argv);
        addToRun();
        result = RUN_ALL_TESTS();
        // Qt's own pool threads (image scaling and conversion use them) are ended and joined
        // here, and given the time to leave: a pool thread still on its way out while the
        // process ends leaves its thread data behind (Qt's key for it is deleted first), which
        // the leak checker then reports.
        QThreadPool::globalInstance()->waitForDone(30000);
        ::waitForLeavingThreads();
    }
    if (removeDir)
        removeDir();
    // As the program ends: a start that a test's exit gave up on is still inside its hardware
    // library, which the core and the library keep for it; the static destructors would free
    // them under it.
    if (zvRunLeftInside()) {
        std::fflush(nullptr);
        std::_Exit(result);
    }
    return result;
}

} // namespace corehost
