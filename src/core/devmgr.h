// The device manager: loads the hardware libraries named in the main settings, makes one
// core device for every hardware device they report, follows their hot-plug events, answers
// the core object's device queries and, at exit, closes and destroys the devices, closes the
// libraries and unloads them.
#pragma once

#include <chrono>
#include <cstdint>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "threads.h"
#include "zv/containers.h"

namespace zv {

class Dev;
class IDev;
class IGUI;
class IHwDev;
class IHwLib;
class ISettings;

// One loaded hardware library. Deleting the record closes its loader handle.
class HwLibInfo {
public:
    // handle: the loader's handle, null for a library not loaded from a file; lib: its static
    // object (not owned); name: the item as the main settings wrote it (empty for the file
    // library); path: the full path that was loaded (empty when not loaded from a file).
    HwLibInfo(void* handle, IHwLib* lib, const std::string& name, const std::string& path);
    ~HwLibInfo();

    HwLibInfo(const HwLibInfo&) = delete;
    HwLibInfo& operator=(const HwLibInfo&) = delete;

    void* handle;
    IHwLib* lib;
    std::string name;
    std::string path;
};

struct DeviceLife;

// A device kept alive for the length of one call that comes from outside the core's own
// threads (a C program's thread, a script's thread). Taken from the device manager by looking
// the device up, released when it is destroyed (or by release()). While any hold lasts, a
// removal (unplug, the core's shutdown) announces and closes the device but does not destroy
// it: the calls in flight run to their end on a closed device, never on freed memory. Holds
// are not copied, only moved; any thread may take and release them.
// A removal waits (at most HOLDS_END_WAIT_MS) for every hold but those its own thread took
// for calls of its own (a call that removes its own device: they end only once it returns);
// a hold for a job (holdDeviceForJob) is waited for whichever thread took it, within the
// job's own bound. A hold still left when the removal goes on keeps the device in memory,
// closed and with its hardware handed back: every call on it is refused.
class DeviceHold {
public:
    DeviceHold() = default;
    ~DeviceHold() { release(); }
    DeviceHold(DeviceHold&& other) noexcept : life(other.life), ticket(other.ticket) { other.life = nullptr; }
    DeviceHold& operator=(DeviceHold&& other) noexcept;
    DeviceHold(const DeviceHold&) = delete;
    DeviceHold& operator=(const DeviceHold&) = delete;

    // The held device; null for an empty hold (the device was not listed).
    IDev* device() const;
    explicit operator bool() const { return life != nullptr; }
    // Whether the device's removal has begun since the hold was taken (the device is or will
    // soon be closed; it stays in memory until the hold ends).
    bool removed() const;
    // Ends the hold now; the last hold of a removed device destroys it here when the removal
    // stopped waiting for it.
    void release();

    // The hold as an opaque token for the public interface, and back (each token once; a
    // null token is an empty hold).
    void* intoToken();
    static DeviceHold fromToken(void* token);

private:
    friend class DevMgr;
    DeviceHold(DeviceLife* life, uint64_t ticket) : life(life), ticket(ticket) {}
    DeviceLife* life = nullptr;
    // The hold's entry in its device's record.
    uint64_t ticket = 0;
};

// Start-up and shutdown run on the core's threads in order; hot-plug events arrive on the
// libraries' threads and create or remove devices there; queries come from any thread.
// Device ids count from 0 in creation order and are never given out twice.
class DevMgr {
public:
    // Creates the core events "NewDevice" and "DeviceRemoved"; no libraries, no devices.
    DevMgr();
    // Unloads every hardware library (freeHwLibraries), after closing and destroying the
    // devices and closing the libraries when the core's exit has not done so.
    virtual ~DevMgr();

    DevMgr(const DevMgr&) = delete;
    DevMgr& operator=(const DevMgr&) = delete;

