#include "devmgr.h"

#include "strutils.h"
#include "zv/IGUI.h"
#include "zv/ISettings.h"
#include "zvcore.h"
#include "zvlog.h"

namespace zv {

namespace {

class MgrLock {
public:
    explicit MgrLock(ThreadSyncObject& lock) : mLock(lock) { mLock.lock(ZV_TIMEOUT_INFINITE); }
    ~MgrLock() { mLock.unlock(); }

private:
    ThreadSyncObject& mLock;
};

} // namespace

DevMgr::DevMgr()
{
    zvCore.createCoreEvent(ZV_EVENT_NEW_DEVICE, &evtNewDevice);
    zvCore.createCoreEvent(ZV_EVENT_DEVICE_REMOVED, &evtDeviceRemoved);
}

DevMgr::~DevMgr()
{
    freeHwLibraries();
}

void DevMgr::loadSettings(ISettings* settings)
{
    mainSettings = settings;
    if (!settings)
        return;
    fileDevice = settings->getBool("Settings", "FileDevice", fileDevice);
    fileDeviceWhenNoDevs = settings->getBool("Settings", "FileDeviceWhenNoDevs", fileDeviceWhenNoDevs);
}

void DevMgr::loadHwLibraries(ISettings* settings)
{
    std::vector<std::string> items;
    if (settings) {
        items = settings->getPathItems("Hwlibs");
        if (items.empty())
            items = settings->getPathItems("Hwlibs:Hwlib");
    }
    zvLogMsg(0, "Loading hw libraries (%u)...", static_cast<unsigned>(items.size()));
    if (items.empty()) {
        zvLogMsg(0, "No hwlibs found in ini file, check new format of zarvo.ini.");
        if (gui)
            gui->showConfirmMessageBox("ini-file error",
                                       "No HwLibrary key found in Zarvo.ini file.\nPlease consider new Zarvo.ini format.",
                                       7, ZV_MSGBOX_ICON_CRITICAL);
    }
    // Loading the listed libraries and creating their devices needs the hardware-library
    // interface, which comes with the device framework; until then the manager holds no
    // library and no device.
    splashBase.clear();
}

void DevMgr::closeDevices() {}

void DevMgr::closeHwLibraries()
{
    MgrLock guard(mgrMutex);
    devices.clear();
}

void DevMgr::freeHwLibraries()
{
    zvLogMsg(0, "Unloading HW libraries ...");
    for (const HwLibInfo& lib : hwLibs)
        zvLogMsg(0, "Unloading HW library %s.", lib.name.c_str());
    hwLibs.clear();
    zvLogMsg(0, "All HW libraries unloaded.");
}

int DevMgr::refreshDevices()
{
    MgrLock guard(mgrMutex);
    return 0;
}

void DevMgr::setDeviceSplashMsg(const char* text)
{
    if (!gui)
        return;
    std::string base = splashBase;
    str::replace(base, "...", "");
    std::string message = str::format("%s (%s) ...", base.c_str(), text ? text : "");
    gui->setSplashMessage(message.c_str());
}

void DevMgr::checkDevicesHasDefaultConfiguration() {}

uint32_t DevMgr::getDeviceCount()
{
    MgrLock guard(mgrMutex);
    return static_cast<uint32_t>(devices.size());
}

IDev* DevMgr::getDevice(uint32_t id)
{
    MgrLock guard(mgrMutex);
    auto it = devices.find(id);
    return it == devices.end() ? nullptr : it->second;
}

void DevMgr::getDeviceList(IPtrList<IDev*>* list)
{
    if (!list)
        return;
    MgrLock guard(mgrMutex);
    for (const auto& entry : devices)
        list->add(entry.second);
}

void DevMgr::getDeviceList(IPtrList<IDev*>* list, int type)
{
    // Devices have no type to compare yet; there are none to list either.
    (void)list;
    (void)type;
}

void DevMgr::setStaticHwLibraries(const std::vector<IHwLib*>& libs, const std::vector<std::string>& names)
{
    for (size_t i = 0; i < libs.size(); ++i) {
        if (libs[i])
            hwLibs.push_back({nullptr, libs[i], i < names.size() ? names[i] : std::string(), std::string()});
    }
}

} // namespace zv
