// What "brennor.ini" says about the Brennor library's boards, shared with the other FTDI
// libraries: the readouts of old firmware that the Brennor library joins into one device list
// descriptions that the Tammet library lists too, and a board of such a set taken by another
// library would split the set for good.
#pragma once

#include <string>
#include <vector>

namespace BrennorSets {

// The texts an old-firmware Brennor board's description contains.
extern const char* const OLD_FILTER[3];
// The text a new-firmware Brennor board's description contains (unless DevNamePrefix says
// another).
extern const char* const NEW_FILTER;

// The keys of section "Settings" the Brennor library reads; a missing file or key gives these.
struct LibSettings {
    std::vector<std::string> deviceTexts; // non-empty "Device%d" values, 0 to DeviceCount-1
    bool oldDevices = false;
    std::string devNamePrefix;
    std::string warning; // a DeviceCount beyond the keys of the file, naming the file; else empty
    // The old-firmware readout's boards the file describes: the serial texts of the sections
    // (other than "Settings") with a positive ModuleCount, in the file's order.
    std::vector<std::string> oldSetSerials;
};
LibSettings readLibSettings(const std::string& path);

// True when a configured text occurs in the description.
bool isPartOfLAD(const std::string& description, const std::vector<std::string>& deviceTexts);

// True when the Brennor library, with these settings, makes the board of this description a
// member of its old-firmware readout (listed by an old text and named by a device text).
bool isOldSetMember(const LibSettings& settings, const std::string& description);

// Device code and ladder position of a new-firmware board's description: word 2 is the code
// (type = its first two characters, the fourth the bias-type letter), word 3 a ladder position
// when it holds only digits, "-" and "." and no "sn". False (outputs other than the position
// untouched) for fewer than five words or a code shorter than 4 characters. Any output may be
// null.
bool parseDeviceNameParameters(const std::string& description, std::string* model, std::string* type,
                               std::string* third, std::string* biasType, std::string* position);

// True when a new-firmware board of this type (row boards never join) joins a ladder: named by
// a device text or carrying a ladder position.
bool joinsNewLadder(const std::string& description, const std::string& type, const std::string& position,
                    const std::vector<std::string>& deviceTexts);

// True when the Brennor library, with these settings, makes the board of this description a
// member of one of its new-firmware ladders (listed by its new-firmware text).
bool isNewLadderMember(const LibSettings& settings, const std::string& description);

} // namespace BrennorSets
