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

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "callgate.h"
#include "zv/IHwDev.h"

class LogFuncSlot {
public:
    void set(zv::HwLogMsgFunc newFunc, void* newUser)
    {
        std::shared_ptr<Pair> old;
        {
            std::lock_guard<std::mutex> hold(lock);
            old = std::move(current);
            if (newFunc)
                current = std::make_shared<Pair>(newFunc, newUser);
            if (old)
                old->gate.shut();
        }
        if (old)
            old->gate.waitIdle();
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
        std::shared_ptr<Pair> pair;
        {
            std::lock_guard<std::mutex> hold(lock);
            pair = current;
        }
        if (pair)
            pair->gate.run([&] { pair->func(level, text, pair->user); });
    }

private:
    // One function with its user datum, as one set() gave it.
    struct Pair {
        Pair(zv::HwLogMsgFunc f, void* u) : func(f), user(u) {}
        zv::HwLogMsgFunc func;
        void* user;
        zv::CallGate gate;
    };
    std::mutex lock;
    std::shared_ptr<Pair> current;
};
