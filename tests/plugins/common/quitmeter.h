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
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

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
    qint64 mSyncNs = 0;
    std::thread mSampler;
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
