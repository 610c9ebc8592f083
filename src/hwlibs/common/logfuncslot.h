// A device's log function (the core's, or its host's) and its user datum, called with none of
// the device's locks held. A log function may call back into its device: a script's log
// callback stops the series on an error, a host reads the last error or closes the device.
// Those calls take the device lock, and the device takes its log lock under the device lock
// wherever it logs, so calling the function under the log lock could deadlock with any of
// them (the log function waiting for the device lock, a device call waiting for the log lock).
//
// Replacing the pair waits until no call of the old pair is running on another thread, so
// that once set() returns (setLogMsgFunc, or a close that drops the function) the old
// function neither runs nor starts again: its user datum may go. A replacement from inside
// the log function does not wait for the call it is made from, which could never end first.
// Calls of the new pair, begun after the replacement, are not waited for.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zv/IHwDev.h"

class LogFuncSlot {
public:
    void set(zv::HwLogMsgFunc newFunc, void* newUser)
    {
        std::unique_lock<std::mutex> hold(lock);
        func = newFunc;
        user = newUser;
        const uint64_t replaced = ++generation;
        const std::thread::id self = std::this_thread::get_id();
        idle.wait(hold, [&] {
            return std::none_of(calls.begin(), calls.end(),
                                [&](const Call& c) { return c.generation < replaced && c.thread != self; });
        });
    }

    // A device error's text to the function set last, if any, on the calling thread: level 1
    // for code 1 or negative, 2 or 3 for those codes, no call otherwise.
    void report(int code, const std::string& text)
    {
        if (code == 1 || code < 0)
            call(1, text.c_str());
        else if (code == 2 || code == 3)
            call(static_cast<uint32_t>(code), text.c_str());
    }

    // Calls the function set last, if any, on the calling thread.
    void call(uint32_t level, const char* text)
    {
        zv::HwLogMsgFunc f;
        void* u;
        Call me{std::this_thread::get_id(), 0};
        {
            std::lock_guard<std::mutex> hold(lock);
            if (!func)
                return;
            f = func;
            u = user;
            me.generation = generation;
            calls.push_back(me);
        }
        struct Leave {
            LogFuncSlot& slot;
            Call call;
            ~Leave() { slot.leave(call); }
        } leave{*this, me};
        f(level, text, u);
    }

private:
    struct Call {
        std::thread::id thread;
        uint64_t generation;
    };
    void leave(const Call& done)
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            const auto it = std::find_if(calls.begin(), calls.end(), [&](const Call& c) {
                return c.thread == done.thread && c.generation == done.generation;
            });
            if (it != calls.end())
                calls.erase(it);
        }
        idle.notify_all();
    }
    std::mutex lock;
    std::condition_variable idle;
    zv::HwLogMsgFunc func = nullptr;
    void* user = nullptr;
    uint64_t generation = 0;
    std::vector<Call> calls; // one entry per call running now, with the pair's generation
};
