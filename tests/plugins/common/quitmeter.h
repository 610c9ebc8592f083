// Quit as the program runs it from its menu: the core's "Exit" first closes the devices on a
// thread of its own while the GUI thread keeps serving events (the program's local loop), then
// the rest of the exit (the plug-ins' close, their windows deleted) runs on the GUI thread.
// The figures are the whole Quit and the GUI thread's longest wait over it. GUI thread only.
//
// The rest of the exit runs on the GUI thread without serving events: what counts of it is
// the time the thread was blocked there (see guistall.h: its own work, slower on a loaded
// machine, and the syncs of the stores it writes are no wait for a job, a device or another
// thread). Where the system does not tell, the rest counts whole.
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
    // The longest wait while the devices closed, or the rest of the exit's blocked time.
    qint64 longestGuiWaitMs = 0;
    // The rest of the exit whole, and its time inside fsync or fdatasync (for the printout).
    qint64 restMs = 0;
    qint64 syncMs = 0;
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
    ThreadStateMeter state;
    exit();
    t.restMs = rest.elapsed();
    state.stop();
    t.syncMs = state.syncMs();
    t.longestGuiWaitMs = std::max(closeWait, state.sampled() ? state.blockedMs() : t.restMs);
    t.totalMs = whole.elapsed();
    return t;
}

// Quit as the program runs it while what is named still waits in a start that never answers:
// the figures printed, the devices' close ended within its cap, the whole Quit within 5 s and
// no wait of the GUI thread over 1.5 s (bounds for a loaded machine).
inline void expectQuitInAFewSeconds(const char* what, const std::function<void()>& exit)
{
    const QuitTimes quit = quitAsTheProgramDoes(exit);
    std::printf("Quit during the %s's start: %lld ms, longest GUI wait %lld ms (the rest of the exit %lld ms, "
                "%lld ms of it in syncs of the stores)\n",
                what, static_cast<long long>(quit.totalMs), static_cast<long long>(quit.longestGuiWaitMs),
                static_cast<long long>(quit.restMs), static_cast<long long>(quit.syncMs));
    EXPECT_TRUE(quit.closed);
    EXPECT_LE(quit.totalMs, 5000);
    EXPECT_LE(quit.longestGuiWaitMs, 1500);
}

} // namespace corehost
