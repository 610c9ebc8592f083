// The longest time the GUI thread went without handling its events while a meter runs: a
// timer ticks every few milliseconds and the widest gap between two ticks is kept (the gap
// still open when longestMs is asked counts too). GUI thread only.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>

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

} // namespace corehost
