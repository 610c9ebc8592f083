// The longest time the GUI thread went without handling its events while a meter runs: a
// timer ticks every few milliseconds and the widest gap between two ticks is kept (the gap
// still open when longestMs is asked counts too). GUI thread only.
//
// A window that goes (a removal, a close) saves its settings through a synced replace, and on
// a machine whose disk is busy each sync waits for the disk's queue, up to seconds. That is
// the disk's time, not a wait for a device, a job or another thread, which is what the bounds
// on the GUI thread's waits are for: SyncTimeMeter samples what the thread is doing, and the
// time it spent inside fsync is left out of each gap (and printed by the tests that show it).
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "pluginhost.h"

namespace corehost {

// Samples, every millisecond or so, the system call the calling thread is in, and adds up the
// time between two samples that both found it in a sync. Only such spans count, so a sample
// delayed on a loaded machine never turns other work into sync time.
class SyncTimeMeter
{
public:
    SyncTimeMeter()
    {
        const std::string path = "/proc/self/task/" + std::to_string(long(syscall(SYS_gettid))) + "/syscall";
        mFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        mSampled = mFd >= 0 && inSync() >= 0;
        if (mSampled)
            mSampler = std::thread([this] { sample(); });
    }
    ~SyncTimeMeter() { stop(); }
    SyncTimeMeter(const SyncTimeMeter&) = delete;
    SyncTimeMeter& operator=(const SyncTimeMeter&) = delete;

    // Ends the sampling (a second call changes nothing); the time counted, or -1 when this
    // system let nothing be sampled.
    qint64 stop()
    {
        mStop = true;
        if (mSampler.joinable())
            mSampler.join();
        if (mFd >= 0)
            ::close(mFd);
        mFd = -1;
        return mSampled ? mSyncNs / 1000000 : -1;
    }
    // The time counted so far, in ms (0 where nothing is sampled).
    qint64 soFarMs() const { return mSyncNs / 1000000; }

private:
    // 1 inside fsync or fdatasync, 0 elsewhere, -1 when the file cannot be read.
    int inSync() const
    {
        char text[32] = {};
        const ssize_t n = ::pread(mFd, text, sizeof(text) - 1, 0);
        if (n <= 0)
            return -1;
        char* end = nullptr;
        const long call = std::strtol(text, &end, 10);
        if (end == text)
            return 0; // "running": in user space
        return call == SYS_fsync || call == SYS_fdatasync ? 1 : 0;
    }

    void sample()
    {
        using Clock = std::chrono::steady_clock;
        Clock::time_point last = Clock::now();
        bool lastInSync = inSync() == 1;
        while (!mStop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const bool nowInSync = inSync() == 1;
            const Clock::time_point now = Clock::now();
            if (lastInSync && nowInSync)
                mSyncNs += std::chrono::duration_cast<std::chrono::nanoseconds>(now - last).count();
            last = now;
            lastInSync = nowInSync;
        }
    }

    int mFd = -1;
    bool mSampled = false;
    std::atomic<bool> mStop{false};
    std::atomic<qint64> mSyncNs{0};
    std::thread mSampler;
};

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
    // The longest gap, its time inside fsync left out.
    qint64 longestMs()
    {
        note();
        return mLongest;
    }
    // The time inside fsync over all gaps so far.
    qint64 syncMs() const { return mSyncs.soFarMs(); }

private:
    void note()
    {
        const qint64 now = mClock.elapsed();
        const qint64 synced = mSyncs.soFarMs();
        mLongest = std::max(mLongest, now - mLast - (synced - mSyncedAtLast));
        mLast = now;
        mSyncedAtLast = synced;
    }

    QElapsedTimer mClock;
    QTimer mTick;
    SyncTimeMeter mSyncs;
    qint64 mLast = 0;
    qint64 mSyncedAtLast = 0;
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
