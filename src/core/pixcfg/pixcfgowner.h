// What a pixel configuration needs of the device that owns it: the write of a changed
// configuration to the hardware, and the device's error report. The device families
// implement it; tests hand in a fake.
#pragma once

#include <cstdarg>
#include <functional>
#include <mutex>

namespace zv {

class IMpxPixCfg;

class PixCfgOwner {
public:
    // Writes cfg's records to the hardware (copying them into the device's own configuration
    // first when cfg is another object) under the device's locks. Called on whatever thread
    // changed the configuration; the device's locks are recursive, so a call from inside the
    // device's own configuration load enters them again. 0, or the device's code.
    virtual int setPixCfg(const IMpxPixCfg* cfg) = 0;
    // Logs the formatted text under the device's name, keeps it as the device's last error
    // and returns code.
    virtual int logErrorV(int code, const char* format, va_list args) = 0;
    // The lock under which the device reads, copies and replaces its configurations' records
    // and the chip layout they are read through; the configuration's own operations take it
    // too (null: the owner orders them itself).
    virtual std::recursive_mutex* pixCfgRecordsMutex() { return nullptr; }
    // Runs change (a change of the records that ends in their write) with the device held as
    // the write holds it, so that a device that would refuse the write (busy, held by another
    // thread, removed) refuses before anything is changed: its code, change not run. A
    // refused write thus leaves no change for a later write or the closing save to take up.
    virtual int holdForPixCfgChange(const std::function<int()>& change) { return change(); }

protected:
    ~PixCfgOwner() = default;
};

} // namespace zv
