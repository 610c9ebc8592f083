// Quit as the program runs it from its menu: the core's "Exit" first closes the devices on a
// thread of its own while the GUI thread keeps serving events (the program's local loop), then
// the rest of the exit (the plug-ins' close, their windows deleted) runs on the GUI thread.
// The figures are the whole Quit and the GUI thread's longest wait over it. GUI thread only.
#pragma once

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "guistall.h"

extern "C" int zvCloseDevices();

namespace corehost {

struct QuitTimes {
    // The devices' close ended within its cap.
    bool closed = false;
    qint64 totalMs = 0;
    qint64 longestGuiWaitMs = 0;
};

// exit runs the core's exit on the calling (GUI) thread.
inline QuitTimes quitAsTheProgramDoes(const std::function<void()>& exit)
{
    QuitTimes t;
    QElapsedTimer whole;
    whole.start();
    qint64 closeWait = 0;
    t.closed = runMeasuringGuiStall([] { zvCloseDevices(); }, 30000, &closeWait);
    QElapsedTimer rest;
    rest.start();
    exit();
    t.longestGuiWaitMs = std::max(closeWait, rest.elapsed());
    t.totalMs = whole.elapsed();
    return t;
}

// Quit as the program runs it while what is named still waits in a start that never answers:
// the figures printed, the devices' close ended within its cap, the whole Quit within 5 s and
// no wait of the GUI thread over 1.5 s (bounds for a loaded machine).
inline void expectQuitInAFewSeconds(const char* what, const std::function<void()>& exit)
{
    const QuitTimes quit = quitAsTheProgramDoes(exit);
    std::printf("Quit during the %s's start: %lld ms, longest GUI wait %lld ms\n", what,
                static_cast<long long>(quit.totalMs), static_cast<long long>(quit.longestGuiWaitMs));
    EXPECT_TRUE(quit.closed);
    EXPECT_LE(quit.totalMs, 5000);
    EXPECT_LE(quit.longestGuiWaitMs, 1500);
}

} // namespace corehost
