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

LibSettings readLibSettings(const std::string& path)
{
    LibSettings settings;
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
        const char* text = ini.GetValue("Settings", entry.pItem, "");
        if (text && *text)
            found.emplace_back(index, text);
    }
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& item : found)
        settings.deviceTexts.push_back(std::move(item.second));
    if (count > long(keys.size()))
        settings.warning = str::format("%s: DeviceCount %ld is more than the keys of its section (%d); only the "
                                       "device keys present are read",
                                       path.c_str(), count, int(keys.size()));
    CSimpleIniTempl<char, SI_GenericCase<char>, SI_ConvertA<char>>::TNamesDepend sections;
    ini.GetAllSections(sections);
    sections.sort(CSimpleIniTempl<char, SI_GenericCase<char>, SI_ConvertA<char>>::Entry::LoadOrder());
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

} // namespace BrennorSets
