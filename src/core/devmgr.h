// The device manager: owns the hardware libraries and the devices made from them. This is
// its start-up and shutdown face; the loading of hardware libraries and the devices come
// with the device framework, behind the same operations.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "threads.h"
#include "zv/containers.h"

namespace zv {

class IDev;
class IGUI;
class IHwLib;
class ISettings;

class DevMgr {
public:
    // Creates the core events "NewDevice" and "DeviceRemoved"; no libraries, no devices.
    DevMgr();
    // Unloads every hardware library.
    virtual ~DevMgr();

    DevMgr(const DevMgr&) = delete;
    DevMgr& operator=(const DevMgr&) = delete;

    // Keeps the main settings and reads FileDevice and FileDeviceWhenNoDevs of [Settings],
    // the current values as defaults.
    void loadSettings(ISettings* settings);
    // Reads the list "Hwlibs" (older form "Hwlibs:Hwlib") and loads what it names. Failures
    // are logged and skipped.
    void loadHwLibraries(ISettings* settings);
    // Close step of every device, in id order; the devices stay.
    void closeDevices();
    // Destroys every device, then closes every library; the libraries stay loaded.
    void closeHwLibraries();
    // Unloads every library (the destructor runs it).
    void freeHwLibraries();
    // Asks every library for added and removed devices. 0.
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
    // at the same index.
    void setStaticHwLibraries(const std::vector<IHwLib*>& libs, const std::vector<std::string>& names);

    // Set by the core after construction.
    IGUI* gui = nullptr;
    bool fileDeviceWhenNoDevs = true;

private:
    struct HwLibInfo {
        void* handle;
        IHwLib* lib;
        std::string name;
        std::string path;
    };

    ThreadSyncObject mgrMutex;
    ISettings* mainSettings = nullptr;
    std::vector<HwLibInfo> hwLibs;
    std::map<uint32_t, IDev*> devices;
    std::string splashBase;
    uint64_t nextId = 0;
    uint32_t evtNewDevice = 0;
    uint32_t evtDeviceRemoved = 0;
    bool fileDevice = false;
};

} // namespace zv
