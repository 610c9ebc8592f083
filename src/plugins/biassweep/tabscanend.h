// How a scan tab lets its engine's worker go, the same for both tabs. Neither runs an event
// loop: a tab is deleted with its window, and an event loop inside that deletion would
// deliver other deletions (the window's own) from within it.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QThread>

#include "windowend.h"

namespace PluginBiassweep {

// Before a new scan: true when no worker runs. The engine reports a scan's end from its
// worker, which leaves right after: a Start pressed at once waits for it (at most boundMs)
// rather than being dropped.
template <class Engine>
bool workerLeft(const Engine& engine, int boundMs = 2000)
{
    QElapsedTimer timer;
    timer.start();
    while (engine.activeWorkers() > 0 && !engine.isRunning() && timer.elapsed() < boundMs)
        QThread::msleep(1);
    return engine.activeWorkers() == 0;
}

// On the removing thread, while the device still works: the running scan is aborted and
// waited for at most boundMs, then the engine no longer calls the device for the tab (a
// worker still running holds it). True when no worker is left.
template <class Engine>
bool stopScanForRemoval(Engine& engine, int boundMs)
{
    QElapsedTimer timer;
    timer.start();
    // Again each round: a start that raced with the removal is stopped as well.
    engine.abortScan();
    while (engine.activeWorkers() > 0 && timer.elapsed() < boundMs) {
        QThread::msleep(5);
        engine.abortScan();
    }
    engine.deviceRemoved();
    return engine.activeWorkers() == 0;
}

// The tab (owner) is being deleted: the engine's callbacks are cut and its scan aborted, then
// waited for at most zvwin::kDeleteWaitMs. A callback that waits for this thread (a blocking
// signal) is let go by dropping its call. True when the engine may be destroyed; false when
// its worker still runs, and the engine must then be left to it (it no longer reaches the tab
// and holds its device).
template <class Engine>
bool endScanForOwner(Engine& engine, QObject* owner)
{
    bool callbacksIdle = false;
    auto idle = [&] {
        callbacksIdle = engine.detachOwner();
        QCoreApplication::removePostedEvents(owner, QEvent::MetaCall);
        return callbacksIdle && engine.activeWorkers() == 0;
    };
    if (zvwin::endJobForOwner([&] { engine.abortScan(); }, idle))
        return true;
    // Callbacks only post signals: one still in flight gets the bound once more and is then
    // not waited for any longer.
    return !callbacksIdle && zvwin::endJobForOwner([] {}, idle);
}

} // namespace PluginBiassweep
