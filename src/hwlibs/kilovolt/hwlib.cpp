// The library object: lists the sources by their link descriptions and offers those that
// open.
#include "instrsettings.h"
#include "kilovolt.h"
#include "zv/IZarvo.h"

namespace HwKilovolt {

namespace {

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

int HwLib::loadSettings()
{
    settingsFileReadable(iniPath);
    return 0;
}

std::vector<std::string> HwLib::listConnectedDevices()
{
    const char* names[] = {"Brennor HV Source", "HV source AVR", "BiasModule"};
    std::vector<FtdiDevInfo> found;
    const int rc = FtdiDev::listDevicesByNameFast(names, 3, &found, true, false);
    if (rc != 0 && log)
        log->log(LL_ERR, "Listing FTDI devices failed (%d)", rc);
    std::vector<std::string> descriptions;
    for (const FtdiDevInfo& d : found) {
        if (log)
            log->log(LL_MSG, "Device: %s", d.description.c_str());
        descriptions.push_back(d.description);
    }
    return descriptions;
}

KvDev* HwLib::createDevice(const std::string& description, zv::IZarvo* core, const std::string& logsDir,
                           const std::string& iniPath)
{
    if (description.find("HV source AVR") != std::string::npos)
        return new HvDevOld(description, core, logsDir, iniPath);
    if (description.find("BiasModule") != std::string::npos)
        return new BiasSrcDev(description, core, logsDir, iniPath);
    return new HvDev(description, core, logsDir, iniPath);
}

int HwLib::open(zv::IZarvo* zarvo)
{
    AHwLib::open(zarvo);
    iniPath = dirOf(core ? core->appDataDir() : nullptr) + "/kilovolt.ini";
    const std::string logsDir = dirOf(core ? core->logsDir() : nullptr);
    delete log;
    log = new FileLog(logsDir + "/kilovolt.log", true, false, false, true);
    log->logLevel = LL_DBG;
    loadSettings();
    log->log(LL_MSG, "Listing Devices ...");
    for (const std::string& description : listConnectedDevices()) {
        if (description.empty())
            continue;
        KvDev* device = createDevice(description, core, logsDir, iniPath);
        if (device->initDevice() != 0) {
            device->destroy();
            continue;
        }
        devices.push_back(device);
    }
    return 0;
}

int HwLib::close()
{
    for (zv::IHwDev* device : devices)
        device->destroy();
    devices.clear();
    return 0;
}

} // namespace HwKilovolt
