// A device as every client sees it.
#pragma once

#include <cstdint>
#include <string>

#include "zv/containers.h"

#if defined(__GNUC__) || defined(__clang__)
#define ZV_TYPE_VISIBLE __attribute__((visibility("default")))
#else
#define ZV_TYPE_VISIBLE
#endif

namespace zv {

// The identity of a device as its hardware library reports it.
struct _DevInfo {
    // Owned by the device; valid while it exists.
    const char* name;
    uint32_t type;
    uint32_t vendor;
    uint32_t serial;
    uint32_t dataFormat;
};

// Devices belong to the core's device manager and live as long as the process; clients
// never delete them. The type information is visible across libraries because the core
// tells its own device classes apart by a run-time type test on pointers that plug-ins and
// hardware libraries hand back.
class ZV_TYPE_VISIBLE IDev {
public:
    // Restarts the device. 0, or a negative code.
    virtual int restartDevice() = 0;
    // The device type code: 1 Medipix2/Timepix, 2 Medipix3, 3 Timepix3, 4 Timepix2, 10 file
    // device, 11 motor, 12 X-ray source, 13 auxiliary device, 14 high-voltage source.
    virtual int deviceType() = 0;
    // Copies the device's information record as the hardware reported it when the device was
    // initialised. 0.
    virtual int deviceInfo(_DevInfo* info) = 0;
    // Whether the hardware device is busy.
    virtual bool isBusy() = 0;
    // Adds a listener to the device's named event: the listener id, or -1002 for an unknown
    // event name.
    virtual int registerEvent(const char* name, void (*listener)(long value, long user), long user) = 0;
    // Removes every listener of the event with this function and user datum: 0, -1002, -1003.
    virtual int unregisterEvent(const char* name, void (*listener)(long value, long user), long user) = 0;
    // Appends a receiver of the device's log messages. 0.
    virtual int registerLogEvent(void (*callback)(uint32_t level, const char* text, long user), long user) = 0;
    // Removes the first registration of the pair: 0, or -1027.
    virtual int unregisterLogEvent(void (*callback)(uint32_t level, const char* text, long user), long user) = 0;
    // Sets name (caller's container) to the device's full name, fixed at initialisation: the
    // name, a blank and the chip-set summary (pixel devices) or the serial number. 0.
    virtual int fullNameStr(IString* name) = 0;

    // Compiled into the caller, so the string is allocated in the caller's library.
    std::string fullName()
    {
        String name;
        fullNameStr(&name);
        return name.str();
    }

protected:
    ~IDev() = default;
};

} // namespace zv
