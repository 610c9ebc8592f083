// A hardware library as the core sees it. Every hardware library exports one plain C
// function,
//
//     extern "C" zv::IHwLib* zvGetHwLib();
//
// returning its static library object, which the core never destroys. The core calls
// setLibEventFunc, then open with the core object, then deviceList; later refreshDevices on
// request; and close at exit, before it unloads the library.
#pragma once

#include <cstdint>

#include "zv/containers.h"

// Library events (first argument of the library event function); the value is the
// zv::IHwDev* concerned, cast to long.
#define ZV_HWLIBEVT_DEVICE_CONNECTED 1 // a device appeared; the core creates its device
#define ZV_HWLIBEVT_DEVICE_REMOVED   2 // a device is going away; raised before it is destroyed

namespace zv {

class IHwDev;
class IParamMgr;
class IZarvo;

// The library event function: event, value, and the user pointer given to setLibEventFunc.
// Device creation and the core's "NewDevice" / "DeviceRemoved" listeners run inside it, on
// the thread that raises the event.
typedef void (*HwLibEventFunc)(uint32_t event, long value, void* user);

class IHwLib {
public:
    // Starts the library with the core object (kept for the library's life). 0 on success;
    // any other result leaves the library without devices.
    virtual int open(IZarvo* core) = 0;
    // Closes and destroys every device of the library. 0.
    virtual int close() = 0;
    // Appends the library's current devices to the caller's list (not cleared first). 0.
    virtual int deviceList(IPtrList<IHwDev*>* devices) = 0;
    // Looks for devices that came or went and reports each through the library event
    // function, on the calling thread. 0.
    virtual int refreshDevices() = 0;
    // Installs the library event function; a later call replaces it.
    virtual void setLibEventFunc(HwLibEventFunc func, void* user) = 0;
    // The library's parameter list, or null; owned by the library.
    virtual IParamMgr* parameters() = 0;

    virtual ~IHwLib() = default;
};

// Type of the exported factory.
typedef IHwLib* (*GetHwLibFunc)();

} // namespace zv
