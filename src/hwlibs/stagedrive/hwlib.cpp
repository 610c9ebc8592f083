// The library object: finds the controller links, opens each, and offers their motors.
#include <algorithm>

#include "motor.h"
#include "stagedrive.h"
#include "zv/IZarvo.h"

namespace HwStagedrive {

namespace {

// Finds the controller links among the FTDI devices, opens each one and offers the motors behind
// them as one device list. open() fills the list without events, while refreshDevices() drops
// closed links, adds new ones and reports their motors. Later changes come from the links' reader
// threads through motorAppeared() and motorGone(). The links own the motors; the list only points
// at them and is guarded by devicesLock, while events are raised without that lock.
std::string dirOf(const char* dir)
{
    return dir ? dir : ".";
}

} // namespace

HwLib::~HwLib()
{
    close();
    delete log;
}

std::vector<FtdiDevInfo> HwLib::listDevices()
{
    std::vector<FtdiDevInfo> all;
    const int rc = FtdiDev::listDevicesByNameFast(nullptr, 0, &all, true, false);
    if (rc != 0 && log)
        log->log(LL_ERR, "Listing FTDI devices failed (%d)", rc);
    std::vector<FtdiDevInfo> found;
    for (const FtdiDevInfo& d : all) {
        if (log)
            log->log(LL_MSG, "FTDI Device: %s", d.description.c_str());
        // rfind with position 0 compares only at the start, so the text must begin with this
        // prefix; finding it further inside does not count.
        if (d.description.rfind("Brennor Stagedrive", 0) == 0)
            found.push_back(d);
    }
    // The second search runs only when ListOldDevs is set in the settings file; without an
    // application data folder it is off.
    if (listOldDevices()) {
        const char* names[] = {"Ostrel-KRV5"};
        std::vector<FtdiDevInfo> old;
        FtdiDev::listDevicesByNameFast(names, 1, &old, false, true);
        found.insert(found.end(), old.begin(), old.end());
    }
    return found;
}

bool HwLib::listOldDevices()
{
    if (!core || !core->appDataDir())
        return false;
    return settingsBool(std::string(core->appDataDir()) + "/stagedrive.ini", "ListOldDevs");
}

int HwLib::open(zv::IZarvo* zarvo)
{
    AHwLib::open(zarvo);
    delete log;
    log = new FileLog(dirOf(core ? core->logsDir() : nullptr) + "/stagedrive.log", true, false, false, true);
    log->logLevel = LL_MSG;
    log->log(LL_MSG, "Listing FTDI Devices ...");
    ftdiDevices = listDevices();
    log->log(LL_MSG, "Found %d devices:", int(ftdiDevices.size()));
    for (size_t i = 0; i < ftdiDevices.size(); ++i) {
        const FtdiDevInfo& d = ftdiDevices[i];
        log->log(LL_MSG, "Device #%d \"%s\"", int(i), d.description.c_str());
        if (d.description.empty())
            continue;
        log->log(LL_MSG, "    is motor module");
        createFtdiModule(d.description, d.serial, d.vidPid, false);
    }
    return 0;
}

int HwLib::createFtdiModule(const std::string& description, const std::string& serial, uint32_t vidPid, bool notify)
{
    auto* link = new FtdiModule(core, this, description, serial, vidPid, dirOf(core ? core->logsDir() : nullptr),
                                !serial.empty());
    // A link joins the list only after it has opened; a failed one is deleted here and its code
    // returned. On success its motors are already known.
    const int rc = link->open();
    if (rc != 0) {
        delete link;
        return rc;
    }
    links.push_back(link);
    for (Motor* m : link->connectedMotors()) {
        {
            std::lock_guard<std::recursive_mutex> hold(devicesLock);
            devices.push_back(m);
        }
        // The motor is listed before the event and the lock is free again, so a listener that asks
        // for the device list finds it there.
        if (notify)
            raiseLibEvent(ZV_HWLIBEVT_DEVICE_CONNECTED, m);
    }
    return 0;
}

bool HwLib::deviceExists(const std::string& text)
{
    for (FtdiModule* link : links)
        if (link->serialNumber() == text || link->descriptionText() == text)
            return true;
    return false;
}

int HwLib::refreshDevices()
{
    if (log)
        log->log(LL_MSG, "Refreshing FTDI Devices ...");
    // Runs backwards, so erasing an entry does not shift those still to be visited.
    for (size_t i = links.size(); i-- > 0;) {
        FtdiModule* link = links[i];
        if (link->isOpen())
            continue;
        // The destructor waits for a reader that is still closing its link.
        delete link;
        links.erase(links.begin() + long(i));
    }
    ftdiDevices = listDevices();
    for (size_t i = 0; i < ftdiDevices.size(); ++i) {
        const FtdiDevInfo& d = ftdiDevices[i];
        // A device whose link is still open is left alone. It is recognised by its serial number,
        // or by its description when it has none.
        if (deviceExists(d.serial.empty() ? d.description : d.serial))
            continue;
        if (log)
            log->log(LL_MSG, "Device #%d \"%s\"", int(i), d.description.c_str());
        if (d.description.empty())
            continue;
        if (log)
            log->log(LL_MSG, "    is motor module");
        createFtdiModule(d.description, d.serial, d.vidPid, true);
    }
    return 0;
}

int HwLib::close()
{
    for (FtdiModule* link : links) {
        // The silent close raises no removal events. Deleting a link ends its motors, so the
        // pointers in devices are dropped right after.
        link->close(true);
        delete link;
    }
    links.clear();
    std::lock_guard<std::recursive_mutex> hold(devicesLock);
    devices.clear();
    return 0;
}

int HwLib::deviceList(zv::IPtrList<zv::IHwDev*>* list)
{
    std::lock_guard<std::recursive_mutex> hold(devicesLock);
    return AHwLib::deviceList(list);
}

void HwLib::motorAppeared(Motor* motor)
{
    {
        std::lock_guard<std::recursive_mutex> hold(devicesLock);
        // The search keeps a motor single when it is already listed.
        if (std::find(devices.begin(), devices.end(), motor) == devices.end())
            devices.push_back(motor);
    }
    raiseLibEvent(ZV_HWLIBEVT_DEVICE_CONNECTED, motor);
}

void HwLib::motorGone(Motor* motor)
{
    // The event comes first, while the motor still exists and can be found in the list.
    raiseLibEvent(ZV_HWLIBEVT_DEVICE_REMOVED, motor);
    std::lock_guard<std::recursive_mutex> hold(devicesLock);
    devices.erase(std::remove(devices.begin(), devices.end(), static_cast<zv::IHwDev*>(motor)), devices.end());
}

} // namespace HwStagedrive
