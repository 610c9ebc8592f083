// Quit as the program runs it from its menu: the core's "Exit" first closes the devices on a
// thread of its own while the GUI thread keeps serving events (the program's local loop), then
// the rest of the exit (the plug-ins' close, their windows deleted) runs on the GUI thread.
// The figures are the whole Quit and the GUI thread's longest wait over it. GUI thread only.
#pragma once

#include <QElapsedTimer>

#include <algorithm>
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

} // namespace corehost
