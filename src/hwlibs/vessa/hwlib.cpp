/*
 * Turns the list of attached boards into device objects and keeps that set current. open and
 * refreshDevices both take a sorted listing and hand it to createDevices, which picks a class
 * through createDevice or gathers the multi-board boards for createMultiElvask. Those paths meet
 * in addDevice, where the device list and the board map are filled together, so a board missing
 * from the map is one without a working device. close undoes the registrations before the objects
 * behind them are freed.
 */
#include "hwlib.h"

#include <algorithm>
#include <cstdarg>

#include "filelog.h"
#include "mpx2dev.h"
#include "mpx2mdev.h"
#include "mpx2multiframe.h"
#include "mpx3dev.h"
#include "otherdevs.h"
#include "tpx2dev.h"
#include "zv/IDataMgr.h"

namespace HwVessa {

HwLib hwLib;

namespace {
const char* const kEkmExtension = "ekm";
const char* const kMultiBoardText = "Elvask MTP";

bool contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}
} // namespace

HwLib::~HwLib()
{
    delete log;
    log = nullptr;
    delete rawDataFormat;
    rawDataFormat = nullptr;
}

// Messages are dropped while there is no log, that is until open has made one. close leaves the
// log in place, so it still takes messages until the next open or the destructor.
void HwLib::logMsg(const char* format, ...)
{
    if (!log)
        return;
    va_list args;
    va_start(args, format);
    log->log(LL_MSG, format, args);
    va_end(args);
}

std::string HwLib::logsDirText() const
{
    // Without a core, or without a logs directory from it, the logs go to the current directory.
    return core && core->logsDir() ? core->logsDir() : ".";
}

int HwLib::open(zv::IZarvo* zarvo)
{
    AHwLib::open(zarvo);
    opened = true;
    zv::IDataMgr* dataMgr = core ? core->dataMgr() : nullptr;
    Mpx2MultiFrame::FILE_TYPE.setCore(core);
    // The manager is remembered so that close unregisters with the same one. The two flags record
    // which registrations returned 0, because only those may be undone.
    registeredWith = dataMgr;
    fileTypeRegistered = dataMgr && dataMgr->registerFileType(kEkmExtension, &Mpx2MultiFrame::FILE_TYPE) == 0;
    delete rawDataFormat;
    rawDataFormat = new BrnMpx3RawDataFormat(core);
    formatRegistered = dataMgr && dataMgr->registerDataFormat(BrnMpx3RawDataFormat::ID, rawDataFormat) == 0;

    iniPath = std::string(core && core->appDataDir() ? core->appDataDir() : ".") + "/vessa.ini";
    delete log;
    log = new FileLog(logsDirText() + "/vessa.log", true, false, false, true);
    log->logLevel = LL_MSG;
    logMsg("Listing devices ...");
    std::vector<FPDevInfo> ordered = sortByDeviceDescID(FPDev::listDevicesInfo());
    logMsg("Found devices (%lu)", static_cast<unsigned long>(ordered.size()));
    // No announcement at this point: the core is still inside open, and every listed board is
    // tried without looking at the map.
    createDevices(ordered, false);
    return 0;
}

int HwLib::close()
{
    // Cleared first, so that a refreshDevices call after this point returns without listing
    // anything.
    opened = false;
    // Nothing the data manager holds may outlive what close frees, nor the library's unloading.
    if (registeredWith) {
        if (formatRegistered)
            registeredWith->unregisterDataFormat(BrnMpx3RawDataFormat::ID, rawDataFormat);
        if (fileTypeRegistered)
            registeredWith->unregisterFileType(kEkmExtension, &Mpx2MultiFrame::FILE_TYPE);
    }
    registeredWith = nullptr;
    formatRegistered = false;
    fileTypeRegistered = false;
    // Freed only after the data manager has let go of it.
    delete rawDataFormat;
    rawDataFormat = nullptr;
    // The map holds plain pointers to the devices that the base class releases here, so it has to
    // be emptied straight afterwards.
    AHwLib::close();
    boardMap.clear();
    return 0;
}

