// The library object: the TCP controller when "xtube.ini" names one, else the first USB
// controller listed.
#include "instrsettings.h"
#include "xtube.h"
#include "zv/IZarvo.h"

namespace HwXtube {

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
    tcpAddress = settingsTextKey(iniPath, "IP", "");
    return 0;
}

int HwLib::listDevices()
{
    zv::IHwDev* device = nullptr;
    if (!tcpAddress.empty()) {
        device = new XtubeTcp(log, core, tcpAddress, tcpPort);
    } else {
        FtdiDev::addVidPid(0x0403, 0xD058);
        const char* names[] = {MODEL_NAME};
        std::vector<FtdiDevInfo> found;
        const int rc = FtdiDev::listDevicesByName(names, 1, &found, true, true);
        if (rc != 0 && log)
            log->log(LL_ERR, "Listing FTDI devices failed (%d)", rc);
        if (found.empty())
            return 0;
        device = new XtubeDev(log, core, found[0].description, found[0].serial);
    }
    if (device->initDevice() != 0) {
        device->destroy();
        return -1;
    }
    devices.push_back(device);
    return 0;
}

int HwLib::open(zv::IZarvo* zarvo)
{
    AHwLib::open(zarvo);
    iniPath = dirOf(core ? core->appDataDir() : nullptr) + "/xtube.ini";
    delete log;
    log = new FileLog(dirOf(core ? core->logsDir() : nullptr) + "/xtube.log", true, false, false, true);
    log->logLevel = LL_DBG;
    loadSettings();
    log->log(LL_MSG, "Listing Devices ...");
    listDevices();
    return 0;
}

int HwLib::close()
{
    for (zv::IHwDev* device : devices) {
        device->closeDevice();
        device->destroy();
    }
    devices.clear();
    return 0;
}

} // namespace HwXtube
