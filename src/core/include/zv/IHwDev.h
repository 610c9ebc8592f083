// One device inside a hardware library, as the core uses it. The library creates, owns and
// destroys its devices; the core wraps each in a core device (zv::IDev) and reaches the
// hardware only through these slots, whose order is fixed across libraries.
//
// Threads: the core calls from its loader thread, client threads, and each core device's
// status thread; the library calls back (event and log functions) from its own threads.
#pragma once

#include <cstdint>

#include "zv/IDev.h"

// Hardware event codes (first argument of the event function).
#define ZV_HWEVT_DATA_READY       1  // a pixel device has data for lastData(); value: frame index
#define ZV_HWEVT_ACQ_FINISHED     2  // acquisition finished
#define ZV_HWEVT_NEW_PIXELS       3  // new data-driven pixel data (Timepix3 family)
#define ZV_HWEVT_ACQ_FAILED       4  // acquisition failed; value: the library's error code
#define ZV_HWEVT_ACQ_ABORTED      6  // acquisition aborted
#define ZV_HWEVT_BUSY_CHANGED     7  // value: the busy flag
#define ZV_HWEVT_STATUS_CHANGED   8  // deviceStatus() / deviceStatusText() changed
#define ZV_HWEVT_SWTRIGGER_READY  9  // ready for a software trigger
#define ZV_HWEVT_CFG_SAVE_PROGRESS 10 // value: percent
#define ZV_HWEVT_CFG_LOAD_PROGRESS 11 // value: percent
#define ZV_HWEVT_RECONNECT_NEEDED 12 // a read failed; reconnect (Timepix3 family)
#define ZV_HWEVT_SETTINGS_CHANGED 13 // value: the library's
#define ZV_HWEVT_FLASH_PROGRESS   14 // value: percent

namespace zv {

class IData;
class IObject;
class IParamMgr;

// The device's event function: event code, value, and the user pointer given to
// setEventFunc. Runs on the library thread that raises the event.
typedef void (*HwDevEventFunc)(uint32_t event, long value, void* user);
// The device's log function: level (2 and 3 are messages, every other level an error), the
// text (a plain text, never a format) and the user pointer given to setLogMsgFunc.
typedef void (*HwLogMsgFunc)(uint32_t level, const char* text, void* user);

// No virtual destructor: the library releases its devices with destroy().
class IHwDev {
public:
    // The device type code (ZV_DEVTYPE_); the core chooses its device class by it.
    virtual int deviceType() = 0;
    // Fills the identity record; the name stays valid while the device exists. 0.
    virtual int devInfo(_DevInfo* info) = 0;
    // Opens the hardware (again after closeDevice). 0 or the library's code.
    virtual int initDevice() = 0;
    // Closes the hardware. 0 or the library's code.
    virtual int closeDevice() = 0;
    virtual bool isConnected() = 0;
    virtual bool isBusy() = 0;
    // Installs the event function; the core device does so when it is constructed.
    virtual void setEventFunc(HwDevEventFunc func, void* user) = 0;
    // The data of the last acquisition, created through the core's data manager, or null.
    virtual IData* lastData() = 0;
    // The device's parameter list, or null; owned by the device.
    virtual IParamMgr* parameters() = 0;
    // The parameters of the configuration kept in the device's own memory, or null.
    virtual IParamMgr* inDeviceConfigParameters() = 0;
    // Text of the last error; owned by the device.
    virtual const char* lastError() = 0;
    // Installs the log function; the core device does so in its initDevice.
    virtual void setLogMsgFunc(HwLogMsgFunc func, void* user) = 0;
    // The device's name; owned by the device.
    virtual const char* deviceName() = 0;
    // The library's own interface for this device, or null; owned by the library.
    virtual IObject* privateInterface() = 0;
    // Status text and code (ZV_DEVSTATUS_), asked by the core device's status check.
    virtual const char* deviceStatusText() = 0;
    virtual int deviceStatus() = 0;
    // Back-link to the core device, set by the device manager after creating it.
    virtual void setIDevice(IDev* device) = 0;
    // Raw exchange; arguments and results are the library's own.
    virtual int sendRawData(uint8_t* data, uint32_t size, uint64_t arg1, uint64_t arg2, uint64_t arg3) = 0;
    virtual int receiveRawData(uint8_t* data, uint32_t size, uint64_t arg1, uint64_t arg2, uint64_t arg3) = 0;
    // Deletes the device; called by the library itself when it closes.
    virtual void destroy() = 0;
    // A command of the library; codes, arguments and results are the library's.
    virtual int executeCE(uint16_t command, void** args, void* result) = 0;
    // Not called by the core device.
    virtual void* statusCE() = 0;
    virtual void* lastDataCE() = 0;
    virtual void destroyCE() = 0;

protected:
    ~IHwDev() = default;
};

} // namespace zv
