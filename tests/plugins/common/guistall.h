// The longest time the GUI thread went without handling its events while a meter runs: a
// timer ticks every few milliseconds and the widest gap between two ticks is kept (the gap
// still open when longestMs is asked counts too). GUI thread only.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "pluginhost.h"

namespace corehost {

class GuiStallMeter
{
public:
    GuiStallMeter()
    {
        mClock.start();
        mLast = 0;
        QObject::connect(&mTick, &QTimer::timeout, [this] { note(); });
        mTick.start(5);
    }
    qint64 longestMs()
    {
        note();
        return mLongest;
    }

private:
    void note()
    {
        const qint64 now = mClock.elapsed();
        mLongest = std::max(mLongest, now - mLast);
        mLast = now;
    }

    QElapsedTimer mClock;
    QTimer mTick;
    qint64 mLast = 0;
    qint64 mLongest = 0;
};

// Runs work (an unplug, say) on a thread of its own while the GUI thread handles its events
// (at most timeoutMs), meanwhile (when given) on the GUI thread right after the start; the GUI
// thread's longest wait over all that in *stallMs. Whether the work ended in time (if not,
// its thread is left to end on its own).
inline bool runMeasuringGuiStall(const std::function<void()>& work, int timeoutMs, qint64* stallMs,
                                 const std::function<void()>& meanwhile = {})
{
    GuiStallMeter meter;
    const bool ended = offGuiThread(work, timeoutMs, meanwhile);
    *stallMs = meter.longestMs();
    return ended;
}

} // namespace corehost
