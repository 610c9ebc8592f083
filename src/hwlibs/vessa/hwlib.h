// The FPGA-board library's one library object: it registers the "ekm" multi-frame file type
// and the Brennor Medipix3 raw data format with the core's data manager, keeps "vessa.log",
// lists the attached boards through the board-access kit, orders them by device-ID text and
// creates one device per board (the kind chosen from the device-ID text), and one device for
// all the Elvask MTP boards together. refreshDevices drops devices that report themselves
// disconnected and adds devices for new boards, announcing both through the library event
// function.
//
// Threads: the core calls open, deviceList, refreshDevices and close one at a time; events
// are raised on the calling thread. No lock of its own.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ahwlib.h"
#include "fpdev.h"
#include "zv/IZarvo.h"

class FileLog;

namespace HwVessa {

class BrnMpx3RawDataFormat;

class HwLib : public AHwLib {
public:
    // A board's place in the board map: its device-ID text, then its serial, so that two
    // boards with the same device-ID text both get a device.
    using BoardKey = std::pair<std::string, std::string>;

    HwLib() = default;
    // Deletes the log and the raw data format object; the devices are released by close.
    ~HwLib() override;

    // Registers the file type and the raw data format, starts "vessa.log" anew, lists the
    // boards and creates their devices. No event. 0. Open again after close starts afresh.
    int open(zv::IZarvo* core) override;
    // Unregisters what open registered, then closes and destroys every device; the device
    // list and the board map are empty afterwards. 0.
    int close() override;
    // Removes disconnected devices (event 2 before each is destroyed) and creates devices for
    // boards that have none (event 1 for each one that initialised). 0; nothing before open.
    int refreshDevices() override;

    // The boards with a device-ID text, in ascending byte order of that text, then of the
    // serial; boards without one are left out.
    static std::vector<FPDevInfo> sortByDeviceDescID(std::vector<FPDevInfo> boards);

    // Chooses the device class from the device-ID text and creates the device.
    void createDevice(std::string deviceId, std::string serial);
    // One device of all the boards given (same order in both lists).
    void createMultiElvask(std::vector<std::string> serials, std::vector<std::string> deviceIds);

    void createElvaskTpx3(std::string serial, std::string deviceId);
    void createElvask(std::string serial, std::string deviceId);
    void createDaskorNew(std::string serial, std::string deviceId);
    void createTpx2Dev(std::string serial, std::string deviceId, unsigned daskorVersion);
    void createMpx3Dev(std::string serial, std::string deviceId);
    void createTpx3Dev(std::string serial, std::string deviceId);
    void createQuorlin(std::string serial, std::string deviceId);
    void createBrn7Dev(std::string serial, std::string deviceId);
    void createBrnMpx3Dev(std::string serial, std::string deviceId);

    const std::map<BoardKey, zv::IHwDev*>& boards() const { return boardMap; }
    const std::string& settingsPath() const { return iniPath; }

private:
    // Initialises a new device; on success it enters the map under every key given and the
    // device list, otherwise it is destroyed at once.
    void addDevice(zv::IHwDev* device, const std::vector<BoardKey>& keys);
    // Walks the ordered boards: devices for the single boards, one for the MTP boards that
    // have none yet. With announce, event 1 for each device made.
    void createDevices(const std::vector<FPDevInfo>& ordered, bool announce);
    void logMsg(const char* format, ...) __attribute__((format(printf, 2, 3)));
    std::string logsDirText() const;

    FileLog* log = nullptr;
    std::string iniPath;
    BrnMpx3RawDataFormat* rawDataFormat = nullptr;
    zv::IDataMgr* registeredWith = nullptr;
    bool opened = false;
    bool fileTypeRegistered = false;
    bool formatRegistered = false;
    // Not owning. A multi-board device is entered under each of its boards.
    std::map<BoardKey, zv::IHwDev*> boardMap;
};

extern HwLib hwLib;

} // namespace HwVessa
