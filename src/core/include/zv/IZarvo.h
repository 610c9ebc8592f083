// The core object as plug-ins, hardware libraries, the GUI program, the Python binding and
// the C API see it. There is one per process; a host gets it from zvGetZarvo(), a plug-in
// from IZvPlugin::initialize, a hardware library from IHwLib::open.
//
// Any thread may call these operations. Those that forward to a manager (devices,
// plug-ins, settings, menus, data, filters, events) need a started core: between zvInitialize
// and zvExit(0). Texts handed back as const char* belong to the core and stay valid until
// the next start-up changes them. Objects handed back as pointers stay owned by the core
// unless an operation says the caller releases them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zv/containers.h"

// Flags of logMsg.
#ifndef ZV_LOGFLG_SPLASH_MSG
#define ZV_LOGFLG_SPLASH_MSG 0x1u           // show the text on the splash screen only
#endif
#ifndef ZV_LOGFLG_NO_CALLBACKS
#define ZV_LOGFLG_NO_CALLBACKS 0x10000000u  // write to the log, but not to the log callbacks
#endif

#define ZV_API_VERSION 1840

// Names of the core's own events (registerEvent).
#define ZV_EVENT_FILTERS_CHANGED "FiltersChanged"
#define ZV_EVENT_NEW_DEVICE      "NewDevice"
#define ZV_EVENT_DEVICE_REMOVED  "DeviceRemoved"
#define ZV_EVENT_MENU_CHANGED    "MenuChanged"
#define ZV_EVENT_EXIT            "Exit"

namespace zv {

class IDataFilter;
class IDataFilterMgr;
class IDataMgr;
class IDev;
class IDevMpx;
class IExtSettings;
class IGUI;
class IMenuItem;
class IMpxFrame;
class IObject;
class IParamMgr;
class IPlugin;
class ISettings;

// Listener of a named event: the fired value and the user datum given at registration.
using EventListenerFunc = void (*)(long value, long user);
// Receiver of every core log message while the core runs: level (0), "module: text", and
// the user datum given at registration.
using LogEventFunc = void (*)(uint32_t level, const char* text, long user);
// Callback of a menu item, with the item's 64-bit user value.
using MenuItemFunc = void (*)(unsigned long long user);

class IZarvo {
public:
    // Version of this interface: 1840.
    virtual int zarvoAPIVersion() = 0;
    // "<version> Build <build id> (<date code>)".
    virtual const char* zarvoVersion() const = 0;
    // Kept free for binary compatibility; answers -1026.
    virtual int reservedSlot1() = 0;
    // Writes one line "(time) [module]: text" to the core log (module null: "core") and hands
    // "module: text" to the log callbacks while the core runs. flags: ZV_LOGFLG_ bits. 0.
    virtual int logMsg(const char* module, uint32_t flags, const char* format, ...)
        __attribute__((format(printf, 4, 5))) = 0;

    // Number of devices of the device manager.
    virtual uint32_t deviceCount() = 0;
    // Asks every hardware library to look for added and removed devices. 0.
    virtual int refreshDevices() = 0;
    // The device with that id (ids count from 0 in creation order, never reused), or null.
    virtual IDev* device(uint32_t deviceId) = 0;
    // Append (never clear first) the devices in id order; the core keeps owning them.
    virtual void deviceList(IPtrList<IDev*>* list) = 0;
    virtual void deviceListByType(IPtrList<IDev*>* list, int deviceType) = 0;
    virtual void deviceListMpx2(IPtrList<IDev*>* list) = 0;
    virtual void deviceListMpx3(IPtrList<IDev*>* list) = 0;
    virtual void deviceListTpx3(IPtrList<IDev*>* list) = 0;
    virtual void deviceListTpx2(IPtrList<IDev*>* list) = 0;

    // Appends every loaded plug-in in byte order of their names; owned by the core.
    virtual void pluginList(IPtrList<IPlugin*>* list) = 0;
    // The plug-in of exactly that name (case-sensitive), or null.
    virtual IPlugin* plugin(const char* name) = 0;

    // A new, empty parameter list; the caller releases it with its destroy().
    virtual IParamMgr* createParamMgr() = 0;
    // A new store of the given ZV_STGTYPE_ for path, not yet loaded, or null; the caller
    // releases it with destroy().
    virtual ISettings* createSettings(const char* path, int type) = 0;
    // A plug-in's store in the configuration directory, optionally for one device (device
    // may be null), not yet loaded, or null; the caller releases it with destroy().
    virtual ISettings* createPluginSettings(const char* pluginName, IDev* device, int type) = 0;
    // The main settings store ("zarvo.ini"); owned by the core, never destroyed by callers.
    // Null before the start-up and after a shutdown.
    virtual ISettings* zarvoSettings() const = 0;
    // Root item of the core menu; owned by the core.
    virtual IMenuItem* zarvoMenu() const = 0;
    // The data manager and the filter manager; owned by the core.
    virtual IDataMgr* dataMgr() = 0;
    virtual IDataFilterMgr* filterMgr() = 0;
    // Adds an item to the core menu; its id goes to *itemId when itemId is not null.
    // 0, or the menu's error code.
    virtual int addMenuItem(const char* module, const char* name, const char* menuPath, uint32_t flags,
                            int index, MenuItemFunc func, unsigned long long user, uint32_t* itemId) = 0;
    virtual int removeMenuItem(uint32_t itemId) = 0;

