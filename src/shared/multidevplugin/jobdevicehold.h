// A hold on a device for the length of a window's job: taken when the job starts (any
// thread), released once the job has made its last call on the device (any thread). While
// it lasts, a removal of the device announces and closes it but leaves it in memory, so the
// removal only asks the job to stop and goes on; the last release destroys a device whose
// removal stopped waiting for it. No Qt, so that engines without a user interface use it too.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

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

// Device calls of a window that must hold neither the GUI thread nor the window's job: each
// runs on a thread of its own, which holds the device meanwhile (a removal then leaves it in
// memory, closed, until the call returns) and keeps nothing of the window.
// - abort: a window's Stop. The device's abort waits seconds for a run that does not answer
//   (a start that hangs); it is asked, not waited for.
// - call: a call a job makes that may not return (a test frame whose start never answers):
//   the job waits for it only while its abort is not set, so that Stop, a removal and Quit,
//   which wait for the job, never wait for the call.
// Nothing is asked of a device whose removal has begun: the removal ends its run. The window
// starts no new run while a call is still inside the device (busy()): a late abort would end
// that run, and a test frame still running would hold the device.
class OffThreadDeviceCalls
{
public:
    template <class Device>
    void abort(zv::IZarvo* core, Device* device)
    {
        if (device)
            detach(core, device, mAborts, [device] { device->abortOperation(); });
    }
    // Job thread: the result of fn, or nothing when aborted() became true first (or the call
    // could not be made); fn then goes on alone and its result is dropped.
    template <class Result, class Fn, class Aborted>
    bool call(zv::IZarvo* core, zv::IDev* device, Fn fn, Aborted aborted, Result* result)
    {
        struct Answer {
            std::atomic<bool> done{false};
            Result value{};
        };
        auto answer = std::make_shared<Answer>();
        if (!detach(core, device, mCalls, [answer, fn] {
                answer->value = fn();
                answer->done.store(true, std::memory_order_release);
            }))
            return false;
        while (!answer->done.load(std::memory_order_acquire)) {
            if (aborted())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        *result = answer->value;
        return true;
    }
    bool busy() const { return aborting() || mCalls->load() > 0; }
    // An abort is still inside the device (asking another would only wait behind it).
    bool aborting() const { return mAborts->load() > 0; }

private:
    using Count = std::shared_ptr<std::atomic<int>>;
    // False when nothing was asked (no device, or its removal has begun).
    template <class Fn>
    bool detach(zv::IZarvo* core, zv::IDev* device, const Count& count, Fn fn)
    {
        auto hold = std::make_shared<JobDeviceHold>();
        if (!device || !hold->take(core, device))
            return false;
        Count inside = count;
        ++*inside;
        auto body = [hold, inside, fn] {
            fn();
            hold->release();
            --*inside;
        };
        try {
            std::thread(body).detach();
        } catch (const std::system_error&) {
            body();
        }
        return true;
    }
    // Shared with the threads, which may outlive the window.
    Count mAborts = std::make_shared<std::atomic<int>>(0);
    Count mCalls = std::make_shared<std::atomic<int>>(0);
};

} // namespace zvwin
