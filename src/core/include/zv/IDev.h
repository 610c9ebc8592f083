// A device as every client sees it: plug-ins, scripts, the C API and the core itself.
//
// Devices belong to the core's device manager: it creates one per hardware device, hands
// out this view, and destroys the object when the hardware device is unplugged or the core
// shuts down ("DeviceRemoved" is fired while the object still works). Clients never delete
// a device and never call destroy() themselves.
//
// Any thread may call any operation. Operations marked "guarded" take the device's busy
// lock and then its device mutex: while another thread holds the busy lock (lockDevice, or
// a running acquisition) they fail at once with -1024 "Cannot perform operation - The
// device is busy or locked."; when the device mutex stays taken for 4 s they fail with
// -1024 "Cannot perform operation - device is busy or locked.". Every logged failure also
// becomes the device's last error text and reaches its log callbacks.
#pragma once

#include <cstdint>
#include <string>

#include "zv/containers.h"

#if defined(__GNUC__) || defined(__clang__)
#define ZV_TYPE_VISIBLE __attribute__((visibility("default")))
#else
#define ZV_TYPE_VISIBLE
#endif

// Device types (deviceType()).
#define ZV_DEVTYPE_MPX2     1  // Medipix2 / Timepix
#define ZV_DEVTYPE_MPX3     2  // Medipix3
#define ZV_DEVTYPE_TPX3     3  // Timepix3
#define ZV_DEVTYPE_TPX2     4  // Timepix2
#define ZV_DEVTYPE_DATADEV  10 // the built-in file-replay device
#define ZV_DEVTYPE_MOTOR    11
#define ZV_DEVTYPE_XRAY     12 // X-ray source
#define ZV_DEVTYPE_AUX      13 // a device of no other kind
#define ZV_DEVTYPE_HVSOURCE 14 // high-voltage bias source

// Chip types of pixel devices.
#define ZV_CHIPTYPE_MXR  1 // Medipix2 MXR
#ifndef ZV_CHIPTYPE_TPX
#define ZV_CHIPTYPE_TPX  2 // Timepix
#endif
#define ZV_CHIPTYPE_MPX3 3
#define ZV_CHIPTYPE_TPX3 4
#define ZV_CHIPTYPE_TPX2 5

// Status codes (deviceStatus()).
#define ZV_DEVSTATUS_OK           0
#define ZV_DEVSTATUS_WARNING      1
#define ZV_DEVSTATUS_ERROR        2
#define ZV_DEVSTATUS_DATAOVERFLOW 100
#define ZV_DEVSTATUS_ERROR_TEMP   101

// Events every device has (registerEvent). All are synchronous: listeners run on the thread
// that fires, inside the locks it holds, so a listener only takes note and returns.
#define ZV_EVENT_DEV_CFG_CHANGED      "DeviceCfgChanged"      // value 0
#define ZV_EVENT_DEV_MENU_CHANGED     "DevMenuChanged"        // value 0
#define ZV_EVENT_DEV_STATUS_CHANGED   "DeviceStatusChanged"   // value: the new status code
#define ZV_EVENT_DEV_SETTINGS_CHANGED "DeviceSettingsChanged" // value: the hardware's value
#define ZV_EVENT_LOCK_CHANGED         "LockChanged"           // 1 locked, 0 one level released

