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

} // namespace BrennorSets
