// The library object: the generator at its device node, when the node exists.
#include <sys/stat.h>

#include "hvsupply.h"
#include "instrsettings.h"
#include "zv/IZarvo.h"

namespace HwHvsupply {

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
    if (log)
        log->log(LL_MSG, "Listing Devices ...");
    struct stat st;
    if (stat(portPath.c_str(), &st) != 0) {
        if (log)
            log->log(LL_ERR, "No Device %s found", "hvsupply");
        return {};
    }
    if (log)
        log->log(LL_MSG, "Device: %s", portPath.c_str());
    return {portPath};
}

int HwLib::open(zv::IZarvo* zarvo)
{
    AHwLib::open(zarvo);
    iniPath = dirOf(core ? core->appDataDir() : nullptr) + "/hvsupply.ini";
    delete log;
    log = new FileLog(dirOf(core ? core->logsDir() : nullptr) + "/hvsupply.log", true, false, false, true);
    log->logLevel = LL_DBG;
    loadSettings();
    for (const std::string& path : listConnectedDevices()) {
        if (path.empty())
            continue;
        auto* device = new HvsupplyDev(path, core, log);
        if (device->initDevice() != 0) {
            device->destroy();
            continue;
        }
        devices.push_back(device);
    }
    return 0;
}

int HwLib::refreshDevices()
{
    const std::vector<std::string> found = listConnectedDevices();
    if (!devices.empty() && found.empty()) {
        for (zv::IHwDev* device : devices) {
            raiseLibEvent(ZV_HWLIBEVT_DEVICE_REMOVED, device);
            device->destroy();
        }
        devices.clear();
        return 0;
    }
    if (devices.empty() && !found.empty()) {
        auto* device = new HvsupplyDev(found[0], core, log);
        if (device->initDevice() != 0) {
            device->destroy();
            return 0;
        }
        devices.push_back(device);
        raiseLibEvent(ZV_HWLIBEVT_DEVICE_CONNECTED, device);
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

} // namespace HwHvsupply
