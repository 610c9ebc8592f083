// The longest time the GUI thread went without handling its events while a meter runs: a
// timer ticks every few milliseconds and the widest gap between two ticks is kept (the gap
// still open when longestMs is asked counts too). GUI thread only.
//
// What counts is the time the GUI thread was blocked: on a machine that the whole suite loads
// (and in the sanitizer trees) the windows' own work takes several times as long as it does
// for a user, and a window that goes (a removal, a close) saves its settings through a synced
// replace that waits for a busy disk's queue. Neither is a wait for a device, a job or another
// thread, which is what the bounds on the GUI thread's waits are for.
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
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "pluginhost.h"

namespace corehost {

// Samples, every millisecond or so, what the calling thread is doing (/proc: its state and
// the system call it is in) and adds up, for each kind, the time between two samples that both
// found it so: blocked (asleep on a lock, a condition, a join, a sleep or a read) and inside a
// sync (fsync, fdatasync). Only such spans count, so a sample delayed on a loaded machine never
// turns other time into either kind. Time spent running, or waiting for a core to run on, is
// neither.
class ThreadStateMeter
{
public:
    ThreadStateMeter()
    {
        const std::string task = "/proc/self/task/" + std::to_string(long(syscall(SYS_gettid)));
        mCallFd = ::open((task + "/syscall").c_str(), O_RDONLY | O_CLOEXEC);
        mStatFd = ::open((task + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        mSampled = mCallFd >= 0 && mStatFd >= 0 && state() != State::Unknown;
        if (mSampled)
            mSampler = std::thread([this] { sample(); });
    }
    ~ThreadStateMeter() { stop(); }
    ThreadStateMeter(const ThreadStateMeter&) = delete;
    ThreadStateMeter& operator=(const ThreadStateMeter&) = delete;

    // Whether this system tells what a thread is doing (if not, both times stay 0).
    bool sampled() const { return mSampled; }
    // The time counted so far, in ms.
    qint64 blockedMs() const { return mBlockedNs / 1000000; }
    qint64 syncMs() const { return mSyncNs / 1000000; }
    // Ends the sampling (a second call changes nothing).
    void stop()
    {
        mStop = true;
        if (mSampler.joinable())
            mSampler.join();
        for (int* fd : {&mCallFd, &mStatFd})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
    }

private:
    enum class State { Unknown, Other, Blocked, Sync };

    State state() const
    {
        char text[512] = {};
        ssize_t n = ::pread(mStatFd, text, sizeof(text) - 1, 0);
        if (n <= 0)
            return State::Unknown;
        // "tid (name) S ...": the name may hold spaces and parentheses.
        const char* close = std::strrchr(text, ')');
        if (!close || close[1] != ' ' || !close[2])
            return State::Unknown;
        const char letter = close[2];
        if (letter != 'S' && letter != 'D')
            return State::Other;
        char call[32] = {};
        n = ::pread(mCallFd, call, sizeof(call) - 1, 0);
        if (n > 0) {
            char* end = nullptr;
            const long number = std::strtol(call, &end, 10);
            if (end != call && (number == SYS_fsync || number == SYS_fdatasync))
                return State::Sync;
        }
        return State::Blocked;
    }

    void sample()
    {
        using Clock = std::chrono::steady_clock;
        Clock::time_point last = Clock::now();
        State lastState = state();
        while (!mStop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const State now = state();
            const Clock::time_point at = Clock::now();
            const qint64 span = std::chrono::duration_cast<std::chrono::nanoseconds>(at - last).count();
            if (now == lastState && now == State::Blocked)
                mBlockedNs += span;
            else if (now == lastState && now == State::Sync)
                mSyncNs += span;
            last = at;
            lastState = now;
        }
    }

    int mCallFd = -1;
    int mStatFd = -1;
    bool mSampled = false;
    std::atomic<bool> mStop{false};
    std::atomic<qint64> mBlockedNs{0};
    std::atomic<qint64> mSyncNs{0};
    std::thread mSampler;
};

// The GUI thread's longest wait: the widest gap between two ticks of a timer, of which only
// the time the thread was blocked counts (where the system tells; else the whole gap). A gap
// the thread spent working, or waiting for a core on a loaded machine, or syncing a save, is
// no wait for a device, a job or another thread, which is what the bounds are for.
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
    // The longest wait, in ms.
    qint64 longestMs()
    {
        note();
        return mLongest;
    }
    // The widest gap whole, and the time in syncs over all gaps so far (for the printouts).
    qint64 widestGapMs()
    {
        note();
        return mWidest;
    }
    qint64 syncMs() const { return mState.syncMs(); }

private:
    void note()
    {
        const qint64 now = mClock.elapsed();
        const qint64 blocked = mState.blockedMs();
        const qint64 gap = now - mLast;
        mWidest = std::max(mWidest, gap);
        mLongest = std::max(mLongest, mState.sampled() ? std::min(gap, blocked - mBlockedAtLast) : gap);
        mLast = now;
        mBlockedAtLast = blocked;
    }

    QElapsedTimer mClock;
    QTimer mTick;
    ThreadStateMeter mState;
    qint64 mLast = 0;
    qint64 mBlockedAtLast = 0;
    qint64 mLongest = 0;
    qint64 mWidest = 0;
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
