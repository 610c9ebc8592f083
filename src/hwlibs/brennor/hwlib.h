// The Brennor readout library: reads "brennor.ini", lists the FTDI chips of the Brennor
// boards by their USB descriptions, reads the device code out of each description, groups
// ladder members, and creates, initialises and lists one device per stand-alone board and one
// per ladder: when the core opens the library, and again at each refresh (the core's).
//
// Discovery is split in two: planDevices turns the listed descriptions and the settings into
// an ordered list of device classes with their constructor arguments (no I/O), and the
// library object carries the plan out. All of it runs on the thread that calls open or
// refreshDevices.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ahwlib.h"
#include "brennorsets.h"
#include "ftdidev.h"
#include "filelog.h"
#include "zv/IZarvo.h"

namespace HwBrennor {

// The text a new-firmware chip's description contains, and the three texts of the old ones.
inline const char* const& DEVFILTER = BrennorSets::NEW_FILTER;
inline const char* const (&DEVFILTER_OLD)[3] = BrennorSets::OLD_FILTER;

// Device code and ladder position of a USB description (shared with the libraries that must
// leave the ladders' boards alone).
using BrennorSets::parseDeviceNameParameters;

// The keys of section "Settings" the library reads (shared with the libraries that must leave
// its boards alone).
using BrennorSets::LibSettings;
using BrennorSets::readLibSettings;

enum class DevClass { Mpx2, Mpx2Row, Mpx3, Mpx2Lad, Mpx3Lad, ULad };
const char* devClassName(DevClass devClass);

struct PlannedDevice {
    DevClass devClass;
    std::string description; // single-board classes
    std::string biasType;     // single-board classes: one letter
    std::vector<std::string> members; // ladders: sorted (new firmware) or in listing order (old)
};

struct DiscoveryPlan {
    std::vector<PlannedDevice> devices; // stand-alone and row boards in listing order, then the ladders
    std::vector<std::string> messages;  // the "   Device #%d ..." lines for the library log
};

using BrennorSets::isPartOfLAD;
// The new-firmware plan: row boards, stand-alone Medipix2 and Medipix3 boards, then at most
// one Medipix2 and one Medipix3 ladder.
DiscoveryPlan planDevices(const std::vector<std::string>& descriptions, const std::vector<std::string>& deviceTexts);
// The old-firmware plan: one ladder of the descriptions that contain a configured text.
DiscoveryPlan planOldDevices(const std::vector<std::string>& descriptions,
                             const std::vector<std::string>& deviceTexts);

// What shows a new-firmware ladder of the plan (one of its devices) to be short, for a ladder
// never opened before. Device texts: when every text names at most one listed board and no
// board is named by two, each text that names none is a missing board, of the ladders that
// have a member named by a text (both of them, when both have: it cannot tell which).
// Positions: when every member has a whole-number position, no two the same, the positions
// missing between the lowest and the highest (a board missing at either end cannot be seen).
// Both empty when nothing shows it.
struct MissingMembers {
    std::vector<std::string> texts;
    std::vector<long> positions;
    bool empty() const { return texts.empty() && positions.empty(); }
};
MissingMembers missingLadderMembers(const DiscoveryPlan& plan, const PlannedDevice& ladder,
                                    const std::vector<std::string>& deviceTexts);

class HwLib : public AHwLib {
public:
    HwLib() = default;
    // Deletes the log; the devices are the core's to close first (close).
    ~HwLib() override;

    // Starts "brennor.log" anew, reads the settings, lists the chips and creates the devices
    // of the plan; a device whose initDevice fails is deleted and not listed. 0.
    int open(zv::IZarvo* core) override;
    // closeDevice, then destroy, on every listed device. 0.
    int close() override;
    // Lists the chips again and plans as open does: a planned device (a board, a ladder, the
    // old-firmware readouts) that was not there before gets its device, and one whose board
    // (a ladder: one of its members' boards) left the bus and came back with the same
    // description (its link dead, nothing running; a ladder: every board it was opened with
    // listed again), or whose reconnect was refused for other chip IDs, is replaced by a
    // device opened anew over the same boards in the same order, kept only when it answers
    // the chip IDs the device had; the core is told of both (the removal first, so that it
    // keeps the configuration for the new device). A ladder gets no member that was not there
    // at its opening. 0.
    int refreshDevices() override;

    // The descriptions of the listed chips (second channels skipped), in listing order.
    std::vector<std::string> listConnectedDevices(bool old);
    FileLog* libLog() const { return log; }
    const LibSettings& settings() const { return libSettings; }
    const std::string& settingsPath() const { return iniPath; }

private:
    void initializeDevices(bool old);
    // Lists the chips and plans their devices (new or old firmware).
    DiscoveryPlan planConnected(bool old);
    // Creates and initialises one planned device: the device, or null (deleted) when it does
    // not open. It is not listed yet (adopt).
    zv::IHwDev* createDevice(const PlannedDevice& planned);
    // Lists an initialised device (null: nothing) and returns it; a device opened anew for a
    // key whose device had other chip IDs is closed, freed and not listed (null), so that it
    // never comes back under another chip's name.
    zv::IHwDev* adopt(const std::string& key, zv::IHwDev* device);
    // False (a line in the log naming what is missing; its listed boards held) for a device of
    // several boards never opened before while the settings or its boards show one of its
    // boards missing: the old-firmware readout while a board that the settings give modules
    // is not listed; a new-firmware ladder short by missingLadderMembers. A device of several
    // boards is opened only from all of them, the first time too.
    bool wholeAtFirst(const PlannedDevice& planned, const DiscoveryPlan& plan);
    // Hands a listed device over to the core's removal, then closes and frees it.
    void dropDevice(zv::IHwDev* device);
    // The chip IDs of each device (by its key) when it was first opened, until the close.
    std::map<std::string, std::vector<std::string>> knownChipIds;
    // A created device and the descriptions of the boards it was opened with.
    struct Held {
        zv::IHwDev* device = nullptr;
        std::vector<std::string> boards;
    };
    // The created devices: a board's by its description, a ladder's by its class; a device
    // that did not open (device null) with the boards it is to be opened from.
    std::map<std::string, Held> boards;
    // Boards of a device that came back before its other boards, held open (no exchange) so
    // that no other library opens them meanwhile.
    std::map<std::string, std::unique_ptr<FtdiDev>> held;
    void holdBoard(const std::string& description);
    // Closes the held boards named (all of them for none).
    void releaseHeldBoards(const std::vector<std::string>& descriptions);

    FileLog* log = nullptr;
    std::string iniPath;
    LibSettings libSettings;
};

extern HwLib hwLib;

} // namespace HwBrennor
