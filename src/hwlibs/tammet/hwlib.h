// The Tammet readout library: lists the FTDI readouts by their USB product descriptions,
// chooses each one's device class and firmware family from its description, creates and
// initialises the devices, keeps them by description and announces those that appear on a
// later refresh. Reads "ListAllDevs" and "ForceNewFirmware" from "tammet.ini" at each use.
//
// The core calls open, refreshDevices and close one at a time, so no lock is taken here.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ahwlib.h"
#include "filelog.h"
#include "zv/IZarvo.h"

namespace HwTammet {

// Substrings of the USB descriptions listed: every Tammet readout, or the Brennor-firmware
// ones alone ("ListAllDevs" false).
extern const char* const ALLDEVS_FILTER[7];
extern const char* const BRENNOR_DEVS_FILTER[2];

// True when one of the count patterns occurs in the description (false for count 0).
bool isDevice(const std::string& description, const char* const* patterns, size_t count);

// Splits the description at spaces. With more than four words: out1 = word 1; when word 2 has
// more than three characters, out2 = its first two, out3 its third and out4 its fourth
// character, and the result is true. Otherwise nothing is changed and the result is false.
// Any output may be null.
bool parseDeviceNameParameters(const std::string& description, std::string* out1, std::string* out2,
                               std::string* out3, std::string* out4);

class HwLib : public AHwLib {
public:
    HwLib() = default;
    ~HwLib() override;

    // Starts "tammet.log" anew, lists the readouts and creates their devices. 0.
    int open(zv::IZarvo* core) override;
    // closeDevice, then destroy, on every device; the list and the description map are empty
    // afterwards. 0.
    int close() override;
    // Lists again and creates the devices whose descriptions are new, announcing each one that
    // initialised (library event 1). Devices that went away stay. A device whose board came
    // back (its link dead) or whose reconnect was refused for other chip IDs is replaced by one
    // opened anew, kept only with its chip IDs; a refused one stays listed until then. 0.
    int refreshDevices() override;

private:
    std::vector<std::string> listConnectedDevices();
    bool listAllDevices() const;
    bool forceNewFirmware() const;
    // 0, the initialisation error of the device, or -1 when no device class fits.
    int createDeviceAccordingToType(const std::string& description);
    int createMpx2Device(const std::string& description);
    int createMpx2DeviceParallel(const std::string& description);
    int createMpx3Device(const std::string& description);
    int createTpx3Device(const std::string& description);
    int createUMpx2DeviceParallel(const std::string& description);
    int createUMpx2Device(const std::string& description);
    // Initialises the new device: kept and mapped on success, destroyed on failure. A board
    // opened before (same description) that now answers other chip IDs is not kept: its
    // device would come back under another chip's name (a read over a link out of step).
    int keepDevice(const std::string& description, zv::IHwDev* device);
    std::string channelOf(const std::string& description) const;
    std::string logsDir() const;
    // True (and a line in the log) for a board that the Brennor library's settings make part
    // of its old-firmware readout or of one of its ladders (a DevNamePrefix that lists this
    // library's boards): a device of several boards, whole or absent, whose board this library
    // never takes.
    bool leftToBrennor(const std::string& description);
    void logMsg(LogLevel level, const std::string& text);

    FileLog* log = nullptr;
    std::string iniPath;
    std::map<std::string, zv::IHwDev*> devMap;
    // The chip IDs each board's device had when it was first opened, by description.
    std::map<std::string, std::vector<std::string>> knownChipIds;
    // Hands a device over to the core's removal, then closes and frees it (letGo: one no
    // longer mapped).
    void dropDevice(const std::string& description);
    void letGo(zv::IHwDev* device);
};

extern HwLib hwLib;

} // namespace HwTammet
