// What a pixel configuration needs of the device that owns it: the write of a changed
// configuration to the hardware, and the device's error report. The device families
// implement it; tests hand in a fake.
#pragma once

#include <cstdarg>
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

protected:
    ~PixCfgOwner() = default;
};

} // namespace zv
