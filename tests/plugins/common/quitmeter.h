// Quit as the program runs it from its menu: the core's "Exit" first closes the devices on a
// thread of its own while the GUI thread keeps serving events (the program's local loop), then
// the rest of the exit (the plug-ins' close, their windows deleted) runs on the GUI thread.
// The figures are the whole Quit and the GUI thread's longest wait over it. GUI thread only.
//
// The rest of the exit writes the stores whose bytes changed (the windows' settings, the
// filter groups) through a synced replace. A test's folder is new, so its exit creates every
// store, and on a machine whose disk is busy each sync waits for the disk's queue: seconds in
// all. That time is the disk's, not a wait for a job, a device or another thread, which is what
// the bound on the GUI thread's wait is for; it is told apart by sampling what the GUI thread
// is doing, counted in syncMs and left out of longestGuiWaitMs (the whole Quit keeps it).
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
    // Without the time in syncMs.
    qint64 longestGuiWaitMs = 0;
    // How long the GUI thread was inside fsync or fdatasync in the rest of the exit; -1 when
    // this system does not tell what a thread is doing (nothing is then left out).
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
    SyncTimeMeter syncs;
    exit();
    const qint64 restMs = rest.elapsed();
    t.syncMs = syncs.stop();
    t.longestGuiWaitMs = std::max(closeWait, restMs - std::max<qint64>(t.syncMs, 0));
    t.totalMs = whole.elapsed();
    return t;
}

// Quit as the program runs it while what is named still waits in a start that never answers:
// the figures printed, the devices' close ended within its cap, the whole Quit within 5 s and
// no wait of the GUI thread over 1.5 s besides the disk's syncs (bounds for a loaded machine).
inline void expectQuitInAFewSeconds(const char* what, const std::function<void()>& exit)
{
    const QuitTimes quit = quitAsTheProgramDoes(exit);
    std::printf("Quit during the %s's start: %lld ms, longest GUI wait %lld ms (and %lld ms in syncs of the "
                "stores)\n",
                what, static_cast<long long>(quit.totalMs), static_cast<long long>(quit.longestGuiWaitMs),
                static_cast<long long>(quit.syncMs));
    EXPECT_TRUE(quit.closed);
    EXPECT_LE(quit.totalMs, 5000);
    EXPECT_LE(quit.longestGuiWaitMs, 1500);
}

} // namespace corehost
