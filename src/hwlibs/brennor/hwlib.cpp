#include "hwlib.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#ifndef SI_NO_CONVERSION
#define SI_NO_CONVERSION
#endif
#include <SimpleIni.h>

#include "ftdidev.h"
#include "ftdilinked.h"
#include "indexednames.h"
#include "mpx2dev.h"
#include "mpx2laddev.h"
#include "mpx2devrow.h"
#include "mpx3rdev.h"
#include "mpx3laddev.h"
#include "strutils.h"
#include "uladdev.h"
#include "zv/IHwDevMpx.h"
#include "zv/IHwLib.h"

namespace HwBrennor {

namespace {

// The code a description without parameters stands for: a Medipix2/Timepix board, bias "A".
const char* const kDefaultCode = "TLWA";

std::string deviceLine(size_t index, const std::string& description, const char* what)
{
    return str::format("   Device #%d \"%s\" is %s", int(index), description.c_str(), what);
}

} // namespace

const char* devClassName(DevClass devClass)
{
    switch (devClass) {
    case DevClass::Mpx2: return "Mpx2Dev";
    case DevClass::Mpx2Row: return "Mpx2DevRow";
    case DevClass::Mpx3: return "Mpx3Dev";
    case DevClass::Mpx2Lad: return "Mpx2LadDev";
    case DevClass::Mpx3Lad: return "Mpx3LadDev";
    case DevClass::ULad: return "ULadDev";
    }
    return "?";
}


DiscoveryPlan planDevices(const std::vector<std::string>& descriptions, const std::vector<std::string>& deviceTexts)
{
    DiscoveryPlan plan;
    std::vector<std::string> mpx2Members, mpx3Members;
    for (size_t i = 0; i < descriptions.size(); ++i) {
        const std::string& description = descriptions[i];
        if (description.empty())
            continue;
        std::string type = std::string(kDefaultCode).substr(0, 2);
        std::string bias = "A";
        std::string position;
        parseDeviceNameParameters(description, nullptr, &type, nullptr, &bias, &position);
        if (type == "TR") {
            plan.messages.push_back(deviceLine(i, description, "Brennor ROW device"));
            plan.devices.push_back({DevClass::Mpx2Row, description, bias, {}});
            continue;
        }
        const bool member = BrennorSets::joinsNewLadder(description, type, position, deviceTexts);
        if (member && type == "M3") {
            plan.messages.push_back(deviceLine(i, description, "Brennor MPX3 device (part of LAD)"));
            mpx3Members.push_back(description);
        } else if (member) {
            plan.messages.push_back(deviceLine(i, description, "Brennor device (part of LAD)"));
            mpx2Members.push_back(description);
        } else if (type == "M3") {
            plan.messages.push_back(deviceLine(i, description, "Brennor MPX3 device"));
            plan.devices.push_back({DevClass::Mpx3, description, bias, {}});
        } else {
            plan.messages.push_back(deviceLine(i, description, "Brennor device"));
            plan.devices.push_back({DevClass::Mpx2, description, bias, {}});
        }
    }
    if (!mpx2Members.empty()) {
        std::sort(mpx2Members.begin(), mpx2Members.end());
        plan.devices.push_back({DevClass::Mpx2Lad, std::string(), std::string(), mpx2Members});
    }
    if (!mpx3Members.empty()) {
        std::sort(mpx3Members.begin(), mpx3Members.end());
        plan.devices.push_back({DevClass::Mpx3Lad, std::string(), std::string(), mpx3Members});
    }
    return plan;
}

DiscoveryPlan planOldDevices(const std::vector<std::string>& descriptions,
                             const std::vector<std::string>& deviceTexts)
{
    DiscoveryPlan plan;
    std::vector<std::string> selected;
    for (size_t i = 0; i < descriptions.size(); ++i) {
        if (descriptions[i].empty() || !isPartOfLAD(descriptions[i], deviceTexts))
            continue;
        plan.messages.push_back(deviceLine(i, descriptions[i], "old Brennor device"));
        selected.push_back(descriptions[i]);
    }
    if (!selected.empty())
        plan.devices.push_back({DevClass::ULad, std::string(), std::string(), selected});
    return plan;
}

HwLib::~HwLib()
{
    delete log;
}

int HwLib::open(zv::IZarvo* zarvo)
{
    AHwLib::open(zarvo);
    const std::string appData = zarvo ? zarvo->appDataDir() : ".";
    const std::string logsDir = zarvo ? zarvo->logsDir() : ".";
    iniPath = appData + "/brennor.ini";
    delete log;
    log = new FileLog(logsDir + "/brennor.log", true, false, false, true);
    log->logLevel = LL_MSG;
    libSettings = readLibSettings(iniPath);
    if (!libSettings.warning.empty())
        log->log(LL_ERR, "%s", libSettings.warning.c_str());
    initializeDevices(libSettings.oldDevices);
    return 0;
}

int HwLib::close()
{
    releaseHeldBoards({});
    boards.clear();
    knownChipIds.clear();
    return AHwLib::close();
}

std::vector<std::string> HwLib::listConnectedDevices(bool old)
{
    std::vector<const char*> names;
    if (old)
        names.assign(std::begin(DEVFILTER_OLD), std::end(DEVFILTER_OLD));
    else
        names.push_back(libSettings.devNamePrefix.empty() ? DEVFILTER : libSettings.devNamePrefix.c_str());
    std::vector<FtdiDevInfo> found;
    const int rc = FtdiDev::listDevicesByName(names.data(), names.size(), &found, true, false);
    if (rc != 0 && log)
        log->log(LL_ERR, "Listing FTDI devices failed (%d)", rc);
    if (log) {
        log->log(LL_MSG, "Found %d devices:", int(found.size()));
        for (const FtdiDevInfo& info : found)
            log->log(LL_MSG, "   Device (name=%s, serial=%s, vidpix=%04X)", info.description.c_str(),
                     info.serial.c_str(), info.vidPid);
    }
    std::vector<std::string> descriptions;
    for (const FtdiDevInfo& info : found)
        descriptions.push_back(info.description);
    return descriptions;
}

DiscoveryPlan HwLib::planConnected(bool old)
{
    if (log)
        log->log(LL_MSG, "Listing FTDI devices...");
    const std::vector<std::string> descriptions = listConnectedDevices(old);
    return old ? planOldDevices(descriptions, libSettings.deviceTexts) : planDevices(descriptions, libSettings.deviceTexts);
}

namespace {

// The key of a planned device in the library's map: a board's description; a ladder's class
// (a plan holds at most one ladder of each class).
std::string deviceKey(const PlannedDevice& planned)
{
    return planned.description.empty() ? devClassName(planned.devClass) : planned.description;
}

// The descriptions of the boards a planned device is made of.
std::vector<std::string> boardsOf(const PlannedDevice& planned)
{
    return planned.description.empty() ? planned.members : std::vector<std::string>{planned.description};
}

// Ladders longer than this are no ladders: a numbering with a wider gap (a date, a serial
// written where the position goes) tells nothing about missing boards.
constexpr long kMaxLadderBoards = 64;

// The whole-number position of a ladder member's description, or -1.
long wholePosition(const std::string& description)
{
    std::string position;
    parseDeviceNameParameters(description, nullptr, nullptr, nullptr, nullptr, &position);
    if (position.empty() || position.size() > 9 || position.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stol(position);
}

bool namedByText(const PlannedDevice& ladder, const std::vector<std::string>& deviceTexts)
{
    return std::any_of(ladder.members.begin(), ladder.members.end(),
                       [&](const std::string& board) { return isPartOfLAD(board, deviceTexts); });
}

} // namespace

MissingMembers missingLadderMembers(const DiscoveryPlan& plan, const PlannedDevice& ladder,
                                    const std::vector<std::string>& deviceTexts)
{
    MissingMembers missing;
    if (ladder.devClass != DevClass::Mpx2Lad && ladder.devClass != DevClass::Mpx3Lad)
        return missing;

    if (namedByText(ladder, deviceTexts)) {
        std::vector<std::string> listed;
        for (const PlannedDevice& planned : plan.devices)
            for (const std::string& board : boardsOf(planned))
                listed.push_back(board);
        // A text that names several boards (or a board that two texts name) says nothing about
        // how many boards there are.
        bool onePerText = std::none_of(listed.begin(), listed.end(), [&](const std::string& board) {
            return std::count_if(deviceTexts.begin(), deviceTexts.end(), [&](const std::string& text) {
                       return board.find(text) != std::string::npos;
                   }) > 1;
        });
        std::vector<std::string> unnamed;
        for (const std::string& text : deviceTexts) {
            const auto named = std::count_if(listed.begin(), listed.end(), [&](const std::string& board) {
                return board.find(text) != std::string::npos;
            });
            if (named > 1)
                onePerText = false;
            else if (named == 0)
                unnamed.push_back(text);
        }
        if (onePerText)
            missing.texts = unnamed;
    }

    std::vector<long> positions;
    for (const std::string& board : ladder.members)
        positions.push_back(wholePosition(board));
    std::sort(positions.begin(), positions.end());
    const bool numbered = !positions.empty() && positions.front() >= 0 &&
                          std::adjacent_find(positions.begin(), positions.end()) == positions.end() &&
                          positions.back() - positions.front() < kMaxLadderBoards;
    if (numbered)
        for (long at = positions.front() + 1; at < positions.back(); ++at)
            if (!std::binary_search(positions.begin(), positions.end(), at))
                missing.positions.push_back(at);
    return missing;
}

void HwLib::initializeDevices(bool old)
{
    const DiscoveryPlan plan = planConnected(old);
    if (log)
        log->log(LL_MSG, old ? "Initializing old Brennor devices..." : "Initializing Brennor devices...");
    for (const std::string& line : plan.messages)
        if (log)
            log->log(0, LL_MSG, line);
    for (const PlannedDevice& planned : plan.devices) {
        if (!wholeAtFirst(planned, plan))
            continue;
        // A device that did not open keeps its boards on record (see refreshDevices).
        zv::IHwDev* device = createDevice(planned);
        boards[deviceKey(planned)] = {adopt(deviceKey(planned), device), boardsOf(planned)};
    }
}

namespace {

std::vector<std::string> chipIdsOf(zv::IHwDev* device)
{
    auto* mpx = dynamic_cast<zv::IHwDevMpx*>(device);
    return mpx ? mpx->chipIDs() : std::vector<std::string>();
}

} // namespace

zv::IHwDev* HwLib::adopt(const std::string& key, zv::IHwDev* device)
{
    if (!device)
        return nullptr;
    const std::vector<std::string> ids = chipIdsOf(device);
    const auto known = knownChipIds.find(key);
    if (known != knownChipIds.end() && ids != known->second) {
        // Read over a link out of step, or another board under the same description: opened
        // under these IDs it would take another chip's name (and the core would give the
        // configuration kept for this device to other chips).
        if (log)
            log->log(LL_ERR, "Device \"%s\" answered chip IDs %s, it had %s: it is not opened", key.c_str(),
                     FtdiLinked::joinChipIds(ids).c_str(), FtdiLinked::joinChipIds(known->second).c_str());
        device->closeDevice();
        device->destroy();
        return nullptr;
    }
    if (known == knownChipIds.end() && !ids.empty())
        knownChipIds[key] = ids;
    devices.push_back(device);
    return device;
}

bool HwLib::wholeAtFirst(const PlannedDevice& planned, const DiscoveryPlan& plan)
{
    if (boards.count(deviceKey(planned)))
        return true;
    std::string reason;
    if (planned.devClass == DevClass::ULad) {
        std::vector<std::string> missing;
        for (const std::string& serial : libSettings.oldSetSerials) {
            const bool listed = std::any_of(planned.members.begin(), planned.members.end(), [&](const std::string& board) {
                return Mpx2Dev::getDevSerNum(board) == serial;
            });
            if (!listed)
                missing.push_back(serial);
        }
        if (missing.empty())
            return true;
        if (log)
            log->log(LL_ERR, "The old Brennor readout is not opened: the board%s %s that %s gives modules %s not listed; "
                             "it is opened once every board of it is",
                     missing.size() == 1 ? "" : "s", str::join(missing, ", ").c_str(), iniPath.c_str(),
                     missing.size() == 1 ? "is" : "are");
    } else {
        const MissingMembers missing = missingLadderMembers(plan, planned, libSettings.deviceTexts);
        if (missing.empty())
            return true;
        std::vector<std::string> reasons;
        if (!missing.texts.empty()) {
            std::vector<std::string> quoted;
            for (const std::string& text : missing.texts)
                quoted.push_back("\"" + text + "\"");
            reasons.push_back(str::format("no listed board has the device text%s %s of %s",
                                          quoted.size() == 1 ? "" : "s", str::join(quoted, ", ").c_str(),
                                          iniPath.c_str()));
        }
        if (!missing.positions.empty()) {
            std::vector<std::string> numbers;
            for (long at : missing.positions)
                numbers.push_back(std::to_string(at));
            reasons.push_back(str::format("no listed board has the ladder position%s %s",
                                          numbers.size() == 1 ? "" : "s", str::join(numbers, ", ").c_str()));
        }
        if (log)
            log->log(LL_ERR, "The Brennor %s ladder (%s) is not opened: %s; it is opened once every board of it is",
                     planned.devClass == DevClass::Mpx3Lad ? "Medipix3" : "Medipix2",
                     str::join(planned.members, ", ").c_str(), str::join(reasons, "; ").c_str());
    }
    // Held open meanwhile, so that no other library takes one of its boards as its own device.
    for (const std::string& board : planned.members)
        holdBoard(board);
    return false;
}

int HwLib::refreshDevices()
{
    // Taken anew below for what is listed now: a board held open that left again has a dead
    // handle. No other library refreshes while this one does (the core refreshes them one at
    // a time), so no board changes hands in between.
    releaseHeldBoards({});
    const DiscoveryPlan plan = planConnected(libSettings.oldDevices);
    for (PlannedDevice planned : plan.devices) {
        const std::string key = deviceKey(planned);
        auto found = boards.find(key);
        zv::IHwDev* old = nullptr;
        bool refused = false;
        if (found != boards.end()) {
            old = found->second.device;
            auto* linked = dynamic_cast<FtdiLinked*>(old);
            // A device that still answers is left as it is.
            if (old && (!linked || !linked->lostForRefresh()))
                continue;
            refused = linked && linked->reconnectRefused();
            const std::vector<std::string> listed = boardsOf(planned);
            const std::vector<std::string> kept = found->second.boards;
            const bool allListed = std::all_of(kept.begin(), kept.end(), [&](const std::string& board) {
                return std::find(listed.begin(), listed.end(), board) != listed.end();
            });
            if (!allListed) {
                // A device of several boards comes back whole or not at all: the boards already
                // back are held open meanwhile, so that no other library takes one of them as a
                // device of its own.
                for (const std::string& board : kept)
                    if (std::find(listed.begin(), listed.end(), board) != listed.end())
                        holdBoard(board);
                continue;
            }
            if (log)
                log->log(LL_MSG, "Device \"%s\" came back on the bus, it is opened anew", str::join(kept, ", ").c_str());
            // Opened anew over the boards it had, in their order: its chips keep their numbers
            // (and the core its configuration for them) whatever order the bus lists them in
            // now.
            if (planned.description.empty())
                planned.members = kept;
            // A device whose reconnect was refused is closed already: it stays listed, with
            // its reason, until its boards answer with its own chips. One whose link died is
            // let go of first, since its handles still hold the boards.
            if (old && !refused) {
                dropDevice(old);
                found->second.device = nullptr;
                old = nullptr;
            }
        } else if (!wholeAtFirst(planned, plan)) {
            continue;
        }
        zv::IHwDev* device = adopt(key, createDevice(planned));
        if (!device && old)
            continue;
        if (old)
            dropDevice(old);
        // A device that does not open keeps its boards on record: the next refresh opens it
        // again only from all of them, never from the part that happens to be listed then.
        boards[key] = {device, boardsOf(planned)};
        if (device)
            raiseLibEvent(ZV_HWLIBEVT_DEVICE_CONNECTED, device);
    }
    return 0;
}

void HwLib::dropDevice(zv::IHwDev* device)
{
    // The core lets go of it (keeping its configuration) before it is closed and freed.
    raiseLibEvent(ZV_HWLIBEVT_DEVICE_REMOVED, device);
    devices.erase(std::remove(devices.begin(), devices.end(), device), devices.end());
    device->closeDevice();
    device->destroy();
}

void HwLib::holdBoard(const std::string& description)
{
    if (held.count(description))
        return;
    auto board = std::make_unique<FtdiDev>(description, false);
    if (board->openDevice(true, 0) != 0)
        return;
    if (log)
        log->log(LL_MSG, "Board \"%s\" is back on the bus; it is held until the other boards of its device are",
                 description.c_str());
    held[description] = std::move(board);
}

void HwLib::releaseHeldBoards(const std::vector<std::string>& descriptions)
{
    for (auto it = held.begin(); it != held.end();) {
        if (descriptions.empty() ||
            std::find(descriptions.begin(), descriptions.end(), it->first) != descriptions.end()) {
            it->second->closeDevice();
            it = held.erase(it);
        } else {
            ++it;
        }
    }
}

zv::IHwDev* HwLib::createDevice(const PlannedDevice& planned)
{
    const std::string logsDir = core ? core->logsDir() : ".";
    switch (planned.devClass) {
    case DevClass::Mpx2: {
        auto* device = new Mpx2Dev(planned.description.c_str(), core, logsDir.c_str(), iniPath.c_str(),
                                   planned.biasType.c_str(), false);
        if (device->initDevice() != 0) {
            delete device;
            return nullptr;
        }
        return device;
    }
    case DevClass::Mpx2Row: {
        auto* device = new Mpx2DevRow(planned.description.c_str(), core, logsDir.c_str(), iniPath.c_str(),
                                      planned.biasType.c_str());
        if (device->initDevice() != 0) {
            delete device;
            return nullptr;
        }
        return device;
    }
    case DevClass::Mpx3: {
        auto* device = new Mpx3Dev(planned.description.c_str(), core, logsDir.c_str(), iniPath.c_str(),
                                   planned.biasType.c_str(), false);
        if (device->initDevice() != 0) {
            delete device;
            return nullptr;
        }
        return device;
    }
    case DevClass::Mpx2Lad: {
        auto* ladder = new Mpx2LadDev(core, logsDir.c_str(), log, iniPath.c_str(), planned.members);
        if (ladder->initDevice() != 0) {
            delete ladder;
            return nullptr;
        }
        return ladder;
    }
    case DevClass::Mpx3Lad: {
        auto* ladder = new Mpx3LadDev(core, logsDir.c_str(), log, iniPath.c_str(), planned.members);
        if (ladder->initDevice() != 0) {
            delete ladder;
            return nullptr;
        }
        return ladder;
    }
    case DevClass::ULad: {
        auto* device = new ULadDev(core, logsDir.c_str(), log, iniPath.c_str(), planned.members);
        if (device->initDevice() != 0) {
            delete device;
            return nullptr;
        }
        return device;
    }
    default:
        // Boards of these kinds are listed in the log but not driven by this build.
        if (log)
            log->log(LL_ERR, "Brennor %s devices are not supported yet (%s)", devClassName(planned.devClass),
                     planned.description.empty() ? str::join(planned.members, ", ").c_str()
                                                 : planned.description.c_str());
        return nullptr;
    }
}

HwLib hwLib;

} // namespace HwBrennor