int HwLib::refreshDevices()
{
    if (!opened)
        return 0;
    logMsg("Listing devices ...");
    std::vector<FPDevInfo> ordered = sortByDeviceDescID(FPDev::listDevicesInfo());

    // Survivors are collected separately and swapped in after the loop, since erasing from the
    // list being walked would upset the iteration.
    std::vector<zv::IHwDev*> kept;
    for (zv::IHwDev* device : devices) {
        if (device->isConnected()) {
            kept.push_back(device);
            continue;
        }
        // Raised while the device still exists, so that a listener can use the pointer; it is dead
        // after destroy below.
        raiseLibEvent(ZV_HWLIBEVT_DEVICE_REMOVED, device);
        // By value: a multi-board device is entered under its boards, not under its name.
        for (auto it = boardMap.begin(); it != boardMap.end();)
            it = it->second == device ? boardMap.erase(it) : std::next(it);
        device->closeDevice();
        device->destroy();
    }
    devices = std::move(kept);

    logMsg("Found devices (%lu)", static_cast<unsigned long>(ordered.size()));
    createDevices(ordered, true);
    return 0;
}

std::vector<FPDevInfo> HwLib::sortByDeviceDescID(std::vector<FPDevInfo> boards)
{
    boards.erase(std::remove_if(boards.begin(), boards.end(), [](const FPDevInfo& b) { return b.deviceID.empty(); }),
                 boards.end());
    // The comparison is by bytes, not by number: "X: 10" comes before "X: 9", while "X: 0009"
    // comes before "X: 0010". The serial settles equal texts, which keeps the order independent of
    // the kit's.
    std::stable_sort(boards.begin(), boards.end(), [](const FPDevInfo& a, const FPDevInfo& b) {
        return a.deviceID != b.deviceID ? a.deviceID < b.deviceID : a.serial < b.serial;
    });
    return boards;
}

void HwLib::createDevices(const std::vector<FPDevInfo>& ordered, bool announce)
{
    std::vector<std::string> multiSerials;
    std::vector<std::string> multiIds;
    for (size_t i = 0; i < ordered.size(); ++i) {
        const FPDevInfo& board = ordered[i];
        // Only a refresh skips known boards. A board whose device failed to initialise has no
        // entry, so each refresh tries it again.
        if (announce && boardMap.count({board.deviceID, board.serial}))
            continue;
        logMsg("Device #%d \"%s\" (%s)", int(i), board.deviceID.c_str(), board.serial.c_str());
        // A board without a serial is logged but gets no device.
        if (board.serial.empty())
            continue;
        // Multi-board boards are only gathered here, because their one device needs the complete
        // list.
        if (contains(board.deviceID, kMultiBoardText)) {
            logMsg("    is Elvask Multi device");
            multiIds.push_back(board.deviceID);
            multiSerials.push_back(board.serial);
            continue;
        }
        createDevice(board.deviceID, board.serial);
        if (!announce)
            continue;
        // The map tells whether creation worked: an unknown device-ID text or a failed
        // initialisation leaves no entry, and then no event is raised.
        auto it = boardMap.find({board.deviceID, board.serial});
        if (it != boardMap.end())
            raiseLibEvent(ZV_HWLIBEVT_DEVICE_CONNECTED, it->second);
    }
    if (multiSerials.empty())
        return;
    // One key is enough to find the new device, since it is entered under all of its boards.
    const BoardKey first{multiIds[0], multiSerials[0]};
    createMultiElvask(multiSerials, multiIds);
    if (!announce)
        return;
    auto it = boardMap.find(first);
    if (it != boardMap.end())
        raiseLibEvent(ZV_HWLIBEVT_DEVICE_CONNECTED, it->second);
}

void HwLib::addDevice(zv::IHwDev* device, const std::vector<BoardKey>& keys)
{
    // Ownership passes to this method with the call. A device that fails to initialise is
    // destroyed before anything else could hold a pointer to it.
    if (device->initDevice() != 0) {
        device->destroy();
        return;
    }
    for (const BoardKey& key : keys)
        boardMap[key] = device;
    devices.push_back(device);
}