    // Adds a listener to a core event. The listener runs on the thread that fires the event,
    // without the event manager's lock. The listener id (> 0), or -1002 for an unknown
    // event name.
    virtual int registerEvent(const char* name, EventListenerFunc func, long user) = 0;
    // Removes every listener of that event with this function and user datum: 0, -1002 for
    // an unknown event, -1003 when none matched. Returns once no call of them runs on
    // another thread (a call of this thread, the listener removing itself, is not waited for).
    virtual int unregisterEvent(const char* name, EventListenerFunc func, long user) = 0;
    // Appends a log receiver; the same pair may be added twice and is then called twice.
    // Receivers are called on the logging thread, outside any lock of the core. 0.
    virtual int registerLogEvent(LogEventFunc func, long user) = 0;
    // Removes the first registration of the pair: 0, or -1027 when there is none.
    virtual int unregisterLogEvent(LogEventFunc func, long user) = 0;
    // Registers a settings format of a plug-in (kept, not owned): 0, or -1028 when it is
    // registered already.
    virtual int registerExtSettings(IExtSettings* settings) = 0;
    // 0, or -1027 when it is not registered.
    virtual int unregisterExtSettings(IExtSettings* settings) = 0;

    // The GUI services handed over by the host, or null.
    virtual IGUI* gui() const = 0;
    // Directories, without a trailing "/".
    virtual const char* configsDir() = 0;
    virtual const char* logsDir() = 0;
    virtual const char* appDir() = 0;
    virtual const char* appDataDir() = 0;
    virtual const char* factoryDataDir() = 0;
    // Kept free for binary compatibility; answer -1026.
    virtual int reservedSlot2() = 0;
    virtual int reservedSlot3() = 0;
    virtual int reservedSlot4() = 0;
    // Appends the program arguments of the last start-up, argument 0 first.
    virtual void getCommandLineArgumentsList(IStrList* list) = 0;
    // Runs the core's shutdown (devices closed, exit callback, plug-ins closed). 0.
    virtual int exitZarvo() = 0;

    // Device holds, for calls that reach a device from outside the core's own threads (a
    // script binding's thread, a C program's thread); the core's own threads, plug-ins
    // reacting to "DeviceRemoved" and hardware libraries need none.
    // holdDevice looks the device up in the device manager's list and holds it: 0 with *hold
    // set, or -1027 (*hold null) when the device is not listed (never was, or its removal
    // has begun: it was unplugged or the core is ending). Release every hold once with
    // releaseDeviceHold, from any thread, when the call ends.
    // While a hold lasts, a removal of the device still announces it ("DeviceRemoved") and
    // closes it, but destroys it only after the last hold of other threads has ended: the
    // calls in flight end on a closed device (they fail or return at once), never on freed
    // memory. The removal waits for them at most some seconds; past that, and for holds of the
    // removing thread itself (a call that ends in its own device's removal), the release of
    // the last hold destroys the device. A core without holds answers 0 with a null hold.
    virtual int holdDevice(IDev* device, void** hold)
    {
        (void)device;
        *hold = nullptr;
        return 0;
    }
    virtual void releaseDeviceHold(void* hold) { (void)hold; }
    // A hold for a job that runs on another thread than the one taking the hold (a window's
    // job taken on the GUI thread, a series' worker threads): released like any hold, but a
    // removal waits for it whichever thread runs the removal, also the one that took it, and
    // at most waitMs (within its own bound of some seconds); past that the device is closed
    // and handed back and the job's calls are refused (-1024 "The device was removed."), and
    // the release destroys the device. A core without holds answers 0 with a null hold.
    virtual int holdDeviceForJob(IDev* device, uint32_t waitMs, void** hold)
    {
        (void)waitMs;
        return holdDevice(device, hold);
    }

    // True once the core's exit has begun (its close of the devices aborts every run), until
    // the next start: a window whose job ends then logs how it ended instead of asking anyone
    // (a box would hold the exit until someone clicks). A core without an exit answers false.
    virtual bool isExiting() const { return false; }

    // Compiled into the caller, so the strings are allocated in the caller's library.
    std::vector<std::string> getCommandLineArguments()
    {
        StrList list;
        getCommandLineArgumentsList(&list);
        return list.vect();
    }

protected:
    ~IZarvo() = default;
};

} // namespace zv
