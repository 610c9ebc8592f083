/*
 * Turns the list of connected FTDI boards into device objects and holds them between open and
 * close. open and refreshDevices take the descriptions from listConnectedDevices, pass over boards
 * that leftToBrennor claims, and give the others to createDeviceAccordingToType, whose create
 * methods all end in keepDevice. keepDevice either stores the device in devices and devMap or
 * frees it, so a non-zero result means that nothing new is held. knownChipIds outlives single
 * devices and ties a description to its first chips until close. open has to run first, because it
 * sets iniPath and the log that the other methods use.
 */
#include "hwlib.h"

#ifndef SI_NO_CONVERSION
#define SI_NO_CONVERSION
#endif
#include <SimpleIni.h>

#include <algorithm>

#include "brennorsets.h"
#include "ftdidev.h"
#include "ftdilinked.h"
#include "mpx2dev.h"
#include "mpx2devpar.h"
#include "mpx3dev.h"
#include "strutils.h"
#include "tpx3dev.h"
#include "umpx2dev.h"
#include "zv/IHwDevMpx.h"
#include "zv/IHwLib.h"

namespace HwTammet {

const char* const ALLDEVS_FILTER[7] = {"MPX2 OBRIX",  "TAMMET 3.0",     "TAMMET 3.0 Parallel", "TAMMET TPX3",
                                       "RV-20",       "Brennor Trelmo", "Brennor Tammet"};
const char* const BRENNOR_DEVS_FILTER[2] = {"Brennor Tammet", "Brennor Trelmo"};

namespace {

using Ini = CSimpleIniTempl<char, SI_GenericCase<char>, SI_ConvertA<char>>;

// The extra VID:PID searched when every Tammet readout is listed.
constexpr uint16_t kExtraVid = 0x16D6;
constexpr uint16_t kExtraPid = 0x000A;

// The file is parsed anew on each call, so an edited setting counts from the next call. The
// fallback is returned both when the file cannot be loaded and when Settings lacks the key.
bool readBool(const std::string& path, const char* key, bool fallback)
{
    Ini ini;
    if (ini.LoadFile(path.c_str()) < 0)
        return fallback;
    return ini.GetBoolValue("Settings", key, fallback);
}

bool contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

// The match is case-sensitive and may lie anywhere in the description. Null entries in patterns
// are skipped.
bool isDevice(const std::string& description, const char* const* patterns, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (patterns[i] && contains(description, patterns[i]))
            return true;
    return false;
}

// For example "A B CDEF G H" has five words, so out1 becomes "B" and word 2, "CDEF", is cut into
// "CD", "E" and "F". A description of four words or fewer gives false at once.
bool parseDeviceNameParameters(const std::string& description, std::string* out1, std::string* out2,
                               std::string* out3, std::string* out4)
{
    const std::vector<std::string> words = str::split(description, " ", true);
    if (words.size() <= 4)
        return false;
    if (out1)
        *out1 = words[1];
    const std::string& code = words[2];
    if (code.size() <= 3)
        return false;
    if (out2)
        *out2 = code.substr(0, 2);
    if (out3)
        *out3 = code.substr(2, 1);
    if (out4)
        *out4 = code.substr(3, 1);
    return true;
}

HwLib::~HwLib()
{
    delete log;
}

std::string HwLib::logsDir() const
{
    const char* dir = core ? core->logsDir() : nullptr;
    return dir ? dir : ".";
}

void HwLib::logMsg(LogLevel level, const std::string& text)
{
    if (log)
        log->log(0, level, text);
}

// The base class opens first, because logsDir and the device constructors read its core member.
// iniPath must be set before the listing, which looks up ListAllDevs there. A log left from an
// earlier open is deleted before the new one is created on the same path.
int HwLib::open(zv::IZarvo* zarvo)
{
    AHwLib::open(zarvo);
    const char* appData = zarvo ? zarvo->appDataDir() : nullptr;
    iniPath = std::string(appData ? appData : ".") + "/tammet.ini";
    delete log;
    log = new FileLog(logsDir() + "/tammet.log", true, false, false, true);
    log->logLevel = LL_MSG;

    const std::vector<std::string> descriptions = listConnectedDevices();
    for (size_t i = 0; i < descriptions.size(); ++i) {
        logMsg(LL_MSG, str::format("Device #%d \"%s\"", int(i), descriptions[i].c_str()));
        // The result is ignored on purpose of the loop: a board that fails to initialise does not
        // keep the following ones from being created, and open still returns 0.
        if (!descriptions[i].empty() && !leftToBrennor(descriptions[i]))
            createDeviceAccordingToType(descriptions[i]);
    }
    return 0;
}

// The Brennor settings are read from disk on each call. The ladder test runs just for boards that
// are not in the old set, so the text in the log names the old readout when both would apply.
bool HwLib::leftToBrennor(const std::string& description)
{
    const char* appData = core ? core->appDataDir() : nullptr;
    const BrennorSets::LibSettings brennor =
        BrennorSets::readLibSettings(std::string(appData ? appData : ".") + "/brennor.ini");
    const bool oldSet = BrennorSets::isOldSetMember(brennor, description);
    if (!oldSet && !BrennorSets::isNewLadderMember(brennor, description))
        return false;
    logMsg(LL_MSG, str::format("Device \"%s\" is a board of %s (brennor.ini): left to the Brennor library",
                               description.c_str(), oldSet ? "an old Brennor readout" : "a Brennor ladder"));
    return true;
}

int HwLib::close()
{
    AHwLib::close();
    // The devices are gone: nothing may find them by description any more, and a later open
    // creates them again (whatever chips they have then).
    devMap.clear();
    knownChipIds.clear();
    return 0;
}

// The map entry goes before letGo frees the device, so devMap never points at a destroyed object.
// An unknown description is a no-op.
void HwLib::dropDevice(const std::string& description)
{
    auto found = devMap.find(description);
    if (found == devMap.end())
        return;
    zv::IHwDev* device = found->second;
    devMap.erase(found);
    letGo(device);
}

// devMap is not touched here. The caller must have erased the device's entry, or replaced it with
// the new device, before the pointer becomes invalid.
void HwLib::letGo(zv::IHwDev* device)
{
    // The core lets go of it (keeping its configuration) before it is closed and freed.
    raiseLibEvent(ZV_HWLIBEVT_DEVICE_REMOVED, device);
    devices.erase(std::remove(devices.begin(), devices.end(), device), devices.end());
    device->closeDevice();
    device->destroy();
}

int HwLib::refreshDevices()
{
    const std::vector<std::string> descriptions = listConnectedDevices();
    for (size_t i = 0; i < descriptions.size(); ++i) {
        const std::string& description = descriptions[i];
        logMsg(LL_MSG, str::format("Device #%d \"%s\"", int(i), description.c_str()));
        if (description.empty())
            continue;
        // Taken here it would split that readout for good, when it comes back before its
        // other boards.
        if (devMap.find(description) == devMap.end() && leftToBrennor(description))
            continue;
        // Holds a device taken out of devMap but not yet freed. It either returns to the map when
        // the new device fails, or is let go once the new one has taken its place.
        zv::IHwDev* refused = nullptr;
        if (auto found = devMap.find(description); found != devMap.end()) {
            // A board that left the bus and came back is a new device on the bus: the old
            // one's link is dead, so it is replaced by a device opened anew, which the core
            // gives the configuration it kept.
            auto* linked = dynamic_cast<FtdiLinked*>(found->second);
            // A device that is still linked is passed over here, so repeated refreshes do not
            // announce it again.
            if (!linked || !linked->lostForRefresh())
                continue;
            logMsg(LL_MSG, str::format("Device \"%s\" came back on the bus, it is opened anew", description.c_str()));
            if (linked->reconnectRefused()) {
                // Its reconnect found other chips and closed it: it stays listed, with its
                // reason, until the board answers with its own chips again.
                refused = found->second;
                devMap.erase(found);
            } else {
                // The old device is gone even if the creation below fails. The next refresh then
                // finds no map entry and tries the board as a new one, while knownChipIds still
                // holds its chips for the comparison.
                dropDevice(description);
            }
        }
        if (createDeviceAccordingToType(description) != 0) {
            if (refused)
                devMap[description] = refused;
            continue;
        }
        // Searched again because the earlier iterator may have been erased; keepDevice has
        // meanwhile stored the new device under this description.
        auto found = devMap.find(description);
        if (refused)
            letGo(refused);
        if (found != devMap.end())
            raiseLibEvent(ZV_HWLIBEVT_DEVICE_CONNECTED, found->second);
    }
    return 0;
}

bool HwLib::listAllDevices() const
{
    return readBool(iniPath, "ListAllDevs", true);
}

bool HwLib::forceNewFirmware() const
{
    return readBool(iniPath, "ForceNewFirmware", false);
}

// A failed listing is logged, not returned: the caller gets whatever descriptions were filled in,
// possibly none. The extra VID:PID is registered before the search that has to include it.
std::vector<std::string> HwLib::listConnectedDevices()
{
    logMsg(LL_MSG, "Listing FTDI devices...");
    std::vector<FtdiDevInfo> found;
    int rc;
    if (listAllDevices()) {
        FtdiDev::addVidPid(kExtraVid, kExtraPid);
        rc = FtdiDev::listDevicesByNameFast(ALLDEVS_FILTER, std::size(ALLDEVS_FILTER), &found, true, false);
    } else {
        rc = FtdiDev::listDevicesByNameFast(BRENNOR_DEVS_FILTER, std::size(BRENNOR_DEVS_FILTER), &found, true,
                                            false);
    }
    if (rc != 0)
        logMsg(LL_ERR, str::format("Listing FTDI devices failed (%d)", rc));
    logMsg(LL_MSG, str::format("Found %d devices:", int(found.size())));
    std::vector<std::string> descriptions;
    for (const FtdiDevInfo& info : found) {
        logMsg(LL_MSG, str::format("Device (name=%s, serial=%s, vidpix=%04X)", info.description.c_str(),
                                   info.serial.c_str(), info.vidPid));
        descriptions.push_back(info.description);
    }
    return descriptions;
}

// The order of the tests matters, since the patterns overlap. "TAMMET 3.0 Parallel" also contains
// "TAMMET 3.0", and "Brennor Tammet M3W" also contains "Brennor Tammet", so the special names are
// tested before the general list at the end. ForceNewFirmware overrides the description altogether
// and picks createMpx2Device.
int HwLib::createDeviceAccordingToType(const std::string& d)
{
    if (contains(d, "Brennor Tammet TSW") || forceNewFirmware())
        return createMpx2Device(d);
    if (contains(d, "Brennor Trelmo TPW"))
        return createMpx2DeviceParallel(d);
    if (contains(d, "Brennor Tammet M3W"))
        return createMpx3Device(d);
    if (contains(d, "Brennor Tammet T3W") || contains(d, "Brennor Tammet TPX3"))
        return createTpx3Device(d);
    if (contains(d, "TAMMET 3.0 Parallel") || contains(d, "Brennor Trelmo TPU"))
        return createUMpx2DeviceParallel(d);
    static const char* const kOstrel[] = {"MPX2 OBRIX", "TAMMET 3.0", "Brennor Tammet TSU", "RV-20",
                                          "Brennor Tammet"};
    if (isDevice(d, kOstrel, std::size(kOstrel)))
        return createUMpx2Device(d);
    return -1;
}

// "A" stays in place when the description is too short to hold a channel character, because the
// parser then leaves the fourth output alone.
std::string HwLib::channelOf(const std::string& description) const
{
    std::string channel = "A";
    parseDeviceNameParameters(description, nullptr, nullptr, nullptr, &channel);
    return channel;
}

// Takes ownership of the device in every case: on success it goes into the list and the map,
// otherwise it is destroyed and the caller must not use it.
int HwLib::keepDevice(const std::string& description, zv::IHwDev* device)
{
    const int rc = device->initDevice();
    if (rc != 0) {
        device->destroy();
        return rc;
    }
    if (auto* mpx = dynamic_cast<zv::IHwDevMpx*>(device)) {
        const std::vector<std::string> ids = mpx->chipIDs();
        const auto known = knownChipIds.find(description);
        // An empty answer also counts as different once chips are known. With no known entry there
        // is nothing to compare, so the first opening passes.
        if (known != knownChipIds.end() && !known->second.empty() && ids != known->second) {
            logMsg(LL_ERR, str::format("Device \"%s\" answered chip IDs %s, it had %s: it is not opened",
                                       description.c_str(), FtdiLinked::joinChipIds(ids).c_str(),
                                       FtdiLinked::joinChipIds(known->second).c_str()));
            device->closeDevice();
            device->destroy();
            return -1;
        }
        // The first non-empty answer is kept and not overwritten later. A board opened without
        // chips leaves no entry, so chips attached afterwards are accepted.
        if (known == knownChipIds.end() && !ids.empty())
            knownChipIds[description] = ids;
    }
    devices.push_back(device);
    devMap[description] = device;
    return 0;
}

// The pointers from logsDir and channelOf belong to temporaries that end when the constructor
// returns. The same holds for the other create methods that pass c_str().
int HwLib::createMpx2Device(const std::string& d)
{
    logMsg(LL_MSG, "    is standard Mpx2 device (brennor firmware)");
    auto* device = new Mpx2Dev(d.c_str(), core, logsDir().c_str(), iniPath.c_str(), channelOf(d).c_str());
    return keepDevice(d, device);
}

int HwLib::createMpx2DeviceParallel(const std::string& d)
{
    logMsg(LL_MSG, "    is parallel Mpx2 device (brennor firmware)");
    auto* device = new Mpx2DevPar(d.c_str(), core, logsDir().c_str(), iniPath.c_str(), channelOf(d).c_str());
    return keepDevice(d, device);
}

int HwLib::createMpx3Device(const std::string& d)
{
    logMsg(LL_MSG, "    is Mpx3 device");
    auto* device = new Mpx3Dev(d.c_str(), core, logsDir().c_str(), iniPath.c_str(), channelOf(d).c_str());
    return keepDevice(d, device);
}

int HwLib::createTpx3Device(const std::string& d)
{
    logMsg(LL_MSG, "    is Tpx3 device");
    auto* device = new Tpx3Dev(d, core, logsDir(), iniPath);
    return keepDevice(d, device);
}

int HwLib::createUMpx2DeviceParallel(const std::string& d)
{
    logMsg(LL_MSG, "    is parallel Mpx2 device (ostrel firmware)");
    auto* device = new UMpx2DevPar(d.c_str(), core, logsDir().c_str(), iniPath.c_str(), channelOf(d).c_str());
    return keepDevice(d, device);
}

int HwLib::createUMpx2Device(const std::string& d)
{
    logMsg(LL_MSG, "    is standard Mpx2 device (ostrel firmware)");
    auto* device = new UMpx2Dev(d.c_str(), core, logsDir().c_str(), iniPath.c_str(), channelOf(d).c_str());
    return keepDevice(d, device);
}

// The single instance with static lifetime, so its destructor runs when the library is unloaded or
// the process ends.
HwLib hwLib;

} // namespace HwTammet