namespace zv {

class IMenuItem;
class IObject;
class IParamMgr;
class ISettings;

// The identity of a device as its hardware library reports it.
struct _DevInfo {
    // Owned by the hardware device; valid while it exists.
    const char* name;
    uint32_t type;
    uint32_t vendor;
    uint32_t serial;
    uint32_t dataFormat;
};

// Listener of a device event: the fired value and the user datum given at registration.
typedef void (*DevEventFunc)(long value, long user);
// Receiver of a device's log messages: level (1 for errors, 0 otherwise), the text with a
// "(hh:mm:ss.mmm) " time prefix, and the user datum given at registration.
typedef void (*DevLogFunc)(uint32_t level, const char* text, long user);
// Callback of a device menu entry, with the entry's 64-bit user value.
typedef void (*DevMenuFunc)(unsigned long long user);

// The type information is visible across libraries because the core tells its own device
// classes apart by a run-time type test on pointers that plug-ins and hardware libraries
// hand back. No virtual destructor: devices are released by the core with destroy().
class ZV_TYPE_VISIBLE IDev {
public:
    // Restarts the device: 0 (the base does nothing).
    virtual int restartDevice() = 0;
    // The device type code (ZV_DEVTYPE_).
    virtual int deviceType() = 0;
    // Copies the identity record taken when the device was initialised. 0.
    virtual int deviceInfo(_DevInfo* info) = 0;
    // Whether the hardware device reports itself busy.
    virtual bool isBusy() = 0;
    // Adds a listener to the named event (device mutex only, so it works while another
    // thread holds the busy lock). The listener id (> 0); -1002 for an unknown event;
    // -1024 when the device mutex stays taken.
    virtual int registerEvent(const char* name, DevEventFunc listener, long user) = 0;
    // Removes every listener of the event with this function and datum: 0, -1002 unknown
    // event, -1003 no such listener, -1024 device mutex taken.
    virtual int unregisterEvent(const char* name, DevEventFunc listener, long user) = 0;
    // Guarded. Appends a log receiver (the same pair may be added twice). 0 or -1024.
    // Receivers are called with no lock of the device held, on the thread that logs: one may
    // call the device, stop its run among them.
    virtual int registerLogEvent(DevLogFunc callback, long user) = 0;
    // Guarded. Removes the first registration of the pair: 0, -1024, or -1027 "Cannot
    // unregister log event func. Function not registered.". Once it returns the receiver is
    // not called again: a call in flight on another thread has ended (one on this thread,
    // a receiver removing itself, is not waited for).
    virtual int unregisterLogEvent(DevLogFunc callback, long user) = 0;
    // Sets the caller's string to the full name fixed at initialisation: the name, a blank
    // and the chip-set summary (pixel devices) or the serial number. 0.
    virtual int fullNameStr(IString* name) = 0;
    // Sets the caller's string to the device's ID text (the serial number in decimal for
    // most devices). 0.
    virtual int deviceIDStr(IString* id) = 0;
    // Takes the busy lock for the calling thread (nestable; never waits) and fires
    // "LockChanged" with 1. 0; -1024 without a message while another thread holds it.
    virtual int lockDevice() = 0;
    // Releases one level of the busy lock and fires "LockChanged" with 0. A thread that does
    // not own the lock is refused unless force is set: then -1025 "Cannot unlock device %s.
    // This thread is not the owner" is logged and nothing changes. Always returns 0.
    virtual int unlockDevice(bool force) = 0;
    // Whether some thread holds the busy lock.
    virtual bool isDeviceLocked() = 0;
    // The hardware's connection state. While another thread holds the busy lock it logs
    // -1024 "Cannot perform operation - The device is busy or locked." and answers true.
    virtual bool isConnected() = 0;
    // Guarded. Reconnects the hardware and fires "DeviceCfgChanged". 0 or -1024.
    virtual int reconnect() = 0;
    // The hardware device's parameter list, or null; owned by the hardware device.
    virtual IParamMgr* parameters() = 0;
    // Loads the configuration shipped with the device: 0, or -1027 when there is none.
    virtual int loadFactoryConfig() = 0;
    // Guarded. Loads the configuration from a file whose kind follows its ending (".xml",
    // ".mcf", ".zbc", or a registered external kind). 0; -1033 "Unknown file type %s";
    // -1011 "Cannot read settings from file %s (%s)"; the configuration's own codes.
    virtual int loadConfigFromFile(const char* path) = 0;
    // Guarded. Saves the configuration to a ".xml", ".mcf" or registered external file.
    // 0; -1033 for other endings; -1011 "Cannot save settings to file %s (%s)"; when the
    // configuration cannot be gathered its code, and the file is not written.
    virtual int saveConfigToFile(const char* path) = 0;
    // Guarded. Reads the configuration from the caller's store (sections "Parameters" and
    // "UserSettings"). 0, -1024, -1005 for a null store.
    virtual int loadConfigFromSettings(ISettings* settings) = 0;
    // Guarded. Writes the configuration into the caller's store (sections "Parameters",
    // "Info" and "UserSettings"). 0, -1024, -1005 for a null store.
    virtual int saveConfigToSettings(ISettings* settings) = 0;
    // Sets the caller's string to the path of the device's default configuration file. 0.
    virtual int defaultConfigFileNameString(IString* path) = 0;
    // True while the device still runs on built-in values because no configuration was
    // loaded.
    virtual bool hasDefaultConfig() = 0;
    // The clients' per-device settings; owned by the device, never destroyed by callers.
    virtual ISettings* userSettings() = 0;
    // The hardware library's own interface for this device, or null; owned by the library.
    virtual IObject* privateInterface() = 0;
    // Root of the device's own menu; owned by the device. "DevMenuChanged" tells of changes.
    virtual IMenuItem* menu() = 0;
    // Guarded. Adds an entry to the device menu (see the core's addMenuItem); its id goes to
    // *itemId when itemId is not null. 0, -1024, or the menu's code (-1022, -1005).
    virtual int addMenuItem(const char* module, const char* name, const char* menuPath, uint32_t flags,
                            int position, DevMenuFunc callback, unsigned long long user, uint32_t* itemId) = 0;
    // Guarded. Removes an entry and its subtree: 0, -1024, or -1 for an unknown id.
    virtual int removeMenuItem(uint32_t itemId) = 0;
    // Sets the caller's string to the text of the last reported error. 0.
    virtual int lastErrorString(IString* text) = 0;
    // Sets the caller's string to the last status text of the hardware. 0.
    virtual int deviceStatusTextString(IString* text) = 0;
    // The last status code of the hardware (ZV_DEVSTATUS_).
    virtual int deviceStatus() = 0;
    // Raw exchange with the hardware; the arguments and results are the hardware library's.
    virtual int sendRawData(uint8_t* data, uint32_t size, uint64_t arg1, uint64_t arg2, uint64_t arg3) = 0;
    virtual int receiveRawData(uint8_t* data, uint32_t size, uint64_t arg1, uint64_t arg2, uint64_t arg3) = 0;
    // Deletes the device. For the device manager only. 0.
    virtual int destroy() = 0;
    // A command of the hardware library; codes, arguments and results are the library's.
    virtual int executeCE(uint16_t command, void** args, void* result) = 0;
    // The device's parameter list, as parameters().
    virtual void* statusCE() = 0;
    // Null.
    virtual void* lastDataCE() = 0;
    // Does nothing. 0.
    virtual int destroyCE() = 0;

    // Compiled into the caller, so the strings are allocated in the caller's library.
    std::string fullName()
    {
        String text;
        fullNameStr(&text);
        return text.str();
    }
    std::string deviceID()
    {
        String text;
        deviceIDStr(&text);
        return text.str();
    }
    std::string lastError()
    {
        String text;
        lastErrorString(&text);
        return text.str();
    }
    std::string defaultConfigFileName()
    {
        String text;
        defaultConfigFileNameString(&text);
        return text.str();
    }
    std::string deviceStatusText()
    {
        String text;
        deviceStatusTextString(&text);
        return text.str();
    }

protected:
    ~IDev() = default;
};

} // namespace zv
