/*
 * Turns an ini file into a LibSettings and decides, from a board's description text, whether the
 * board belongs to a joined readout. readLibSettings fills the settings first; the membership
 * tests only read them and keep no state of their own. isOldSetMember and isNewLadderMember
 * exclude each other, because oldDevices must be true for the one and false for the other. The
 * new-firmware path parses type and position out of the description before it asks joinsNewLadder.
 */
#include "brennorsets.h"

#include <algorithm>
#include <cstdint>
#include <strings.h>
#include <utility>

#ifndef SI_NO_CONVERSION
#define SI_NO_CONVERSION
#endif
#include <SimpleIni.h>

#include "indexednames.h"
#include "strutils.h"

namespace BrennorSets {

const char* const OLD_FILTER[3] = {"MPX2 OBRIX", "TAMMET 3.0", "Brennor Tammet"};
const char* const NEW_FILTER = "Brennor Brennor";

namespace {

// Checks the characters, not their arrangement: "1-2" and "3.1" pass, "sn12" and an empty word do
// not.
bool isPosition(const std::string& word)
{
    if (word.empty() || word.find("sn") != std::string::npos)
        return false;
    return word.find_first_not_of("0123456789-.") == std::string::npos;
}

} // namespace

LibSettings readLibSettings(const std::string& path)
{
    LibSettings settings;
    // Section and key names are compared with case here, so a section "settings" does not supply
    // the values looked up in "Settings".
    CSimpleIniTempl<char, SI_GenericCase<char>, SI_ConvertA<char>> ini;
    if (ini.LoadFile(path.c_str()) < 0)
        return settings;
    const long count = ini.GetLongValue("Settings", "DeviceCount", 0);
    // The count is only as good as the file: walk the device keys that are there (in index
    // order) rather than every index up to a count that an edit may have made huge.
    std::vector<std::pair<int64_t, std::string>> found;
    CSimpleIniTempl<char, SI_GenericCase<char>, SI_ConvertA<char>>::TNamesDepend keys;
    ini.GetAllKeys("Settings", keys);
    for (const auto& entry : keys) {
        const int64_t index = str::indexedNameNumber(entry.pItem, "Device");
        if (index < 0 || index >= count)
            continue;
        // Empty values are left out because an empty text occurs in any description and would make
        // isPartOfLAD true for any board.
        const char* text = ini.GetValue("Settings", entry.pItem, "");
        if (text && *text)
            found.emplace_back(index, text);
    }
    // Sorted by number, since by name Device10 would come before Device2.
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& item : found)
        settings.deviceTexts.push_back(std::move(item.second));
    // The key total includes DeviceCount and any other setting, so DeviceCount 3 beside Device0
    // and Device1 gives no warning.
    if (count > long(keys.size()))
        settings.warning = str::format("%s: DeviceCount %ld is more than the keys of its section (%d); only the "
                                       "device keys present are read",
                                       path.c_str(), count, int(keys.size()));
    CSimpleIniTempl<char, SI_GenericCase<char>, SI_ConvertA<char>>::TNamesDepend sections;
    ini.GetAllSections(sections);
    sections.sort(CSimpleIniTempl<char, SI_GenericCase<char>, SI_ConvertA<char>>::Entry::LoadOrder());
    // This comparison ignores case, so a section spelled "settings" is not taken for a board
    // either.
    for (const auto& section : sections)
        if (strcasecmp(section.pItem, "Settings") != 0 && ini.GetLongValue(section.pItem, "ModuleCount", 0) > 0)
            settings.oldSetSerials.push_back(section.pItem);
    settings.oldDevices = ini.GetBoolValue("Settings", "OldDevices", false);
    settings.devNamePrefix = ini.GetValue("Settings", "DevNamePrefix", "");
    return settings;
}

bool isPartOfLAD(const std::string& description, const std::vector<std::string>& deviceTexts)
{
    for (const std::string& text : deviceTexts)
        if (description.find(text) != std::string::npos)
            return true;
    return false;
}

bool isOldSetMember(const LibSettings& settings, const std::string& description)
{
    if (!settings.oldDevices || description.empty())
        return false;
    const bool listed = std::any_of(std::begin(OLD_FILTER), std::end(OLD_FILTER),
                                    [&](const char* text) { return description.find(text) != std::string::npos; });
    return listed && isPartOfLAD(description, settings.deviceTexts);
}

bool parseDeviceNameParameters(const std::string& description, std::string* model, std::string* type,
                               std::string* third, std::string* biasType, std::string* position)
{
    if (position)
        position->clear();
    const std::vector<std::string> words = str::split(description, " ", true);
    if (words.size() < 5)
        return false;
    // Written before the code's length is checked, so model is changed even when a code of under
    // four characters makes the call return false.
    if (model)
        *model = words[1];
    const std::string& code = words[2];
    if (code.size() < 4)
        return false;
    if (type)
        *type = code.substr(0, 2);
    // A code "TL0N" gives type "TL", third "0" and bias type "N".
    if (third)
        *third = code.substr(2, 1);
    if (biasType)
        *biasType = code.substr(3, 1);
    if (position && isPosition(words[3]))
        *position = words[3];
    return true;
}

bool joinsNewLadder(const std::string& description, const std::string& type, const std::string& position,
                    const std::vector<std::string>& deviceTexts)
{
    return type != "TR" && (isPartOfLAD(description, deviceTexts) || !position.empty());
}

bool isNewLadderMember(const LibSettings& settings, const std::string& description)
{
    if (settings.oldDevices || description.empty())
        return false;
    // The conditional yields a temporary string in both cases; binding it to the const reference
    // keeps it alive to the end of the function.
    const std::string& filter = settings.devNamePrefix.empty() ? std::string(NEW_FILTER) : settings.devNamePrefix;
    if (description.find(filter) == std::string::npos)
        return false;
    // Stays "TL" when the description cannot be parsed; with the position then empty, such a board
    // joins only through a device text.
    std::string type = "TL";
    std::string position;
    parseDeviceNameParameters(description, nullptr, &type, nullptr, nullptr, &position);
    return joinsNewLadder(description, type, position, settings.deviceTexts);
}

} // namespace BrennorSets