void HwLib::createDevice(std::string deviceId, std::string serial)
{
    // The first match wins and the test is for a substring, so the order matters: "Daskor M3W:
    // 0007" also contains "Daskor", and the bare name must stay behind the longer ones or it would
    // take their boards. Note that the create methods take the serial first, unlike this one.
    if (contains(deviceId, "Elvask T3W"))
        createElvaskTpx3(serial, deviceId);
    else if (contains(deviceId, "Elvask TPW"))
        createElvask(serial, deviceId);
    else if (contains(deviceId, "Daskor2") || contains(deviceId, "Daskor3"))
        createDaskorNew(serial, deviceId);
    else if (contains(deviceId, "Daskor T2X"))
        createTpx2Dev(serial, deviceId, 0);
    else if (contains(deviceId, "Daskor T2W"))
        createTpx2Dev(serial, deviceId, 1);
    else if (contains(deviceId, "Daskor M3W"))
        createMpx3Dev(serial, deviceId);
    else if (contains(deviceId, "Daskor"))
        createTpx3Dev(serial, deviceId);
    else if (contains(deviceId, "Quorlin T3W"))
        createQuorlin(serial, deviceId);
    else if (contains(deviceId, "Brennor1x7"))
        createBrn7Dev(serial, deviceId);
    else if (contains(deviceId, "Brennor M3W"))
        createBrnMpx3Dev(serial, deviceId);
    else
        logMsg("    is unknown device");
}

void HwLib::createElvaskTpx3(std::string serial, std::string deviceId)
{
    logMsg("    is Elvask TPX3 device");
    addDevice(new Tpx3Dev(serial, deviceId, logsDirText(), iniPath, core, KORV_ELVASK_T3W), {{deviceId, serial}});
}

void HwLib::createElvask(std::string serial, std::string deviceId)
{
    logMsg("    is Elvask device");
    const std::string logs = logsDirText();
    addDevice(new Mpx2Dev(serial.c_str(), deviceId.c_str(), logs.c_str(), iniPath.c_str(), core),
              {{deviceId, serial}});
}

void HwLib::createDaskorNew(std::string serial, std::string deviceId)
{
    logMsg("    is Daskor New device");
    addDevice(new Tpx3Dev(serial, deviceId, logsDirText(), iniPath, core, KORV_DASKOR_NEW), {{deviceId, serial}});
}

void HwLib::createTpx2Dev(std::string serial, std::string deviceId, unsigned daskorVersion)
{
    logMsg("    is Daskor TPX2 device");
    const std::string logs = logsDirText();
    addDevice(new Tpx2Dev(serial.c_str(), deviceId.c_str(), logs.c_str(), iniPath.c_str(), core, daskorVersion),
              {{deviceId, serial}});
}

void HwLib::createMpx3Dev(std::string serial, std::string deviceId)
{
    logMsg("    is Daskor MPX3 device");
    const std::string logs = logsDirText();
    addDevice(new Mpx3Dev(serial.c_str(), deviceId.c_str(), logs.c_str(), iniPath.c_str(), core),
              {{deviceId, serial}});
}

void HwLib::createTpx3Dev(std::string serial, std::string deviceId)
{
    logMsg("    is Daskor device");
    addDevice(new Tpx3Dev(serial, deviceId, logsDirText(), iniPath, core, KORV_DASKOR), {{deviceId, serial}});
}

void HwLib::createQuorlin(std::string serial, std::string deviceId)
{
    logMsg("    is Quorlin New device");
    addDevice(new Tpx3DevQuad(serial, deviceId, logsDirText(), iniPath, core), {{deviceId, serial}});
}

void HwLib::createBrn7Dev(std::string serial, std::string deviceId)
{
    logMsg("    is Brennor1x7 device");
    addDevice(new Brn7Dev(serial, deviceId, logsDirText(), iniPath, core), {{deviceId, serial}});
}

void HwLib::createBrnMpx3Dev(std::string serial, std::string deviceId)
{
    logMsg("    is Brennor MPX3 device");
    addDevice(new BrnMpx3Dev(serial, deviceId, logsDirText(), iniPath, core), {{deviceId, serial}});
}

void HwLib::createMultiElvask(std::vector<std::string> serials, std::vector<std::string> deviceIds)
{
    std::vector<BoardKey> keys;
    // Pairs are made up to the end of the shorter list.
    for (size_t i = 0; i < serials.size() && i < deviceIds.size(); ++i)
        keys.emplace_back(deviceIds[i], serials[i]);
    const std::string logs = logsDirText();
    // refreshDevices removes entries by device pointer, so all of these keys disappear together.
    addDevice(new Mpx2MDev(serials, deviceIds, logs.c_str(), iniPath.c_str(), core), keys);
}

} // namespace HwVessa
