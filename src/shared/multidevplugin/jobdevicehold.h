// A hold on a device for the length of a window's job: taken when the job starts (any
// thread), released once the job has made its last call on the device (any thread). While
// it lasts, a removal of the device announces and closes it but leaves it in memory, so the
// removal only asks the job to stop and goes on; the last release destroys a device whose
// removal stopped waiting for it. No Qt, so that engines without a user interface use it too.
#pragma once

#include <mutex>

#include "zv/IZarvo.h"

namespace zvwin {

// How long the thread that removes a device waits for a window's job to end before it goes
// on without it (the job holds the device).
constexpr int kRemovalStopMs = 300;
// How long a window being deleted waits for its job after the abort; a job still running
// then is abandoned (it holds its device and no longer reaches the window).
constexpr int kDeleteWaitMs = 1000;

class JobDeviceHold
{
public:
    JobDeviceHold() = default;
    ~JobDeviceHold() { release(); }
    JobDeviceHold(const JobDeviceHold&) = delete;
    JobDeviceHold& operator=(const JobDeviceHold&) = delete;

    // False when the device is not listed (never was, or its removal has begun): the job
    // must not start then. Without a core (an engine made on its own), or with a core
    // without holds, true with nothing held.
    bool take(zv::IZarvo* core, zv::IDev* device)
    {
        release();
        if (!device)
            return false;
        if (!core)
            return true;
        // A hold for a job on another thread: the removal waits for it whichever thread runs
        // the removal, at most kRemovalStopMs; past that the job's calls are refused.
        void* token = nullptr;
        if (core->holdDeviceForJob(device, kRemovalStopMs, &token) != 0)
            return false;
        std::lock_guard<std::mutex> hold(mLock);
        mCore = core;
        mToken = token;
        return true;
    }
    void release()
    {
        zv::IZarvo* core = nullptr;
        void* token = nullptr;
        {
            std::lock_guard<std::mutex> hold(mLock);
            core = mCore;
            token = mToken;
            mCore = nullptr;
            mToken = nullptr;
        }
        if (core && token)
            core->releaseDeviceHold(token);
    }

private:
    std::mutex mLock;
    zv::IZarvo* mCore = nullptr;
    void* mToken = nullptr;
};

} // namespace zvwin
