// A hold on a device for the length of a window's job: taken when the job starts (any
// thread), released once the job has made its last call on the device (any thread). While
// it lasts, a removal of the device announces and closes it but leaves it in memory, so the
// removal only asks the job to stop and goes on; the last release destroys a device whose
// removal stopped waiting for it. No Qt, so that engines without a user interface use it too.
#pragma once

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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

// Keeps the shared library that holds anchor (an address of its code) loaded to the process's
// end: a thread of it that outlived its plug-in's close must never return into unmapped code.
inline void keepLibraryLoaded(const void* anchor)
{
    Dl_info info{};
    if (anchor && dladdr(anchor, &info) && info.dli_fname)
        dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

// The threads of a plug-in that may outlive the window that asked for them (a run inside a
// start that does not answer, an abort that waits for it): they run the plug-in's code, so
// the plug-in owns them and its close joins them (endAll), bounded, before its library can
// be unloaded. One per plug-in library, living as long as it does.
class JobThreads
{
public:
    JobThreads() = default;
    JobThreads(const JobThreads&) = delete;
    JobThreads& operator=(const JobThreads&) = delete;
    // Without a close (a program that links the plug-in's code and ends): left to the
    // process's end.
    ~JobThreads()
    {
        std::lock_guard<std::mutex> hold(mLock);
        for (Record& r : mThreads)
            if (r.thread.joinable())
                r.thread.detach();
    }

    // Any thread: runs fn on a thread of its own; false (fn not run) when none could start.
    bool start(std::function<void()> fn)
    {
        reap();
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread thread;
        try {
            thread = std::thread([fn = std::move(fn), done] {
                fn();
                done->store(true, std::memory_order_release);
            });
        } catch (const std::system_error&) {
            return false;
        }
        std::lock_guard<std::mutex> hold(mLock);
        mThreads.push_back({std::move(thread), done});
        return true;
    }
    // Any thread: the threads that have not returned yet.
    size_t running() const
    {
        std::lock_guard<std::mutex> hold(mLock);
        return static_cast<size_t>(std::count_if(mThreads.begin(), mThreads.end(), [](const Record& r) {
            return !r.done->load(std::memory_order_acquire);
        }));
    }
    // The plug-in's close: joins every thread that returns within boundMs; true when none is
    // left. Those still running then (inside a device that never answers) are detached, and
    // the library that holds anchor stays loaded to the process's end, so that they never run
    // unmapped code; whatever they use must then be left to them too (never freed).
    bool endAll(int boundMs, const void* anchor)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
        while (running() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        reap();
        std::lock_guard<std::mutex> hold(mLock);
        if (mThreads.empty())
            return true;
        keepLibraryLoaded(anchor);
        for (Record& r : mThreads)
            r.thread.detach();
        mThreads.clear();
        return false;
    }

private:
    struct Record {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    // Joins the threads that have returned (each has left its function; the join waits for
    // the few instructions of the plug-in's code after it).
    void reap()
    {
        std::list<Record> ended;
        {
            std::lock_guard<std::mutex> hold(mLock);
            for (auto it = mThreads.begin(); it != mThreads.end();) {
                auto next = std::next(it);
                if (it->done->load(std::memory_order_acquire) && it->thread.get_id() != std::this_thread::get_id())
                    ended.splice(ended.end(), mThreads, it);
                it = next;
            }
        }
        for (Record& r : ended)
            r.thread.join();
    }
    mutable std::mutex mLock;
    std::list<Record> mThreads;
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
    OffThreadDeviceCalls() = default;
    // The calls' threads are the plug-in's (its close joins them, see JobThreads); without
    // threads, detached.
    explicit OffThreadDeviceCalls(JobThreads* threads) : mThreads(threads) {}
    template <class Device>
    void abort(zv::IZarvo* core, Device* device)
    {
        if (device)
            aside(core, device, [device] { device->abortOperation(); });
    }
    // A window's calls that go with its abort and may wait as long (removing a listener waits
    // for the device's mutex, which a start that does not answer keeps): fn runs as an abort
    // does, holding the device. False when nothing was asked.
    template <class Fn>
    bool aside(zv::IZarvo* core, zv::IDev* device, Fn fn)
    {
        return detach(core, device, mAborts, std::move(fn));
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
        if (mThreads) {
            if (!mThreads->start(body))
                body();
            return true;
        }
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
    JobThreads* mThreads = nullptr;
};

} // namespace zvwin