    // Keeps the main settings and reads FileDevice and FileDeviceWhenNoDevs of [Settings],
    // the current values as defaults.
    void loadSettings(ISettings* settings);
    // Reads the list "Hwlibs" (older form "Hwlibs:Hwlib"), loads every item ending in "so"
    // or "dylib", then opens the libraries and creates their devices. Failures are logged
    // and skipped.
    void loadHwLibraries(ISettings* settings);
    // Opens every listed library in load order and creates the devices it reports, adds the
    // file device when configured, and tells every device that all exist.
    void loadHwLibraries();
    // Loads one library file (relative items under the application directory) and checks
    // its factory. 0, or -1 after logging why.
    int addHwLibrary(const char* item);
    // Adds the built-in file-replay library and its devices: 0; -1 when there is none; -2
    // when it does not open.
    int addFileDevice();
    // The core device for one hardware device, chosen by device type (and chip type for
    // pixel devices), loaded, initialised, given the next id and linked back to the
    // hardware device; null for a kind the core does not serve.
    IDev* createDevice(IHwDev* hwDev);
    // Library event: 1 creates and announces a device ("NewDevice"), 2 removes one.
    void onHwLibEvent(uint32_t event, long value);
    // Removes, announces ("DeviceRemoved", while the device still works), closes and
    // destroys the device that wraps hwDev; nothing for an unknown one. The destroy waits
    // (at most HOLDS_END_WAIT_MS) for the holds of other threads; holds of the removing thread
    // itself (a call that removes its own device) and those still left after the wait destroy
    // the device when the last of them ends.
    void removeDevice(IHwDev* hwDev);
    // A hold on a listed device: by the device itself, or the index-th in id order (as
    // getDeviceList lists them). Empty when it is not listed (never was, or its removal has
    // begun). Any thread; never blocks on a device.
    DeviceHold holdDevice(const IDev* device);
    DeviceHold holdDeviceAt(uint32_t index);
    // A hold on a listed device for a job that runs on other threads: a removal waits for it
    // whichever thread runs the removal, at most waitMs (and HOLDS_END_WAIT_MS). Empty when
    // the device is not listed.
    DeviceHold holdDeviceForJob(const IDev* device, uint32_t waitMs);
    // For what keeps a device's address beyond one call (a frame): the id the listed device
    // was given (false when it is not listed), and a hold on it only while it is still listed
    // under that id, so that a later device at the same address is never taken for it. Any
    // thread; never blocks on a device.
    bool listedId(const IDev* device, uint32_t* id);
    DeviceHold holdDevice(const IDev* device, uint32_t id);
    static constexpr uint32_t HOLDS_END_WAIT_MS = 10000;
    // The exit's bound for the close of all devices together.
    static constexpr uint32_t EXIT_CLOSE_WAIT_MS = 4000;
    // Close step of every device, in id order; the devices stay. One bounded wait for all:
    // new runs are refused, every run is asked to abort and the runs are waited for until
    // boundMs from now; a run still inside then is abandoned (its device is closed without
    // waiting for it again and never destroyed under it). The holds' wait when the devices
    // are then destroyed (clearDevices) ends with the same deadline. Any thread.
    void closeDevices(uint32_t boundMs = EXIT_CLOSE_WAIT_MS);
    // Destroys every device in id order, then closes every library in load order; the
    // libraries stay loaded.
    void closeHwLibraries();
    // Whether a run given up on is still inside a hardware library (a start that never
    // answered): its code and the hardware device under it must outlive the process's end.
    bool runGivenUpInside() const { return runLeftInside->load(); }
    // Unloads every library in load order.
    void freeHwLibraries();
    // Destroys every device without closing the libraries (after the holds, as a removal).
    void clearDevices();
    // Asks every library for added and removed devices, under the manager's lock (one
    // refresh at a time), which a library may re-enter from this thread through its
    // events. 0.
    int refreshDevices();
    // Shows text on the splash screen beside the current library step (GUI only).
    void setDeviceSplashMsg(const char* text);
    // Lets every device check that it has a configuration, in id order.
    void checkDevicesHasDefaultConfiguration();
    uint32_t getDeviceCount();
    // The device with exactly that id, or null.
    IDev* getDevice(uint32_t id);
    // Append every device (of one device type) in id order.
    void getDeviceList(IPtrList<IDev*>* list);
    void getDeviceList(IPtrList<IDev*>* list, int type);
    // Libraries linked into the host: one record per non-null library, named by the name
    // at the same index. They are opened by loadHwLibraries like loaded ones.
    void setStaticHwLibraries(const std::vector<IHwLib*>& libs, const std::vector<std::string>& names);

    // The library event function; user is the manager.
    static void hwLibEventFuncWrapper(uint32_t event, long value, void* user);

    // Set by the core after construction.
    IGUI* gui = nullptr;
    bool fileDeviceWhenNoDevs = true;

private:
    // The devices in id order, copied under the map's lock so that nothing is called on a
    // device while the lock is held.
    std::vector<Dev*> devicesInOrder();
    // Takes a device out of the lists: its removal has begun (the caller holds devicesLock).
    static void markRemovedLocked(DeviceLife* life);
    // The end of a removed device: its holds waited for until deadline, then destroyed, or
    // left to its last hold.
    static void retire(DeviceLife* life, std::chrono::steady_clock::time_point deadline);
    // A new hold on a listed device (the caller holds devicesLock, under which removals take
    // devices out of the list: no hold begins once a removal has).
    static DeviceHold holdLocked(DeviceLife* life, bool forJob = false, uint32_t waitMs = 0);
    // The views of the listed devices in id order, of one type or (null) of all, from the
    // map alone.
    std::vector<IDev*> viewsOfType(const int* type);

    ThreadSyncObject mgrMutex;
    ISettings* mainSettings = nullptr;
    std::vector<HwLibInfo*> hwLibs;
    // A listed device with its view and type, taken when it was made: a query by type reads
    // nothing from the device itself, which a library thread may be destroying meanwhile.
    struct Listed {
        Dev* device;
        IDev* view;
        int type;
        // The device's holds; owned by the listing until the removal hands it over.
        DeviceLife* life;
    };
    std::map<uint32_t, Listed> devices;
    // Set once a device is left in memory with a run still inside it (abandoned): the
    // libraries are then neither closed nor unloaded.
    std::shared_ptr<std::atomic<bool>> runLeftInside = std::make_shared<std::atomic<bool>>(false);
    // The deadline of the exit's close, once it has begun.
    std::optional<std::chrono::steady_clock::time_point> closeDeadline;
    std::string splashBase;
    uint64_t nextId = 0;
    uint32_t evtNewDevice = 0;
    uint32_t evtDeviceRemoved = 0;
    bool fileDevice = false;
    // Held for the map and nextId alone, never across a call into a library, a device or a
    // listener.
    std::mutex devicesLock;
};

} // namespace zv
