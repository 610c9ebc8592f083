// The library object: finds the unit's links, creates the tube and the bias source, and
// adds those plugged in later on a refresh.
#include "instrsettings.h"
#include "yelt.h"
#include "zv/IZarvo.h"

namespace HwYelt {

namespace {

std::string dirOf(const char* dir)
{
    return dir ? dir : ".";
}

bool startsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

} // namespace

HwLib::~HwLib()
{
    close();
    delete log;
}

int HwLib::loadSettings()
{
    debugLog = settingsBoolKey(iniPath, "DebugLog", false);
    return 0;
}

std::vector<std::string> HwLib::listConnectedDevices()
{
    if (log)
        log->log(LL_MSG, "Listing Devices ...");
    std::vector<FtdiDevInfo> all;
    const int rc = FtdiDev::listDevicesByNameFast(nullptr, 0, &all, true, false);
    if (rc != 0 && log)
        log->log(LL_ERR, "Listing FTDI devices failed (%d)", rc);
    std::vector<std::string> found;
    for (const FtdiDevInfo& d : all) {
        if (log)
            log->log(LL_MSG, "FTDI Device: %s", d.description.c_str());
        if (!startsWith(d.description, "Brennor Yelt"))
            continue;
        if (log)
            log->log(LL_MSG, "Device  Found: %s", d.description.c_str());
        found.push_back(d.description);
    }
    return found;
}

zv::IHwDev* HwLib::createDevice(const std::string& description)
{
    zv::IHwDev* device = nullptr;
    if (startsWith(description, "Brennor Yelt XrayCtrl"))
        device = static_cast<zv::IHwDevXray*>(new XrayDev(description, core, log, iniPath));
    else if (startsWith(description, "Brennor Yelt BiasSource"))
        device = static_cast<zv::IHwDevKilovolt*>(new KilovoltDev(description, core, log, iniPath));
    if (!device)
        return nullptr;
    if (device->initDevice() != 0) {
        device->destroy();
        return nullptr;
    }
    devices.push_back(device);
    byDescription[description] = device;
    return device;
}

int HwLib::open(zv::IZarvo* zarvo)
{
    AHwLib::open(zarvo);
    iniPath = dirOf(core ? core->appDataDir() : nullptr) + "/yelt.ini";
    delete log;
    log = new FileLog(dirOf(core ? core->logsDir() : nullptr) + "/yelt.log", true, false, false, true);
    log->logLevel = LL_DBG;
    loadSettings();
    for (const std::string& description : listConnectedDevices())
        if (!description.empty())
            createDevice(description);
    // The monitors of the tubes found above already write to this log.
    SyncHold hold(log->sync);
    log->logLevel = debugLog ? LL_DBG : LL_MSG;
    return 0;
}

int HwLib::refreshDevices()
{
    const std::vector<std::string> found = listConnectedDevices();
    for (size_t i = 0; i < found.size(); ++i) {
        const std::string& description = found[i];
        if (log)
            log->log(LL_MSG, "Device #%d \"%s\"", int(i), description.c_str());
        if (description.empty() || byDescription.count(description))
            continue;
        if (zv::IHwDev* device = createDevice(description))
            raiseLibEvent(ZV_HWLIBEVT_DEVICE_CONNECTED, device);
    }
    return 0;
}

int HwLib::close()
{
    for (zv::IHwDev* device : devices)
        device->destroy();
    devices.clear();
    byDescription.clear();
    return 0;
}

} // namespace HwYelt
